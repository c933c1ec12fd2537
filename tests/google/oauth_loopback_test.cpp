// The sign-in catcher on real loopback sockets: the landing page, the code and error deliveries and who
// may make them, cancel, a newer start, the time limit, and the landing script run by headless Chromium.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "google/calendar_oauth.hpp"
#include "google/oauth_loopback.hpp"
#include "net/loopback.hpp"
#include "support/google_standin.hpp"
#include "support/hosted_auth_standin.hpp"
#include "support/loopback_server.hpp"
#include "support/raw_client.hpp"
#include "support/headless_shell.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "core/timing.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::LogCapture;
using testing_support::RawClient;

std::string origin_of(int port) { return "http://127.0.0.1:" + std::to_string(port); }

// A client that sends a request head that never ends, one byte every 100 ms, until the server closes
// the connection (or a minute has passed, which only a server that waits for it lets happen).
class Trickler {
 public:
  explicit Trickler(int port)
      : client_(port), thread_([this](std::stop_token st) {
          const std::string head = "GET /cb HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
          for (std::size_t i = 0; i < 600 && !st.stop_requested(); ++i) {
            if (!client_.send(i < head.size() ? head.substr(i, 1) : "a")) break;
            started_ = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
          closed_ = true;
        }) {}
  bool started() const { return started_; }
  bool closed() const { return closed_; }

 private:
  RawClient client_;
  std::atomic<bool> started_{false}, closed_{false};
  std::jthread thread_;  // last: stopped and joined first
};

// Runs a command and answers what it printed.
std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

std::string source_dir() {
  const char* dir = std::getenv("ZDV_SOURCE_DIR");
  return dir ? dir : ".";
}

class Catcher : public ::testing::Test {
 protected:
  void SetUp() override {
    timing::install(&clock_);
    shell_.add_window({.label = "main", .visible = false, .minimized = true});
  }
  void TearDown() override {
    oauth_loopback::cancel_oauth_loopback("main");  // ends and joins whatever a case left running
    timing::install(nullptr);
  }

  int start() {
    auto handle = oauth_loopback::start_oauth_loopback();
    EXPECT_TRUE(handle) << handle.error();
    if (!handle) return 0;
    states_[handle->port] = handle->state;
    return handle->port;
  }
  // The state the start put into its redirect address.
  std::string state(int port) { return states_[port]; }
  // The redirect address the hosted service sends the browser to, with `query` after the state.
  std::string landing_address(int port, const std::string& query = "") {
    return origin_of(port) + "/cb?catcher=" + state(port) + (query.empty() ? "" : "&" + query);
  }
  // The token the landing page carries.
  static std::string page_token(int port) {
    httplib::Client c("127.0.0.1", port);
    auto r = c.Get("/cb");
    if (!r) return {};
    const std::string marker = "var TOKEN = \"";
    auto at = r->body.find(marker);
    if (at == std::string::npos) return {};
    at += marker.size();
    return r->body.substr(at, r->body.find('"', at) - at);
  }
  static httplib::Result post(int port, const std::string& path, const std::string& body,
                              std::optional<std::string> origin, std::optional<std::string> token,
                              std::optional<std::string> state = std::nullopt) {
    httplib::Client c("127.0.0.1", port);
    httplib::Headers h;
    if (origin) h.emplace("Origin", *origin);
    if (token) h.emplace(std::string(oauth_loopback::TOKEN_HEADER), *token);
    if (state) h.emplace(std::string(oauth_loopback::STATE_HEADER), *state);
    return c.Post(path, h, body, "text/plain;charset=UTF-8");
  }
  httplib::Result deliver(int port, const std::string& path, const std::string& body) {
    return post(port, path, body, origin_of(port), page_token(port), state(port));
  }
  // Waits (real time, briefly) until the log has the server's last line.
  static bool shut_down(const LogCapture& log, int port) {
    const std::string line = "[oauth-loopback] server on port " + std::to_string(port) + " shut down";
    for (int i = 0; i < 2000; ++i) {
      auto lines = log.lines();
      if (std::find(lines.begin(), lines.end(), line) != lines.end()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  timing::ManualClock clock_;
  testing_support::HeadlessShell shell_;
  std::map<int, std::string> states_;
};

TEST_F(Catcher, ServesTheLandingPageOnLoopback) {
  LogCapture log;
  const int port = start();
  ASSERT_GT(port, 0);
  EXPECT_EQ(log.lines_with("[oauth-loopback]"),
            std::vector<std::string>{"[oauth-loopback] listening on 127.0.0.1:" + std::to_string(port)});
  httplib::Client c("127.0.0.1", port);
  auto page = c.Get("/cb?code=abc&state=x");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  // no page of another origin may frame it (and so run its script with a query of its choosing)
  EXPECT_EQ(page->get_header_value("Content-Security-Policy"), "frame-ancestors 'none'");
  EXPECT_NE(page->body.find("<title>Zandorvine — Connecting to Zandorvine…</title>"), std::string::npos);
  EXPECT_NE(page->body.find("<p id=\"msg\">This tab will update in a moment.</p>"), std::string::npos);
  EXPECT_EQ(page->body.find("{{"), std::string::npos);
  // a fresh token for every start, of base64url characters only
  const std::string token = page_token(port);
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  // and a fresh state, of the same kind, that is not the token
  EXPECT_EQ(state(port).size(), 32u);
  EXPECT_EQ(state(port).find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  EXPECT_NE(state(port), token);
  const int second = start();
  EXPECT_NE(page_token(second), token);
  EXPECT_NE(state(second), state(port));
  // other paths and methods: the server's standard answers
  EXPECT_EQ(httplib::Client("127.0.0.1", second).Get("/other")->status, 404);
  EXPECT_EQ(httplib::Client("127.0.0.1", second).Get("/code")->status, 405);
  EXPECT_EQ(httplib::Client("127.0.0.1", second).Post("/cb", "", "text/plain")->status, 405);
  EXPECT_TRUE(shell_.events().empty());
}

TEST_F(Catcher, ACodeReachesEveryWindowAndBringsTheMainWindowForward) {
  LogCapture log;
  const int port = start();
  auto r = deliver(port, "/code", "  4/abc-DEF \r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "ok");
  const auto events = shell_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "*");
  EXPECT_EQ(events[0].event, "oauth-callback");
  EXPECT_EQ(events[0].payload, json({{"code", "4/abc-DEF"}}));
  EXPECT_EQ(shell_.calls(), (std::vector<std::string>{"unminimize main", "show main", "focus main"}));
  EXPECT_TRUE(shut_down(log, port));
  EXPECT_NE(std::find(log.lines().begin(), log.lines().end(), "[oauth-loopback] authorization code delivered to app"),
            log.lines().end());
  // the server is gone: a second delivery finds nobody
  EXPECT_FALSE(post(port, "/code", "again", origin_of(port), "x"));
  EXPECT_EQ(shell_.events_named("oauth-callback").size(), 1u);
}

TEST_F(Catcher, OnlyTheLandingPageItselfMayDeliver) {
  const int port = start();
  const std::string token = page_token(port);
  const std::string st = state(port);
  struct Case {
    const char* name;
    std::string path, body;
    std::optional<std::string> origin, token, state;
    int status;
    const char* answer;
  } cases[] = {
      {"foreign origin", "/code", "abc", "http://evil.example", token, st, 403, "forbidden"},
      {"another loopback port", "/code", "abc", origin_of(port + 1 == 65536 ? 1 : port + 1), token, st, 403, "forbidden"},
      {"no origin", "/code", "abc", std::nullopt, token, st, 403, "forbidden"},
      {"no token", "/code", "abc", origin_of(port), std::nullopt, st, 403, "forbidden"},
      {"another token", "/code", "abc", origin_of(port), token + "x", st, 403, "forbidden"},
      {"foreign error", "/error", "access_denied", "http://evil.example", token, st, 403, "forbidden"},
      // our own page, opened or framed by someone else without the redirect's state
      {"no state", "/code", "abc", origin_of(port), token, std::nullopt, 403, "forbidden"},
      {"an empty state", "/code", "abc", origin_of(port), token, "", 403, "forbidden"},
      {"another state", "/code", "abc", origin_of(port), token, st + "x", 403, "forbidden"},
      {"a forged error", "/error", "access_denied", origin_of(port), token, std::nullopt, 403, "forbidden"},
      {"blanks only", "/code", " \t\r\n", origin_of(port), token, st, 400, "missing code"},
      {"not UTF-8", "/code", "ab\xff", origin_of(port), token, st, 400, "bad request"},
  };
  for (const auto& c : cases) {
    auto r = post(port, c.path, c.body, c.origin, c.token, c.state);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.answer) << c.name;
  }
  EXPECT_TRUE(shell_.events().empty());
  // still waiting: the page's own delivery is taken, and only the first one
  ASSERT_EQ(post(port, "/code", "abc", origin_of(port), token, st)->status, 200);
  auto late = post(port, "/error", "access_denied", origin_of(port), token, st);
  EXPECT_TRUE(!late || late->status == 409);
  EXPECT_EQ(shell_.events().size(), 1u);
}

TEST_F(Catcher, TheBrowsersFailureGoesToTheMainWindowInOurWords) {
  struct Case {
    std::string body;
    std::string_view message;
  } cases[] = {
      {"access_denied", oauth_loopback::DECLINED},     {" access_denied\n", oauth_loopback::DECLINED},
      {"ACCESS_DENIED", oauth_loopback::NOT_COMPLETED}, {"", oauth_loopback::NOT_COMPLETED},
      {"<script>x</script>", oauth_loopback::NOT_COMPLETED},
  };
  for (const auto& c : cases) {
    LogCapture log;
    const int port = start();
    auto r = deliver(port, "/error", c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ok");
    const auto e = shell_.events_named("oauth-error");
    ASSERT_FALSE(e.empty());
    EXPECT_EQ(e.back().target, "main");
    EXPECT_EQ(e.back().payload, json({{"message", c.message}})) << c.body;
    EXPECT_TRUE(shut_down(log, port));
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("script"), std::string::npos) << line;
  }
  EXPECT_TRUE(shell_.events_named("oauth-callback").empty());
}

TEST_F(Catcher, CancelStopsTheServerOnceAndSaysWhereFrom) {
  {
    LogCapture log;
    oauth_loopback::cancel_oauth_loopback("main");
    EXPECT_TRUE(shell_.events().empty()) << "nothing was started";
    EXPECT_TRUE(log.lines_with("[oauth-loopback]").empty());
  }
  LogCapture log;
  const int port = start();
  oauth_loopback::cancel_oauth_loopback("oauth_hint");
  EXPECT_TRUE(shut_down(log, port));
  auto cancelled = shell_.events_named("oauth-cancelled");
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0].target, "main");
  EXPECT_TRUE(cancelled[0].payload.is_null());
  EXPECT_EQ(log.lines_with("[oauth-loopback] cancelled from sign-in helper").size(), 1u);
  oauth_loopback::cancel_oauth_loopback("oauth_hint");
  EXPECT_EQ(shell_.events_named("oauth-cancelled").size(), 1u);
  EXPECT_FALSE(httplib::Client("127.0.0.1", port).Get("/cb"));

  // from the main window: the event, no line; and after a delivered code the first cancel still says so
  LogCapture quiet;
  const int next = start();
  ASSERT_EQ(deliver(next, "/code", "abc")->status, 200);
  EXPECT_TRUE(shut_down(quiet, next));
  oauth_loopback::cancel_oauth_loopback("main");
  oauth_loopback::cancel_oauth_loopback("main");
  EXPECT_EQ(shell_.events_named("oauth-cancelled").size(), 2u);
  EXPECT_TRUE(quiet.lines_with("[oauth-loopback] cancelled").empty());
}

TEST_F(Catcher, ANewerStartStopsTheOlderServerQuietly) {
  LogCapture log;
  const int first = start();
  const int second = start();
  EXPECT_NE(first, second);
  EXPECT_TRUE(shut_down(log, first));
  EXPECT_FALSE(httplib::Client("127.0.0.1", first).Get("/cb"));
  EXPECT_TRUE(httplib::Client("127.0.0.1", second).Get("/cb"));
  EXPECT_TRUE(shell_.events().empty());
}

TEST_F(Catcher, NoResultWithinTheLimitTimesOut) {
  LogCapture log;
  const int port = start();
  while (clock_.sleepers() == 0) std::this_thread::sleep_for(1ms);
  clock_.advance(oauth_loopback::WAIT_LIMIT - 1s);
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(shell_.events().empty());
  clock_.advance(1s);
  EXPECT_TRUE(shut_down(log, port));
  auto timeout = shell_.events_named("oauth-timeout");
  ASSERT_EQ(timeout.size(), 1u);
  EXPECT_EQ(timeout[0].target, "main");
  EXPECT_EQ(log.lines_with("[oauth-loopback] browser callback timed out").size(), 1u);
  EXPECT_FALSE(httplib::Client("127.0.0.1", port).Get("/cb"));
}

// ---- hostile clients on loopback ----

// Any local process can reach the catcher: what it sends is judged on its head, before a body is read.
TEST_F(Catcher, AStrangersRequestCostsItsHeadOnly) {
  const int port = start();
  const std::string page = "Origin: " + origin_of(port) + "\r\n" + std::string(oauth_loopback::TOKEN_HEADER) + ": " +
                           page_token(port) + "\r\n" + std::string(oauth_loopback::STATE_HEADER) + ": " + state(port) + "\r\n";
  std::string padded = "GET /cb HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (int i = 0; i < 20; ++i) padded += "X-Pad-" + std::to_string(i) + ": " + std::string(1000, 'p') + "\r\n";
  struct Case {
    const char* name;
    std::string head;  // sent alone: a body that is waited for never comes
    const char* status_line;
  } cases[] = {
      {"a gigabyte code from a stranger",
       "POST /code HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\nContent-Length: 1000000000\r\n\r\n",
       "HTTP/1.1 403 Forbidden"},
      {"a gigabyte error from a stranger",
       "POST /error HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + origin_of(port) + "\r\nContent-Length: 1000000000\r\n\r\n",
       "HTTP/1.1 403 Forbidden"},
      {"a gigabyte code from the page", "POST /code HTTP/1.1\r\nHost: 127.0.0.1\r\n" + page + "Content-Length: 1000000000\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      {"a code of unknown length", "POST /code HTTP/1.1\r\nHost: 127.0.0.1\r\n" + page + "Transfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 411 Length Required"},
      {"20 KB of header lines", padded + "\r\n", "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    RawClient client(port);
    ASSERT_TRUE(client.connected()) << c.name;
    ASSERT_TRUE(client.send(c.head)) << c.name;
    const std::string answer = client.answer();
    EXPECT_TRUE(answer.starts_with(c.status_line)) << c.name << ": " << answer.substr(0, 60);
  }
  EXPECT_TRUE(shell_.events().empty());
  // none of it took the delivery
  EXPECT_EQ(deliver(port, "/code", "abc")->status, 200);
}

TEST_F(Catcher, EndlessHeaderLinesAreNotKept) {
  const int port = start();
  RawClient client(port);
  ASSERT_TRUE(client.send("GET /cb HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  const std::string line = "X-Pad: " + std::string(1000, 'p') + "\r\n";
  std::string block;
  for (int i = 0; i < 64; ++i) block += line;
  std::size_t sent = 0;
  while (sent < (64u << 20) && client.send(block)) sent += block.size();
  EXPECT_LT(sent, 64u << 20) << "the server took 64 MB of header lines";
  EXPECT_EQ(httplib::Client("127.0.0.1", port).Get("/cb")->status, 200);
}

TEST_F(Catcher, SlowClientsGetSecondsAndHoldUpNobody) {
  const int port = start();
  std::vector<std::unique_ptr<Trickler>> slow;
  for (int i = 0; i < 8; ++i) slow.push_back(std::make_unique<Trickler>(port));
  ASSERT_TRUE(testing_support::eventually([&] {
    return std::all_of(slow.begin(), slow.end(), [](const auto& t) { return t->started(); });
  }));
  // the browser's own request is answered while they trickle
  httplib::Client browser("127.0.0.1", port);
  browser.set_read_timeout(20, 0);
  auto page = browser.Get("/cb");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  // and each of them is shut out after a few seconds
  EXPECT_TRUE(testing_support::eventually(
      [&] { return std::all_of(slow.begin(), slow.end(), [](const auto& t) { return t->closed(); }); }, 20s));
}

// A local process that keeps opening connections and sends no request line (a byte each, so that the
// kernel hands them over; of those that send nothing at all it holds back the accept): those make room
// for newer ones, never a connection whose request has begun, so the browser's request is still answered.
TEST_F(Catcher, ACrowdOfIdleConnectionsMakesRoomBeforeARequestUnderWay) {
  const int port = start();
  RawClient browser(port);
  ASSERT_TRUE(browser.send("GET /cb?catcher=" + state(port) + " HTTP/1.1\r\n"));
  // answered only after the server has read what the earlier connection sent (one thread, in order)
  ASSERT_FALSE(page_token(port).empty());
  std::vector<std::unique_ptr<RawClient>> crowd;
  for (std::size_t i = 0; i < 2 * net::LOOPBACK_CONNECTION_LIMIT; ++i) {
    crowd.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(crowd.back()->connected() && crowd.back()->send("G"));
  }
  ASSERT_FALSE(page_token(port).empty());  // and the crowd has been taken in
  ASSERT_TRUE(browser.send("Host: 127.0.0.1\r\n\r\n"));
  EXPECT_TRUE(browser.answer().starts_with("HTTP/1.1 200 OK"));
}

TEST_F(Catcher, CancelAndANewStartDoNotWaitForTheOldServersClients) {
  const int first = start();
  Trickler on_first(first);
  ASSERT_TRUE(testing_support::eventually([&] { return on_first.started(); }));
  auto restarted = std::async(std::launch::async, [&] { return start(); });
  EXPECT_TRUE(testing_support::eventually(
      [&] { return restarted.wait_for(0s) == std::future_status::ready; }, 20s));
  const int second = restarted.get();
  EXPECT_TRUE(testing_support::eventually([&] { return on_first.closed(); }));

  Trickler on_second(second);
  ASSERT_TRUE(testing_support::eventually([&] { return on_second.started(); }));
  auto cancelled = std::async(std::launch::async, [] { oauth_loopback::cancel_oauth_loopback("main"); });
  EXPECT_TRUE(testing_support::eventually(
      [&] { return cancelled.wait_for(0s) == std::future_status::ready; }, 20s));
  EXPECT_TRUE(testing_support::eventually([&] { return on_second.closed(); }));
  EXPECT_EQ(shell_.events_named("oauth-cancelled").size(), 1u);
}

// ---- the landing script, in a real browser ----

json landing(const std::string& url, const std::string& mode = "landing") {
  const std::string out =
      run("node '" + source_dir() + "/tests/oauth_pages.mjs' " + mode + " '" + url + "' 2>&1");
  auto parsed = json::parse(out, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << out;
  return parsed.is_discarded() ? json::object() : parsed;
}

TEST_F(Catcher, InChromiumTheLandingScriptPostsTheCode) {
  const int port = start();
  const json page = landing(landing_address(port, "code=4%2F0Ab-xyz&scope=email&state=s"));
  EXPECT_EQ(page.value("title", ""), "Return to Zandorvine");
  EXPECT_EQ(page.value("tag", ""), "Google sign-in");
  EXPECT_EQ(page.value("msg", ""), "You can close this tab and return to Zandorvine.");
  EXPECT_EQ(page.value("documentTitle", ""), "Zandorvine — Connecting to Zandorvine…");
  const auto events = shell_.events_named("oauth-callback");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, json({{"code", "4/0Ab-xyz"}}));
}

TEST_F(Catcher, InChromiumTheLandingScriptReportsFailuresAsText) {
  struct Case {
    const char* query;
    const char* msg;
    std::string_view event;
  } cases[] = {
      {"error=access_denied&error_description=%3Cb%3EYou%20said%20no%3C%2Fb%3E", "<b>You said no</b>",
       oauth_loopback::DECLINED},
      {"", "No authorization code received.", oauth_loopback::NOT_COMPLETED},
      {"error_description=Something%20broke", "Something broke", oauth_loopback::NOT_COMPLETED},
      {"code=abc&error=server_error", "server_error", oauth_loopback::NOT_COMPLETED},
  };
  for (const auto& c : cases) {
    const std::size_t before = shell_.events_named("oauth-error").size();
    const int port = start();
    const json page = landing(landing_address(port, c.query));
    EXPECT_EQ(page.value("title", ""), "Sign-in failed") << c.query;
    EXPECT_EQ(page.value("tag", ""), "Sign-in needs attention") << c.query;
    EXPECT_EQ(page.value("msg", ""), c.msg) << c.query;
    EXPECT_EQ(page.value("markup", "").find('<'), std::string::npos) << "as text only: " << c.query;
    EXPECT_EQ(page.value("tagColor", ""), "rgb(242, 133, 123)") << "the danger colour: " << c.query;
    // the post reaches the catcher before the browser closes; give it a moment
    for (int i = 0; i < 500 && shell_.events_named("oauth-error").size() == before; ++i)
      std::this_thread::sleep_for(2ms);
    const auto e = shell_.events_named("oauth-error");
    ASSERT_EQ(e.size(), before + 1) << c.query;
    EXPECT_EQ(e.back().payload, json({{"message", c.event}})) << c.query;
    EXPECT_TRUE(shell_.events_named("oauth-callback").empty()) << c.query;
  }
}

// A page elsewhere that opens or frames the catcher's /cb with a code or an error of its own: our landing
// script runs (or, framed, does not), but without the redirect's state nothing is taken, and the real
// redirect still ends the wait.
TEST_F(Catcher, InChromiumAForgedCallbackDoesNotEndTheSignIn) {
  const int port = start();
  const json opened = landing(origin_of(port) + "/cb?code=forged");
  EXPECT_EQ(opened.value("title", ""), "Sign-in failed") << opened.dump();
  (void)landing(origin_of(port) + "/cb?error=access_denied");
  (void)landing(origin_of(port) + "/cb?code=framed", "frame");
  (void)landing(origin_of(port) + "/cb?error=access_denied", "frame");
  EXPECT_TRUE(shell_.events().empty()) << shell_.events().front().event;

  const json real = landing(landing_address(port, "code=real"));
  EXPECT_EQ(real.value("title", ""), "Return to Zandorvine");
  const auto events = shell_.events_named("oauth-callback");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, json({{"code", "real"}}));
}

// The whole way of a Google sign-in, in Chromium: the hosted sign-in's authorize address, Google's consent
// page ("Allow"), the hosted callback, the catcher's landing page and its post, and the code exchanged at
// the hosted service with the page's PKCE verifier.
TEST_F(Catcher, InChromiumAGoogleSignInReachesTheCatcherAndItsCodeBuysASession) {
  testing_support::GoogleStandIn google({.account = "ana@example.org"});
  testing_support::LoopbackServer google_server;
  google.mount(google_server.server());
  google_server.start();
  testing_support::HostedAuthStandIn auth(
      {.google_origin = google_server.url(),
       .google_redeem = [&google](const std::string& c, const std::string& r, const std::string& v) {
         return google.redeem(c, r, v);
       }});
  // the hosted service must know its origin before its routes are made: bound first, served after
  httplib::Server auth_routes;
  const std::string auth_origin = origin_of(auth_routes.bind_to_any_port("127.0.0.1"));
  auth.mount(auth_routes, auth_origin);
  std::thread serving([&] { auth_routes.listen_after_bind(); });
  struct Stop {
    httplib::Server& s;
    std::thread& t;
    ~Stop() {
      while (!s.is_running()) std::this_thread::yield();
      s.stop();
      t.join();
    }
  } stop{auth_routes, serving};

  const int port = start();
  const std::string verifier = calendar_oauth::gen_verifier();
  const std::string authorize =
      auth_origin + "/auth/v1/authorize?provider=google&redirect_to=" +
      calendar_oauth::form_encode({{"", landing_address(port)}}).substr(1) +
      "&code_challenge=" + calendar_oauth::challenge(verifier) + "&code_challenge_method=s256&prompt=select_account";
  const json page = landing(authorize, "consent");
  EXPECT_EQ(page.value("title", ""), "Return to Zandorvine") << page.dump();
  EXPECT_TRUE(page.value("address", "").starts_with(landing_address(port, "code="))) << page.dump();
  const auto events = shell_.events_named("oauth-callback");
  ASSERT_EQ(events.size(), 1u);
  const std::string code = events[0].payload["code"];

  httplib::Client c(auth_origin);
  auto session = c.Post("/auth/v1/token?grant_type=pkce", json({{"auth_code", code}, {"code_verifier", verifier}}).dump(),
                        "application/json");
  ASSERT_TRUE(session);
  ASSERT_EQ(session->status, 200) << session->body;
  EXPECT_EQ(json::parse(session->body)["user"]["email"], "ana@example.org");
}

}  // namespace
