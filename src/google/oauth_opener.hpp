#pragma once
// The check and opening of the hosted sign-in address: only the hosted auth service's authorize address
// is ever opened in the browser. The address is read by the URL rules browsers use (net::parse_url),
// compared with the hosted auth origin of the application description, and the form that was checked
// (re-serialised) is what the opener gets.
//
// A real deployment's origin is https on the default port; a loopback build's origin (the stand-in) is
// matched exactly: scheme, host and port.

#include <expected>
#include <string>
#include <string_view>

namespace oauth_opener {

inline constexpr std::string_view AUTHORIZE_PATH = "/auth/v1/authorize";

// The command body (the window check is the command table's): checks `url` against the hosted auth
// origin of the application description and opens it with the system's default browser.
std::expected<void, std::string> open_oauth_authorize_url(std::string_view url);
// The same against a given origin ("https://auth.example.com", "http://127.0.0.1:54321").
std::expected<void, std::string> open_oauth_authorize_url(std::string_view url, std::string_view hosted_auth_origin);

}  // namespace oauth_opener
