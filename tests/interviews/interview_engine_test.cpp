// The live interview engine against loopback peers: the token request on a loopback HTTP server, the
// engine's far side played by a loopback WebSocket peer (tests/support/interview_peer.*). Time runs on a
// manual clock that moves on by itself whenever somebody sleeps on it.

#include "interviews/interview_engine.hpp"
#include "core/service_client.hpp"
#include "interviews/interview_assist.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "support/eventually.hpp"
#include "support/headless_shell.hpp"
#include "support/interview_peer.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/ws_server.hpp"
#include "core/text.hpp"
#include "core/timing.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::EngineConnection;
using testing_support::EnginePeer;
using testing_support::PeerReply;
using testing_support::Replies;
using Conns = std::vector<EngineConnection>;
namespace ie = interview_engine;

const std::string EMAIL = "ada@example.com";
const std::string TOKEN = "access-token-1";
const std::string SESSION = "0b6f3c2e-8a4d-4c1e-9f3a-2d5e7b9c1a04";

// The service API's token route: one reply for every request, and what the requests carried.
struct TokenService {
  testing_support::LoopbackServer server;
  std::mutex mu;
  int status;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // of the last request, our four in order
  std::string method_and_body;
  TokenService(int s, std::string b) : status(s), body(std::move(b)) {
    server.server().Post(std::string(ie::TOKEN_PATH), [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      headers.clear();
      for (const auto& [k, v] : req.headers) {
        if (k == "X-Email" || k == "X-Token" || k == "X-Interview-Session" || k == "Content-Type") {
          headers.emplace_back(k, v);
        }
      }
      method_and_body = req.method + "|" + req.body;
      res.status = status;
      res.set_content(body, "application/json");
    });
    server.start();
  }
};

std::string token_reply(const std::string& token = "gk-1", std::optional<std::string> model = std::nullopt) {
  json j{{"token", token}};
  if (model) j["model"] = *model;
  return j.dump();
}

// A manual clock that moves on by `step` whenever somebody sleeps on it, unless held.
class Clock {
 public:
  explicit Clock(std::chrono::milliseconds step = 10ms) {
    timing::install(&clock);
    driver = std::jthread([this, step](std::stop_token st) {
      while (!st.stop_requested()) {
        if (!held && clock.sleepers() > 0) clock.advance(step);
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

std::string pcm(std::size_t n, char fill = 'a') {
  std::string s(n, fill);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(fill + i % 7);
  return s;
}

class Engine : public ::testing::Test {
 protected:
  void TearDown() override {
    service_client::configure(std::nullopt);
    ie::configure(std::nullopt);
  }
  void point_at(const TokenService& tokens, const EnginePeer& peer) {
    service_client::configure(tokens.server.url());
    ie::configure(ie::Settings{peer.origin()});
  }
  testing_support::HeadlessShell shell;
};

// ---- pure parts ----------------------------------------------------------------------------------------

TEST(Messages, Base64OfEveryRemainder) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {std::string("\xff\xfe\x00", 3), "//4A"}, {std::string("\x00\x10\x83", 3), "ABCD"},
  };
  for (const auto& [in, want] : cases) {
    std::string out = "x";
    ie::append_base64(out, in);
    EXPECT_EQ(out, "x" + want) << in;
  }
}

TEST(Messages, SetupAudioAndMarkersAreCompactWithSortedKeys) {
  EXPECT_EQ(ie::setup_message("models/m\"1"),
            R"({"setup":{"generationConfig":{"responseModalities":["AUDIO"]},"inputAudioTranscription":{},)"
            R"("model":"models/m\"1","realtimeInputConfig":{"automatic_activity_detection":{"disabled":true}},)"
            R"("systemInstruction":{"parts":[{"text":"You are a silent transcription service. Do not answer )"
            R"(questions. Reply only with: ok."}],"role":"user"}}})");
  EXPECT_EQ(ie::INSTRUCTION.size(), 85u);
  std::string out = "left over";
  ie::audio_message(out, "foo");
  EXPECT_EQ(out, R"({"realtime_input":{"audio":{"data":"Zm9v","mimeType":"audio/pcm;rate=16000"}}})");
  EXPECT_EQ(ie::ACTIVITY_START, R"({"realtime_input":{"activityStart":{}}})");
  EXPECT_EQ(ie::ACTIVITY_END, R"({"realtime_input":{"activityEnd":{}}})");
}

TEST(Messages, ServerMessagesBecomeTheirEvents) {
  using E = ie::Ev;
  struct Case {
    std::string message;
    std::vector<E> events;
  };
  const std::vector<Case> cases = {
      {R"({"setupComplete":{}})", {{E::SetupComplete, ""}}},
      {R"({"setupComplete":null})", {{E::SetupComplete, ""}}},
      {R"({"serverContent":{"inputTranscription":{"text":" hello "}}})", {{E::Transcript, " hello "}}},
      {R"({"serverContent":{"inputTranscription":{"text":""}}})", {}},
      {R"({"serverContent":{"inputTranscription":{"text":7}}})", {}},
      {R"({"serverContent":{"turnComplete":true}})", {{E::TurnComplete, ""}}},
      {R"({"serverContent":{"turnComplete":"true"}})", {}},
      {R"({"serverContent":{"turnComplete":false,"generationComplete":true}})", {{E::GenerationComplete, ""}}},
      {R"({"setupComplete":1,"serverContent":{"generationComplete":true,"turnComplete":true,)"
       R"("inputTranscription":{"text":"a"}}})",
       {{E::SetupComplete, ""}, {E::Transcript, "a"}, {E::TurnComplete, ""}, {E::GenerationComplete, ""}}},
      {R"({"serverContent":{"modelTurn":{"parts":[{"text":"ok"}]}}})", {}},
      {R"({"serverContent":"x"})", {}},
      {R"([{"setupComplete":{}}])", {}},
  };
  for (const auto& c : cases) {
    auto doc = json_read::Doc::parse(c.message);
    ASSERT_TRUE(doc) << c.message;
    std::vector<E> got;
    ie::handle_value(doc->root(), got);
    EXPECT_EQ(got, c.events) << c.message;
  }
}

TEST(Messages, TokenReplies) {
  struct Case {
    std::string body;
    std::string expected;  // "token|model" or the error text
  };
  const std::vector<Case> cases = {
      {R"({"token":"  gk-1 \n"})", "gk-1|models/gemini-3.1-flash-live-preview"},
      {R"({"token":"gk","model":" models/x "})", "gk|models/x"},
      {R"({"token":"gk","model":"  "})", "gk|models/gemini-3.1-flash-live-preview"},
      {R"({"token":"gk","model":3})", "gk|models/gemini-3.1-flash-live-preview"},
      {R"({"token":""})", "gemini token missing in response"},
      {R"({"token":"   "})", "gemini token missing in response"},
      {R"({"token":42})", "gemini token missing in response"},
      {R"({"model":"m"})", "gemini token missing in response"},
      {R"([])", "gemini token missing in response"},
  };
  for (const auto& c : cases) {
    auto r = ie::read_token_reply(c.body);
    EXPECT_EQ(r ? r->token + "|" + r->model : r.error(), c.expected) << c.body;
  }
  auto bad = ie::read_token_reply("not json");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("gemini token parse error: ")) << bad.error();
}

// ---- the token request -----------------------------------------------------------------------------------

TEST_F(Engine, TokenRequestCarriesTheIdentityAndItsFailuresAreReported) {
  struct Case {
    int status;
    std::string body;
    std::string error;  // prefix
  };
  const std::vector<Case> cases = {
      {401, token_reply(), "gemini token error: 401 Unauthorized"},
      {500, token_reply(), "gemini token error: 500 Internal Server Error"},
      {200, "<html>", "gemini token parse error: "},
      {200, R"({"token":"  "})", "gemini token missing in response"},
  };
  EnginePeer peer;
  for (const auto& c : cases) {
    TokenService tokens(c.status, c.body);
    point_at(tokens, peer);
    auto engine = ie::LiveEngine::start(EMAIL, TOKEN, SESSION);
    ASSERT_FALSE(engine) << c.status << " " << c.body;
    EXPECT_TRUE(engine.error().starts_with(c.error)) << engine.error();
    std::lock_guard lock(tokens.mu);
    EXPECT_EQ(tokens.method_and_body, "POST|");
    std::vector<std::pair<std::string, std::string>> want = {
        {"X-Email", EMAIL}, {"X-Token", TOKEN}, {"X-Interview-Session", SESSION}, {"Content-Type", "application/json"}};
    auto got = tokens.headers;  // the server keeps them by name, not in the order sent
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
  }
  EXPECT_TRUE(peer.connections().empty());

  // nobody listening: a transport failure
  service_client::configure("http://127.0.0.1:9");
  ie::configure(ie::Settings{peer.origin()});
  auto engine = ie::LiveEngine::start(EMAIL, TOKEN, SESSION);
  ASSERT_FALSE(engine);
  EXPECT_TRUE(engine.error().starts_with("gemini token request failed: ")) << engine.error();
}

// ---- the session against the loopback peer ---------------------------------------------------------------

TEST_F(Engine, SetupCarriesTheTrimmedTokenAndTheDefaultModel) {
  Clock clock;
  testing_support::LogCapture log;
  TokenService tokens(200, token_reply("  gk-7  "));
  EnginePeer peer;
  point_at(tokens, peer);
  auto engine = ie::LiveEngine::start(EMAIL, TOKEN, SESSION);
  ASSERT_TRUE(engine) << engine.error();
  const auto c = peer.connections().at(0);
  EXPECT_EQ(c.request.target, ie::SOCKET_PATH);
  EXPECT_EQ(c.request.header("Authorization"), "Token gk-7");
  ASSERT_EQ(c.received.size(), 1u);
  EXPECT_EQ(c.received[0], json::parse(ie::setup_message(ie::DEFAULT_MODEL)));
  (*engine)->stop();
  EXPECT_TRUE(peer.wait_until([](const Conns& cs) { return cs.at(0).client_closed; }));
  EXPECT_EQ(peer.connections().at(0).close_code, 0) << "a close frame without status or reason";
  auto lines = log.lines_with("[gemini-live]");
  EXPECT_EQ(lines, (std::vector<std::string>{"[gemini-live] session ready", "[gemini-live] session ended"}));
}

TEST_F(Engine, SlicesAndMarkersLeaveInTheOrderSent) {
  Clock clock;
  TokenService tokens(200, token_reply("gk", "models/x"));
  EnginePeer peer;
  point_at(tokens, peer);
  auto engine = ie::LiveEngine::start(EMAIL, TOKEN, SESSION);
  ASSERT_TRUE(engine) << engine.error();
  auto feed = (*engine)->feed();
  const std::string first = pcm(8000), second = pcm(100, 'k');
  EXPECT_TRUE(feed.audio(first));
  EXPECT_TRUE(feed.activity_start());
  EXPECT_TRUE(feed.audio(""));  // sends nothing
  EXPECT_TRUE(feed.audio(second));
  EXPECT_TRUE(feed.activity_end());
  // Stop behind queued audio: the audio still goes first
  EXPECT_TRUE(feed.audio(pcm(3200)));
  (*engine)->stop();
  ASSERT_TRUE(peer.wait_until([](const Conns& cs) { return cs.at(0).ended; }));
  const auto c = peer.connections().at(0);
  EXPECT_EQ(c.received.at(0), json::parse(ie::setup_message("models/x")));
  std::vector<std::string> seen;
  std::string audio;
  for (std::size_t i = 1; i < c.received.size(); ++i) {
    const auto& m = c.received[i];
    if (testing_support::is_activity_start(m)) seen.push_back("start");
    else if (testing_support::is_activity_end(m)) seen.push_back("end");
    else {
      const auto bytes = testing_support::audio_of(m);
      seen.push_back("audio:" + std::to_string(bytes.size()));
      audio += bytes;
      EXPECT_EQ(m["realtime_input"]["audio"]["mimeType"], "audio/pcm;rate=16000");
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"audio:3200", "audio:3200", "audio:1600", "start", "audio:100", "end",
                                            "audio:3200"}));
  EXPECT_EQ(audio, first + second + pcm(3200));
  EXPECT_TRUE(c.client_closed);
  EXPECT_FALSE(feed.audio("x")) << "the worker has ended";
}

// The peer hears each utterance's audio and answers with the words it was given for it.
struct Transcriber {
  std::mutex mu;
  std::vector<std::vector<std::string>> utterances;  // fragments per utterance, in turn
  std::size_t next = 0;
  bool turn_complete = true;
  Replies on(const json& m) {
    std::lock_guard lock(mu);
    Replies out;
    if (!testing_support::audio_of(m).empty() && next < utterances.size()) {
      for (const auto& f : utterances[next]) out.push_back(PeerReply::text(testing_support::transcription(f)));
      ++next;
    }
    if (testing_support::is_activity_end(m) && turn_complete) {
      out.push_back(PeerReply::text(testing_support::generation_complete()));
      out.push_back(PeerReply::text(testing_support::turn_complete()));
    }
    return out;
  }
};

TEST_F(Engine, OneFinishedTextPerUtteranceAndTheSnapshot) {
  Clock clock;
  TokenService tokens(200, token_reply());
  Transcriber words;
  words.utterances = {{" Tell me", " about yourself"}, {"Why", " this role?"}};
  EnginePeer peer({.on_message = [&](const json& m) { return words.on(m); }});
  point_at(tokens, peer);
  auto engine = ie::LiveEngine::start(EMAIL, TOKEN, SESSION);
  ASSERT_TRUE(engine) << engine.error();
  auto feed = (*engine)->feed();
  auto& e = **engine;

  EXPECT_EQ(e.snapshot(400ms), "") << "nothing heard yet";
  for (const std::string want : {" Tell me about yourself", "Why this role?"}) {
    feed.activity_start();
    feed.audio(pcm(3200));
    std::optional<std::string> heard;
    for (int i = 0; i < 2000 && heard != std::string(text::trim(want)); ++i) heard = e.snapshot(400ms);
    EXPECT_EQ(heard, text::trim(want)) << "the snapshot is trimmed";
    EXPECT_EQ(e.snapshot(400ms), text::trim(want)) << "and leaves the text in place";
    feed.activity_end();
    EXPECT_EQ(e.take_transcript(1200ms), want) << "untrimmed, fragments joined as received";
  }
  EXPECT_EQ(e.take_transcript(100ms), std::nullopt) << "one text per utterance";
}

// A text that comes after its utterance's taker gave up is tied to that utterance: the next utterance's
// taker drops it and gets its own, so no later text is shifted by one.
TEST_F(Engine, ALateTextIsDroppedRatherThanHandedToTheNextUtterance) {
  Clock clock;
  testing_support::LogCapture logs;
  TokenService tokens(200, token_reply());
  Transcriber words;
  words.utterances = {{"first question"}, {"second question"}, {"third"}};
  EnginePeer peer({.on_message = [&](const json& m) { return words.on(m); }});
  point_at(tokens, peer);
  auto engine = ie::LiveEngine::start(EMAIL, TOKEN, SESSION);
  ASSERT_TRUE(engine) << engine.error();
  auto& e = **engine;
  auto feed = e.feed();
  auto utterance = [&](const std::string& heard) {
    feed.activity_start();
    feed.audio(pcm(3200));
    for (int i = 0; i < 2000 && e.snapshot(400ms) != heard; ++i) {
    }
    feed.activity_end();
    // flushed once the text so far is empty again
    for (int i = 0; i < 2000 && e.snapshot(400ms) != ""; ++i) {
    }
  };
  utterance("first question");  // its taker has already given up: nobody takes utterance 1
  utterance("second question");
  EXPECT_EQ(e.take_transcript_for(2, 1200ms), "second question");
  EXPECT_EQ(e.take_transcript_for(2, 100ms), std::nullopt) << "one text per utterance";
  const auto dropped = logs.lines_with("[gemini-live] late transcript");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0], "[gemini-live] late transcript of utterance 1 dropped (14 chars)");

  // A later utterance's text next in line: this one's never came, and will not.
  utterance("third");
  EXPECT_EQ(e.take_transcript_for(2, 1200ms), std::nullopt);
  EXPECT_EQ(e.take_transcript_for(3, 1200ms), "third");
}

TEST_F(Engine, FlushWaitsForTheTurnOrThreeHundredFiftyMilliseconds) {
  Clock clock(1ms);  // fine steps: the peer's answer is in long before the deadline
  for (bool turn : {true, false}) {
    TokenService tokens(200, token_reply());
    Transcriber words;
    words.utterances = {{"hello"}};
    words.turn_complete = turn;
    EnginePeer peer({.on_message = [&](const json& m) { return words.on(m); }});
    point_at(tokens, peer);
    auto engine = ie::LiveEngine::start(EMAIL, TOKEN, SESSION);
    ASSERT_TRUE(engine) << engine.error();
    auto& e = **engine;
    auto feed = e.feed();
    feed.activity_start();
    feed.audio(pcm(320));
    for (int i = 0; i < 2000 && e.snapshot(400ms) != "hello"; ++i) {
    }
    const auto ended_at = clock.clock.steady_now();
    feed.activity_end();
    if (!turn) {
      EXPECT_EQ(e.take_transcript(100ms), std::nullopt) << "not yet";
    }
    EXPECT_EQ(e.take_transcript(1200ms), "hello") << "a late text waits for the next caller";
    const auto took = clock.clock.steady_now() - ended_at;
    if (turn) {
      EXPECT_LT(took, ie::FLUSH_AFTER) << "the turn completion flushes";
    } else {
      EXPECT_GE(took, ie::FLUSH_AFTER);
      EXPECT_LT(took, ie::FLUSH_AFTER + 100ms);
    }
  }
}

TEST_F(Engine, LateFragmentsAreEmptiedByTheNextStartAndBinaryFramesAreRead) {
  Clock clock;
  TokenService tokens(200, token_reply());
  // "ab" and "cd" are heard as words the peer sends in binary frames; "zz", fed after the first
  // utterance's flush, draws a fragment that comes too late for it
  EnginePeer peer({.on_message = [&](const json& m) {
    Replies out;
    const auto audio = testing_support::audio_of(m);
    if (audio == "ab") out.push_back(PeerReply::binary(testing_support::transcription("w1")));
    if (audio == "cd") out.push_back(PeerReply::binary(testing_support::transcription("w2")));
    if (audio == "zz") out.push_back(PeerReply::text(testing_support::transcription("late")));
    if (testing_support::is_activity_end(m)) out.push_back(PeerReply::text(testing_support::turn_complete()));
    return out;
  }});
  point_at(tokens, peer);
  auto engine = ie::LiveEngine::start(EMAIL, TOKEN, SESSION);
  ASSERT_TRUE(engine) << engine.error();
  auto& e = **engine;
  auto feed = e.feed();
  auto wait_heard = [&](const std::string& want) {
    for (int i = 0; i < 2000; ++i) {
      if (e.snapshot(400ms) == want) return true;
    }
    return false;
  };
  feed.activity_start();
  feed.audio("ab");
  ASSERT_TRUE(wait_heard("w1"));
  feed.activity_end();
  EXPECT_EQ(e.take_transcript(1200ms), "w1");
  feed.audio("zz");
  ASSERT_TRUE(wait_heard("late")) << "kept after the flush";
  feed.activity_start();
  EXPECT_EQ(e.snapshot(400ms), "") << "emptied by the next start";
  feed.audio("cd");
  ASSERT_TRUE(wait_heard("w2"));
  feed.activity_end();
  EXPECT_EQ(e.take_transcript(1200ms), "w2");
}

TEST_F(Engine, APeerThatNeverCompletesSetupLeavesNoWorkerBehind) {
  Clock clock(50ms);
  testing_support::LogCapture log;
  TokenService tokens(200, token_reply());
  EnginePeer peer({.complete_setup = false});
  point_at(tokens, peer);
  // the test clock stands still until the socket is open and the setup sent: a slow open on a loaded
  // machine would otherwise meet the open limit first, on a clock the setup wait is moving
  clock.held = true;
  std::jthread release([&] {
    peer.wait_until([](const Conns& cs) { return !cs.empty() && !cs.at(0).received.empty(); });
    clock.held = false;
  });
  const auto began = clock.clock.steady_now();
  auto engine = ie::LiveEngine::start(EMAIL, TOKEN, SESSION);
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error(), "gemini-live setup timed out");
  EXPECT_GE(clock.clock.steady_now() - began, ie::SETUP_LIMIT);
  // start returned only once its worker had ended: the socket is already closed from our side
  const auto c = peer.connections().at(0);
  EXPECT_EQ(c.received.size(), 1u);
  EXPECT_TRUE(peer.wait_until([](const Conns& cs) { return cs.at(0).client_closed && cs.at(0).ended; }));
  EXPECT_TRUE(log.lines_with("[gemini-live]").empty());
}

TEST_F(Engine, SetupFailuresAreReportedByStart) {
  Clock clock;
  TokenService tokens(200, token_reply());
  struct Case {
    std::string name;
    testing_support::EnginePeerOptions options;
    std::string error;  // prefix
  };
  std::vector<Case> cases;
  cases.push_back({"closed", {.complete_setup = false, .on_message = [](const json&) { return Replies{PeerReply::close()}; }},
                   "ws closed before setupComplete: close frame from the peer"});
  cases.push_back({"dropped", {.complete_setup = false, .on_message = [](const json&) { return Replies{PeerReply::drop()}; }},
                   "ws closed before setupComplete: read error: "});
  for (auto& c : cases) {
    EnginePeer peer(c.options);
    point_at(tokens, peer);
    auto engine = ie::LiveEngine::start(EMAIL, TOKEN, SESSION);
    ASSERT_FALSE(engine) << c.name;
    EXPECT_TRUE(engine.error().starts_with(c.error)) << c.name << ": " << engine.error();
  }

  // a handshake that never comes back
  EnginePeer silent({.silent = true});
  point_at(tokens, silent);
  auto engine = ie::LiveEngine::start(EMAIL, TOKEN, SESSION);
  ASSERT_FALSE(engine);
  EXPECT_TRUE(engine.error().starts_with("ws connect failed: ")) << engine.error();

  // nobody at the address, and a token that cannot go into a header
  service_client::configure(tokens.server.url());
  ie::configure(ie::Settings{"ws://127.0.0.1:9"});
  engine = ie::LiveEngine::start(EMAIL, TOKEN, SESSION);
  ASSERT_FALSE(engine);
  EXPECT_TRUE(engine.error().starts_with("ws connect failed: ")) << engine.error();
  {
    std::lock_guard lock(tokens.mu);
    tokens.body = json{{"token", "gk\x01x"}}.dump();
  }
  engine = ie::LiveEngine::start(EMAIL, TOKEN, SESSION);
  ASSERT_FALSE(engine);
  EXPECT_TRUE(engine.error().starts_with("auth header parse failed: ")) << engine.error();
  service_client::configure(tokens.server.url());
  ie::configure(ie::Settings{"nowhere"});
  engine = ie::LiveEngine::start(EMAIL, TOKEN, SESSION);
  ASSERT_FALSE(engine);
  EXPECT_TRUE(engine.error().starts_with("ws request build failed: ")) << engine.error();
}

TEST_F(Engine, AnEarlyCloseEndsTheSessionWithoutReconnecting) {
  Clock clock;
  testing_support::LogCapture log;
  TokenService tokens(200, token_reply());
  EnginePeer peer({.on_message = [](const json& m) {
    return testing_support::is_activity_start(m) ? Replies{PeerReply::close()} : Replies{};
  }});
  point_at(tokens, peer);
  auto engine = ie::LiveEngine::start(EMAIL, TOKEN, SESSION);
  ASSERT_TRUE(engine) << engine.error();
  auto& e = **engine;
  auto feed = e.feed();
  feed.activity_start();
  // the worker ends by itself: the transcript channel closes, sends fail
  EXPECT_EQ(e.take_transcript(60000ms), std::nullopt);
  EXPECT_FALSE(feed.audio("ab"));
  EXPECT_EQ(e.snapshot(400ms), std::nullopt);
  e.stop();
  EXPECT_EQ(peer.connections().size(), 1u);
  auto lines = log.lines_with("[gemini-live]");
  EXPECT_EQ(lines, (std::vector<std::string>{"[gemini-live] session ready",
                                             "[gemini-live] ws closed: close frame from the peer",
                                             "[gemini-live] session ended"}));
}

// A peer that floods one utterance with transcript text: the session ends with a line that says why,
// rather than holding whatever comes.
TEST_F(Engine, AFloodOfTranscriptEndsTheSession) {
  Clock clock;
  testing_support::LogCapture log;
  TokenService tokens(200, token_reply());
  const std::string fragment = testing_support::transcription(std::string(1024, 'w'));
  EnginePeer peer({.on_message = [&](const json& m) {
    return testing_support::is_activity_start(m) ? Replies(ie::TRANSCRIPT_LIMIT / 1024 + 64, PeerReply::text(fragment))
                                                 : Replies{};
  }});
  point_at(tokens, peer);
  auto engine = ie::LiveEngine::start(EMAIL, TOKEN, SESSION);
  ASSERT_TRUE(engine) << engine.error();
  auto& e = **engine;
  auto feed = e.feed();
  feed.activity_start();
  // no end of the utterance: nothing is flushed, the worker's end is what the taker sees
  EXPECT_EQ(e.take_transcript(60000ms), std::nullopt);
  e.stop();
  auto lines = log.lines_with("[gemini-live]");
  EXPECT_EQ(lines, (std::vector<std::string>{"[gemini-live] session ready",
                                             "[gemini-live] session ends: the transcript of one utterance passed 256 KB",
                                             "[gemini-live] session ended"}));
}

// What comes in the same batch as the set-up's completion belongs to the session: a peer that follows it
// at once with more text than an utterance may hold, or with its close, ends the session by itself with
// the line that says why; a fragment that came with it is heard.
//
// On the real clock: the set-up wait's 20 ms pause is what lets a burst land in one batch.
TEST_F(Engine, WhatComesWithTheSetupsCompletionIsNotLost) {
  TokenService tokens(200, token_reply());
  const std::string chunk(64 << 10, 'w');
  // set-up complete and a fragment in one message: the reader hands both over at once
  auto with_setup = [](const std::string& fragment) {
    return json{{"setupComplete", json::object()}, {"serverContent", {{"inputTranscription", {{"text", fragment}}}}}}
        .dump();
  };
  struct Case {
    const char* name;
    testing_support::EnginePeerOptions options;
    std::string ending;  // the line between "session ready" and "session ended"
  };
  const std::string too_long = fmt::format("[gemini-live] session ends: {}", ie::TRANSCRIPT_TOO_LONG);
  std::vector<Case> cases;
  cases.push_back({"an over-long fragment in the set-up's message",
                   {.complete_setup = false,
                    .on_message = [&](const json& m) {
                      return testing_support::is_setup(m) ? Replies{PeerReply::text(with_setup(std::string(ie::TRANSCRIPT_LIMIT + 1, 'w')))}
                                                          : Replies{};
                    }},
                   too_long});
  cases.push_back({"five 64 KB fragments at once",
                   {.on_message = [&](const json& m) {
                     return testing_support::is_setup(m) ? Replies(5, PeerReply::text(testing_support::transcription(chunk)))
                                                         : Replies{};
                   }},
                   too_long});
  cases.push_back({"the peer's close at once",
                   {.on_message = [](const json& m) { return testing_support::is_setup(m) ? Replies{PeerReply::close()} : Replies{}; }},
                   "[gemini-live] ws closed: close frame from the peer"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::LogCapture log;
    EnginePeer peer(c.options);
    point_at(tokens, peer);
    auto engine = ie::LiveEngine::start(EMAIL, TOKEN, SESSION);
    ASSERT_TRUE(engine) << engine.error();
    // no stop: the session ends on its own
    const bool ended =
        testing_support::eventually([&] { return !log.lines_with("[gemini-live] session ended").empty(); });
    EXPECT_TRUE(ended) << "the session never ended";
    if (!ended) continue;
    // "session ready" is start's line, which may come after the worker's own
    auto lines = log.lines_with("[gemini-live]");
    const auto ready = std::find(lines.begin(), lines.end(), "[gemini-live] session ready");
    EXPECT_NE(ready, lines.end());
    if (ready != lines.end()) lines.erase(ready);
    EXPECT_EQ(lines, (std::vector<std::string>{c.ending, "[gemini-live] session ended"}));
    EXPECT_FALSE((*engine)->feed().audio("ab")) << "the worker has ended";
    EXPECT_EQ((*engine)->take_transcript(60000ms), std::nullopt);
  }

  // a fragment that came with the completion is the start of what is heard
  EnginePeer peer({.complete_setup = false, .on_message = [&](const json& m) {
                     return testing_support::is_setup(m) ? Replies{PeerReply::text(with_setup("hello"))} : Replies{};
                   }});
  point_at(tokens, peer);
  auto engine = ie::LiveEngine::start(EMAIL, TOKEN, SESSION);
  ASSERT_TRUE(engine) << engine.error();
  EXPECT_TRUE(testing_support::eventually([&] { return (*engine)->snapshot(400ms) == "hello"; }));
}

TEST_F(Engine, TheHandlesEndStopsTheSessionAfterItsQueuedAudio) {
  Clock clock;
  testing_support::LogCapture log;
  TokenService tokens(200, token_reply());
  EnginePeer peer;
  // The stop cuts a worker off after its grace; on a busy machine a worker may not run for longer than
  // the default 300 ms, and what this case shows is the order when it does.
  service_client::configure(tokens.server.url());
  ie::configure(ie::Settings{.live_interview = peer.origin(), .stop_grace = 10min});
  std::optional<ie::Feed> kept;
  {
    auto engine = ie::LiveEngine::start(EMAIL, TOKEN, SESSION);
    ASSERT_TRUE(engine) << engine.error();
    kept = (*engine)->feed();
    kept->audio("ab");
  }  // the handle's end stops the worker and joins it, though a feed is still held
  EXPECT_FALSE(kept->audio("cd"));
  ASSERT_TRUE(peer.wait_until([](const Conns& cs) { return cs.at(0).client_closed; }));
  EXPECT_EQ(testing_support::audio_of(peer.connections().at(0).received.back()), "ab");
  EXPECT_EQ(log.lines_with("[gemini-live]").back(), "[gemini-live] session ended");
}

// ---- the interview's slots ------------------------------------------------------------------------------

TEST_F(Engine, TheInterviewReachesTheEngineThroughItsSlots) {
  namespace ia = interview_assist;
  Clock clock(1ms);  // fine steps: the peer's words are in long before the 350 ms flush
  // nothing runs
  EXPECT_FALSE(ia::hybrid_feed_handle().has_value());
  EXPECT_EQ(ia::hybrid_take_transcript(), std::nullopt);
  EXPECT_EQ(ia::hybrid_current_transcript(), std::nullopt);

  TokenService tokens(200, token_reply());
  Transcriber words;
  words.utterances = {{"  "}, {" What is", " a mutex? "}};
  EnginePeer peer({.on_message = [&](const json& m) { return words.on(m); }});
  point_at(tokens, peer);
  auto engine = ie::LiveEngine::start(EMAIL, TOKEN, SESSION);
  ASSERT_TRUE(engine) << engine.error();
  ia::replace_live_engine([&](std::unique_ptr<ie::LiveEngine>) { return std::move(*engine); });
  auto feed = ia::hybrid_feed_handle();
  ASSERT_TRUE(feed);
  EXPECT_EQ(ia::hybrid_current_transcript(), std::nullopt) << "an empty text is none";
  EXPECT_EQ(ia::hybrid_take_transcript(), std::nullopt) << "nothing finished within 1.2 s";

  // a blank utterance, then a real one: the blank one is taken as none, the next one trimmed
  auto utterance = [&] {
    feed->activity_start();
    feed->audio(pcm(640));
    feed->activity_end();
    return ia::hybrid_take_transcript();
  };
  EXPECT_EQ(utterance(), std::nullopt);
  EXPECT_EQ(utterance(), "What is a mutex?") << "the blank text was taken, not left queued";

  feed->activity_start();
  feed->audio(pcm(640));  // the peer has no more words: the text stays empty
  EXPECT_EQ(ia::hybrid_current_transcript(), std::nullopt);

  std::unique_ptr<ie::LiveEngine> taken;
  ia::replace_live_engine([&](std::unique_ptr<ie::LiveEngine> held) {
    taken = std::move(held);
    return std::unique_ptr<ie::LiveEngine>();
  });
  taken->stop();
  EXPECT_FALSE(feed->audio("x")) << "a feed kept past the stop finds the worker ended";
  EXPECT_FALSE(ia::hybrid_feed_handle().has_value());
}

// The stop ends against a peer that answered the set-up and then answers our close, never reads (the
// worker stuck in a send), never answers (not even our close), or trickles an endless message while
// reading nothing. For the hostile ones the clock is held from the stop on, so no wait of the session's
// own (its pause, the close's wait for an answer) ends by its limit: what ends the connection is the stop
// itself. The figures
// it prints are for the record (the stop's own guard, the clock being held); what is checked is that the
// stop came back with the worker joined, and that the peer saw the connection end.
TEST_F(Engine, AStopEndsWhateverThePeerDoes) {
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
    TokenService tokens(200, token_reply());
    std::atomic<bool> sending{false};  // the first audio came
    std::atomic<bool> look{false};     // a peer that stopped reading looks once the stop is over
    std::atomic<bool> closed{false};   // it read our close frame
    std::atomic<bool> ended{false};    // it saw the connection end
    testing_support::WsServer peer([&, how](testing_support::WsConn& c) {
      if (!c.read_upgrade() || !c.accept() || !c.read()) return;
      c.send_text(testing_support::setup_complete());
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
    service_client::configure(tokens.server.url());
    ie::configure(ie::Settings{peer.url()});
    auto engine = ie::LiveEngine::start(EMAIL, TOKEN, SESSION);
    ASSERT_TRUE(engine) << engine.error();
    auto feed = (*engine)->feed();
    // more audio than the sockets between us hold, for a peer that stops reading once it is coming
    if (how == Peer::never_reads || how == Peer::trickles) {
      feed.audio(pcm(24 << 20));
      ASSERT_TRUE(testing_support::eventually([&] { return sending.load(); }));
    }
    clock.held = how != Peer::answers_the_close;  // a polite peer's close takes its course
    const auto began = std::chrono::steady_clock::now();
    auto stopping = std::async(std::launch::async, [&] { (*engine)->stop(); });
    // well within the 15 s after which the connection's own liveness check ends a peer that sends nothing
    const bool stopped = stopping.wait_for(5s) == std::future_status::ready;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    std::printf("[stop time] live engine, %s: %lld ms\n", name, static_cast<long long>(took.count()));
    clock.held = false;  // a stop that waited on the peer ends now, as the test does
    EXPECT_TRUE(stopped) << "the stop waited for the peer";
    stopping.wait();
    EXPECT_FALSE(feed.audio("x")) << "the worker has ended";
    look = true;
    EXPECT_TRUE(testing_support::eventually([&] { return ended.load(); })) << "the peer still has a connection";
    if (how == Peer::answers_the_close) {
      EXPECT_TRUE(closed) << "our close frame came first";
    }
  }
}

}  // namespace
