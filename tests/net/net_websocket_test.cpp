// The WebSocket client against the loopback Beast server, plain and TLS with certificates made here.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "net/websocket.hpp"
#include "support/eventually.hpp"
#include "support/ws_server.hpp"
#include "testing_hooks.hpp"
#include "core/timing.hpp"

using namespace std::chrono_literals;
using net::WebSocket;
using net::WsKind;
using testing_support::Certificate;
using testing_support::WsConn;
using testing_support::WsServer;

namespace {

// Echoes every text and binary message back as it came; records the upgrade request.
struct Echo {
  std::mutex mu;
  std::optional<testing_support::UpgradeRequest> request;
  std::vector<std::string> seen;  // "text:…", "binary:<n>", "close"
  int close_code = -1;            // of the client's close frame (0: none)
  WsServer::Handler handler() {
    return [this](WsConn& c) {
      auto req = c.read_upgrade();
      if (!req) return;
      {
        std::lock_guard lock(mu);
        request = req;
      }
      if (!c.accept()) return;
      while (auto m = c.read()) {
        std::lock_guard lock(mu);
        if (m->close) {
          seen.push_back("close");
          close_code = m->close_code;
          break;
        }
        seen.push_back(m->text ? "text:" + m->data : "binary:" + std::to_string(m->data.size()));
        if (m->text) c.send_text(m->data);
        else c.send_binary(m->data);
      }
    };
  }
  std::vector<std::string> frames() {
    std::lock_guard lock(mu);
    return seen;
  }
};

void wait_until(const std::function<bool()>& done) {
  (void)testing_support::eventually([&] { return done(); });
}

TEST(WsUrl, ReadsTheAddressesItTakesAndRefusesTheRest) {
  struct Case {
    std::string url;
    bool ok;
    bool tls = false;
    std::string host, port, target;
  };
  const std::vector<Case> cases = {
      {"wss://api.example.com/v1/listen?a=1&b=2", true, true, "api.example.com", "443", "/v1/listen?a=1&b=2"},
      {"ws://127.0.0.1:8789", true, false, "127.0.0.1", "8789", "/"},
      {"WSS://relay.example.com:8443/ws", true, true, "relay.example.com", "8443", "/ws"},
      {"wss://h.example?x=1", true, true, "h.example", "443", "/?x=1"},
      {"ws://[::1]:9000/x", true, false, "::1", "9000", "/x"},
      // the parts as the one URL reader reads them: the host every other check of an address sees
      {"wss://API.Example.COM:443/a/../v1/./listen", true, true, "api.example.com", "443", "/v1/listen"},
      {"ws://0x7f.1:9000/", true, false, "127.0.0.1", "9000", "/"},
      {"wss://%61pi.example.com/", true, true, "api.example.com", "443", "/"},
      {"https://api.example.com/", false},
      {"wss:///path", false},
      {"wss://host:0/", false},
      {"wss://host:70000/", false},
      {"wss://host:12ab/", false},
      {"wss://user@host/", false},
      {"wss://host/a b", false},
      {"wss://host/a\r\nX: y", false},
      {"api.example.com", false},
      {"wss://host/#fragment", false},
      {"wss://\\host/", false},
      {"wss://host:/", false},
      {"wss://[::1/", false},
      {"wss://ho%2fst/", false},
  };
  for (const auto& c : cases) {
    auto u = net::parse_ws_url(c.url);
    ASSERT_EQ(u.has_value(), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(u->tls, c.tls) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->target, c.target) << c.url;
  }
}

TEST(WsUrl, LoopbackHosts) {
  for (std::string h : {"127.0.0.1", "127.1.2.3", "localhost", "LOCALHOST", "::1"}) EXPECT_TRUE(net::is_loopback_host(h)) << h;
  for (std::string h : {"10.0.0.1", "example.com", "localhost.example.com", "0.0.0.0", ""})
    EXPECT_FALSE(net::is_loopback_host(h)) << h;
}

TEST(WebSocketClient, CloseFrameCarriesNormalClosureOrNothing) {
  for (bool bare : {false, true}) {
    Echo echo;
    WsServer server(echo.handler());
    auto ws = WebSocket::open({.url = server.url("/")});
    ASSERT_TRUE(ws) << ws.error();
    (*ws)->close(2000ms, bare);
    wait_until([&] { return !echo.frames().empty(); });
    std::lock_guard lock(echo.mu);
    EXPECT_EQ(echo.close_code, bare ? 0 : 1000) << bare;
  }
}

TEST(WebSocketClient, PlainLoopbackCarriesTextAndBinaryAndOurHeaders) {
  Echo echo;
  WsServer server(echo.handler());
  auto ws = WebSocket::open({.url = server.url("/v1/listen?encoding=linear16&x=1"),
                             .headers = {{"Authorization", "Token k1"}, {"X-Meeting-Id", "m-1"}}});
  ASSERT_TRUE(ws) << ws.error();
  ASSERT_TRUE((*ws)->send_text("{\"type\":\"KeepAlive\"}"));
  auto m = (*ws)->read();
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->kind, WsKind::text);
  EXPECT_EQ(m->data, "{\"type\":\"KeepAlive\"}");

  std::string bytes(32000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  ASSERT_TRUE((*ws)->send_binary(bytes));
  m = (*ws)->read();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind, WsKind::binary);
  EXPECT_EQ(m->data, bytes);
  (*ws)->close();

  wait_until([&] { return echo.frames().size() >= 3; });
  EXPECT_EQ(echo.frames(), (std::vector<std::string>{"text:{\"type\":\"KeepAlive\"}", "binary:32000", "close"}));
  std::lock_guard lock(echo.mu);
  ASSERT_TRUE(echo.request);
  EXPECT_EQ(echo.request->target, "/v1/listen?encoding=linear16&x=1");
  EXPECT_EQ(echo.request->header("Authorization"), "Token k1");
  EXPECT_EQ(echo.request->header("X-Meeting-Id"), "m-1");
  EXPECT_EQ(echo.request->header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(echo.request->header("Sec-WebSocket-Version"), "13");
  // ours first, in the order given, then the handshake's own; nothing else
  std::vector<std::string> names;
  for (const auto& [k, v] : echo.request->headers) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"Authorization", "X-Meeting-Id", "Sec-WebSocket-Key", "Sec-WebSocket-Version",
                                             "Host", "Connection", "Upgrade"}));
}

TEST(WebSocketClient, HostValueCanBeGiven) {
  Echo echo;
  WsServer server(echo.handler());
  auto ws = WebSocket::open({.url = server.url("/relay"), .host_header = "relay.example.com:8443"});
  ASSERT_TRUE(ws) << ws.error();
  (*ws)->close();
  std::lock_guard lock(echo.mu);
  EXPECT_EQ(echo.request->header("Host"), "relay.example.com:8443");
}

TEST(WebSocketClient, TlsChecksTheCertificateAndTheHostName) {
  Certificate good = testing_support::make_certificate({"localhost", "127.0.0.1"});
  Certificate other_name = testing_support::make_certificate({"other.example"});
  Certificate untrusted = testing_support::make_certificate({"localhost", "127.0.0.1"});
  const net::ws_testing::TrustedCertificate trust_good(good.cert_pem), trust_other_name(other_name.cert_pem);

  {
    Echo echo;
    WsServer server(echo.handler(), good);
    for (std::string host : {"localhost", "127.0.0.1"}) {
      auto ws = WebSocket::open({.url = server.url("/v1/listen", host)});
      ASSERT_TRUE(ws) << host << ": " << ws.error();
      ASSERT_TRUE((*ws)->send_text("hello"));
      auto m = (*ws)->read();
      ASSERT_TRUE(m);
      EXPECT_EQ(m->data, "hello");
      (*ws)->close();
    }
  }
  {
    // trusted, but made out to another name
    WsServer server(Echo().handler(), other_name);
    auto ws = WebSocket::open({.url = server.url("/", "localhost")});
    ASSERT_FALSE(ws);
    EXPECT_NE(ws.error().find("TLS"), std::string::npos) << ws.error();
  }
  {
    WsServer server(Echo().handler(), untrusted);
    auto ws = WebSocket::open({.url = server.url("/", "localhost")});
    ASSERT_FALSE(ws);
    EXPECT_NE(ws.error().find("certificate"), std::string::npos) << ws.error();
  }
}

TEST(WebSocketClient, RefusesWhatItMustNotSend) {
  EXPECT_EQ(WebSocket::open({.url = "ws://example.com/listen"}).error(),
            "a plain ws:// address is allowed only to the loopback interface; use wss://");
  EXPECT_EQ(WebSocket::open({.url = "ws://127.0.0.1:1/", .headers = {{"X-Token", "a\r\nX-Evil: 1"}}}).error(),
            "header X-Token is not allowed");
  EXPECT_EQ(WebSocket::open({.url = "ws://127.0.0.1:1/", .headers = {{"Bad Name", "v"}}}).error(),
            "header Bad Name is not allowed");
  EXPECT_FALSE(WebSocket::open({.url = "http://127.0.0.1:1/"}));
}

TEST(WebSocketClient, FailuresToOpen) {
  // nothing listens
  auto closed = WebSocket::open({.url = "ws://127.0.0.1:" + std::to_string([] {
                                   WsServer s([](WsConn&) {});
                                   return s.port();
                                 }()) + "/"});
  ASSERT_FALSE(closed);
  EXPECT_NE(closed.error().find("refused"), std::string::npos) << closed.error();

  // the peer answers the upgrade with 401
  WsServer refusing([](WsConn& c) {
    if (c.read_upgrade()) c.refuse(401);
  });
  auto declined = WebSocket::open({.url = refusing.url("/")});
  ASSERT_FALSE(declined);
  EXPECT_NE(declined.error().find("declined"), std::string::npos) << declined.error();
}

TEST(WebSocketClient, PeerThatNeverAnswersTheHandshakeIsGivenUpOnAfterTheLimit) {
  timing::ManualClock clock;
  timing::install(&clock);
  for (bool tls : {false, true}) {
    Certificate cert = testing_support::make_certificate({"127.0.0.1"});
    const net::ws_testing::TrustedCertificate trust(cert.cert_pem);
    WsServer silent([](WsConn& c) { c.hang(); }, tls ? std::optional(cert) : std::nullopt);
    auto opening = std::async(std::launch::async, [&] { return WebSocket::open({.url = silent.url("/")}); });
    wait_until([&] { return silent.connections() == 1 && clock.sleepers() == 1; });
    clock.advance(9999ms);
    EXPECT_EQ(opening.wait_for(50ms), std::future_status::timeout);
    clock.advance(1ms);
    ASSERT_EQ(opening.wait_for(10s), std::future_status::ready);
    auto ws = opening.get();
    ASSERT_FALSE(ws);
    EXPECT_EQ(ws.error(), tls ? "no answer within 10000 ms (TLS)" : "no answer within 10000 ms (handshake)");
  }
  timing::install(nullptr);
}

TEST(WebSocketClient, PeerCloseAndOurCloseBothEndAWaitingRead) {
  // the peer closes after the first message
  WsServer closing([](WsConn& c) {
    if (!c.read_upgrade() || !c.accept()) return;
    c.send_text("bye");
    c.close();
  });
  auto ws = WebSocket::open({.url = closing.url("/")});
  ASSERT_TRUE(ws) << ws.error();
  EXPECT_EQ((*ws)->read()->data, "bye");
  auto m = (*ws)->read();
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->kind, WsKind::close);
  EXPECT_FALSE((*ws)->read());

  // a read waiting on a quiet peer returns when we close from another thread
  Echo echo;
  WsServer quiet(echo.handler());
  auto ws2 = WebSocket::open({.url = quiet.url("/")});
  ASSERT_TRUE(ws2);
  auto reading = std::async(std::launch::async, [&] { return (*ws2)->read(); });
  EXPECT_EQ(reading.wait_for(50ms), std::future_status::timeout);
  (*ws2)->close();
  ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
  auto r = reading.get();
  EXPECT_TRUE(!r || r->kind == WsKind::close);
  wait_until([&] { return !echo.frames().empty(); });
  EXPECT_EQ(echo.frames(), std::vector<std::string>{"close"});
  EXPECT_FALSE((*ws2)->send_text("late"));
}

TEST(WebSocketClient, PeerThatDropsTheConnectionFailsTheRead) {
  WsServer dropping([](WsConn& c) {
    if (!c.read_upgrade() || !c.accept()) return;
    c.drop();
  });
  auto ws = WebSocket::open({.url = dropping.url("/")});
  ASSERT_TRUE(ws);
  auto m = (*ws)->read();
  EXPECT_FALSE(m);
}

// ---- hostile peers --------------------------------------------------------------------------------------

// A read that breaks the protocol ends at once with a text that says what the peer did, even when the
// peer never answers our close; the end of the limit is no part of it.
TEST(WebSocketClient, AMessageThatBreaksTheProtocolFailsTheReadAtOnce) {
  struct Case {
    const char* what;
    std::function<void(WsConn&)> send;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a text that is not UTF-8", [](WsConn& c) { c.send_text("caf\xc3("); },
       "the peer sent a text message that is not valid UTF-8"},
      {"endless empty continuation frames",
       [](WsConn& c) {
         // a text message opened, then continued by empty frames that never end it
         if (!c.send_raw(std::string("\x01\x01", 2) + "a")) return;
         const std::string empties = [] {
           std::string out;
           for (int i = 0; i < 4096; ++i) out += std::string("\x00\x00", 2);
           return out;
         }();
         while (!c.stopping() && c.send_raw(empties)) {
         }
       },
       "the peer sent over 256 KB of frame heads without ending its message"},
  };
  // a name of its own: trusted certificates of one name (other tests') would be told apart by the first
  const Certificate cert = testing_support::make_certificate({"hostile.test", "127.0.0.1"});
  const net::ws_testing::TrustedCertificate trust(cert.cert_pem);
  for (bool tls : {false, true}) {
    for (const auto& k : cases) {
      WsServer hostile(
          [&](WsConn& c) {
            if (!c.read_upgrade() || !c.accept()) return;
            k.send(c);
            c.hang();  // answers no close
          },
          tls ? std::optional(cert) : std::nullopt);
      auto ws = WebSocket::open({.url = hostile.url("/")});
      ASSERT_TRUE(ws) << ws.error();
      auto reading = std::async(std::launch::async, [&] { return (*ws)->read(); });
      ASSERT_EQ(reading.wait_for(10s), std::future_status::ready) << k.what << " tls=" << tls;
      auto m = reading.get();
      ASSERT_FALSE(m) << k.what;
      EXPECT_EQ(m.error(), k.error) << k.what << " tls=" << tls;
      EXPECT_FALSE((*ws)->read()) << "the connection is over";
    }
  }
}

// A peer that floods pings, each in a TLS record of its own, while it takes what we send: the read ends
// (in real time, on the real clock), and its text says what the peer did.
TEST(WebSocketClient, APingFloodEndsTheReadWithATextThatSaysSo) {
  const Certificate cert = testing_support::make_certificate({"pingflood.test", "127.0.0.1"});
  const net::ws_testing::TrustedCertificate trust(cert.cert_pem);
  WsServer flooding(
      [](WsConn& c) {
        if (!c.read_upgrade() || !c.accept()) return;
        std::jthread taker([&] { c.drain(); });
        while (!c.stopping() && c.send_raw(std::string("\x89\x00", 2))) {
        }
      },
      cert);
  auto ws = WebSocket::open({.url = flooding.url("/")});
  ASSERT_TRUE(ws) << ws.error();
  auto reading = std::async(std::launch::async, [&] { return (*ws)->read(); });
  const bool ended = reading.wait_for(60s) == std::future_status::ready;
  if (!ended) (*ws)->close();
  auto m = reading.get();
  ASSERT_TRUE(ended) << "the flood held the read";
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "the peer flooded the connection with pings or pongs while a message was awaited");
}

// A manual clock installed for the test's life, and a certificate of the name (and 127.0.0.1) the client
// trusts as long.
struct OnTheClock {
  explicit OnTheClock(const std::string& name)
      : cert(testing_support::make_certificate({name, "127.0.0.1"})), trust(cert.cert_pem) {
    timing::install(&clock);
  }
  ~OnTheClock() { timing::install(nullptr); }
  OnTheClock(const OnTheClock&) = delete;
  OnTheClock& operator=(const OnTheClock&) = delete;
  const Certificate cert;
  const net::ws_testing::TrustedCertificate trust;
  timing::ManualClock clock;
};

// A frame's head as a server writes it (unmasked): the first byte (FIN and opcode), then the length.
std::string frame_head(unsigned char first, std::uint64_t length) {
  std::string head(1, static_cast<char>(first));
  if (length < 126) return head + static_cast<char>(length);
  const int bytes = length < 65536 ? 2 : 8;
  head += static_cast<char>(bytes == 2 ? 126 : 127);
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) head += static_cast<char>((length >> shift) & 0xff);
  return head;
}

// Reads what the client sends until its n-th pong (its frames are masked control frames here): all that
// came before the ping it answers has been read by then.
bool await_pongs(WsConn& c, int n = 1) {
  std::string in;
  for (;;) {
    while (in.size() >= 2) {
      const std::size_t whole = 2 + 4 + (in[1] & 0x7f);
      if (in.size() < whole) break;
      if ((in[0] & 0x0f) == 0x0a && --n == 0) return true;
      in.erase(0, whole);
    }
    const std::string more = c.read_raw();
    if (more.empty()) return false;
    in += more;
  }
}

// Once a message has begun, crumbs do not keep a read waiting: past the idle limit (30 s from its first
// frame, here on the clock) only its end, or its bytes at the least rate (4 KB a second), hold it. Empty
// frames that never end it, a byte of it every 10 s, or pings and pongs every 10 s after its first byte end
// the read at the limit with a text that says what the peer did; a message whose bytes come at the rate
// goes on and is read whole, one a byte short of it ends. Plain and over TLS.
TEST(WebSocketClient, CrumbsDoNotHoldAReadPastTheIdleLimit) {
  OnTheClock fixture("crumbs.test");
  const Certificate& cert = fixture.cert;
  timing::ManualClock& clock = fixture.clock;
  const std::string ping("\x89\x00", 2);
  const std::string pong("\x8a\x00", 2);
  constexpr std::size_t due = 4096 * 30;  // what a message must bring in its first 30 s
  const std::string too_slow = "the peer sent its message at less than 4 KB a second for 30 s";
  // What the peer does once open: `step` is how often the test has moved it on (every 10 s on the clock);
  // `ready` says that what it sent first has been read.
  using Peer = std::function<void(WsConn&, const std::atomic<int>& step, std::atomic<bool>& ready)>;
  // a text message whose first frame brings n bytes, then a ping; at the third step its last frame
  auto first_frame = [&](std::size_t n) -> Peer {
    return [&, n](WsConn& c, const std::atomic<int>& step, std::atomic<bool>& ready) {
      if (!c.send_raw(frame_head(0x01, n) + std::string(n, 'a') + ping) || !await_pongs(c)) return;
      ready = true;
      while (!c.stopping() && step < 3) std::this_thread::sleep_for(5ms);
      if (!c.stopping()) c.send_raw(frame_head(0x80, 3) + "end");
      c.hang();
    };
  };
  struct Case {
    const char* what;
    Peer peer;
    std::optional<std::string> error;  // nothing: the read goes on past the limit and gets the message
  };
  const std::vector<Case> cases = {
      {"an empty frame every 10 s, and nothing else",
       [&](WsConn& c, const std::atomic<int>& step, std::atomic<bool>& ready) {
         if (!c.send_raw(frame_head(0x01, 0))) return;  // a text message opened, without a byte
         ready = true;
         for (int sent = 0; !c.stopping(); std::this_thread::sleep_for(5ms)) {
           if (step > sent && !c.send_raw(frame_head(0x00, 0))) return;
           sent = step;
         }
       },
       too_slow},
      {"a message's first byte, then a ping and a pong every 10 s",
       [&](WsConn& c, const std::atomic<int>& step, std::atomic<bool>& ready) {
         if (!c.send_raw(frame_head(0x01, 1) + "a")) return;
         ready = true;
         for (int sent = 0; !c.stopping(); std::this_thread::sleep_for(5ms)) {
           if (step > sent && (!c.send_raw(ping + pong) || !await_pongs(c))) return;
           sent = step;
         }
       },
       too_slow},
      {"a byte every 10 s of a message that never ends",
       [&](WsConn& c, const std::atomic<int>& step, std::atomic<bool>& ready) {
         if (!c.send_raw(frame_head(0x81, 1'000'000) + "a")) return;
         ready = true;
         for (int sent = 0; !c.stopping(); std::this_thread::sleep_for(5ms)) {
           if (step > sent && !c.send_raw("a")) return;
           sent = step;
         }
       },
       too_slow},
      {"a message at the least rate", first_frame(due), std::nullopt},
      {"a message a byte short of it", first_frame(due - 1), too_slow},
  };
  for (bool tls : {false, true}) {
    for (const auto& k : cases) {
      const std::string what = std::string(k.what) + (tls ? ", tls" : ", plain");
      std::atomic<int> step{0};
      std::atomic<bool> ready{false};
      WsServer peer(
          [&](WsConn& c) {
            if (c.read_upgrade() && c.accept()) k.peer(c, step, ready);
          },
          tls ? std::optional(cert) : std::nullopt);
      auto ws = WebSocket::open({.url = peer.url("/")});
      ASSERT_TRUE(ws) << ws.error();
      auto reading = std::async(std::launch::async, [&] { return (*ws)->read(); });
      // once the crumbs come, the read waits for the limit on the clock
      const bool waits = testing_support::eventually([&] { return ready && clock.sleepers() == 1; }, 20s);
      bool early = false;
      bool ended = false;
      if (waits) {
        for (int i = 0; i < 2; ++i) {
          clock.advance(10s);
          ++step;
        }
        clock.advance(10s - 1ms);
        early = reading.wait_for(300ms) == std::future_status::ready;
        clock.advance(1ms);
        if (!k.error) {
          // the read looks, and waits again; the message's last frame ends it
          testing_support::eventually(
              [&] { return clock.sleepers() == 1 || reading.wait_for(0s) == std::future_status::ready; }, 20s);
          ++step;
        }
        ended = reading.wait_for(20s) == std::future_status::ready;
      }
      if (!ended) (*ws)->close(0ms);  // the clock stands still: no wait for an answer
      auto m = reading.get();
      ASSERT_TRUE(waits) << what << ": the read never waited on the clock";
      EXPECT_FALSE(early) << what << ": ended before the limit";
      ASSERT_TRUE(ended) << what << ": the crumbs held the read";
      if (!k.error) {
        ASSERT_TRUE(m) << what << ": " << m.error();
        EXPECT_EQ(m->data, std::string(due, 'a') + "end") << what;
      } else {
        ASSERT_FALSE(m) << what;
        EXPECT_EQ(m.error(), *k.error) << what;
        EXPECT_FALSE((*ws)->read()) << what << ": the connection is over";
      }
    }
  }
}

// A server that pings every 20 s, as common servers' keep-alive does, and sends its next message at 70 s:
// each ping is a sign of life, and the read waits for the message for as long as it takes (here on the
// clock). Plain and over TLS.
TEST(WebSocketClient, AServerThatPingsKeepsAReadWaitingForItsMessage) {
  OnTheClock fixture("keepalive.test");
  timing::ManualClock& clock = fixture.clock;
  for (bool tls : {false, true}) {
    const std::string what = tls ? "tls" : "plain";
    std::atomic<int> step{0};    // moved on by the test: 20, 40, 60 and 70 s
    std::atomic<int> pinged{0};  // pings answered
    WsServer server(
        [&](WsConn& c) {
          if (!c.read_upgrade() || !c.accept()) return;
          for (int sent = 0; sent < 3; ++sent) {
            while (!c.stopping() && step <= sent) std::this_thread::sleep_for(5ms);
            if (c.stopping() || !c.send_raw(std::string("\x89\x00", 2)) || !await_pongs(c)) return;
            pinged = sent + 1;
          }
          while (!c.stopping() && step < 4) std::this_thread::sleep_for(5ms);
          if (!c.stopping()) c.send_text("at last");
          c.hang();
        },
        tls ? std::optional(fixture.cert) : std::nullopt);
    auto ws = WebSocket::open({.url = server.url("/")});
    ASSERT_TRUE(ws) << ws.error();
    auto reading = std::async(std::launch::async, [&] { return (*ws)->read(); });
    bool waited = true;
    for (int i = 1; i <= 3 && waited; ++i) {
      clock.advance(20s);
      ++step;
      waited = testing_support::eventually([&] { return pinged == i; }, 20s) &&
               reading.wait_for(0s) == std::future_status::timeout;
    }
    clock.advance(10s);
    ++step;
    const bool ended = reading.wait_for(20s) == std::future_status::ready;
    if (!ended) (*ws)->close(0ms);  // the clock stands still: no wait for an answer
    auto m = reading.get();
    EXPECT_TRUE(waited) << what << ": the read ended before the message, at " << pinged << " pings";
    ASSERT_TRUE(ended) << what << ": the message did not end the read";
    ASSERT_TRUE(m) << what << ": " << m.error();
    EXPECT_EQ(m->data, "at last") << what;
  }
}

// Pings and pongs faster than any keep-alive are a flood: more than 30 of them within any 30 s (on the
// clock), across the edge of a window that began with the first too, end the read with a text that says
// so, whatever else comes; 30, or 30 again once 30 s have passed, do not, and the message after them is
// read. Plain and over TLS.
TEST(WebSocketClient, MoreThanThirtyPingsOrPongsWithinThirtySecondsAreAFlood) {
  OnTheClock fixture("flood.test");
  timing::ManualClock& clock = fixture.clock;
  const std::string flood = "the peer flooded the connection with pings or pongs while a message was awaited";
  struct Burst {
    std::chrono::seconds after;  // the previous one (or the opening)
    int pings = 0;
    int pongs = 0;
  };
  struct Case {
    const char* what;
    std::vector<Burst> bursts;
    bool flood;  // or: a message after the last burst, which the read returns
  };
  const std::vector<Case> cases = {
      {"30 pings", {{0s, 30}}, false},
      {"31 pings", {{0s, 31}}, true},
      {"31 pongs", {{0s, 0, 31}}, true},
      {"30 pings, then 30 more 30 s later", {{0s, 30}, {30s, 30}}, false},
      {"30 pings, then one more 29 s later", {{0s, 30}, {29s, 1}}, true},
      {"20 pings and 11 pongs", {{0s, 20, 11}}, true},
      {"a ping, then 29 more 29 s later and 29 more 1 s after them", {{0s, 1}, {29s, 29}, {1s, 29}}, true},
  };
  for (bool tls : {false, true}) {
    for (const auto& k : cases) {
      const std::string what = std::string(k.what) + (tls ? ", tls" : ", plain");
      std::atomic<int> step{0};
      std::atomic<int> sent{0};
      WsServer peer(
          [&](WsConn& c) {
            if (!c.read_upgrade() || !c.accept()) return;
            for (int i = 0; i < static_cast<int>(k.bursts.size()); ++i) {
              while (!c.stopping() && step <= i) std::this_thread::sleep_for(5ms);
              std::string bytes;
              for (int p = 0; p < k.bursts[i].pings; ++p) bytes += std::string("\x89\x00", 2);
              for (int p = 0; p < k.bursts[i].pongs; ++p) bytes += std::string("\x8a\x00", 2);
              if (i + 1 == static_cast<int>(k.bursts.size()) && !k.flood) bytes += frame_head(0x81, 7) + "at last";
              if (c.stopping() || !c.send_raw(bytes)) return;
              if (k.bursts[i].pings > 0 && !await_pongs(c, k.bursts[i].pings)) return;
              sent = i + 1;
            }
            c.hang();
          },
          tls ? std::optional(fixture.cert) : std::nullopt);
      auto ws = WebSocket::open({.url = peer.url("/")});
      ASSERT_TRUE(ws) << ws.error();
      auto reading = std::async(std::launch::async, [&] { return (*ws)->read(); });
      for (int i = 0; i < static_cast<int>(k.bursts.size()); ++i) {
        clock.advance(k.bursts[i].after);
        ++step;
        testing_support::eventually(
            [&] { return sent > i || reading.wait_for(0s) == std::future_status::ready; }, 20s);
      }
      const bool ended = reading.wait_for(20s) == std::future_status::ready;
      if (!ended) (*ws)->close(0ms);
      auto m = reading.get();
      ASSERT_TRUE(ended) << what << ": the read went on";
      if (k.flood) {
        ASSERT_FALSE(m) << what;
        EXPECT_EQ(m.error(), flood) << what;
        EXPECT_FALSE((*ws)->read()) << what << ": the connection is over";
      } else {
        ASSERT_TRUE(m) << what << ": " << m.error();
        EXPECT_EQ(m->data, "at last") << what;
      }
    }
  }
}

// A message that came whole in the same bytes as the ping or pong that makes the flood is handed out; the
// next read ends with the flood's text. Plain and over TLS.
TEST(WebSocketClient, AMessageThatCameWithTheFloodIsHandedOutAndTheNextReadEnds) {
  const Certificate cert = testing_support::make_certificate({"floodmessage.test", "127.0.0.1"});
  const net::ws_testing::TrustedCertificate trust(cert.cert_pem);
  struct Case {
    const char* what;
    std::string frames;
  };
  std::string pings;
  for (int i = 0; i < 31; ++i) pings += std::string("\x89\x00", 2);
  std::string pongs;
  for (int i = 0; i < 31; ++i) pongs += std::string("\x8a\x00", 2);
  const std::vector<Case> cases = {
      {"31 pings, then a message", pings + frame_head(0x81, 5) + "whole"},
      {"30 pings, a message's first frame, the 31st ping, its last frame",
       pings.substr(2) + frame_head(0x01, 2) + "wh" + std::string("\x89\x00", 2) + frame_head(0x80, 3) + "ole"},
      {"31 pongs, then a message", pongs + frame_head(0x81, 5) + "whole"},
  };
  for (bool tls : {false, true}) {
    for (const auto& k : cases) {
      const std::string what = std::string(k.what) + (tls ? ", tls" : ", plain");
      WsServer peer(
          [&](WsConn& c) {
            if (!c.read_upgrade() || !c.accept()) return;
            std::jthread taker([&] { c.drain(); });
            if (c.send_raw(k.frames)) c.hang();
          },
          tls ? std::optional(cert) : std::nullopt);
      auto ws = WebSocket::open({.url = peer.url("/")});
      ASSERT_TRUE(ws) << ws.error();
      auto reading = std::async(std::launch::async, [&] {
        auto first = (*ws)->read();
        return std::pair(first, (*ws)->read());
      });
      const bool ended = reading.wait_for(20s) == std::future_status::ready;
      if (!ended) (*ws)->close(0ms);
      const auto [first, second] = reading.get();
      ASSERT_TRUE(ended) << what << ": the reads went on";
      ASSERT_TRUE(first) << what << ": " << first.error();
      EXPECT_EQ(first->data, "whole") << what;
      ASSERT_FALSE(second) << what;
      EXPECT_EQ(second.error(), "the peer flooded the connection with pings or pongs while a message was awaited")
          << what;
    }
  }
}

// A legal message is read whole however small the pieces it comes in: over TLS each write here is a
// record of its own, whose bytes are no frame heads.
TEST(WebSocketClient, AMessageInSmallPiecesIsReadWhole) {
  const Certificate cert = testing_support::make_certificate({"records.test", "127.0.0.1"});
  const net::ws_testing::TrustedCertificate trust(cert.cert_pem);
  struct Case {
    const char* what;
    bool tls;
    std::size_t piece;
    std::size_t size;
  };
  const std::vector<Case> cases = {
      {"2 MB in TLS records of 100 bytes", true, 100, 2u << 20},
      {"2 MB in writes of 100 bytes, plain", false, 100, 2u << 20},
  };
  for (const auto& k : cases) {
    std::string payload(k.size, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 % 251);
    const std::string bytes = frame_head(0x82, payload.size()) + payload;
    WsServer peer(
        [&](WsConn& c) {
          if (!c.read_upgrade() || !c.accept()) return;
          for (std::size_t at = 0; at < bytes.size(); at += k.piece) {
            if (c.stopping() || !c.send_raw(bytes.substr(at, k.piece))) return;
          }
          c.hang();
        },
        k.tls ? std::optional(cert) : std::nullopt);
    auto ws = WebSocket::open({.url = peer.url("/")});
    ASSERT_TRUE(ws) << ws.error();
    auto reading = std::async(std::launch::async, [&] { return (*ws)->read(); });
    const bool ended = reading.wait_for(60s) == std::future_status::ready;
    if (!ended) (*ws)->close(0ms);
    auto m = reading.get();
    ASSERT_TRUE(ended) << k.what << ": the read went on";
    ASSERT_TRUE(m) << k.what << ": " << m.error();
    EXPECT_EQ(m->kind, WsKind::binary) << k.what;
    EXPECT_TRUE(m->data == payload) << k.what << ": " << m->data.size() << " bytes read";
  }
}

// A message's frame heads may take 256 KB and no more: a message of empty frames but its first byte, whose
// heads take exactly that with its last frame, is read; one whose heads pass it before its end ends the
// read. Plain and over TLS.
TEST(WebSocketClient, AMessagesFrameHeadsMayTake256KB) {
  const Certificate cert = testing_support::make_certificate({"heads.test", "127.0.0.1"});
  const net::ws_testing::TrustedCertificate trust(cert.cert_pem);
  // n frames of 2-byte heads: a text message's first byte, then empty continuations, the last one ending
  // the message or not
  auto message = [](std::size_t n, bool ends) {
    std::string out = frame_head(0x01, 1) + "a";
    for (std::size_t i = 2; i < n; ++i) out += frame_head(0x00, 0);
    return out + frame_head(ends ? 0x80 : 0x00, 0);
  };
  constexpr std::size_t FRAMES = 256 * 1024 / 2;
  struct Case {
    const char* what;
    std::string bytes;
    bool read;
  };
  const std::vector<Case> cases = {
      {"heads of 256 KB with the last frame", message(FRAMES, true), true},
      {"heads past 256 KB before the end", message(FRAMES + 1, false), false},
  };
  for (bool tls : {false, true}) {
    for (const auto& k : cases) {
      const std::string what = std::string(k.what) + (tls ? ", tls" : ", plain");
      WsServer peer(
          [&](WsConn& c) {
            if (c.read_upgrade() && c.accept() && c.send_raw(k.bytes)) c.hang();
          },
          tls ? std::optional(cert) : std::nullopt);
      auto ws = WebSocket::open({.url = peer.url("/")});
      ASSERT_TRUE(ws) << ws.error();
      auto reading = std::async(std::launch::async, [&] { return (*ws)->read(); });
      const bool ended = reading.wait_for(20s) == std::future_status::ready;
      if (!ended) (*ws)->close(0ms);
      auto m = reading.get();
      ASSERT_TRUE(ended) << what << ": the read went on";
      if (k.read) {
        ASSERT_TRUE(m) << what << ": " << m.error();
        EXPECT_EQ(m->data, "a") << what;
      } else {
        ASSERT_FALSE(m) << what;
        EXPECT_EQ(m.error(), "the peer sent over 256 KB of frame heads without ending its message") << what;
      }
    }
  }
}

// A peer that pings before a message it takes whenever its last ping has been answered: the pongs our
// read writes go out while the sender's frames are being written, and every frame still arrives whole and
// in order, plain and over TLS. Its pings are 2 s apart on the clock, which it moves on itself: more often
// would be a flood.
TEST(WebSocketClient, PongsGoOutBesideTheFramesBeingSent) {
  OnTheClock fixture("pings.test");
  const Certificate& cert = fixture.cert;
  constexpr int FRAMES = 300;
  auto frame = [](int i) { return std::string(static_cast<std::size_t>(i * 131 % 40000 + 1), static_cast<char>('a' + i % 26)); };
  for (bool tls : {false, true}) {
    std::mutex mu;
    std::vector<std::string> got;
    WsServer pinging(
        [&](WsConn& c) {
          if (!c.read_upgrade() || !c.accept()) return;
          for (int pinged = 0;;) {
            if (c.pongs() == pinged) {
              fixture.clock.advance(2s);
              if (!c.send_raw(std::string("\x89\x00", 2))) return;
              ++pinged;
            }
            auto m = c.read();
            if (!m || m->close) return;
            std::lock_guard lock(mu);
            got.push_back(std::move(m->data));
          }
        },
        tls ? std::optional(cert) : std::nullopt);
    auto ws = WebSocket::open({.url = pinging.url("/")});
    ASSERT_TRUE(ws) << ws.error();
    std::jthread reader([&] {
      while ((*ws)->read()) {
      }
    });
    for (int i = 0; i < FRAMES; ++i) ASSERT_TRUE((*ws)->send_binary(frame(i))) << i << " tls=" << tls;
    wait_until([&] {
      std::lock_guard lock(mu);
      return got.size() == FRAMES;
    });
    {
      std::lock_guard lock(mu);
      ASSERT_EQ(got.size(), static_cast<std::size_t>(FRAMES)) << "tls=" << tls;
      for (int i = 0; i < FRAMES; ++i) ASSERT_EQ(got[i], frame(i)) << i << " tls=" << tls;
    }
    (*ws)->close();
  }
}

// A peer that takes no data: a send fails after the write limit, and a close from another thread ends a
// send stuck meanwhile at once, without waiting behind it.
TEST(WebSocketClient, ASendThePeerDoesNotTakeEndsAtTheLimitOrAtTheClose) {
  WsServer deaf([](WsConn& c) {
    if (!c.read_upgrade() || !c.accept()) return;
    c.hang();
  });
  const std::string megabyte(1 << 20, 'x');
  auto flood = [&](WebSocket& ws) {
    return std::async(std::launch::async, [&] {
      for (;;) {
        if (auto sent = ws.send_binary(megabyte); !sent) return sent.error();
      }
    });
  };
  {
    auto ws = WebSocket::open({.url = deaf.url("/"), .write_limit = 300ms});
    ASSERT_TRUE(ws) << ws.error();
    auto sending = flood(**ws);
    ASSERT_EQ(sending.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(sending.get(), "the peer took no data for 300 ms");
    EXPECT_FALSE((*ws)->send_text("late"));
  }
  {
    auto ws = WebSocket::open({.url = deaf.url("/")});  // the default limit: 10 s
    ASSERT_TRUE(ws) << ws.error();
    auto sending = flood(**ws);
    ASSERT_EQ(sending.wait_for(200ms), std::future_status::timeout) << "stuck";
    auto closing = std::async(std::launch::async, [&] { (*ws)->close(); });
    ASSERT_EQ(closing.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(sending.wait_for(10s), std::future_status::ready);
    // A busy machine can close between two sends while the sockets still take data; the next send then
    // finds the connection closed. A send the close did not end would end at the limit, with its own text.
    EXPECT_THAT(sending.get(), testing::AnyOf("the connection was closed", "the connection is closed"));
  }
}

// A close waiting for the answer of a peer that never gives it is ended at once by a later close: the
// clock stands still, so the first one's own limit never comes.
TEST(WebSocketClient, ALaterCloseEndsAnEarlierOnesWaitAtOnce) {
  std::atomic<bool> ended{false};
  WsServer deaf([&](WsConn& c) {
    if (!c.read_upgrade() || !c.accept()) return;
    c.drain();  // takes our close frame and answers nothing
    ended = true;
  });
  timing::ManualClock clock;
  timing::install(&clock);
  auto ws = WebSocket::open({.url = deaf.url("/")});
  ASSERT_TRUE(ws) << ws.error();
  auto closing = std::async(std::launch::async, [&] { (*ws)->close(); });
  // the first close waits for the answer on the clock
  ASSERT_TRUE(testing_support::eventually([&] { return clock.sleepers() == 1; }));
  (*ws)->close();
  const bool ended_at_once = closing.wait_for(10s) == std::future_status::ready;
  if (!ended_at_once) clock.advance(10s);  // the first close's limit, so the test ends
  closing.wait();
  timing::install(nullptr);
  EXPECT_TRUE(ended_at_once) << "the first close still waited for the peer's answer";
  EXPECT_TRUE(testing_support::eventually([&] { return ended.load(); })) << "the peer still has a connection";
  EXPECT_FALSE((*ws)->read());
}

// A stop requested while the peer keeps the opening waiting ends the opening at once.
TEST(WebSocketClient, AStopEndsAnOpeningTheMomentItIsAsked) {
  WsServer silent([](WsConn& c) { c.hang(); });
  std::stop_source stop;
  auto opening = std::async(std::launch::async, [&] {
    return WebSocket::open({.url = silent.url("/"), .open_limit = 60s, .stop = stop.get_token()});
  });
  wait_until([&] { return silent.connections() == 1; });
  EXPECT_EQ(opening.wait_for(50ms), std::future_status::timeout);
  stop.request_stop();
  ASSERT_EQ(opening.wait_for(10s), std::future_status::ready);
  auto ws = opening.get();
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error(), "stopped while opening (handshake)");

  // asked before it began: nothing is opened
  auto late = WebSocket::open({.url = silent.url("/"), .stop = stop.get_token()});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().rfind("stopped while opening", 0), 0u) << late.error();
}

}  // namespace
