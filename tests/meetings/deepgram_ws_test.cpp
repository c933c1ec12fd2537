// The live transcription stream against loopback peers: the credential request on a loopback HTTP
// server, the streaming service (or its relay) played by a loopback WebSocket peer, the capture's sample
// buffer filled by the test and its stop flag set by the test. Time runs on a manual clock.

#include "core/service_client.hpp"
#include "meetings/deepgram_ws.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "support/eventually.hpp"
#include "support/headless_shell.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/speech_peer.hpp"
#include "support/ws_server.hpp"
#include "testing_hooks.hpp"
#include "core/timing.hpp"
#include "core/wav.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::PeerConnection;
using testing_support::PeerStep;
using testing_support::SpeechPeer;
using Conns = std::vector<PeerConnection>;

const std::string EMAIL = "ada@example.com";
const std::string TOKEN = "access-token-1";
const std::string MEETING = "0b6f3c2e-8a4d-4c1e-9f3a-2d5e7b9c1a04";
const std::string QUERY = std::string(deepgram_ws::LISTEN_QUERY).substr(1);

// The service API's credential route: the replies in turn (the last one repeats), and what was asked.
struct KeyService {
  testing_support::LoopbackServer server;
  std::mutex mu;
  std::vector<std::pair<int, std::string>> replies;
  std::vector<std::pair<std::string, std::string>> callers;  // (X-Email, X-Token)
  std::vector<std::string> header_order;                     // of the first request
  explicit KeyService(std::vector<std::pair<int, std::string>> r) : replies(std::move(r)) {
    server.server().Get("/api/meeting/deepgram-key", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      if (callers.empty()) {
        for (const auto& [k, v] : req.headers) {
          if (k == "X-Email" || k == "X-Token") header_order.push_back(k);
        }
      }
      callers.emplace_back(req.get_header_value("X-Email"), req.get_header_value("X-Token"));
      const auto& r = replies[std::min(callers.size() - 1, replies.size() - 1)];
      res.status = r.first;
      res.set_content(r.second, "application/json");
    });
    server.start();
  }
  std::string origin() const { return server.url(); }
};

std::string direct_key(std::string key = "k-123", std::string auth = "") {
  json j{{"mode", "direct"}, {"key", key}};
  if (!auth.empty()) j["auth_type"] = auth;
  return j.dump();
}

std::string relay(const std::string& url, std::optional<json> metered = true) {
  json j{{"mode", "proxy"}, {"proxy_url", url}};
  if (metered) j["capture_metered"] = *metered;
  return j.dump();
}

std::string final_result(const std::string& text, std::uint32_t speaker, double end) {
  return json{{"type", "Results"},
              {"is_final", true},
              {"channel", {{"alternatives", {{{"transcript", text}, {"words", {{{"word", text}, {"speaker", speaker}, {"start", end - 0.3}, {"end", end}}}}}}}}}}
      .dump();
}

std::string interim_result(const std::string& text, std::uint32_t speaker, double end) {
  json j = json::parse(final_result(text, speaker, end));
  j["is_final"] = false;
  return j.dump();
}

std::vector<std::int16_t> ramp(std::size_t n, int from = 0) {
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::int16_t>((static_cast<int>(i) + from) * 37 - 20000);
  return out;
}

std::string le_bytes(const std::vector<std::int16_t>& samples) {
  std::string out;
  for (auto s : samples) {
    auto u = static_cast<std::uint16_t>(s);
    out += static_cast<char>(u & 0xff);
    out += static_cast<char>(u >> 8);
  }
  return out;
}

bool wait_for_line(const testing_support::LogCapture& log, const std::string& line) {
  for (int i = 0; i < 10000; ++i) {
    const auto lines = log.lines();
    if (std::find(lines.begin(), lines.end(), line) != lines.end()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

// A manual clock that moves on by itself (10 ms whenever somebody sleeps on it) unless held.
class Clock {
 public:
  Clock() {
    timing::install(&clock);
    driver = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        if (!held && clock.sleepers() > 0) clock.advance(10ms);
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  ~Clock() {
    driver.request_stop();
    driver.join();
    timing::install(nullptr);
  }
  timing::ManualClock clock;
  std::atomic<bool> held{false};

 private:
  std::jthread driver;
};

class Stream : public ::testing::Test {
 protected:
  void TearDown() override {
    service_client::configure(std::nullopt);
    deepgram_ws::configure(std::nullopt);
    deepgram_ws::clear_transcript();
  }

  void point_at(const KeyService& keys, const std::string& live_speech) {
    service_client::configure(keys.origin());
    deepgram_ws::configure(deepgram_ws::Settings{live_speech});
  }
  std::future<std::expected<void, std::string>> start() {
    return std::async(std::launch::async, [this] {
      return deepgram_ws::run_deepgram_stream(MEETING, buffer, stop, EMAIL, TOKEN);
    });
  }
  std::expected<void, std::string> finish(std::future<std::expected<void, std::string>>& running) {
    if (running.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "the stream did not end";
      stop->store(true);
      running.wait();
    }
    return running.get();
  }

  testing_support::HeadlessShell shell;
  sample_buffer::Shared buffer = std::make_shared<sample_buffer::SampleBuffer>();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
};

// ---- the credential request --------------------------------------------------------------------------

TEST(Credential, RepliesAndTheirCredentialsOrErrors) {
  struct Case {
    int status;
    std::string body;
    std::string expected;  // "mode|key|auth_type|proxy_url|metered" or the error text
  };
  const std::vector<Case> cases = {
      {200, direct_key(), "direct|k-123|token||false"},
      {200, R"({"key":"k"})", "direct|k|token||false"},
      {200, direct_key("k", "bearer"), "direct|k|bearer||false"},
      {200, direct_key("k", "Bearer"), "direct|k|Bearer||false"},
      {200, R"({"mode":"Proxy","key":"k","proxy_url":"wss://x/"})", "Proxy|k|token||false"},
      {200, R"({"mode":"direct","key":"k","capture_metered":true})", "direct|k|token||false"},
      {200, relay("wss://api.example.com/relay"), "proxy|||wss://api.example.com/relay|true"},
      {200, relay("wss://api.example.com/relay", false), "proxy|||wss://api.example.com/relay|false"},
      {200, relay("wss://api.example.com/relay", json("true")), "proxy|||wss://api.example.com/relay|false"},
      {200, relay("wss://api.example.com/relay", std::nullopt), "proxy|||wss://api.example.com/relay|false"},
      {200, R"({"mode":5,"key":"k","auth_type":null})", "direct|k|token||false"},  // other types: absent
      {200, R"({"mode":"proxy"})", "Proxy mode missing proxy_url"},
      {200, R"({"mode":"proxy","proxy_url":7})", "Proxy mode missing proxy_url"},
      {200, R"({"mode":"direct"})", "No key in response"},
      {200, R"({"key":12})", "No key in response"},
      {200, R"([1,2])", "No key in response"},
      {200, "{\"key\":\"a\",\"key\":\"b\"}", "Failed to parse key response: duplicate field `key` at line 1 column 16"},
      {200, "<html>", "Failed to parse key response: expected value at line 1 column 1"},
      {401, R"({"error":"Unauthorized"})", "Deepgram key request failed: HTTP 401 Unauthorized"},
      {503, "", "Deepgram key request failed: HTTP 503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    KeyService keys({{c.status, c.body}});
    service_client::configure(keys.origin());
    deepgram_ws::configure(deepgram_ws::Settings{"ws://127.0.0.1:1"});
    auto creds = deepgram_ws::fetch_deepgram_key(EMAIL, TOKEN);
    std::string got = creds ? fmt::format("{}|{}|{}|{}|{}", creds->mode, creds->key, creds->auth_type,
                                          creds->proxy_url.value_or(""), creds->capture_metered)
                            : creds.error();
    EXPECT_EQ(got, c.expected) << c.body;
    std::lock_guard lock(keys.mu);
    ASSERT_EQ(keys.callers.size(), 1u);
    EXPECT_EQ(keys.callers[0], std::make_pair(EMAIL, TOKEN));
    EXPECT_EQ(keys.header_order, (std::vector<std::string>{"X-Email", "X-Token"}));
  }
  service_client::configure("http://127.0.0.1:" + std::to_string(testing_support::closed_port()));
  deepgram_ws::configure(deepgram_ws::Settings{""});
  auto unreachable = deepgram_ws::fetch_deepgram_key(EMAIL, TOKEN);
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().starts_with("Failed to fetch Deepgram key: ")) << unreachable.error();
  service_client::configure(std::nullopt);
  deepgram_ws::configure(std::nullopt);
}

TEST(Relay, UsedOnlyOnTheServicesOwnHostOrOnLoopbackInALoopbackBuild) {
  const std::string deployed = "https://api.example.com";
  const std::string loopback = "http://127.0.0.1:8787";
  struct Case {
    const std::string* service;
    std::string url;
    bool allowed;
  };
  for (const Case& c : std::vector<Case>{
           {&deployed, "wss://api.example.com/api/meeting/relay", true},
           {&deployed, "wss://API.Example.com:8443/relay?x=1", true},
           {&deployed, "wss://%61pi.example.com/relay", true},       // the same host, read as browsers do
           {&deployed, "wss://api.example.com./relay", false},       // another name
           {&deployed, "ws://api.example.com/relay", false},        // not TLS
           {&deployed, "wss://evil.example/relay", false},          // another host
           {&deployed, "wss://api.example.com.evil.example/", false},
           {&deployed, "wss://evil.example/?h=api.example.com", false},
           {&deployed, "wss://127.0.0.1:9000/relay", false},        // loopback, but the service is not
           {&deployed, "https://api.example.com/relay", false},
           {&deployed, "relay", false},
           {&loopback, "ws://127.0.0.1:9000/relay", true},
           {&loopback, "wss://localhost:9000/relay", true},
           {&loopback, "ws://relay.example.com/relay", false},
           {&loopback, "ws://0x7f.1:9000/relay", true},                 // 127.0.0.1
       }) {
    EXPECT_EQ(deepgram_ws::check_relay_url(c.url, *c.service).has_value(), c.allowed) << c.url;
  }
}

// ---- direct mode ------------------------------------------------------------------------------------------

TEST_F(Stream, DirectModeSendsTheBufferInFramesThenFinalizeAtStop) {
  for (std::string auth : {"bearer", "token", ""}) {
    Clock clock;
    const std::string scheme = auth == "bearer" ? "Bearer" : "Token";
    SpeechPeer peer({.query = QUERY, .headers = {{"Authorization", scheme + " k-9"}}, .absent = {"X-Token", "X-Email"}});
    KeyService keys({{200, direct_key("k-9", auth)}});
    point_at(keys, peer.url());
    const auto samples = ramp(40000);  // 80,000 bytes: 32,000 + 32,000 + 16,000
    buffer->append(samples);
    auto running = start();
    ASSERT_TRUE(peer.wait_until([](const Conns& c) { return c.size() == 1 && c[0].audio.size() == 80000; })) << auth;
    stop->store(true);
    auto outcome = finish(running);
    EXPECT_TRUE(outcome) << outcome.error();
    ASSERT_TRUE(peer.wait_until([](const Conns& c) { return c[0].ended; }));
    const auto conn = peer.connections().at(0);
    EXPECT_FALSE(conn.refused);
    EXPECT_EQ(conn.frames, (std::vector<std::size_t>{32000, 32000, 16000}));
    EXPECT_EQ(conn.audio, le_bytes(samples));
    // Finalize is the last data message, then the close; no close-stream message
    ASSERT_GE(conn.sequence.size(), 2u);
    EXPECT_EQ(conn.sequence[conn.sequence.size() - 2], "text:{\"type\":\"Finalize\"}");
    EXPECT_EQ(conn.sequence.back(), "close");
    EXPECT_EQ(conn.request.header("Host"), "127.0.0.1:" + std::to_string(peer.port()));
    EXPECT_EQ(conn.target, "/v1/listen?" + QUERY);
    std::vector<std::string> names;
    for (const auto& [k, v] : conn.request.headers) names.push_back(k);
    EXPECT_EQ(names, (std::vector<std::string>{"Authorization", "Sec-WebSocket-Key", "Sec-WebSocket-Version", "Host",
                                               "Connection", "Upgrade"}));
    stop->store(false);
    buffer = std::make_shared<sample_buffer::SampleBuffer>();
  }
}

TEST_F(Stream, KeepAliveAfterFiveIdleSecondsAndAudioAsItArrives) {
  Clock clock;
  clock.held = true;  // from the start: the sender's cycles are counted from its first
  testing_support::LogCapture log;
  SpeechPeer peer({});
  KeyService keys({{200, direct_key()}});
  point_at(keys, peer.url());
  auto running = start();
  ASSERT_TRUE(wait_for_line(log, "[deepgram_ws] Connected to Deepgram streaming API"));
  // one send cycle: the sender asleep alone, the clock moved on by its 250 ms
  auto cycle = [&](int n = 1) {
    for (int i = 0; i < n; ++i) {
      (void)testing_support::eventually([&] { return clock.clock.sleepers() == 1; });
      clock.clock.advance(250ms);
    }
    (void)testing_support::eventually([&] { return clock.clock.sleepers() == 1; });
  };
  // The keep-alives the peer has received, once it has as many as expected (or a generous wait ran
  // out): one more than expected still shows, as the next look counts it.
  auto keep_alives = [&](std::ptrdiff_t expected) {
    auto count = [&] {
      auto t = peer.connections().at(0).texts;
      return std::count(t.begin(), t.end(), std::string(deepgram_ws::KEEP_ALIVE));
    };
    (void)peer.wait_until([&](const Conns&) { return count() >= expected; });
    return count();
  };
  cycle(19);  // 4.75 s idle
  EXPECT_EQ(keep_alives(0), 0);
  cycle();  // 5 s
  EXPECT_EQ(keep_alives(1), 1);
  cycle(19);
  EXPECT_EQ(keep_alives(1), 1);
  cycle();  // 10 s
  EXPECT_EQ(keep_alives(2), 2);

  // audio resets the idle time; it goes out in the next cycle
  buffer->append(ramp(800));
  cycle();
  ASSERT_TRUE(peer.wait_until([](const Conns& c) { return c[0].audio.size() == 1600; }));
  buffer->append(ramp(1600, 800));
  cycle();
  ASSERT_TRUE(peer.wait_until([](const Conns& c) { return c[0].audio.size() == 4800; }));
  EXPECT_EQ(peer.connections()[0].audio, le_bytes(ramp(2400)));
  cycle(19);
  EXPECT_EQ(keep_alives(2), 2);
  cycle();
  EXPECT_EQ(keep_alives(3), 3);

  stop->store(true);
  clock.held = false;
  EXPECT_TRUE(finish(running));
}

TEST_F(Stream, ResultsBecomeTheTranscriptAndUnreadableOnesAreSkipped) {
  Clock clock;
  testing_support::LogCapture log;
  const std::vector<PeerStep> script = {
      PeerStep::bytes(3200),
      PeerStep::send(interim_result("hel", 0, 0.4)),
      PeerStep::send(R"({"type":"Metadata","request_id":"r1"})"),
      PeerStep::send("this is not JSON"),
      PeerStep::send(R"({"type":"Results","is_final":true,"is_final":false,"channel":{"alternatives":[{"transcript":"twice"}]}})"),
      PeerStep::send(R"({"type":"Results","is_final":true,"channel":{"alternatives":[{"transcript":"negative","words":[{"word":"negative","speaker":-1,"end":1.0}]}]}})"),
      PeerStep::send(final_result("hello there", 1, 0.9)),
      PeerStep::send(R"({"type":"UtteranceEnd","last_word_end":0.9})"),
  };
  SpeechPeer peer({.scripts = {script}});
  KeyService keys({{200, direct_key()}});
  point_at(keys, peer.url());
  buffer->append(ramp(1600));
  auto running = start();
  ASSERT_TRUE(peer.wait_until([&](const Conns&) { return !shell.events_named("meeting-transcript-chunk").empty(); }));
  // the script's last message read too
  ASSERT_TRUE(peer.wait_until([&](const Conns&) {
    return !log.lines_with("[deepgram_ws] msg type=Some(\"UtteranceEnd\")").empty();
  }));
  stop->store(true);
  EXPECT_TRUE(finish(running));

  EXPECT_EQ(deepgram_ws::transcript_snapshot(), (std::vector<deepgram_ws::TranscriptChunk>{{1, "hello there"}}));
  const auto speakers = shell.events_named("meeting-speakers");
  ASSERT_EQ(speakers.size(), 2u);
  EXPECT_EQ(speakers[0].payload, (json{{"detected", {0}}, {"active", {0}}}));
  EXPECT_EQ(speakers[1].payload, (json{{"detected", {0, 1}}, {"active", {0, 1}}}));

  const auto lines = log.lines_with("[deepgram_ws]");
  auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
  EXPECT_TRUE(has("[deepgram_ws] Got credential mode=direct auth_type=token, connecting WebSocket..."));
  EXPECT_TRUE(has("[deepgram_ws] Connected to Deepgram streaming API"));
  EXPECT_TRUE(has("[deepgram_ws] Sent 3200 bytes (1600 samples)"));
  EXPECT_TRUE(has("[deepgram_ws] msg type=Some(\"Metadata\") is_final=None"));
  EXPECT_TRUE(has("[deepgram_ws] msg type=Some(\"Results\") is_final=Some(false)"));
  EXPECT_TRUE(has("[deepgram_ws] Failed to parse response: invalid literal at line 1 column 2 | raw_len=16"));
  EXPECT_TRUE(has("[deepgram_ws] Failed to parse response: duplicate field `is_final` at line 1 column 44 | raw_len=103"));
  EXPECT_TRUE(has("[deepgram_ws] Stream ended"));
  for (const auto& l : lines) EXPECT_EQ(l.find("k-123"), std::string::npos) << l;  // the key is never logged
}

TEST_F(Stream, ACloseMidStreamEndsTheDirectStreamWithoutAnotherConnection) {
  Clock clock;
  testing_support::LogCapture log;
  SpeechPeer peer({.scripts = {{PeerStep::bytes(3200), PeerStep::close()}}});
  KeyService keys({{200, direct_key()}});
  point_at(keys, peer.url());
  buffer->append(ramp(1600));
  auto running = start();
  auto outcome = finish(running);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "Meeting stream disconnected");
  EXPECT_EQ(peer.connections().size(), 1u);
  const auto lines = log.lines_with("[deepgram_ws] Received close frame");
  EXPECT_EQ(lines.size(), 1u);
}

TEST_F(Stream, AFailedOpeningIsNotTriedAgain) {
  struct Case {
    std::vector<PeerStep> script;
    std::string error;
  };
  {
    // the peer refuses the handshake (the key it wants is another)
    Clock clock;
    SpeechPeer peer({.headers = {{"Authorization", "Token other"}}});
    KeyService keys({{200, direct_key()}});
    point_at(keys, peer.url());
    auto running = start();
    auto outcome = finish(running);
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().starts_with("WebSocket connect failed: ")) << outcome.error();
    EXPECT_EQ(peer.connections().size(), 1u);
  }
  {
    // a credential failure
    Clock clock;
    KeyService keys({{401, "{}"}});
    point_at(keys, "ws://127.0.0.1:1");
    auto running = start();
    EXPECT_EQ(finish(running).error(), "Deepgram key request failed: HTTP 401 Unauthorized");
  }
  {
    // a streaming origin that cannot be used
    Clock clock;
    KeyService keys({{200, direct_key()}});
    point_at(keys, "ws://speech.example.net");
    auto running = start();
    EXPECT_EQ(finish(running).error(),
              "Failed to build WS request: a plain ws:// address is allowed only to the loopback interface; use wss://");
  }
}

TEST_F(Stream, APeerThatNeverAnswersTheHandshakeIsAFailedConnectionAfterTenSeconds) {
  Clock clock;
  clock.held = true;
  SpeechPeer peer({.scripts = {{PeerStep::silence()}}});
  KeyService keys({{200, relay(peer.url("/relay"))}});  // even a metered relay is not tried again
  point_at(keys, "ws://127.0.0.1:1");
  auto running = start();
  ASSERT_TRUE(peer.wait_until([](const Conns& c) { return c.size() == 1; }));
  (void)testing_support::eventually([&] { return clock.clock.sleepers() == 1; });
  clock.clock.advance(9990ms);
  EXPECT_EQ(running.wait_for(100ms), std::future_status::timeout);
  clock.clock.advance(10ms);
  auto outcome = finish(running);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "WebSocket connect failed: no answer within 10000 ms (handshake)");
  EXPECT_EQ(peer.connections().size(), 1u);
}

TEST_F(Stream, DirectOverTlsChecksTheCertificate) {
  Clock clock;
  auto cert = testing_support::make_certificate({"localhost"});
  const net::ws_testing::TrustedCertificate trust(cert.cert_pem);
  SpeechPeer peer({.tls = cert, .query = QUERY, .headers = {{"Authorization", "Token k-123"}}});
  KeyService keys({{200, direct_key()}});
  point_at(keys, "wss://localhost:" + std::to_string(peer.port()));
  buffer->append(ramp(1600));
  auto running = start();
  ASSERT_TRUE(peer.wait_until([](const Conns& c) { return c.size() == 1 && c[0].audio.size() == 3200; }));
  stop->store(true);
  EXPECT_TRUE(finish(running));
  EXPECT_EQ(peer.connections()[0].request.header("Host"), "localhost:" + std::to_string(peer.port()));

  // the same peer's certificate does not name 127.0.0.1
  stop->store(false);
  point_at(keys, "wss://127.0.0.1:" + std::to_string(peer.port()));
  auto second = start();
  auto outcome = finish(second);
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().starts_with("WebSocket connect failed: TLS")) << outcome.error();
}

// ---- relay mode -------------------------------------------------------------------------------------------

TEST_F(Stream, RelayModeSendsTheIdentityAndNoKey) {
  Clock clock;
  SpeechPeer peer({.path = "/relay",
                   .headers = {{"X-Email", EMAIL}, {"X-Token", TOKEN}, {"X-Meeting-Id", MEETING}},
                   .absent = {"Authorization"}});
  KeyService keys({{200, relay(peer.url("/relay"), false)}});
  point_at(keys, "ws://127.0.0.1:1");
  buffer->append(ramp(100));
  auto running = start();
  ASSERT_TRUE(peer.wait_until([](const Conns& c) { return c.size() == 1 && c[0].audio.size() == 200; }));
  stop->store(true);
  EXPECT_TRUE(finish(running));
  const auto conn = peer.connections()[0];
  EXPECT_FALSE(conn.refused);
  EXPECT_EQ(conn.target, "/relay");
  // not wss://: the Host value is the service API's host name
  EXPECT_EQ(conn.request.header("Host"), "127.0.0.1");
  std::vector<std::string> names;
  for (const auto& [k, v] : conn.request.headers) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"X-Email", "X-Token", "X-Meeting-Id", "Sec-WebSocket-Key",
                                             "Sec-WebSocket-Version", "Host", "Connection", "Upgrade"}));
}

TEST_F(Stream, ARelayElsewhereIsRefusedBeforeAnythingIsSent) {
  Clock clock;
  KeyService keys({{200, relay("wss://relay.example.com/relay")}});
  point_at(keys, "ws://127.0.0.1:1");
  auto running = start();
  auto outcome = finish(running);
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().starts_with("Refused the relay address")) << outcome.error();
  std::lock_guard lock(keys.mu);
  EXPECT_EQ(keys.callers.size(), 1u);
}

TEST_F(Stream, DropsOfAMeteredRelayAreTriedThreeTimesTwoSecondsApart) {
  Clock clock;
  SpeechPeer peer({.path = "/relay", .scripts = {{PeerStep::bytes(3200), PeerStep::drop()}}});
  KeyService keys({{200, relay(peer.url("/relay"))}});
  point_at(keys, "ws://127.0.0.1:1");
  buffer->append(ramp(1600));
  auto running = start();
  auto outcome = finish(running);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "Meeting stream disconnected; replay supported");
  const auto conns = peer.connections();
  ASSERT_EQ(conns.size(), 3u);
  for (std::size_t i = 1; i < conns.size(); ++i) EXPECT_GE(conns[i].accepted_at - conns[i - 1].accepted_at, 2s);
  std::lock_guard lock(keys.mu);
  EXPECT_EQ(keys.callers.size(), 3u);  // a new credential for each connection
}

// A relay that only pings, every 20 s as common servers' keep-alive does, for two minutes after a result:
// the live transcript goes on, on the same connection, and shows the next result when it comes.
TEST_F(Stream, TheTranscriptGoesOnThroughTwoMinutesOfARelayThatOnlyPings) {
  Clock clock;
  deepgram_ws::clear_transcript();
  constexpr int PINGS = 6;
  std::vector<PeerStep> script = {PeerStep::bytes(3200), PeerStep::send(final_result("before", 0, 0.5))};
  for (int i = 0; i < PINGS; ++i) {
    script.push_back(PeerStep::wait(20s));
    script.push_back(PeerStep::ping());
  }
  script.push_back(PeerStep::send(final_result("after", 1, 120.5)));
  SpeechPeer peer({.path = "/relay", .scripts = {script}});
  KeyService keys({{200, relay(peer.url("/relay"))}});
  point_at(keys, "ws://127.0.0.1:1");
  buffer->append(ramp(1600));
  auto running = start();
  auto shows = [&](const std::string& text) {
    return peer.wait_until([&](const Conns&) {
      const auto chunks = deepgram_ws::transcript_snapshot();
      return std::any_of(chunks.begin(), chunks.end(), [&](const auto& c) { return c.text == text; });
    }, 20s);
  };
  ASSERT_TRUE(shows("before"));
  clock.held = true;  // from here the test moves the clock, 20 s for each ping
  // a failure below still ends the stream (and so the test) with the clock let go
  struct Release {
    std::function<void()> release;
    ~Release() { release(); }
  } release{[&] {
    clock.held = false;
    stop->store(true);
  }};
  for (int i = 1; i <= PINGS; ++i) {
    // the peer's pause has fixed its end before the clock moves past it (else it waits 20 s more)
    ASSERT_TRUE(peer.wait_until([&](const Conns& c) { return c.size() != 1 || c[0].pauses >= i; })) << i;
    clock.clock.advance(20s);
    ASSERT_TRUE(peer.wait_until([&](const Conns& c) { return c.size() != 1 || c[0].pings == i; })) << i;
    ASSERT_EQ(peer.connections().size(), 1u) << "the connection was given up after " << i << " pings";
  }
  EXPECT_TRUE(shows("after"));
  EXPECT_EQ(peer.connections().size(), 1u);
  stop->store(true);
  clock.held = false;
  EXPECT_TRUE(finish(running));
  EXPECT_EQ(deepgram_ws::transcript_snapshot(),
            (std::vector<deepgram_ws::TranscriptChunk>{{0, "before"}, {1, "after"}}));
}

TEST_F(Stream, ARelayThatIsNotMeteredIsNotTriedAgain) {
  for (std::optional<json> metered : {std::optional<json>(false), std::optional<json>("true"), std::optional<json>()}) {
    Clock clock;
    SpeechPeer peer({.path = "/relay", .scripts = {{PeerStep::bytes(3200), PeerStep::drop()}}});
    KeyService keys({{200, relay(peer.url("/relay"), metered)}});
    point_at(keys, "ws://127.0.0.1:1");
    buffer->append(ramp(1600));
    auto running = start();
    EXPECT_EQ(finish(running).error(), "Meeting stream disconnected");
    EXPECT_EQ(peer.connections().size(), 1u);
    buffer = std::make_shared<sample_buffer::SampleBuffer>();
  }
}

TEST_F(Stream, AfterAReconnectionTheBufferIsSentAgainAndSpeakersStartAfresh) {
  Clock clock;
  deepgram_ws::clear_transcript();
  SpeechPeer peer({.path = "/relay",
                   .scripts = {{PeerStep::bytes(6400), PeerStep::send(final_result("first", 1, 0.5)), PeerStep::close()},
                               {PeerStep::bytes(6400), PeerStep::send(final_result("first again", 0, 0.5))}}});
  KeyService keys({{200, relay(peer.url("/relay"))}});
  point_at(keys, "ws://127.0.0.1:1");
  const auto samples = ramp(3200);
  buffer->append(samples);
  auto running = start();
  ASSERT_TRUE(peer.wait_until([&](const Conns& c) {
    return c.size() == 2 && shell.events_named("meeting-transcript-chunk").size() == 2;
  }));
  stop->store(true);
  EXPECT_TRUE(finish(running));
  const auto conns = peer.connections();
  EXPECT_EQ(conns[0].audio, le_bytes(samples));
  EXPECT_EQ(conns[1].audio.substr(0, 6400), le_bytes(samples));  // from the first sample again
  EXPECT_EQ(deepgram_ws::transcript_snapshot(),
            (std::vector<deepgram_ws::TranscriptChunk>{{1, "first"}, {0, "first again"}}));
  const auto speakers = shell.events_named("meeting-speakers");
  ASSERT_EQ(speakers.size(), 2u);
  EXPECT_EQ(speakers[0].payload["detected"], json({1}));
  EXPECT_EQ(speakers[1].payload["detected"], json({0}));  // not [0, 1]: a new connection's picture
}

// A long capture keeps only a recent window in memory and the rest in its track on disk: a replay from
// sample 0 after a reconnection still sends every sample, in the frames one read of them all would make.
TEST_F(Stream, AReplayAfterAReconnectionSendsEverySampleAlsoThoseOnlyTheTrackHolds) {
  Clock clock;
  constexpr std::size_t CHUNK = sample_buffer::SampleBuffer::CHUNK_SAMPLES;
  const std::size_t total = sample_buffer::SampleBuffer::WINDOW_SAMPLES + 6 * CHUNK + 777;
  std::vector<std::int16_t> samples(total);
  // unlike ramp(), no repeat every 65,536 samples: a piece out of place shows
  for (std::size_t i = 0; i < total; ++i) samples[i] = static_cast<std::int16_t>((i * 37) ^ (i >> 16));
  const auto track = std::filesystem::path(std::getenv("HOME")) / "replay.wav";
  auto writer = wav::FileWriter::create(track, {.channels = 1, .rate = 16000});
  ASSERT_TRUE(writer) << writer.error();
  ASSERT_TRUE(buffer->attach_track(track, wav::HEADER_BYTES));
  for (std::size_t at = 0; at < total; at += 1600) {  // as the capture does, 100 ms at a time
    const auto piece = std::span<const std::int16_t>(samples).subspan(at, std::min<std::size_t>(1600, total - at));
    ASSERT_TRUE(writer->write(piece));
    buffer->append(piece);
    buffer->track_holds(writer->samples_flushed());
  }
  ASSERT_LT(buffer->bytes_reserved(), (total - 3 * CHUNK) * 2) << "the oldest chunks are still in memory";

  const std::size_t bytes = total * 2;
  SpeechPeer peer({.path = "/relay", .scripts = {{PeerStep::bytes(bytes), PeerStep::close()}, {}}});
  KeyService keys({{200, relay(peer.url("/relay"))}});
  point_at(keys, "ws://127.0.0.1:1");
  auto running = start();
  ASSERT_TRUE(peer.wait_until([&](const Conns& c) { return c.size() == 2 && c[1].audio.size() == bytes; }));
  stop->store(true);
  EXPECT_TRUE(finish(running));
  std::vector<std::size_t> frames(bytes / deepgram_ws::MAX_FRAME_BYTES, deepgram_ws::MAX_FRAME_BYTES);
  frames.push_back(bytes % deepgram_ws::MAX_FRAME_BYTES);
  const std::string all = le_bytes(samples);
  const auto conns = peer.connections();
  ASSERT_EQ(conns.size(), 2u);
  for (const auto& conn : conns) {
    EXPECT_TRUE(conn.audio == all);  // not EXPECT_EQ: megabytes of bytes in a failure
    EXPECT_EQ(conn.frames, frames);
  }
}

// A stop during the pause ends it, and the stream with it: no further connection is made.
TEST_F(Stream, AStopDuringThePauseEndsTheStreamWithoutAnotherConnection) {
  Clock clock;
  SpeechPeer peer({.path = "/relay", .scripts = {{PeerStep::bytes(3200), PeerStep::drop()}, {}}});
  KeyService keys({{200, relay(peer.url("/relay"))}});
  point_at(keys, "ws://127.0.0.1:1");
  buffer->append(ramp(1600));
  clock.held = true;
  testing_support::LogCapture log;
  std::stop_source interrupt;
  auto running = std::async(std::launch::async, [&] {
    return deepgram_ws::run_deepgram_stream(MEETING, buffer, stop, EMAIL, TOKEN, interrupt.get_token());
  });
  // the first connection has ended and the stream pauses: the pause is the one sleeper
  ASSERT_TRUE(wait_for_line(log, "[deepgram_ws] Stream ended"));
  (void)testing_support::eventually([&] { return clock.clock.sleepers() == 1; });
  stop->store(true);
  interrupt.request_stop();  // the clock is held: only the stop can end the pause
  EXPECT_TRUE(finish(running));
  EXPECT_EQ(peer.connections().size(), 1u);
  std::lock_guard lock(keys.mu);
  EXPECT_EQ(keys.callers.size(), 1u);
}

// A stop while the credential request waits on a service that never answers ends it at once: the
// stream ends stopped, not with the request's time-out 10 s later.
TEST_F(Stream, AStopEndsACredentialRequestTheServiceNeverAnswers) {
  testing_support::LoopbackServer keys;
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> asked{0};
  keys.server().Get("/api/meeting/deepgram-key", [&](const httplib::Request&, httplib::Response& res) {
    ++asked;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return released; });
    res.status = 503;
  });
  keys.start();
  service_client::configure(keys.url());
  deepgram_ws::configure(deepgram_ws::Settings{"ws://127.0.0.1:1"});
  testing_support::LogCapture log;
  std::stop_source interrupt;
  auto running = std::async(std::launch::async, [&] {
    return deepgram_ws::run_deepgram_stream(MEETING, buffer, stop, EMAIL, TOKEN, interrupt.get_token());
  });
  ASSERT_TRUE(testing_support::eventually([&] { return asked != 0; }));
  ASSERT_EQ(asked, 1);
  stop->store(true);
  interrupt.request_stop();
  // the request's own limit is 10 s: half of it is ample for a stop that takes milliseconds
  EXPECT_EQ(running.wait_for(5s), std::future_status::ready) << "the request waited for its own limit";
  auto outcome = finish(running);
  EXPECT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(log.lines_with("[deepgram_ws] Got credential").empty());
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
}

// The stop ends the connection against a peer that answers our close, never reads (the sender stuck in a
// send), never answers (not even our close), or trickles an endless message while reading nothing. For
// the hostile ones the clock is held from the stop on, so no wait of the stream's own (the send cycle, the
// close's wait for an answer) ends by its limit: what ends the connection is the stop. The figures it prints are for the
// record (the stop's own guard, the clock being held); what is checked is that the stream came back with
// its threads joined, and that the peer saw the connection end.
// Open for the peer, and for the stream: the stop is not one of an opening.
bool opened_at_both_ends(const testing_support::LogCapture& log, const std::atomic<bool>& opened) {
  return testing_support::eventually([&] { return opened.load(); }) &&
         wait_for_line(log, "[deepgram_ws] Connected to Deepgram streaming API");
}

TEST_F(Stream, AStopEndsTheConnectionWhateverThePeerDoes) {
  using testing_support::Hostile;
  enum class Peer { answers_the_close, never_reads, never_answers, trickles };
  const std::pair<Peer, const char*> cases[] = {
      {Peer::answers_the_close, "peer answers the close"},
      {Peer::never_reads, "peer never reads"},
      {Peer::never_answers, "peer never answers"},
      {Peer::trickles, "peer trickles"},
  };
  for (const auto& [how, name] : cases) {
    SCOPED_TRACE(name);
    Clock clock;
    std::atomic<bool> opened{false};
    std::atomic<bool> sending{false};  // the first audio came
    std::atomic<bool> look{false};     // a peer that stopped reading looks once the stop is over
    std::atomic<bool> closed{false};   // it read our close frame
    std::atomic<bool> ended{false};    // it saw the connection end
    testing_support::WsServer peer([&, how](testing_support::WsConn& c) {
      if (!c.read_upgrade() || !c.accept()) return;
      opened = true;
      switch (how) {
        case Peer::answers_the_close:
          while (auto m = c.read()) {
            if (m->close) closed = true;  // answered by the read
          }
          break;
        case Peer::never_reads:
          sending = c.read().has_value();
          while (!look && !c.stopping()) std::this_thread::sleep_for(2ms);
          c.drain();
          break;
        case Peer::never_answers:
          behave(c, Hostile::never_answers);
          break;
        case Peer::trickles:
          sending = c.read().has_value();
          behave(c, Hostile::trickles);
          break;
      }
      ended = true;
    });
    KeyService keys({{200, direct_key()}});
    point_at(keys, peer.url());
    testing_support::LogCapture log;
    std::stop_source interrupt;
    auto running = std::async(std::launch::async, [&] {
      return deepgram_ws::run_deepgram_stream(MEETING, buffer, stop, EMAIL, TOKEN, interrupt.get_token());
    });
    ASSERT_TRUE(opened_at_both_ends(log, opened));
    // more audio than the sockets between us hold, for a peer that stops reading once it is coming
    if (how == Peer::never_reads || how == Peer::trickles) {
      buffer->append(ramp(12 << 20));
      ASSERT_TRUE(testing_support::eventually([&] { return sending.load(); }));
    }
    clock.held = how != Peer::answers_the_close;  // a polite peer's close takes its course
    const auto began = std::chrono::steady_clock::now();
    stop->store(true);
    interrupt.request_stop();
    // well within a stuck send's own limit (10 s)
    const bool ended_in_time = running.wait_for(5s) == std::future_status::ready;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    std::printf("[stop time] live stream, %s: %lld ms\n", name, static_cast<long long>(took.count()));
    clock.held = false;  // a stream that waited on the peer ends now, as the test does
    EXPECT_TRUE(ended_in_time) << "the stop waited for the peer";
    auto outcome = finish(running);
    EXPECT_TRUE(outcome) << outcome.error();
    look = true;
    EXPECT_TRUE(testing_support::eventually([&] { return ended.load(); })) << "the peer still has a connection";
    if (how == Peer::answers_the_close) {
      EXPECT_TRUE(closed) << "our close frame came first";
    }
    stop->store(false);
    buffer = std::make_shared<sample_buffer::SampleBuffer>();
  }
}

}  // namespace
