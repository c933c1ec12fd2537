#pragma once
// The check and opening of the hosted sign-in address: only the hosted auth service's authorize address
// is ever opened in the browser. The address is read by the URL rules browsers use (scheme and host
// lower-cased, dot segments resolved, default port dropped), compared with the hosted auth origin of the
// application description, and the form that was checked (re-serialised) is what the opener gets.
//
// A real deployment's origin is https on the default port; a loopback build's origin (the stand-in) is
// matched exactly: scheme, host and port.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace oauth_opener {

inline constexpr std::string_view AUTHORIZE_PATH = "/auth/v1/authorize";

// An absolute URL as browsers read it, parts already normalised.
struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username, password;
  std::string host;  // lower case; empty for a scheme without an authority
  std::optional<int> port;  // none for the scheme's default
  std::string path;  // for a special scheme: "/" at least, dot segments resolved
  std::optional<std::string> query, fragment;  // without "?" / "#"
  bool special = false;  // http, https, ws, wss, ftp: an authority and a resolved path
  std::string serialize() const;
};

// "relative URL without a base", "empty host", "invalid port number", "invalid domain character", …
std::expected<Url, std::string> parse_url(std::string_view text);

// The command body (the window check is the command table's): checks `url` against the hosted auth
// origin of the application description and opens it with the system's default browser.
std::expected<void, std::string> open_oauth_authorize_url(std::string_view url);
// The same against a given origin ("https://auth.example.com", "http://127.0.0.1:54321").
std::expected<void, std::string> open_oauth_authorize_url(std::string_view url, std::string_view hosted_auth_origin);

}  // namespace oauth_opener
