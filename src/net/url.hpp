#pragma once
// The one URL reader: absolute URLs by the rules browsers use (scheme and host lower-cased, IPv4 forms
// normalised, dot segments resolved, the default port dropped, characters outside each part's set written
// as %XX). The sign-in address check, the WebSocket client and the relay check all read addresses with it,
// so two of them never disagree on a host.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace net {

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

}  // namespace net
