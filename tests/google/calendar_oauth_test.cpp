// The calendar connection and its events against a loopback stand-in of Google (consent page, token
// endpoint that checks PKCE, events list) and scripted replies, with a fake browser that plays the consent.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <httplib.h>

#include <fmt/format.h>

#include "google/calendar_oauth.hpp"
#include "core/config.hpp"
#include "google/oauth_loopback.hpp"
#include "support/drive_clock.hpp"
#include "support/fake_service.hpp"
#include "support/google_standin.hpp"
#include "support/headless_shell.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/os_memory.hpp"
#include "testing_hooks.hpp"
#include "core/timing.hpp"
#include "net/http.hpp"

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using testing_support::FakeService;
using testing_support::GoogleStandIn;

constexpr const char* CLIENT_ID = "123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com";
constexpr const char* CLIENT_SECRET = "GOCSPX-test-secret-0123456789abcdef";

// 14:07:09 UTC on 5 March 2026, on a whole second: the time-bounds test relies on there being no
// fraction unless it adds one.
system_clock::time_point start() { return sys_days{year{2026} / 3 / 5} + 14h + 7min + 9s; }

// An address without a question mark gives an empty map, so a later at() on it throws rather than
// returning an empty value.
std::map<std::string, std::string> query_of(const std::string& url) {
  auto q = url.find('?');
  return calendar_oauth::parse_query(q == std::string::npos ? "" : url.substr(q + 1));
}

// What a browser does with an address: follows it, and answers a consent page with the button's choice.
struct FakeBrowser {
  std::string decision = "allow";  // or "deny"; "" leaves the page unanswered
  std::vector<std::string> extra_visits;  // loopback addresses visited before the consent's redirect
  std::string last_page;                  // the body of the last page the loopback server answered
  std::string authorize_url;

  // Splits the address at the first slash after the host: the part before it goes to the client,
  // the rest, query included, is the path. An address without a path is not handled and would
  // throw. Redirects are not followed, as httplib does so only when told to.
  static httplib::Result get(const std::string& url) {
    auto slash = url.find('/', url.find("//") + 2);
    httplib::Client c(url.substr(0, slash));
    return c.Get(url.substr(slash));
  }

  // Plays the whole consent inside the opener's callback. The loopback server therefore has to be
  // listening before the address is opened, or the visits here find nobody. A failed ASSERT leaves
  // this function but does not stop the connection that called it.
  void open(const std::string& url) {
    authorize_url = url;
    auto consent = get(url);
    ASSERT_TRUE(consent);
    ASSERT_EQ(consent->status, 200) << consent->body;
    ASSERT_NE(consent->body.find(">Allow</button>"), std::string::npos);
    EXPECT_NE(consent->body.find("wants to see your calendar events"), std::string::npos);
    auto redirect = query_of(url).at("redirect_uri");
    for (const auto& v : extra_visits) {
      // The entries of extra_visits start with "?", so they are appended to the redirect address
      // as they are.
      auto r = get(redirect + v);
      ASSERT_TRUE(r);
      last_page = r->body;
    }
    // Returning here leaves the consent page open with no redirect sent, although the extra visits
    // have been made.
    if (decision.empty()) return;
    auto slash = url.find('/', url.find("//") + 2);
    httplib::Client c(url.substr(0, slash));
    httplib::Params form;
    for (const auto& [k, v] : query_of(url)) form.emplace(k, v);
    form.emplace("decision", decision);
    auto decided = c.Post("/o/oauth2/v2/auth/decide", form);
    ASSERT_TRUE(decided);
    // The 302 is visible because the client does not follow it; its Location is then visited by
    // hand, which is the step that delivers the code or the error.
    ASSERT_EQ(decided->status, 302) << decided->body;
    auto landing = get(decided->get_header_value("Location"));
    ASSERT_TRUE(landing);
    // The loopback page answers 200 for a refusal as well, so a test must look at last_page to
    // tell the two apart.
    EXPECT_EQ(landing->status, 200);
    EXPECT_EQ(landing->get_header_value("Content-Type"), "text/html; charset=utf-8");
    last_page = landing->body;
  }
};

class Calendar : public ::testing::Test {
 protected:
  void SetUp() override {
    // Puts the in-memory system in place first; browse_with later hooks its opener, so no real
    // browser starts. The keychain cache and the storage flag outlive a single test and are reset
    // here for that reason.
    mem_ = &os::install_memory_backend();
    config::keychain::reset_cache();
    config::reset_secret_storage_unavailable();
    clock_.set_now(start());
    timing::install(&clock_);
    (void)config::write_config(config::Config{});
    shell_.add_window({.label = "main", .visible = true});
    // Parked far off the screen, the place the window must have returned to once a connection
    // ends.
    shell_.add_window({.label = "oauth_hint", .x = -10000, .y = -10000, .width = 320, .height = 420});
    google_.mount(server_.server());
    // The routes are mounted before the server starts, and the origin is read after it, when the
    // address is known.
    server_.start();
    use(server_.url());
  }
  void TearDown() override {
    // Settings and clock are shared by the process. Tests without this fixture read the default
    // settings, and the clock is a member about to be destroyed, so both are put back.
    calendar_oauth::configure(std::nullopt);
    timing::install(nullptr);
  }
  void use(const std::string& origin, milliseconds limit = 30s) {
    calendar_oauth::configure(calendar_oauth::Settings{origin, origin, origin, CLIENT_ID, CLIENT_SECRET, limit});
  }
  // The opener keeps a reference to b, so b has to live as long as an address may still be opened.
  void browse_with(FakeBrowser& b) {
    mem_->opener.on_open([&b](const std::string& url) { b.open(url); });
  }
  // Connected through the stand-in, with the expiry `left` seconds ahead of the clock.
  void connect(seconds left = 3600s) {
    FakeBrowser b;
    browse_with(b);
    ASSERT_TRUE(calendar_oauth::connect_calendar().has_value());
    ASSERT_TRUE(config::update([&](config::Config& c) -> config::Status {
      c.google_calendar_expires_at = duration_cast<seconds>(clock_.now().time_since_epoch()).count() + left.count();
      return {};
    }));
  }
  int refreshes() {
    int n = 0;
    for (const auto& r : google_.requests()) n += r == "POST /token grant_type=refresh_token";
    return n;
  }
  std::int64_t now_seconds() { return duration_cast<seconds>(clock_.now().time_since_epoch()).count(); }

  os::MemoryBackend* mem_ = nullptr;
  timing::ManualClock clock_;
  testing_support::HeadlessShell shell_;
  GoogleStandIn google_{{.client_id = CLIENT_ID, .client_secret = CLIENT_SECRET, .now = [this] { return clock_.now(); }}};
  testing_support::LoopbackServer server_;
};

// ---- the pieces of the flow ----

TEST(CalendarPieces, VerifierChallengeAndStateAreBase64UrlOfTheRightLengths) {
  auto base64url_only = [](const std::string& s) {
    // The URL alphabet has - and _ in place of + and /, and the padding sign = is not allowed
    // either.
    return s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") == std::string::npos;
  };
  const auto v = calendar_oauth::gen_verifier(), s = calendar_oauth::gen_state();
  const auto c = calendar_oauth::challenge(v);
  EXPECT_EQ(v.size(), 43u);
  // A SHA-256 digest has 32 bytes, or 256 bits; at 6 bits a character and without padding that is
  // 43 characters. The 32 characters of the state carry 24 bytes.
  EXPECT_EQ(c.size(), 43u);
  EXPECT_EQ(s.size(), 32u);
  EXPECT_TRUE(base64url_only(v) && base64url_only(c) && base64url_only(s));
  EXPECT_NE(v, calendar_oauth::gen_verifier());
  // RFC 7636, appendix B
  EXPECT_EQ(calendar_oauth::challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(CalendarPieces, AuthorizeAddressCarriesTheTenPairsInOrderFormEncoded) {
  calendar_oauth::configure(calendar_oauth::Settings{"https://accounts.example", "https://oauth.example",
                                                     "https://api.example", "id-1", "secret-1"});
  const auto url = calendar_oauth::build_authorize_url("http://127.0.0.1:5000/cb", "CHAL", "ST ATE");
  // There is no fixture to clean up after this test, so it puts the default settings back itself
  // before checking.
  calendar_oauth::configure(std::nullopt);
  // Order and escaping are both fixed here. The space in the state becomes +, as in a form, while
  // the colons and slashes of the redirect and the scope are percent-encoded.
  EXPECT_EQ(url,
            "https://accounts.example/o/oauth2/v2/auth?client_id=id-1&redirect_uri=http%3A%2F%2F127.0.0.1%3A5000%2Fcb"
            "&response_type=code&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fcalendar.events.readonly"
            "&access_type=offline&include_granted_scopes=true&prompt=consent&code_challenge=CHAL"
            "&code_challenge_method=S256&state=ST+ATE");
  EXPECT_EQ(calendar_oauth::SCOPE.size(), 56u);
}

TEST(CalendarPieces, QueriesAreDecodedAndARepeatedKeyKeepsItsLast) {
  // A + becomes a space before percent codes are decoded; the other way round the %2B in b would
  // end up as a space too. A broken code such as %zz is kept as written, and a name without = has
  // an empty value.
  auto q = calendar_oauth::parse_query("a=1&b=x%2By+z&a=2&&flag&bad=%zz&empty=");
  EXPECT_EQ(q.at("a"), "2");
  EXPECT_EQ(q.at("b"), "x+y z");
  EXPECT_EQ(q.at("flag"), "");
  EXPECT_EQ(q.at("bad"), "%zz");
  EXPECT_EQ(q.at("empty"), "");
}

TEST(CalendarPieces, OnlyTheFlowsStateEndsTheWait) {
  using Q = std::map<std::string, std::string>;
  // matches says whether the redirect belongs to this flow. The rows fix what wins when several
  // fields are present: the state is checked first, then an error beats a code, and the
  // description is preferred to the error's own name.
  struct Case {
    const char* name;
    Q query;
    bool matches;
    std::optional<std::string> code, failure;
  } cases[] = {
      {"code", {{"state", "S"}, {"code", "C"}}, true, "C", std::nullopt},
      {"no state", {{"code", "C"}}, false, std::nullopt, "state mismatch"},
      {"other state", {{"state", "T"}, {"code", "C"}}, false, std::nullopt, "state mismatch"},
      {"description first", {{"state", "S"}, {"error", "access_denied"}, {"error_description", "No thanks"}}, true,
       std::nullopt, "No thanks"},
      {"error alone", {{"state", "S"}, {"error", "access_denied"}}, true, std::nullopt, "access_denied"},
      {"code and error", {{"state", "S"}, {"code", "C"}, {"error", "server_error"}}, true, std::nullopt, "server_error"},
      {"neither", {{"state", "S"}}, true, std::nullopt, "missing code"},
  };
  for (const auto& c : cases) {
    auto cb = calendar_oauth::read_callback(c.query, "S");
    // A redirect with a missing or foreign state has a failure text but does not match, so the
    // wait goes on for the real one.
    EXPECT_EQ(cb.state_matches, c.matches) << c.name;
    EXPECT_EQ(cb.code, c.code) << c.name;
    EXPECT_EQ(cb.failure, c.failure) << c.name;
    const auto page = calendar_oauth::callback_page(cb);
    // The page depends on whether there is a code, so a visit with the wrong state is shown the
    // failure page even though the flow is still waiting.
    EXPECT_NE(page.find(c.code ? "Return to Zandorvine" : "Calendar connection failed"), std::string::npos) << c.name;
    if (c.failure) {
      // The failure text may come straight from the address's query, so the page uses fixed
      // wording and repeats none of it.
      EXPECT_EQ(page.find(*c.failure), std::string::npos) << "Google's text stays off the page: " << c.name;
    }
  }
}

TEST(CalendarPieces, TokenRepliesAreReadStrictly) {
  // Unknown fields such as x are passed over.
  auto full = calendar_oauth::read_token_response(R"({"access_token":"a","refresh_token":"r","expires_in":3599,"x":[1]})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->access_token, "a");
  EXPECT_EQ(full->refresh_token, "r");
  EXPECT_EQ(full->expires_in, 3599);
  auto bare = calendar_oauth::read_token_response(R"({"access_token":"a","refresh_token":null})");
  ASSERT_TRUE(bare);
  // A null refresh token reads the same as one left out, and a missing expires_in becomes 0, which
  // later stores an expiry of now.
  EXPECT_FALSE(bare->refresh_token);
  EXPECT_EQ(bare->expires_in, 0);
  // A missing or repeated access token, text after the object, and a lifetime that is a fraction,
  // a string or null are refused. For expires_in, then, null is not the same as absent.
  for (const char* bad : {R"({"refresh_token":"r"})", R"({"access_token":"a","access_token":"b"})",
                          R"({"access_token":"a"} x)", R"({"access_token":"a","expires_in":1.5})",
                          R"({"access_token":"a","expires_in":"60"})", R"({"access_token":"a","expires_in":null})"})
    EXPECT_FALSE(calendar_oauth::read_token_response(bad)) << bad;
  // The start of the message is compared, so whatever the parser adds after it is free to change.
  EXPECT_TRUE(calendar_oauth::read_token_response(R"({"refresh_token":"r"})").error().starts_with(
      "missing field `access_token`"));
}

// Google's refusal is read by its "error" code alone, strictly: a text that merely mentions the code, the
// code elsewhere in the reply or in another form is not that refusal.
TEST(CalendarPieces, TokenRefusalsAreReadStrictlyByTheirCode) {
  struct Case {
    const char* body;
    const char* code;  // nullptr: not a refusal
  } cases[] = {
      {R"({"error":"invalid_grant","error_description":"Token has been expired or revoked."})", "invalid_grant"},
      {R"({"error_description":"x","error":"invalid_client","extra":[1,{}]})", "invalid_client"},
      {R"({"error":"invalid_grant "})", "invalid_grant "},
      {R"({"error_description":"invalid_grant"})", nullptr},
      {R"({"error":["invalid_grant"]})", nullptr},
      {R"({"error":{"code":400,"status":"invalid_grant"}})", nullptr},
      {R"({"error":null})", nullptr},
      {R"({"error":"invalid_grant","error":"invalid_grant"})", nullptr},
      {R"({"error":"invalid_grant"} trailing)", nullptr},
      {R"("invalid_grant")", nullptr},
      {"<html>invalid_grant</html>", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto read = calendar_oauth::read_token_error(c.body);
    if (c.code) {
      // read.error() is evaluated just when the ASSERT fails, so the message is available exactly
      // when there is one.
      ASSERT_TRUE(read) << c.body << ": " << read.error();
      EXPECT_EQ(read->error, c.code) << c.body;
    } else {
      EXPECT_FALSE(read) << c.body;
    }
  }
}

// ---- the connection ----

TEST_F(Calendar, ConnectsThroughTheConsentPageAndStoresTheTokens) {
  FakeBrowser b;
  // The browser acts while connect_calendar is running, so a single call takes the flow from the
  // consent page to the stored tokens.
  browse_with(b);
  testing_support::LogCapture log;
  ASSERT_TRUE(calendar_oauth::connect_calendar().has_value());

  const auto q = query_of(b.authorize_url);
  EXPECT_EQ(q.size(), 10u);
  EXPECT_EQ(q.at("client_id"), CLIENT_ID);
  EXPECT_TRUE(q.at("redirect_uri").starts_with("http://127.0.0.1:"));
  EXPECT_TRUE(q.at("redirect_uri").ends_with("/cb"));
  // The secret belongs to the token request alone and must not appear in an address the browser
  // sees, nor in the log lines checked below.
  EXPECT_EQ(b.authorize_url.find(CLIENT_SECRET), std::string::npos);
  EXPECT_NE(b.last_page.find("Zandorvine is finishing your calendar connection."), std::string::npos);

  const auto c = config::read_config();
  EXPECT_TRUE(c.google_calendar_access_token.starts_with("ya29."));
  EXPECT_TRUE(c.google_calendar_refresh_token.starts_with("1//"));
  EXPECT_EQ(c.google_calendar_expires_at, now_seconds() + 3600);
  // The whole list is compared, so one line with this tag is expected and no more.
  EXPECT_EQ(log.lines_with("[calendar-oauth]"), std::vector<std::string>{"[calendar-oauth] connected"});
  for (const auto& line : log.lines()) EXPECT_EQ(line.find(CLIENT_SECRET), std::string::npos) << line;

  // the helper window stood by at the fallback place, then went back to its parking place
  const auto calls = shell_.calls();
  // Gives the place of the first matching call in the recorded order; the window is positioned
  // before it is shown, so it does not flash up at its parking place.
  auto at = [&](const std::string& call) { return std::find(calls.begin(), calls.end(), call) - calls.begin(); };
  EXPECT_LT(at("set_window_position_physical oauth_hint"), at("show oauth_hint"));
  EXPECT_LT(at("show oauth_hint"), at("hide oauth_hint"));
  EXPECT_EQ(shell_.window("oauth_hint")->x, -10000);
  EXPECT_EQ(calendar_oauth::waiting_connections(), 0u);

  // the server is gone once the browser has its page
  httplib::Client after("127.0.0.1", std::stoi(q.at("redirect_uri").substr(17)));
  EXPECT_FALSE(after.Get("/cb"));
}

TEST_F(Calendar, ADeniedConsentEndsWithGooglesErrorAndStoresNothing) {
  FakeBrowser b;
  b.decision = "deny";
  browse_with(b);
  // A refusal arrives through the same redirect and with the right state, so it ends the wait at
  // once, and the error is the code from the query.
  EXPECT_EQ(calendar_oauth::connect_calendar().error(), "access_denied");
  EXPECT_NE(b.last_page.find("Calendar connection failed"), std::string::npos);
  EXPECT_EQ(config::read_config().google_calendar_refresh_token, "");
  EXPECT_FALSE(shell_.window("oauth_hint")->visible);
}

TEST_F(Calendar, ARedirectWithAnotherStateDoesNotEndTheWait) {
  FakeBrowser b;
  // The first visit has a code with a foreign state, the second a code with none. If either ended
  // the wait, the connection would fail before the browser's true redirect arrives.
  b.extra_visits = {"?state=forged&code=stolen", "?code=no-state"};
  browse_with(b);
  ASSERT_TRUE(calendar_oauth::connect_calendar().has_value());
  EXPECT_FALSE(config::read_config().google_calendar_refresh_token.empty());
}

TEST_F(Calendar, TheHelperWindowsCancelEndsAWaitingConnection) {
  mem_->opener.on_open([](const std::string&) {});  // the user never answers the page
  auto flow = std::async(std::launch::async, [] { return calendar_oauth::connect_calendar(); });
  // The flow runs on another thread, so the test holds back until the wait is registered and the
  // window is shown; a cancel sent earlier might find nothing to end.
  while (calendar_oauth::waiting_connections() == 0 || !shell_.window("oauth_hint")->visible)
    std::this_thread::sleep_for(1ms);
  // The window's cancel goes through the loopback module that sign-in uses too. It must end the
  // calendar's wait without the sign-in's event, which is checked at the end.
  oauth_loopback::cancel_oauth_loopback("oauth_hint");
  ASSERT_EQ(flow.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(flow.get().error(), calendar_oauth::CANCELLED);
  EXPECT_FALSE(shell_.window("oauth_hint")->visible);
  EXPECT_EQ(calendar_oauth::waiting_connections(), 0u);
  EXPECT_TRUE(shell_.events_named("oauth-cancelled").empty()) << "no sign-in was running";
}

TEST_F(Calendar, NoRedirectWithinTheLimitTimesOut) {
  mem_->opener.on_open([](const std::string&) {});
  // The wait is measured on the manual clock, which stands still unless moved; drive_clock moves
  // it while the call is running, so the limit passes without a real delay.
  auto r = testing_support::drive_clock(clock_, [] { return calendar_oauth::connect_calendar(); }, 10s);
  EXPECT_EQ(r.error(), "OAuth timed out");
  EXPECT_FALSE(shell_.window("oauth_hint")->visible);
  EXPECT_EQ(calendar_oauth::waiting_connections(), 0u);
}

TEST_F(Calendar, AnOpenerFailureStopsBeforeTheWait) {
  mem_->opener.fail("no browser");
  // The cause is kept behind a fixed prefix. The helper window is not shown at all, since there is
  // no page for the user to answer.
  EXPECT_EQ(calendar_oauth::connect_calendar().error(), "opener failed: no browser");
  EXPECT_EQ(calendar_oauth::waiting_connections(), 0u);
  const auto calls = shell_.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "show oauth_hint"), 0);
}

TEST_F(Calendar, TheTokenEndpointChecksTheVerifierAgainstTheChallenge) {
  const std::string verifier = calendar_oauth::gen_verifier();
  auto consent = [&](const std::string& redirect) {
    std::string location;
    EXPECT_EQ(google_.consent({{"client_id", CLIENT_ID}, {"redirect_uri", redirect}, {"response_type", "code"},
                               {"code_challenge", calendar_oauth::challenge(verifier)},
                               {"code_challenge_method", "S256"}, {"state", "s"}},
                              true, location),
              "");
    return query_of(location).at("code");
  };
  const std::string redirect = "http://127.0.0.1:1/cb";
  // The code is genuine but the verifier is a fresh one, so its hash does not match the challenge.
  // The redirect is the one given at consent; nothing connects to it, so port 1 does no harm.
  auto wrong = calendar_oauth::exchange_code(consent(redirect), calendar_oauth::gen_verifier(), redirect);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().starts_with("token exchange 400 Bad Request: {")) << wrong.error();
  EXPECT_NE(wrong.error().find("invalid_grant"), std::string::npos);
  // A new code is fetched for this attempt, so the result does not depend on whether the refused
  // attempt used up the first.
  auto right = calendar_oauth::exchange_code(consent(redirect), verifier, redirect);
  ASSERT_TRUE(right) << right.error();
  EXPECT_TRUE(right->refresh_token);
  // a code is good once
  const std::string code = consent(redirect);
  ASSERT_TRUE(calendar_oauth::exchange_code(code, verifier, redirect));
  EXPECT_FALSE(calendar_oauth::exchange_code(code, verifier, redirect));
}

TEST_F(Calendar, TokenExchangeFailuresSayWhere) {
  // Nothing listens on this port, so the request fails before any reply; this is told apart from a
  // reply that arrives but cannot be read, which is the second half of the test.
  use("http://127.0.0.1:" + std::to_string(testing_support::closed_port()));
  auto down = calendar_oauth::exchange_code("c", "v", "http://127.0.0.1:1/cb");
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().starts_with("token request failed: error sending request for url (http://127.0.0.1:"))
      << down.error();
  FakeService api;
  use(api.origin());
  // A status of 200 is not enough: without an access token the reply is a parse failure.
  api.script("/token", {FakeService::raw(200, R"({"token_type":"Bearer"})")});
  EXPECT_TRUE(calendar_oauth::exchange_code("c", "v", "r").error().starts_with(
      "token parse failed: missing field `access_token`"));
  const auto sent = api.requests("/token").at(0).body;
  // The pairs are compared as one text, so their order is fixed as well. Here, unlike in the
  // authorize address, the secret is part of the request.
  EXPECT_EQ(sent, std::string("client_id=") + CLIENT_ID + "&client_secret=" + CLIENT_SECRET +
                      "&code=c&code_verifier=v&grant_type=authorization_code&redirect_uri=r");
}

TEST_F(Calendar, StoringAConnectionKeepsARefreshTokenTheReplyLeftEmptyOrOut) {
  ASSERT_TRUE(calendar_oauth::persist_tokens({.access_token = "a1", .refresh_token = "r1", .expires_in = 100}));
  EXPECT_EQ(config::read_config().google_calendar_expires_at, now_seconds() + 100);
  for (std::optional<std::string> r : {std::optional<std::string>(""), std::optional<std::string>()}) {
    // The access token is replaced every time, but r1 survives both an empty and an absent refresh
    // token. Overwriting it would leave the connection with no means to renew itself. With no
    // lifetime given the expiry is now, so the next fetch refreshes.
    ASSERT_TRUE(calendar_oauth::persist_tokens({.access_token = "a2", .refresh_token = r}));
    const auto c = config::read_config();
    EXPECT_EQ(c.google_calendar_access_token, "a2");
    EXPECT_EQ(c.google_calendar_refresh_token, "r1");
    EXPECT_EQ(c.google_calendar_expires_at, now_seconds());
  }
}

TEST(CalendarPieces, GoogleIsGivenThirtySecondsAndTheDescriptionsClient) {
  // No fixture is used, so these are the defaults, provided earlier tests have put them back. The
  // id is checked by length and the secret just for being there, so neither value is spelled out.
  const auto s = calendar_oauth::settings();
  EXPECT_EQ(s.request_limit, 30s);
  EXPECT_EQ(s.client_id.size(), 72u);
  EXPECT_FALSE(s.client_secret.empty());
  EXPECT_TRUE(calendar_oauth::build_authorize_url("http://127.0.0.1:1/cb", "c", "s").starts_with(
      s.authorize_origin + "/o/oauth2/v2/auth?client_id="));
}

// ---- the events ----

TEST_F(Calendar, EventsNeedAConnection) {
  EXPECT_EQ(calendar_oauth::fetch_calendar_events(std::nullopt).error(), "calendar not connected");
  EXPECT_FALSE(calendar_oauth::calendar_connection_status());
  // The missing connection is noticed from the stored settings alone, before a request goes out.
  EXPECT_TRUE(google_.requests().empty());
}

TEST_F(Calendar, TheTokenIsRefreshedWithinSixtySecondsOfItsExpiry) {
  // The limit is strict: with exactly 60 s left the token is still used, with 59 it is refreshed.
  // A missing expiry counts as expired, and a missing access token forces a refresh even though
  // its expiry is an hour away.
  struct Case {
    const char* name;
    std::function<void(config::Config&, std::int64_t now)> set;
    bool refresh;
  } cases[] = {
      {"60 s left", [](config::Config& c, std::int64_t now) { c.google_calendar_expires_at = now + 60; }, false},
      {"59 s left", [](config::Config& c, std::int64_t now) { c.google_calendar_expires_at = now + 59; }, true},
      {"expired", [](config::Config& c, std::int64_t now) { c.google_calendar_expires_at = now - 5; }, true},
      {"no expiry", [](config::Config& c, std::int64_t) { c.google_calendar_expires_at = 0; }, true},
      {"no access token", [](config::Config& c, std::int64_t) { c.google_calendar_access_token.clear(); }, true},
  };
  connect();
  for (const auto& c : cases) {
    ASSERT_TRUE(config::update([&](config::Config& s) -> config::Status {
      // Every case starts from an hour of validity and then changes one thing, so the previous
      // case's outcome does not decide this one.
      s.google_calendar_expires_at = now_seconds() + 3600;
      c.set(s, now_seconds());
      return {};
    }));
    const std::string before = config::read_config().google_calendar_access_token;
    const int refreshed = refreshes();
    auto events = calendar_oauth::fetch_calendar_events(std::nullopt);
    ASSERT_TRUE(events) << c.name << ": " << events.error();
    EXPECT_EQ(refreshes() - refreshed, c.refresh ? 1 : 0) << c.name;
    const auto after = config::read_config();
    EXPECT_EQ(after.google_calendar_access_token != before, c.refresh) << c.name;
    if (c.refresh) {
      EXPECT_EQ(after.google_calendar_expires_at, now_seconds() + 3600) << c.name;
    }
    EXPECT_FALSE(after.google_calendar_refresh_token.empty()) << c.name << ": a refresh reply without one keeps it";
  }
}

TEST_F(Calendar, ARevokedRefreshTokenEndsTheConnection) {
  // Ten seconds is under the 60 s limit, so the fetch tries a refresh and meets the revocation
  // there.
  connect(10s);
  google_.revoke();
  EXPECT_EQ(calendar_oauth::fetch_calendar_events(5).error(), "calendar reconnect required");
  const auto c = config::read_config();
  // All three values go together, so the status turns to not connected and the next fetch does not
  // try the dead token again.
  EXPECT_EQ(c.google_calendar_access_token, "");
  EXPECT_EQ(c.google_calendar_refresh_token, "");
  EXPECT_EQ(c.google_calendar_expires_at, 0);
  EXPECT_FALSE(calendar_oauth::calendar_connection_status());
}

TEST_F(Calendar, TheStandInsCalendarHasEventsAroundNow) {
  connect();
  auto events = calendar_oauth::fetch_calendar_events(std::nullopt);
  ASSERT_TRUE(events) << events.error();
  ASSERT_GE(events->size(), 3u);
  EXPECT_EQ(events->front().title, "Team stand-up");
  EXPECT_TRUE(events->front().hangout_link);
  // The list opens with a timed event that has a meeting link and closes with an all-day one, so
  // both kinds pass through the full path.
  EXPECT_TRUE(events->back().all_day);
  EXPECT_EQ(calendar_oauth::fetch_calendar_events(2)->size(), 2u);
  EXPECT_TRUE(calendar_oauth::calendar_connection_status());
  ASSERT_TRUE(calendar_oauth::disconnect_calendar());
  EXPECT_FALSE(calendar_oauth::calendar_connection_status());
}

class CalendarScripted : public Calendar {
 protected:
  void SetUp() override {
    Calendar::SetUp();
    use(api_.origin());
    restore();
  }
  // Stores made-up tokens with an hour left, so a fetch goes straight to the events. Tests that
  // lost or aged them call this again between cases.
  void restore() {
    ASSERT_TRUE(config::update([&](config::Config& c) -> config::Status {
      c.google_calendar_access_token = "stored-access";
      c.google_calendar_refresh_token = "stored-refresh";
      c.google_calendar_expires_at = now_seconds() + 3600;
      return {};
    }));
  }
  void stale() {
    ASSERT_TRUE(config::update([](config::Config& c) -> config::Status {
      // One second after 1970 is long past, so the next fetch must refresh, while the value still
      // differs from 0, which stands for no expiry.
      c.google_calendar_expires_at = 1;
      return {};
    }));
  }
  FakeService api_;
  const std::string events_path_ = std::string(calendar_oauth::EVENTS_PATH);
};

TEST_F(CalendarScripted, TheTimeBoundsAreUtcWithOffsetAndPercentEncoded) {
  api_.script(events_path_, {FakeService::raw(200, R"({"items":[]})")});
  struct Case {
    // Absent asks for 10 events, 50 is the ceiling, so 51 is sent as 50, and an explicit 0 is
    // passed on rather than taken for absent.
    std::optional<std::uint32_t> given;
    const char* sent;
  } cases[] = {{std::nullopt, "10"}, {3, "3"}, {50, "50"}, {51, "50"}, {0, "0"}};
  // A quarter second makes the bounds carry ".250"; later in the test the clock goes back to a
  // whole second, and the fraction is left out altogether.
  clock_.set_now(start() + 250ms);
  for (const auto& c : cases) {
    ASSERT_TRUE(calendar_oauth::fetch_calendar_events(c.given));
    const auto r = api_.requests(events_path_).back();
    // The window is 30 days, from 5 March to 4 April. The + of the offset has to be sent as %2B,
    // because a bare + in a query is read as a space.
    EXPECT_EQ(r.target, events_path_ +
                            "?timeMin=2026-03-05T14%3A07%3A09.250%2B00%3A00&timeMax=2026-04-04T14%3A07%3A09.250%2B00%3A00"
                            "&singleEvents=true&orderBy=startTime&maxResults=" + c.sent);
    EXPECT_EQ(r.header("Authorization"), "Bearer stored-access");
  }
  clock_.set_now(start());
  ASSERT_TRUE(calendar_oauth::fetch_calendar_events(1));
  EXPECT_NE(api_.requests(events_path_).back().target.find("timeMin=2026-03-05T14%3A07%3A09%2B00%3A00&"),
            std::string::npos);
  // With an hour of validity left, none of these fetches went to the token endpoint.
  EXPECT_TRUE(api_.requests("/token").empty());
}

TEST_F(CalendarScripted, AnEmptyRefreshTokenInAReplyKeepsTheStoredOne) {
  stale();
  api_.script("/token", {FakeService::raw(200, R"({"access_token":"fresh","refresh_token":""})")});
  // A reply without items is an empty calendar, not an error, so the fetch succeeds.
  api_.script(events_path_, {FakeService::raw(200, "{}")});
  ASSERT_TRUE(calendar_oauth::fetch_calendar_events(std::nullopt));
  const auto c = config::read_config();
  EXPECT_EQ(c.google_calendar_access_token, "fresh");
  EXPECT_EQ(c.google_calendar_refresh_token, "stored-refresh");
  EXPECT_EQ(c.google_calendar_expires_at, now_seconds()) << "no expires_in: now";
  EXPECT_EQ(api_.requests("/token").at(0).body, std::string("client_id=") + CLIENT_ID + "&client_secret=" +
                                                    CLIENT_SECRET + "&refresh_token=stored-refresh&grant_type=refresh_token");
  // The new token is used by the very fetch that obtained it, not from the next one on.
  EXPECT_EQ(api_.requests(events_path_).at(0).header("Authorization"), "Bearer fresh");
}

TEST_F(CalendarScripted, FailuresKeepTheStoredKeysAndSayWhat) {
  // An empty token or events list means nothing is scripted for that endpoint. Rows marked stale
  // fail at the refresh, the others at the events. Replies with a bad status are quoted with their
  // body; unreadable ones give a fixed text instead. In the last row one item without a start
  // refuses the whole list, so no shortened calendar is passed off as complete.
  struct Case {
    const char* name;
    bool stale;
    std::vector<testing_support::Reply> token, events;
    std::string error;
  } cases[] = {
      {"refresh refused", true, {FakeService::raw(500, "upstream down")}, {}, "token refresh 500 Internal Server Error: upstream down"},
      {"refresh unreadable", true, {FakeService::raw(200, "[")}, {}, "refresh parse failed: error decoding response body"},
      {"events 401", false, {}, {FakeService::raw(401, R"({"error":{"code":401}})")},
       R"(calendar API 401 Unauthorized: {"error":{"code":401}})"},
      {"items null", false, {}, {FakeService::raw(200, R"({"items":null})")}, "calendar parse failed: error decoding response body"},
      {"one bad event", false, {}, {FakeService::raw(200, R"({"items":[{"id":"a","start":{},"end":{}},{"id":"b","end":{}}]})")},
       "calendar parse failed: error decoding response body"},
  };
  for (auto& c : cases) {
    restore();
    if (c.stale) stale();
    const auto before = config::read_config();
    if (!c.token.empty()) api_.script("/token", c.token);
    if (!c.events.empty()) api_.script(events_path_, c.events);
    EXPECT_EQ(calendar_oauth::fetch_calendar_events(std::nullopt).error(), c.error) << c.name;
    // The whole settings record is compared, so a failed refresh must leave tokens, expiry and
    // everything else as they were.
    EXPECT_EQ(config::read_config(), before) << c.name;
  }
}

// Only Google's invalid_grant code ends the connection; any other refusal, whatever its text says, is a
// failure that keeps the stored keys.
TEST_F(CalendarScripted, OnlyTheInvalidGrantCodeEndsTheConnection) {
  // The status plays no part: 400 and 401 both end the connection when the code is right. The code
  // must match in case as well, and neither a description nor a page that mentions it counts.
  struct Case {
    long status;
    const char* body;
    bool ends;
  } cases[] = {
      {400, R"({"error":"invalid_grant","error_description":"Token has been expired or revoked."})", true},
      {401, R"({"error":"invalid_grant"})", true},
      {400, R"({"error":"invalid_client","error_description":"not an invalid_grant"})", false},
      {400, R"({"error_description":"invalid_grant"})", false},
      {400, R"({"error":"INVALID_GRANT"})", false},
      {502, "<html>invalid_grant</html>", false},
  };
  for (const auto& c : cases) {
    restore();
    stale();
    // Taken after stale(), so the comparison below expects the old expiry to remain and the next
    // fetch to try the refresh again.
    const auto before = config::read_config();
    api_.script("/token", {FakeService::raw(c.status, c.body)});
    auto got = calendar_oauth::fetch_calendar_events(std::nullopt);
    ASSERT_FALSE(got) << c.body;
    if (c.ends) {
      EXPECT_EQ(got.error(), "calendar reconnect required") << c.body;
      EXPECT_FALSE(calendar_oauth::calendar_connection_status()) << c.body;
    } else {
      // The reply's body is quoted as it came, so the cause stays visible in the message.
      EXPECT_EQ(got.error(), fmt::format("token refresh {}: {}", net::status_text(c.status), c.body)) << c.body;
      EXPECT_EQ(config::read_config(), before) << c.body;
    }
  }
}

TEST_F(CalendarScripted, AStalledGoogleIsGivenUpOnAtTheLimit) {
  // The limit is far below the 5 s stall. The manual clock is not moved in this test, so the limit
  // passes in real time.
  use(api_.origin(), 300ms);
  stale();
  api_.script("/token", {FakeService::stall(5s)});
  auto r = calendar_oauth::fetch_calendar_events(std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("refresh request failed: error sending request for url (")) << r.error();
  ASSERT_TRUE(config::update([&](config::Config& c) -> config::Status {
    // Giving the token an hour again makes the second fetch skip the stalled token endpoint and
    // reach the stalled events, whose message differs.
    c.google_calendar_expires_at = now_seconds() + 3600;
    return {};
  }));
  api_.script(events_path_, {FakeService::stall(5s)});
  EXPECT_TRUE(calendar_oauth::fetch_calendar_events(std::nullopt).error().starts_with("calendar fetch failed: "));
}

TEST(CalendarEvents, GooglesEventsBecomeTheCardsRecords) {
  auto events = calendar_oauth::read_events(R"({"kind":"calendar#events","items":[
    {"id":"1","summary":"Sync","start":{"dateTime":"2026-03-05T15:00:00+01:00"},"end":{"dateTime":"2026-03-05T15:30:00+01:00"},
     "hangoutLink":"https://meet.example/1","location":"Room 4","attendees":[{"email":"x"}]},
    {"id":"2","start":{"date":"2026-03-06"},"end":{"dateTime":"2026-03-07T00:00:00Z"},"summary":null},
    {"id":"3","summary":"","start":{"dateTime":"2026-03-08T09:00:00Z"},"end":{}},
    {"id":"4","summary":"no start","start":{},"end":{"date":"2026-03-09"}}
  ]})");
  ASSERT_TRUE(events) << events.error();
  // Four items go in and three come out: an event whose start has neither a date nor a time is
  // dropped, not refused.
  ASSERT_EQ(events->size(), 3u);
  // Times are kept as sent, offset included, and unknown fields such as attendees are left out.
  // The keys are in a fixed order of their own, not sorted, and this comparison depends on it.
  EXPECT_EQ(calendar_oauth::to_json((*events)[0]).dump(),
            R"({"id":"1","title":"Sync","start":"2026-03-05T15:00:00+01:00","end":"2026-03-05T15:30:00+01:00",)"
            R"("all_day":false,"hangout_link":"https://meet.example/1","location":"Room 4"})");
  // The start alone decides all_day: it holds a date, though the end holds a time. A null summary
  // gets the placeholder title. The raw string needs its own delimiter because the text contains a
  // closing bracket followed by a quote.
  EXPECT_EQ(calendar_oauth::to_json((*events)[1]).dump(),
            R"j({"id":"2","title":"(No title)","start":"2026-03-06","end":"2026-03-07T00:00:00Z","all_day":true,)j"
            R"("hangout_link":null,"location":null})");
  // An empty summary is kept, unlike a null one, and an end without any time falls back to the
  // start.
  EXPECT_EQ((*events)[2].title, "");
  EXPECT_EQ((*events)[2].end, "2026-03-08T09:00:00Z");

  EXPECT_TRUE(calendar_oauth::read_events("{}")->empty());
  // Leaving items out is fine, but null or an object in its place is not. An event must have a
  // start, given once and as an object, and its id must be text. One such fault refuses the whole
  // reply.
  for (const char* bad : {R"({"items":null})", R"({"items":{}})", R"({"items":[{"id":"1","end":{}}]})",
                          R"({"items":[{"id":"1","start":null,"end":{}}]})",
                          R"({"items":[{"id":"1","start":{},"start":{},"end":{}}]})",
                          R"({"items":[{"id":1,"start":{},"end":{}}]})", R"({"items":[]} trailing)"})
    EXPECT_EQ(calendar_oauth::read_events(bad).error(), "error decoding response body") << bad;
}

TEST_F(Calendar, PagesNeverReceiveTheCalendarTokens) {
  ASSERT_TRUE(config::update([](config::Config& c) -> config::Status {
    c.google_calendar_access_token = "g-access";
    c.google_calendar_refresh_token = "g-refresh";
    c.google_calendar_expires_at = 42;
    c.saved_access_token = "session";
    return {};
  }));
  // load_config gives the record pages see, with the three calendar values blanked and the session
  // token left in. read_config gives what is stored.
  auto loaded = config::load_config();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->google_calendar_access_token, "");
  EXPECT_EQ(loaded->google_calendar_refresh_token, "");
  EXPECT_EQ(loaded->google_calendar_expires_at, 0);
  EXPECT_EQ(loaded->saved_access_token, "session");
  // and a page sending that record back changes nothing of them
  ASSERT_TRUE(config::save_config(*loaded));
  // The record saved above had blanks in these fields. They must not be taken for changes, or
  // saving any setting from a page would drop the calendar connection.
  EXPECT_EQ(config::read_config().google_calendar_refresh_token, "g-refresh");
  EXPECT_EQ(config::read_config().google_calendar_expires_at, 42);
}

}  // namespace
