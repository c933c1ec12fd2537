#pragma once
// A loopback stand-in for the hosted sign-in service and the little of its database the main window
// reads, for page checks and local runs. It speaks the requests the page's hosted client sends:
//
//   POST /auth/v1/token?grant_type=password       e-mail and password → session
//   POST /auth/v1/token?grant_type=refresh_token  refresh token → new session; the old token is spent
//   GET  /auth/v1/user                            bearer access token → the user
//   POST /auth/v1/logout?scope=local|global|others
//   POST /auth/v1/signup, /auth/v1/resend, /auth/v1/recover   (mails go to an outbox, see below)
//   GET  /auth/v1/verify?token=…&type=…           the link in a mail (confirms the address)
//   GET  /auth/v1/authorize?provider=google&redirect_to=…&code_challenge=…&code_challenge_method=s256
//        the Google path: through Google's consent page (the Google stand-in) to /auth/v1/callback, which
//        redirects to redirect_to with ?code=… (or ?error=…&error_description=…)
//   POST /auth/v1/token?grant_type=pkce            {auth_code, code_verifier} → session of the Google account
//   GET  /rest/v1/accounts?…user_id=eq.<id>        the caller's own account row, if any
//   POST /rest/v1/rpc/ensure_account_row           creates the caller's row
//   /rest/v1/vandu_events, /rest/v1/vandu_snapshots   kept in memory per user: select with filters
//                                                 (eq, neq, gt, gte, lt, lte, in, is), order and limit;
//                                                 insert and upsert (on_conflict, Prefer resolution), PATCH, DELETE
//   /rest/v1/meetings, /rest/v1/meeting_outputs, /rest/v1/kestrove_accounts   kept the same way; a new
//                                                 meetings or meeting_outputs row gets a UUID as its id
//   other /rest/v1 tables: reads answer [], writes are accepted and forgotten
//
// Access tokens are signed tokens (header.payload.signature, base64url without padding, HMAC-SHA256
// with a key made at start) carrying sub, email, session_id, iat and exp. Refresh tokens rotate.
// Cross-origin callers from loopback pages and the app's own scheme get CORS answers, preflights
// included. Requests under /auth/v1 and /rest/v1 must carry the public key as "apikey" when one is set.
//
// Test hooks (no key needed):
//   POST /_standin/users   {"email","password","full_name"?,"confirmed"?}  → the user
//   GET  /_standin/mail?to=<address>   → [{"to","kind","link"}], oldest first
//   GET  /_standin/requests            → ["POST /auth/v1/token grant_type=password", …]
//
// Kept in memory only, unless keep_in names a file: then users, sessions, refresh tokens, mail links,
// account rows, kept tables and the signing key are read from it at start and written back whole after
// every request that may change them (a temporary file renamed over it, mode 0600), so a restarted
// stand-in still knows the users and their sessions. Passwords are in it as typed: it is a stand-in.

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace testing_support {

// Writes `text` to `path` whole: a temporary file beside it (0600), flushed, then renamed over it. The
// stand-ins' state files (this one's and the Google stand-in's).
bool write_whole(const std::string& path, const std::string& text);

struct HostedAuthOptions {
  std::string public_key;         // the "apikey" every call must carry; empty: not checked
  int access_ttl_seconds = 3600;  // lifetime of an access token
  // PBKDF2 rounds of a new password's hash. `make run` keeps the default; the tests' stand-in takes few, so
  // a sign-in under a sanitizer on a busy machine stays quick (a kept hash names its own rounds).
  int password_rounds = 100000;
  std::vector<std::string> allowed_origins;  // besides loopback http pages and zandorvine://localhost
  // Told of every mail as it goes to the outbox (the stand-in program prints the link, as nothing is sent).
  std::function<void(const std::string& to, const std::string& kind, const std::string& link)> on_mail;
  // The Google path: the origin of Google's consent page, and how a code from it is redeemed (the
  // account's e-mail address, or nothing when the code, redirect address or verifier is not right).
  std::string google_origin;
  std::function<std::optional<std::string>(const std::string& code, const std::string& redirect_uri,
                                           const std::string& verifier)>
      google_redeem;
};

class HostedAuthStandIn {
 public:
  explicit HostedAuthStandIn(HostedAuthOptions options = {});

  // Registers every route and the CORS handling on `server`; `origin` is where it is reachable
  // (used in the links of the mails and as the tokens' issuer).
  void mount(httplib::Server& server, const std::string& origin);

  // Seeds a user (an address it knows already is left as it is); answers its record as the service shows it.
  nlohmann::json add_user(const std::string& email, const std::string& password, const std::string& full_name = "",
                          bool confirmed = true);

  // Reads the state kept in `path` (a missing file is a fresh start) and keeps writing it there from now on;
  // its folder is made 0700 when missing. Call before mount. An error when the file cannot be read.
  std::expected<void, std::string> keep_in(const std::string& path);

  // Loopback pages, the app's own scheme and the allowed_origins option get CORS answers.
  bool origin_allowed(const std::string& origin) const;

  // The service's own access to the kept tables (it writes a meeting's write-ups beside the page's rows):
  // the user's row of `table` with this id (a number or its text, or a text), a change merged into it
  // (false when there is no such row), a new row for the user (its id and created_at made as for an
  // insert; answered as stored). Kept in the state file like the page's writes.
  std::optional<nlohmann::json> find_row(const std::string& table, const std::string& user_id,
                                         const nlohmann::json& id) const;
  bool update_row(const std::string& table, const std::string& user_id, const nlohmann::json& id,
                  const nlohmann::json& change);
  nlohmann::json add_row(const std::string& table, const std::string& user_id, nlohmann::json row);

  // Signs and checks tokens the way the service does (exposed for tests of the stand-in itself).
  std::string sign(const nlohmann::json& claims) const;
  std::optional<nlohmann::json> verify(const std::string& token) const;  // signature, exp, live session

 private:
  struct User {
    std::string id, email;
    std::string password;  // "pbkdf2-sha256$<rounds>$<salt hex>$<hash hex>", never the password itself
    std::string created_at;
    std::optional<std::string> confirmed_at;
    nlohmann::json metadata = nlohmann::json::object();
  };
  struct Refresh {
    std::string user_id, session_id;
    bool spent = false;
  };
  struct Mail {
    std::string to, kind, link;
  };

  nlohmann::json user_json(const User& u) const;
  nlohmann::json new_session(const User& u, const std::string& session_id);  // caller holds mu_
  User& insert_user(const std::string& email, const std::string& password, const std::string& full_name,
                    bool confirmed);                                          // caller holds mu_
  User* find_by_email(const std::string& email);                              // caller holds mu_
  User* find_by_id(const std::string& id);                                    // caller holds mu_
  void send_mail(const std::string& to, const std::string& kind);            // caller holds mu_
  std::optional<nlohmann::json> bearer(const httplib::Request& req) const;

  static bool kept_table(const std::string& table);
  nlohmann::json new_row_id(const std::string& table);  // caller holds mu_
  static std::string fmt_range(std::size_t count);
  void read_rows(const std::string& table, const httplib::Request& req, httplib::Response& res);
  void write_rows(const std::string& table, const httplib::Request& req, httplib::Response& res);

  nlohmann::json state_json() const;  // caller holds mu_
  void save();                        // caller holds mu_; writes state_file_ when set

  void password_grant(const nlohmann::json& body, httplib::Response& res);
  void pkce_grant(const nlohmann::json& body, httplib::Response& res);
  void google_authorize(const httplib::Request& req, httplib::Response& res);
  void google_callback(const httplib::Request& req, httplib::Response& res);
  void refresh_grant(const nlohmann::json& body, httplib::Response& res);

  HostedAuthOptions options_;
  std::string origin_;
  std::string key_;  // HMAC key, made at start (or read from the state file)
  std::string state_file_;

  mutable std::mutex mu_;
  std::map<std::string, User> users_;            // by id
  std::map<std::string, Refresh> refresh_;       // by token
  std::map<std::string, std::string> sessions_;  // live session id → user id
  std::map<std::string, std::pair<std::string, std::string>> links_;  // link token → (user id, kind)
  std::map<std::string, nlohmann::json> accounts_;                     // user id → account row
  std::map<std::string, std::vector<nlohmann::json>> tables_;        // kept table → rows
  long long next_row_id_ = 0;
  std::vector<Mail> outbox_;
  std::vector<std::string> requests_;
  struct GoogleFlow {
    std::string redirect_to, challenge, google_verifier;
  };
  std::map<std::string, GoogleFlow> google_flows_;  // by the state sent to Google
  struct AuthCode {
    std::string user_id, challenge;
  };
  std::map<std::string, AuthCode> auth_codes_;  // codes handed to redirect_to, good once
};

}  // namespace testing_support
