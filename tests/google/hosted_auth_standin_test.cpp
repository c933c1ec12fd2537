// The hosted sign-in stand-in that the page checks run against: what the page's client relies on.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "google/calendar_oauth.hpp"
#include "support/answered.hpp"
#include "support/google_standin.hpp"
#include "support/hosted_auth_standin.hpp"
#include "support/loopback_server.hpp"

using nlohmann::json;
using testing_support::HostedAuthOptions;
using testing_support::HostedAuthStandIn;

namespace {

using testing_support::answered;

// Fixture that serves a HostedAuthStandIn from a real HTTP server on a loopback port, with the
// server loop on its own thread, so tests see statuses, headers and JSON as a client would. A test
// calls start() before its first request and may call stop() and start() again to imitate a
// restart; auth_ gives direct access for seeding users and checking tokens.
class StandIn : public ::testing::Test {
 protected:
  // state: a file to keep the state in (none: memory only)
  void start(HostedAuthOptions options = {.public_key = "pk"}, const std::string& state = "") {
    auth_ = std::make_unique<HostedAuthStandIn>(options);
    if (!state.empty()) {
      // The state file is attached before the server listens, so the first request already sees
      // what an earlier run kept.
      ASSERT_TRUE(auth_->keep_in(state).has_value());
    }
    server_ = std::make_unique<httplib::Server>();
    // The port is chosen at bind time, before listening, because mount() needs the finished
    // origin: mailed links and the callback address start with it.
    int port = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    origin_ = "http://127.0.0.1:" + std::to_string(port);
    auth_->mount(*server_, origin_);
    // listen_after_bind() blocks until the server is stopped, hence the thread. A second start()
    // must come after stop(), since assigning to a thread that is still joinable terminates the
    // program. The loop below holds start() back until the server is running, so neither a request
    // nor a stop() can get ahead of it.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::yield();
    client_ = std::make_unique<httplib::Client>(origin_);
    // a password hash under a sanitizer on a busy machine is slow; a hang still ends in bounded time
    client_->set_read_timeout(60, 0);
    client_->set_write_timeout(60, 0);
  }
  // The order matters: stopping the server is what lets listen_after_bind() return, and only then
  // can join() finish. Both guards let it run twice, as when a test stops the server itself and
  // TearDown() follows, or when start() failed before the server existed.
  void stop() {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  // Runs even when an ASSERT ended the test early; without the join, destroying a running thread_
  // would terminate the whole test program.
  void TearDown() override { stop(); }

  // Headers for a page's call: the public key goes on each one and matches the "pk" given to
  // start(). An empty token leaves Authorization out, which is how tests act as a caller who is
  // not signed in.
  httplib::Headers keyed(const std::string& token = "") {
    httplib::Headers h{{"apikey", "pk"}};
    if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
    return h;
  }
  // A request that gets no answer fails the test with the request's own error.
  std::pair<int, json> post(const std::string& path, const json& body, const std::string& token = "") {
    auto r = answered(client_->Post(path.c_str(), keyed(token), body.dump(), "application/json"));
    // An empty body, as with a 204, becomes a null json. With exceptions off, a body that is not
    // JSON becomes a discarded value, so the test fails on a comparison instead of a throw.
    return {r.status, r.body.empty() ? json() : json::parse(r.body, nullptr, false)};
  }
  std::pair<int, json> get(const std::string& path, const std::string& token = "") {
    auto r = answered(client_->Get(path.c_str(), keyed(token)));
    return {r.status, json::parse(r.body, nullptr, false)};
  }
  std::pair<int, json> sign_in(const std::string& email, const std::string& password) {
    return post("/auth/v1/token?grant_type=password", {{"email", email}, {"password", password}});
  }

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::string origin_;
  std::unique_ptr<HostedAuthStandIn> auth_;
  std::unique_ptr<httplib::Client> client_;
};

// Reads the claims of a token by decoding the middle of its three dot-separated parts. The
// signature is not checked here; tests use auth_->verify() for that.
json payload_of(const std::string& token) {
  auto a = token.find('.');
  auto b = token.find('.', a + 1);
  // For "aa.bbb.cc", a is 2 and b is 6, so the part starts at 3 and is 6 - 2 - 1 = 3 characters
  // long.
  std::string part = token.substr(a + 1, b - a - 1);
  EXPECT_EQ(part.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos)
      << "base64url without padding: " << part;
  std::string std64 = part;
  // Turns the URL alphabet back into the standard one that the lookup below uses; the padding then
  // fills the length to a multiple of four, so 6 characters get two '='.
  for (char& c : std64) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (std64.size() % 4) std64 += '=';
  std::string out;
  // bits is how many unread bits val holds beyond one full byte, so it starts at -8. For "eyJ":
  // 'e' is 30 and leaves bits at -2; 'y' is 50, making val 30 * 64 + 50 = 1970 and bits 4, and
  // 1970 >> 4 is 123, '{'; 'J' is 9 and gives the quote character after it.
  int val = 0, bits = -8;
  for (unsigned char c : std64) {
    // Padding carries no data and is not in the lookup alphabet, so find() would return npos for
    // it.
    if (c == '=') break;
    val = (val << 6) + static_cast<int>(std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/").find(c));
    bits += 6;
    if (bits >= 0) {
      // val is never cleared, so older bits pile up above the current byte. The mask drops them,
      // and bits is at most 4 here, so only the low 12 bits of val matter.
      out += static_cast<char>((val >> bits) & 0xff);
      bits -= 8;
    }
  }
  return json::parse(out);
}

TEST_F(StandIn, PasswordGrantGivesSignedTokensAndRefreshTokensRotate) {
  start({.public_key = "pk", .access_ttl_seconds = 120});
  // A user seeded this way can sign in at once, with no mailed link to follow. The mixed case is
  // deliberate: the sign-ins below use other spellings, and the claims must show the address in
  // lower case.
  auth_->add_user("Ada@Example.org", "pw1234", "Ada Lovelace");

  auto [bad, refusal] = sign_in("ada@example.org", "wrong");
  EXPECT_EQ(bad, 400);
  EXPECT_EQ(refusal["msg"], "Invalid login credentials");
  EXPECT_EQ(refusal["error_code"], "invalid_credentials");

  auto [ok, session] = sign_in("ADA@example.org", "pw1234");
  ASSERT_EQ(ok, 200) << session;
  std::string access = session["access_token"];
  json claims = payload_of(access);
  EXPECT_EQ(claims["email"], "ada@example.org");
  // The difference of the two claims is compared, not the times themselves, so the check does not
  // depend on the clock.
  EXPECT_EQ(claims["exp"].get<long long>() - claims["iat"].get<long long>(), 120);
  EXPECT_EQ(session["expires_in"], 120);
  EXPECT_EQ(session["user"]["user_metadata"]["full_name"], "Ada Lovelace");
  EXPECT_TRUE(auth_->verify(access).has_value());
  // change the signature's first character: the last one carries padding bits, and a change there can
  // decode to the same signature
  std::string forged = access;
  char& first = forged[forged.rfind('.') + 1];
  // The replacement has to differ from what was there: 'A' becomes 'B' and the rest become 'A'.
  // Writing 'A' each time would leave a signature that starts with 'A' unforged.
  first = first == 'A' ? 'B' : 'A';
  EXPECT_FALSE(auth_->verify(forged).has_value());

  auto [seen, user] = get("/auth/v1/user", access);
  EXPECT_EQ(seen, 200);
  EXPECT_EQ(user["id"], claims["sub"]);

  std::string first_refresh = session["refresh_token"];
  auto [renewed, next] = post("/auth/v1/token?grant_type=refresh_token", {{"refresh_token", first_refresh}});
  ASSERT_EQ(renewed, 200) << next;
  EXPECT_NE(next["refresh_token"], first_refresh);
  // A refresh changes the tokens but stays in the same session. That shared session_id is why the
  // reuse below also takes down the newer tokens.
  EXPECT_EQ(payload_of(next["access_token"])["session_id"], claims["session_id"]);

  // the spent token again: refused, and the session it belonged to ends
  auto [reused, why] = post("/auth/v1/token?grant_type=refresh_token", {{"refresh_token", first_refresh}});
  EXPECT_EQ(reused, 400);
  EXPECT_EQ(why["msg"], "Invalid Refresh Token: Already Used");
  // This token is well within its 120 seconds, so the 403 comes from the ended session and not
  // from expiry. The refresh token handed out with it, never used until now, is refused as well.
  EXPECT_EQ(get("/auth/v1/user", next["access_token"]).first, 403);
  EXPECT_EQ(post("/auth/v1/token?grant_type=refresh_token", {{"refresh_token", next["refresh_token"]}}).first, 400);
}

TEST_F(StandIn, ExpiredAccessTokenIsRefused) {
  // With a lifetime of 0 the token's exp equals its iat, so it has expired by the first request
  // and the test needs no sleep.
  start({.public_key = "pk", .access_ttl_seconds = 0});
  auth_->add_user("ada@example.org", "pw1234");
  auto [ok, session] = sign_in("ada@example.org", "pw1234");
  ASSERT_EQ(ok, 200);
  EXPECT_EQ(get("/auth/v1/user", session["access_token"]).first, 403);
  // a refresh still works: the refresh token has no clock of its own
  EXPECT_EQ(post("/auth/v1/token?grant_type=refresh_token", {{"refresh_token", session["refresh_token"]}}).first, 200);
}

TEST_F(StandIn, SignUpMailsALinkThatConfirmsTheAddress) {
  start();
  // Signing up answers with the user but no session: the address has to be confirmed before a
  // token is given out.
  auto [created, user] = post("/auth/v1/signup", {{"email", "new@example.org"}, {"password", "long enough"}});
  ASSERT_EQ(created, 200) << user;
  EXPECT_FALSE(user.contains("access_token"));
  EXPECT_FALSE(user.contains("email_confirmed_at"));
  EXPECT_EQ(post("/auth/v1/signup", {{"email", "new@example.org"}, {"password", "long enough"}}).second["msg"],
            "User already registered");
  EXPECT_EQ(post("/auth/v1/signup", {{"email", "x@example.org"}, {"password", "short"}}).second["error_code"],
            "weak_password");

  // The password is right here; only the missing confirmation refuses it. The same call succeeds
  // at the end of the test, once the link was followed.
  auto [unconfirmed, why] = sign_in("new@example.org", "long enough");
  EXPECT_EQ(unconfirmed, 400);
  EXPECT_EQ(why["msg"], "Email not confirmed");

  EXPECT_EQ(post("/auth/v1/resend", {{"type", "signup"}, {"email", "new@example.org"}}).first, 200);
  // An unknown address gets the same 200 as a known one, so the answer does not tell a caller who
  // has an account.
  EXPECT_EQ(post("/auth/v1/recover", {{"email", "nobody@example.org"}}).first, 200);
  auto [listed, mail] = get("/_standin/mail?to=new@example.org");
  // Exactly two mails: one from the sign-up and one from the resend. The refused second sign-up
  // must not have sent a third.
  ASSERT_EQ(mail.size(), 2u) << mail;
  EXPECT_EQ(mail[0]["kind"], "signup");
  std::string link = mail[1]["link"];
  ASSERT_TRUE(link.starts_with(origin_ + "/auth/v1/verify?token=")) << link;
  // client_ is already bound to the origin and takes only a path, so the origin is cut off the
  // front of the link.
  EXPECT_EQ(answered(client_->Get(link.substr(origin_.size()).c_str())).status, 200);
  EXPECT_EQ(answered(client_->Get(link.substr(origin_.size()).c_str())).status, 403);  // a link works once
  EXPECT_EQ(sign_in("new@example.org", "long enough").first, 200);
}

TEST_F(StandIn, LogoutEndsOnlyTheSessionItNames) {
  start();
  auth_->add_user("ada@example.org", "pw1234");
  // Two sign-ins of one user give two separate sessions. Logging out with the token of the first
  // must end its access and refresh tokens and leave the second working.
  auto here = sign_in("ada@example.org", "pw1234").second;
  auto there = sign_in("ada@example.org", "pw1234").second;
  EXPECT_EQ(post("/auth/v1/logout?scope=local", json(), here["access_token"]).first, 204);
  EXPECT_EQ(get("/auth/v1/user", here["access_token"]).first, 403);
  EXPECT_EQ(post("/auth/v1/token?grant_type=refresh_token", {{"refresh_token", here["refresh_token"]}}).first, 400);
  EXPECT_EQ(get("/auth/v1/user", there["access_token"]).first, 200);
  EXPECT_EQ(post("/auth/v1/logout?scope=local", json()).first, 401);
}

TEST_F(StandIn, PublicKeyAndCrossOriginCallers) {
  start();
  // Sent without keyed(), so the apikey header is missing and the call is refused before the
  // credentials could matter.
  EXPECT_EQ(answered(client_->Post("/auth/v1/token?grant_type=password", "{}", "application/json")).status, 401);

  struct Case {
    const char* origin;
    bool allowed;
  };
  for (auto [origin, allowed] : {Case{"http://127.0.0.1:5173", true}, Case{"zandorvine://localhost", true},
                                 Case{"http://localhost:9", true}, Case{"http://127.0.0.1.example.org", false},
                                 Case{"https://example.org", false}}) {
    // A browser's preflight carries no apikey, only the names of the headers it wants to send, so
    // it has to be answered without the key.
    auto r = answered(client_->Options("/auth/v1/token", {{"Origin", origin},
                                                          {"Access-Control-Request-Method", "POST"},
                                                          {"Access-Control-Request-Headers", "apikey, x-client-info"}}));
    EXPECT_EQ(r.status, allowed ? 204 : 403) << origin;
    // get_header_value() gives an empty string for a missing header, so a refused origin must get
    // no allow header.
    EXPECT_EQ(r.get_header_value("Access-Control-Allow-Origin"), allowed ? origin : "") << origin;
    if (allowed) {
      EXPECT_EQ(r.get_header_value("Access-Control-Allow-Headers"), "apikey, x-client-info");
    }
  }
  // The header must be on ordinary answers too, since without it a browser keeps the response from
  // the page. The status is left unchecked.
  auto r = answered(client_->Get("/rest/v1/anything", {{"apikey", "pk"}, {"Origin", "http://127.0.0.1:5173"}}));
  EXPECT_EQ(r.get_header_value("Access-Control-Allow-Origin"), "http://127.0.0.1:5173");
}

TEST_F(StandIn, AccountRowsAreTheCallersOwn) {
  start();
  auth_->add_user("ada@example.org", "pw1234");
  auth_->add_user("grace@example.org", "pw1234");
  auto ada = sign_in("ada@example.org", "pw1234").second;
  auto grace = sign_in("grace@example.org", "pw1234").second;
  std::string ada_id = ada["user"]["id"];
  // The filter names Ada's id whoever sends it, so the empty answers to Grace and to the caller
  // without a token come from ownership and not from the filter.
  std::string query = "/rest/v1/accounts?select=custom_vocabulary&user_id=eq." + ada_id;

  EXPECT_EQ(get(query, ada["access_token"]).second, json::array());
  EXPECT_EQ(post("/rest/v1/rpc/ensure_account_row", json::object(), ada["access_token"]).first, 204);
  // The nested braces build an array holding one object; the outer parentheses keep the commas
  // from splitting the macro's arguments.
  EXPECT_EQ(get(query, ada["access_token"]).second, (json{{{"user_id", ada_id}, {"custom_vocabulary", json::array()}}}));
  EXPECT_EQ(get(query, grace["access_token"]).second, json::array());
  EXPECT_EQ(get(query).second, json::array());
  EXPECT_EQ(post("/rest/v1/rpc/ensure_account_row", json::object()).first, 401);
}

// The Interviews screen's recaps: a caller lists, changes and removes only its own rows, whatever
// filter it sends; a row without a transcript is left out by "not.is.null".
TEST_F(StandIn, InterviewSessionsAreTheCallersOwn) {
  start();
  auth_->add_user("ada@example.org", "pw1234");
  auth_->add_user("grace@example.org", "pw1234");
  auto ada = sign_in("ada@example.org", "pw1234").second;
  auto grace = sign_in("grace@example.org", "pw1234").second;
  const std::string a = ada["access_token"], g = grace["access_token"];
  // Sends any method with a body and a token. The Prefer header asks for the affected rows in the
  // answer, which is what lets the PATCH and DELETE checks below count and compare them. A null
  // body goes out empty and without a content type.
  auto send = [&](const char* method, const std::string& path, const json& body, const std::string& token) {
    httplib::Headers h = keyed(token);
    h.emplace("Prefer", "return=representation");
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.headers = h;
    req.body = body.is_null() ? "" : body.dump();
    if (!body.is_null()) req.set_header("Content-Type", "application/json");
    auto r = answered(client_->send(req));
    return std::pair<int, json>{r.status, json::parse(r.body, nullptr, false)};
  };

  auto made = send("POST", "/rest/v1/interview_sessions?select=*",
                   {{"role", "Staff engineer"}, {"score", 74}, {"transcript", json::array({{{"speaker", "candidate"}}})}}, a);
  ASSERT_EQ(made.first, 201);
  const json row = made.second[0];
  ASSERT_TRUE(row["id"].is_string());
  EXPECT_EQ(row["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(row["user_id"], ada["user"]["id"]);
  // The request gave no started_at, so it falls back to the creation time.
  EXPECT_EQ(row["started_at"], row["created_at"]);
  ASSERT_EQ(send("POST", "/rest/v1/interview_sessions", {{"role", "No transcript"}, {"transcript", nullptr}}, a).first, 201);
  // a row written for someone else is refused
  EXPECT_EQ(send("POST", "/rest/v1/interview_sessions", {{"user_id", ada["user"]["id"]}, {"role", "x"}}, g).first, 403);

  const std::string list = "/rest/v1/interview_sessions?select=id,role&transcript=not.is.null&order=started_at.desc";
  EXPECT_EQ(get(list, a).second, (json{{{"id", row["id"]}, {"role", "Staff engineer"}}}));
  EXPECT_EQ(get(list, g).second, json::array());
  // An operator it does not know is an error; ignoring it would return unfiltered rows and hide a
  // mistake in the page's query.
  EXPECT_EQ(get("/rest/v1/interview_sessions?transcript=not.bogus", a).first, 400);

  // by id alone, another user changes and removes nothing
  const std::string by_id = "/rest/v1/interview_sessions?id=eq." + row["id"].get<std::string>();
  // Another user's row looks as if it did not exist: the answer is an empty list of changed rows,
  // not a refusal.
  EXPECT_EQ(send("PATCH", by_id, {{"notes", "mine now"}}, g).second, json::array());
  EXPECT_EQ(send("DELETE", by_id, nullptr, g).second, json::array());
  const std::string own = by_id + "&user_id=eq." + ada["user"]["id"].get<std::string>();
  EXPECT_EQ(send("PATCH", own, {{"notes", "Ask about on-call"}}, a).second[0]["notes"], "Ask about on-call");
  EXPECT_EQ(send("DELETE", own, nullptr, a).second.size(), 1u);
  // Ada's row without a transcript is still stored, but this list filters it out, so removing the
  // other one leaves it empty.
  EXPECT_EQ(get(list, a).second, json::array());
}

TEST_F(StandIn, KeptStateOutlivesARestart) {
  namespace fs = std::filesystem;
  std::string base = (fs::temp_directory_path() / "zdv-standin-state-XXXXXX").string();
  // mkdtemp() replaces the X characters in place, so it needs the string's own writable buffer,
  // and base holds the real folder name afterwards.
  ASSERT_TRUE(mkdtemp(base.data()));
  const std::string file = base + "/kept/standin.json";  // its folder is made by the stand-in

  start({.public_key = "pk"}, file);
  // The user comes from a sign-up, not add_user(), so the confirmation made through the link has
  // to survive the restart as well.
  ASSERT_EQ(post("/auth/v1/signup", {{"email", "kept@example.org"}, {"password", "kept-secret"}}).first, 200);
  std::string link = get("/_standin/mail?to=kept@example.org").second[0]["link"];
  ASSERT_EQ(answered(client_->Get(link.substr(origin_.size()).c_str())).status, 200);
  auto session = sign_in("kept@example.org", "kept-secret").second;
  std::string token = session["access_token"];
  ASSERT_EQ(post("/rest/v1/vandu_events", {{"id", "e1"}, {"kind", "dictation"}}, token).first, 201);
  // The server is stopped before the file is examined, so no request can be changing it meanwhile.
  stop();

  struct stat st{};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions: read and write for
  // the owner alone, and for the folder below, full access for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((base + "/kept").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(file + ".tmp"));
  {
    // the password is kept only as a salted hash
    std::ifstream in(file);
    const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept.find("kept-secret"), std::string::npos);
    EXPECT_NE(kept.find("pbkdf2-sha256$"), std::string::npos);
  }

  // a new stand-in on the same file: the user, the live session (its tokens) and the rows are there
  start({.public_key = "pk"}, file);
  EXPECT_EQ(get("/auth/v1/user", token).second["email"], "kept@example.org");
  EXPECT_EQ(get("/rest/v1/vandu_events?select=id,kind", token).second, (json{{{"id", "e1"}, {"kind", "dictation"}}}));
  // This refresh token was not spent in the first run, so it must still be good for one exchange.
  auto refreshed = post("/auth/v1/token?grant_type=refresh_token", {{"refresh_token", session["refresh_token"]}});
  EXPECT_EQ(refreshed.first, 200) << refreshed.second;
  EXPECT_EQ(sign_in("kept@example.org", "kept-secret").first, 200);
  EXPECT_EQ(auth_->add_user("kept@example.org", "other")["id"], session["user"]["id"]);  // seeded again: kept
  stop();

  // without a file nothing is kept; a file that is not the stand-in's is refused, not overwritten
  start();
  EXPECT_EQ(sign_in("kept@example.org", "kept-secret").first, 400);
  stop();
  // The temporary stream is closed at the end of this statement, so the content is on disk before
  // keep_in() reads it.
  std::ofstream(base + "/other.json") << "{\"something\": \"else\"}";
  HostedAuthStandIn other;
  auto refused = other.keep_in(base + "/other.json");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("not a stand-in state file"), std::string::npos) << refused.error();
  fs::remove_all(base);
}

}  // namespace

// ---- the Google path: authorize → Google's consent page → callback → redirect_to?code → pkce grant ----

namespace {

// Returns the known challenge for one fixed verifier, so the test needs no SHA-256 of its own.
// Another verifier fails the check, because the constant would not belong to it.
std::string s256_of(const std::string& verifier) {
  // RFC 7636 appendix B: the only verifier this test uses
  EXPECT_EQ(verifier, "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  return "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
}

// Checks that an answer is a redirect and returns where it leads. It uses EXPECT because ASSERT
// cannot be used in a function that returns a value; without an answer the result is empty.
std::string location_of(const httplib::Result& r) {
  EXPECT_TRUE(r);
  if (!r) return {};
  EXPECT_EQ(r->status, 302) << r->body;
  return r->get_header_value("Location");
}

httplib::Result browse(const std::string& url) {
  auto slash = url.find('/', url.find("//") + 2);
  httplib::Client c(url.substr(0, slash));
  c.set_read_timeout(60, 0);
  return c.Get(url.substr(slash));
}

class GooglePath : public StandIn {
 protected:
  // Google's server starts first because its address goes into the options of the sign-in server.
  // The code is redeemed by a direct call into google_, not over HTTP. TearDown() stops the
  // sign-in server before google_ is destroyed, so that callback cannot run too late.
  void SetUp() override {
    google_.mount(google_server_.server());
    google_server_.start();
    start({.public_key = "pk",
           .google_origin = google_server_.url(),
           .google_redeem = [this](const std::string& c, const std::string& r, const std::string& v) {
             return google_.redeem(c, r, v);
           }});
  }
  // The browser's way from the authorize address to the app's redirect address, answering Google's page.
  std::string sign_in_through_google(const std::string& decision) {
    const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
    std::string consent = location_of(browse(origin_ + "/auth/v1/authorize?provider=google&redirect_to=" +
                                             "http%3A%2F%2F127.0.0.1%3A9%2Fcb&code_challenge=" + s256_of(verifier) +
                                             "&code_challenge_method=s256&prompt=select_account"));
    EXPECT_TRUE(consent.starts_with(google_server_.url() + "/o/oauth2/v2/auth?")) << consent;
    auto page = browse(consent);
    EXPECT_TRUE(page && page->status == 200 && page->body.find(">Allow</button>") != std::string::npos);
    // a sign-in asks for the account, not the calendar
    EXPECT_TRUE(page && page->body.find("wants to know who you are") != std::string::npos &&
                page->body.find("calendar") == std::string::npos);
    httplib::Params form;
    // Copies the parameters of the consent address into the form, decoded, to act as the page's
    // submit; only the decision is added.
    for (const auto& [k, v] : calendar_oauth::parse_query(consent.substr(consent.find('?') + 1))) form.emplace(k, v);
    form.emplace("decision", decision);
    httplib::Client g(google_server_.url());
    const std::string callback = location_of(g.Post("/o/oauth2/v2/auth/decide", form));
    EXPECT_TRUE(callback.starts_with(origin_ + "/auth/v1/callback?")) << callback;
    // The result is the app's address with a code or an error. It is read from the header and
    // never visited, so nothing has to listen on port 9.
    return location_of(browse(callback));
  }

  testing_support::GoogleStandIn google_{{.client_id = "app-client", .client_secret = "app-secret"}};
  testing_support::LoopbackServer google_server_;
};

TEST_F(GooglePath, TheGoogleAccountSignsInAndTheCodeIsExchangedOnceWithItsVerifier) {
  const std::string landing = sign_in_through_google("allow");
  ASSERT_TRUE(landing.starts_with("http://127.0.0.1:9/cb?code=")) << landing;
  const std::string code = landing.substr(landing.find("code=") + 5);
  auto wrong = post("/auth/v1/token?grant_type=pkce", {{"auth_code", code}, {"code_verifier", "another"}});
  EXPECT_EQ(wrong.first, 400);
  // The success case uses a code from a second full sign-in, so it does not depend on what the
  // wrong verifier did to the first code.
  const std::string again = sign_in_through_google("allow");
  const std::string code2 = again.substr(again.find("code=") + 5);
  auto [status, session] = post("/auth/v1/token?grant_type=pkce",
                                {{"auth_code", code2}, {"code_verifier", "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"}});
  ASSERT_EQ(status, 200) << session.dump();
  EXPECT_EQ(session["user"]["email"], "you@example.com");
  EXPECT_FALSE(session["access_token"].get<std::string>().empty());
  // A spent code is answered as not found, unlike the 400 for a verifier that does not match.
  EXPECT_EQ(post("/auth/v1/token?grant_type=pkce",
                 {{"auth_code", code2}, {"code_verifier", "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"}})
                .first,
            404)
      << "a code is good once";
}

TEST_F(GooglePath, ADeniedConsentComesBackAsAnError) {
  // Refusing takes the same route back through the callback, so the app learns of it at its own
  // redirect address.
  const std::string landing = sign_in_through_google("deny");
  EXPECT_TRUE(landing.starts_with("http://127.0.0.1:9/cb?error=access_denied&error_description=")) << landing;
}

TEST_F(GooglePath, OnlyGoogleWithAPkceChallengeIsOffered) {
  EXPECT_EQ(answered(browse(origin_ + "/auth/v1/authorize?provider=github&redirect_to=http%3A%2F%2F127.0.0.1%3A9%2Fcb")).status,
            400);
  // Google is an accepted provider, so here the missing code_challenge is what causes the refusal.
  EXPECT_EQ(answered(browse(origin_ + "/auth/v1/authorize?provider=google&redirect_to=http%3A%2F%2F127.0.0.1%3A9%2Fcb")).status,
            400);
  // An unknown state belongs to no sign-in under way, so there is no app address to redirect to
  // and the error is answered directly.
  EXPECT_EQ(answered(browse(origin_ + "/auth/v1/callback?state=unknown&code=x")).status, 400);
}

}  // namespace

// ---- the Google stand-in's tokens kept across a restart ----

namespace {

// A Google stand-in on a loopback server, its tokens kept in `file`: the calendar connection's way through
// the consent and the token endpoint, and the events list.
struct KeptGoogle {
  // The kept tokens are loaded before the server starts. The streamed error() is evaluated only if
  // the check fails, so it is not called on a success.
  explicit KeptGoogle(const std::string& file) {
    auto kept = google.keep_in(file);
    EXPECT_TRUE(kept.has_value()) << kept.error();
    google.mount(server.server());
    server.start();
  }
  // A consent and its code exchanged: the token endpoint's answer.
  json connect() {
    const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
    std::string location;
    // Gives the consent by a direct call, without the page: an empty return means no error, and
    // location receives the redirect with the code. The exchange below repeats the same
    // redirect_uri and sends the verifier behind the challenge.
    EXPECT_EQ(google.consent({{"client_id", "app-client"}, {"redirect_uri", "http://127.0.0.1:9/cb"},
                              {"response_type", "code"}, {"code_challenge_method", "S256"},
                              {"code_challenge", s256_of(verifier)}, {"scope", "calendar.readonly"}},
                             true, location),
              "");
    const std::string code = calendar_oauth::parse_query(location.substr(location.find('?') + 1)).at("code");
    return token({{"grant_type", "authorization_code"}, {"code", code}, {"code_verifier", verifier},
                  {"redirect_uri", "http://127.0.0.1:9/cb"}});
  }
  // Takes the form by value, so adding the client's credentials leaves the caller's copy alone. It
  // expects a 200, so a refusal has to be tested without it.
  json token(httplib::Params form) {
    form.emplace("client_id", "app-client");
    form.emplace("client_secret", "app-secret");
    auto r = httplib::Client(server.url()).Post("/token", form);
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    return r ? json::parse(r->body, nullptr, false) : json();
  }
  int events(const std::string& access) {
    auto r = httplib::Client(server.url())
                 .Get("/calendar/v3/calendars/primary/events?timeMin=2026-01-01T00:00:00Z&timeMax=2100-01-01T00:00:00Z"
                      "&maxResults=10",
                      httplib::Headers{{"Authorization", "Bearer " + access}});
    // 0 stands for no answer; it is not an HTTP status, so it cannot match an expected one.
    return r ? r->status : 0;
  }

  // google is declared before server so that it is destroyed after it, since the server's handlers
  // are mounted from google.
  testing_support::GoogleStandIn google{{.client_id = "app-client", .client_secret = "app-secret"}};
  testing_support::LoopbackServer server;
};

TEST(GoogleStandInState, AConnectedCalendarStillAnswersAfterARestart) {
  namespace fs = std::filesystem;
  std::string base = (fs::temp_directory_path() / "zdv-google-state-XXXXXX").string();
  ASSERT_TRUE(mkdtemp(base.data()));
  const std::string file = base + "/google.json";
  json tokens;
  {
    KeptGoogle first(file);
    tokens = first.connect();
    ASSERT_EQ(first.events(tokens["access_token"]), 200);
  }
  struct stat st{};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    // the access token of the first run still reads the calendar, and its refresh token still refreshes
    KeptGoogle second(file);
    EXPECT_EQ(second.events(tokens["access_token"]), 200);
    const json refreshed = second.token({{"grant_type", "refresh_token"}, {"refresh_token", tokens["refresh_token"]}});
    ASSERT_TRUE(refreshed.contains("access_token")) << refreshed.dump();
    EXPECT_EQ(second.events(refreshed["access_token"]), 200);
    // Comes last in this run, as the checks above need the tokens to be valid; the next run must
    // find the revoke in the file.
    second.google.revoke();
  }
  {
    // a revoke is kept too; an unknown token stays unknown
    KeptGoogle third(file);
    // Posts directly because KeptGoogle::token() would report the expected 400 as a failure.
    auto r = httplib::Client(third.server.url())
                 .Post("/token", httplib::Params{{"grant_type", "refresh_token"}, {"refresh_token", tokens["refresh_token"]},
                                                 {"client_id", "app-client"}, {"client_secret", "app-secret"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(third.events("ya29.unknown"), 401);
  }
  // a file that is not its own is refused, not overwritten
  std::ofstream(base + "/other.json") << "{\"something\": \"else\"}";
  testing_support::GoogleStandIn other{{}};
  auto refused = other.keep_in(base + "/other.json");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("not a Google stand-in state file"), std::string::npos) << refused.error();
  fs::remove_all(base);
}

}  // namespace
