#pragma once
// A loopback stand-in for Google's consent page, token endpoint and Calendar events list, for the tests
// and `make run`. It is honest about what it is: a page with "Allow" and "Deny", codes bound to the PKCE
// challenge they were asked with, and a calendar made from the time of the request.
//
//   GET  /o/oauth2/v2/auth?client_id=…&redirect_uri=…&state=…&code_challenge=…&code_challenge_method=S256…
//        the consent page (the redirect address must be loopback http and the client the configured one)
//   POST /o/oauth2/v2/auth/decide   the page's form (its query pairs plus decision=allow|deny):
//        302 to redirect_uri?code=…&state=… or redirect_uri?error=access_denied&state=…
//   POST /token   grant_type=authorization_code (client id and secret, code, code_verifier checked against
//        the challenge, redirect_uri as asked) or grant_type=refresh_token; faults answer 400 with
//        {"error":"invalid_grant"|"invalid_client"|…}
//   GET  /calendar/v3/calendars/primary/events   Bearer access token; a few events around now for the
//        account that consented (timeMin, timeMax and maxResults honoured); 401 for an unknown or
//        expired token
//
// Test hooks: revoke() forgets every refresh token (the next refresh answers invalid_grant);
// requests() lists "POST /token grant_type=refresh_token" and the like.
//
// Kept in memory only, unless keep_in names a file: then the refresh and access tokens it gave (with their
// expiry) are read from it at start and written back whole after each change (mode 0600), so that a
// calendar connected before a restart still answers after it.

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>

namespace testing_support {

struct GoogleOptions {
  std::string client_id;  // empty: any client (and any secret) is taken
  std::string client_secret;
  std::string account = "you@example.com";  // whose calendar it is
  std::string hosted_client = "hosted-auth-standin";  // the hosted sign-in stand-in's own client, always taken
  int access_ttl_seconds = 3600;
  // "now" of the calendar (tests move it); the system clock by default
  std::function<std::chrono::system_clock::time_point()> now;
};

class GoogleStandIn {
 public:
  explicit GoogleStandIn(GoogleOptions options);
  void mount(httplib::Server& server);

  // Reads the tokens kept in `path` (a missing file is a fresh start) and keeps writing them there from
  // now on. Call before mount. An error when the file cannot be read or is not such a file.
  std::expected<void, std::string> keep_in(const std::string& path);

  void revoke();
  // Redeems a code as the token endpoint would (once; redirect address and PKCE verifier checked), for a
  // party in the same process (the hosted sign-in stand-in): the account's e-mail address, or nothing.
  std::optional<std::string> redeem(const std::string& code, const std::string& redirect_uri, const std::string& verifier);
  std::vector<std::string> requests() const;
  // The code a consent gives, without a browser (the page's "Allow"): tests of the flow itself.
  std::string consent(const std::map<std::string, std::string>& authorize_query, bool allow, std::string& location);

 private:
  struct Grant {
    std::string redirect_uri, challenge, scope;
  };
  struct Access {
    std::chrono::system_clock::time_point expires;
  };
  std::chrono::system_clock::time_point now() const;
  void note(std::string line);
  void token(const httplib::Request& req, httplib::Response& res);
  void events(const httplib::Request& req, httplib::Response& res);
  void save();  // caller holds mu_; writes state_file_ when set

  GoogleOptions options_;
  mutable std::mutex mu_;
  std::map<std::string, Grant> codes_;
  std::map<std::string, bool> refresh_tokens_;
  std::map<std::string, Access> access_tokens_;
  std::vector<std::string> requests_;
  std::string state_file_;
};

}  // namespace testing_support
