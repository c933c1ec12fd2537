/*
 * Compares a sign-in address with the hosted auth origin in steps, scheme first, then host and
 * port, then path, and opens it only when they agree. A mismatch returns at once with a text
 * naming what was expected and what came, so the opener is not reached. The one-argument form
 * takes the origin from the application description.
 */
#include "google/oauth_opener.hpp"

#include <fmt/format.h>

#include "core/app_manifest.hpp"
#include "net/url.hpp"
#include "os/os.hpp"

namespace oauth_opener {

std::expected<void, std::string> open_oauth_authorize_url(std::string_view text, std::string_view hosted_auth_origin) {
  auto url = net::parse_url(text);
  if (!url) return std::unexpected("invalid url: " + url.error());
  auto origin = net::parse_url(hosted_auth_origin);
  if (!origin) return std::unexpected("invalid hosted auth origin: " + origin.error());
  // A loopback origin (the stand-in) is matched exactly; anything else must be https on the default port.
  const bool loopback = origin->host == "127.0.0.1" || origin->host == "localhost" || origin->host == "[::1]";
  // A loopback origin written with http accepts only http; any other origin demands https, even
  // when it is itself written with http.
  const std::string scheme = loopback ? origin->scheme : "https";
  if (url->scheme != scheme) return std::unexpected(fmt::format("oauth url must be {}: {}", scheme, url->scheme));
  // Off loopback this is empty, so an address whose parsed form still holds a port, such as 8443,
  // is refused.
  const std::optional<int> port = loopback ? origin->port : std::nullopt;
  if (url->host != origin->host || url->port != port) {
    auto with_port = [](const std::string& host, std::optional<int> p) {
      return p ? fmt::format("{}:{}", host, *p) : host;
    };
    return std::unexpected(fmt::format("oauth url must be on {}, got: {}", with_port(origin->host, port),
                                       with_port(url->host, url->port)));
  }
  if (url->path != AUTHORIZE_PATH)
    return std::unexpected(fmt::format("oauth url must target {}, got: {}", AUTHORIZE_PATH, url->path));
  // what was checked is what is opened: the parsed form, written out again
  if (auto opened = os::backend().opener.open_uri(url->serialize()); !opened)
    return std::unexpected("opener failed: " + opened.error());
  return {};
}

std::expected<void, std::string> open_oauth_authorize_url(std::string_view url) {
  return open_oauth_authorize_url(url, app_manifest::manifest().services.hosted_auth);
}

}  // namespace oauth_opener
