// An interview on a running meeting capture (the in-memory facilities play the system audio and the
// microphone), with the service and the live engine's far side as loopback peers: the start and its
// refusals, listening (utterances to transcripts, live or per utterance), the stop with the microphone
// track finished, and the end when the capture fails.

#include "core/service_client.hpp"
#include "interviews/interview_answers.hpp"
#include "interviews/interview_assist.hpp"
#include "interviews/interview_force.hpp"
#include "interviews/interview_listen.hpp"
#include "interviews/interview_session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <condition_variable>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "dictation/hotkey.hpp"
#include "interviews/interview_engine.hpp"
#include "meetings/meeting_capture.hpp"
#include "meetings/session_mic.hpp"
#include "testing_hooks.hpp"
#include "support/eventually.hpp"
#include "support/headless_shell.hpp"
#include "support/held_clock.hpp"
#include "support/interview_peer.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/os_memory.hpp"
#include "support/ws_server.hpp"
#include "core/timing.hpp"
#include "core/wav.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace ia = interview_assist;
using testing_support::EnginePeer;
using testing_support::PeerReply;
using testing_support::Replies;

const std::string EMAIL = "ada@example.com";
const std::string SESSION = "0b6f3c2e-8a4d-4c1e-9f3a-2d5e7b9c1a04";

using testing_support::eventually;

// The service API: /api/transcribe answers the texts in turn ("" once they run out) and keeps what each
// request carried; the live engine's token route answers `token_status`.
struct Service {
  testing_support::LoopbackServer server;
  std::mutex mu;
  std::vector<std::string> texts;
  std::size_t next = 0;
  int transcribe_status = 200;
  int token_status = 200;
  std::vector<httplib::Headers> transcribe_headers;
  Service() {
    serve(server.server());
    server.start();
  }
  // The two routes, on this service's server or on another one that stands for the same service.
  void serve(httplib::Server& on) {
    on.Post("/api/transcribe", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      transcribe_headers.push_back(req.headers);
      res.status = transcribe_status;
      res.set_content(json{{"text", next < texts.size() ? texts[next++] : ""}}.dump(), "application/json");
    });
    on.Post(std::string(interview_engine::TOKEN_PATH), [this](const httplib::Request&, httplib::Response& res) {
      res.status = token_status;
      res.set_content(R"({"token":"gk-1"})", "application/json");
    });
  }
  std::size_t transcriptions() {
    std::lock_guard lock(mu);
    return transcribe_headers.size();
  }
};

class Interview : public ::testing::Test {
 protected:
  void SetUp() override {
    mem = &os::install_memory_backend();
    mem->system_audio.script({{}});
    mem->mic.script({{}});
    meeting_capture::set_interview_capture_failed(&ia::capture_failed);
    ASSERT_TRUE(config::set_interview_engine("current"));
    point_at("ws://127.0.0.1:1");
  }
  void TearDown() override {
    (void)ia::stop_session_inner(std::nullopt);
    (void)meeting_capture::stop_capture_matching(std::nullopt);
    EXPECT_TRUE(eventually([] {
      return !meeting_capture::current_capture_id() && !session_mic::is_session_mic_recording();
    }));
    meeting_capture::set_interview_capture_failed(nullptr);
    service_client::configure(std::nullopt);
    interview_engine::configure(std::nullopt);
    os::install_memory_backend();
  }
  void point_at(const std::string& live) {
    service_client::configure(service.server.url());
    interview_engine::configure(interview_engine::Settings{live});
  }
  std::string start_capture() {
    auto id = meeting_capture::start_capture(std::nullopt, EMAIL, "token");
    EXPECT_TRUE(id) << id.error();
    EXPECT_TRUE(mem->system_audio.wait_until_streaming());
    EXPECT_TRUE(mem->mic.wait_until_streaming());
    return id.value_or("");
  }
  // One utterance of the interviewer: a loud tenth of a second, then, once the voice-activity thread
  // has heard it (in the same tick the quiet would only make one loud chunk), four seconds of quiet.
  void speak() {
    loud(std::vector<float>(1600, 0.3f));
    ASSERT_TRUE(mem->system_audio.push(std::vector<float>(64000, 0.0f)));
  }
  void loud(std::vector<float> samples) {
    testing_support::LogCapture logs;
    ASSERT_TRUE(mem->system_audio.push(std::move(samples)));
    ASSERT_TRUE(eventually([&] { return !logs.lines_with("[interview] speech started").empty(); }));
  }
  std::vector<json> payloads(std::string_view event) {
    std::vector<json> out;
    for (const auto& e : shell.events_named(event)) out.push_back(e.payload);
    return out;
  }
  void answer_shortcut_with_a_queued_question(bool fails);
  std::vector<std::string> transcripts() {
    std::vector<std::string> out;
    for (const auto& p : payloads("interview-transcript-chunk")) out.push_back(p.get<std::string>());
    return out;
  }

  os::MemoryBackend* mem = nullptr;
  testing_support::HeadlessShell shell;
  Service service;
};

TEST(Utterances, PhantomPhrasesAreWholeTextsOnly) {
  for (const char* t : {"", "  ", "♪", " [Music] ", "Thank You.", "THANK YOU", "bye.", "ご視聴ありがとうございました",
                        "Subtitles by the Amara.org community"}) {
    EXPECT_TRUE(ia::is_whisper_hallucination(t)) << t;
  }
  for (const char* t : {"[MUSIC]", "thank you!", "thank you for the question", "you know what I mean?"}) {
    EXPECT_FALSE(ia::is_whisper_hallucination(t)) << t;
  }
}

// The per-utterance request: a 16 kHz mono WAV of the samples as they are, and its failures.
TEST(Utterances, TheTranscriptionRequestAndItsFailures) {
  auto wav = ia::encode_wav(std::vector<std::int16_t>{1, -2, 32767});
  ASSERT_TRUE(wav);
  auto back = wav::read(*wav);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->format, (wav::Format{.channels = 1, .rate = 16000, .bits = 16}));
  EXPECT_EQ(back->samples, (std::vector<std::int16_t>{1, -2, 32767}));

  testing_support::LoopbackServer server;
  std::atomic<int> status{200};
  std::string body;
  server.server().Post("/api/transcribe", [&](const httplib::Request&, httplib::Response& res) {
    res.status = status.load();
    res.set_content(body, "application/json");
  });
  server.start();
  service_client::configure(server.url());
  interview_engine::configure(interview_engine::Settings{"ws://127.0.0.1:1"});
  struct Case {
    int status;
    std::string body;
    std::expected<std::string, std::string> want;
  };
  const std::vector<Case> cases = {
      {200, R"({"text":"  Why Go?  "})", "Why Go?"},
      {200, R"({"text":7})", ""},
      {200, R"({})", ""},
      {401, R"({"text":"x"})", std::unexpected(std::string("session-expired"))},
      {500, R"({})", std::unexpected(std::string("transcription error: 500 Internal Server Error"))},
      {200, "not json", std::unexpected(std::string("transcription parse error: "))},
  };
  for (const auto& c : cases) {
    status = c.status;
    body = c.body;
    auto got = ia::transcribe_utterance(*wav, EMAIL, "tok");
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.body;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.body;
    } else {
      EXPECT_EQ(got.error().message.rfind(c.want.error(), 0), 0u) << c.body << " → " << got.error().message;
      EXPECT_EQ(got.error().kind, c.status == 401 ? failure::Kind::session_expired : failure::Kind::other) << c.body;
    }
  }
  service_client::configure("http://127.0.0.1:" + std::to_string(testing_support::closed_port()));
  interview_engine::configure(interview_engine::Settings{""});
  auto refused = ia::transcribe_utterance(*wav, EMAIL, "tok");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message.rfind("transcription request failed: ", 0), 0u) << refused.error().message;
  service_client::configure(std::nullopt);
  interview_engine::configure(std::nullopt);
}

TEST_F(Interview, StartsOnARunningCaptureAndTranscribesEachUtterance) {
  service.texts = {"Tell me about a project you led?", "thank you."};
  const std::string capture = start_capture();
  ASSERT_TRUE(ia::start_session_inner("Backend engineer", EMAIL, SESSION));
  EXPECT_TRUE(ia::is_interview_active());
  EXPECT_EQ(ia::server_session_id(), SESSION);
  EXPECT_EQ(payloads("interview-session-started").size(), 1u);
  EXPECT_FALSE(ia::hybrid_feed_handle()) << "the \"current\" engine: no live engine";

  speak();
  ASSERT_TRUE(eventually([&] { return transcripts().size() == 1; }));
  EXPECT_EQ(transcripts(), std::vector<std::string>{"Tell me about a project you led?"});
  speak();  // a phantom phrase: dropped
  ASSERT_TRUE(eventually([&] { return service.transcriptions() == 2 && payloads("interview-status").size() >= 4; }));
  EXPECT_EQ(transcripts().size(), 1u);
  EXPECT_EQ(payloads("interview-status").at(0), "transcribing");
  {
    std::lock_guard lock(service.mu);
    const auto& h = service.transcribe_headers.at(0);
    EXPECT_EQ(h.find("X-Email")->second, EMAIL);
    EXPECT_EQ(h.find("X-Style")->second, "spoken");
    EXPECT_EQ(h.find("X-Translate")->second, "false");
    EXPECT_EQ(h.find("Content-Type")->second, "audio/wav");
    EXPECT_EQ(h.count("X-Interview-Session"), 0u);
  }

  auto stopped = ia::stop_session_inner(capture);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->session_id, SESSION);
  ASSERT_TRUE(stopped->candidate_wav_path);
  EXPECT_TRUE(wav::read_file(*stopped->candidate_wav_path)) << "the microphone track is finished";
  EXPECT_FALSE(session_mic::is_session_mic_recording());
  EXPECT_FALSE(ia::is_interview_active());
  EXPECT_EQ(ia::server_session_id(), "");
  const auto j = ia::to_json(*stopped).dump();
  EXPECT_EQ(j.find("{\"session_id\":\"" + SESSION + "\",\"candidate_wav_path\":"), 0u);

  auto again = ia::stop_session_inner(capture);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), ia::ALREADY_ENDED);
  auto none = ia::stop_session_inner(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_EQ(ia::to_json(*none).dump(), R"({"session_id":"","candidate_wav_path":null,"candidate_duration_secs":null})");
}

TEST_F(Interview, StartsThatAreRefused) {
  testing_support::LogCapture logs;
  EXPECT_EQ(ia::do_force_interview_answer().error(), "No active interview session");
  auto bad = ia::start_session_inner("jd", EMAIL, "not-a-uuid");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), ia::NOT_AUTHORIZED);
  EXPECT_TRUE(payloads("interview-session-started").empty()) << "nothing else done";

  auto no_capture = ia::start_session_inner("jd", EMAIL, SESSION);
  ASSERT_FALSE(no_capture);
  EXPECT_EQ(no_capture.error(), ia::NO_CAPTURE);
  EXPECT_EQ(payloads("interview-session-started").size(), 1u) << "emitted before the capture is looked for";
  EXPECT_FALSE(ia::is_interview_active());

  const std::string capture = start_capture();
  ASSERT_TRUE(ia::start_session_inner("jd", EMAIL, SESSION));
  EXPECT_EQ(ia::do_force_interview_answer().error(), "Not enough audio captured yet");
  EXPECT_TRUE(payloads("interview-answer-start").empty());
  auto twice = ia::start_session_inner("jd", EMAIL, SESSION);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), ia::ALREADY_ACTIVE);
  auto other = ia::stop_session_inner("00000000-0000-4000-8000-000000000000");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), ia::ALREADY_ENDED);
  EXPECT_TRUE(ia::is_interview_active()) << "the session keeps running";
  ASSERT_TRUE(ia::stop_session_inner(capture));
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find(EMAIL), std::string::npos) << line;
}

TEST_F(Interview, TheCapturesFailureEndsTheInterview) {
  const std::string capture = start_capture();
  ASSERT_TRUE(ia::start_session_inner("jd", EMAIL, SESSION));
  ASSERT_TRUE(mem->system_audio.raise_error("the device went away"));
  ASSERT_TRUE(eventually([] { return !ia::is_interview_active(); }));
  EXPECT_EQ(ia::server_session_id(), "");
  EXPECT_TRUE(payloads("interview-status").empty()) << "no event of its own";
  auto later = ia::stop_session_inner(capture);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), ia::ALREADY_ENDED);
}

// The live engine's text is used when it comes in time; a failed engine start falls back to the
// service for every utterance.
TEST_F(Interview, TheLiveEngineOrThePerUtteranceFallback) {
  testing_support::UseHeldClock time;
  ASSERT_TRUE(config::set_interview_engine("hybrid"));
  {
    testing_support::LogCapture logs;
    service.token_status = 500;
    service.texts = {"Why this company?"};
    start_capture();
    ASSERT_TRUE(ia::start_session_inner("jd", EMAIL, SESSION)) << "a failing engine start is no failed start";
    EXPECT_FALSE(ia::hybrid_feed_handle());
    EXPECT_EQ(logs.lines_with("[interview] hybrid start failed, falling back to current: gemini token error: 500")
                  .size(),
              1u);
    speak();
    ASSERT_TRUE(eventually([&] { return transcripts().size() == 1; }));
    EXPECT_EQ(transcripts().back(), "Why this company?");
    ASSERT_TRUE(ia::stop_session_inner(std::nullopt));
    ASSERT_TRUE(meeting_capture::stop_capture_matching(std::nullopt));
  }
  service.token_status = 200;
  // The far side: each utterance's audio is heard as the next text, flushed at the end marker.
  std::mutex mu;
  std::vector<std::string> live = {"What is a mutex?"};
  std::size_t said = 0;
  EnginePeer peer({.on_message = [&](const json& m) {
    Replies out;
    std::lock_guard lock(mu);
    if (testing_support::is_activity_end(m) && said < live.size()) {
      out.push_back(PeerReply::text(testing_support::transcription(live[said++])));
      out.push_back(PeerReply::text(testing_support::turn_complete()));
    }
    return out;
  }});
  point_at(peer.origin());
  mem->system_audio.script({{}});
  mem->mic.script({{}});
  start_capture();
  ASSERT_TRUE(ia::start_session_inner("jd", EMAIL, SESSION));
  ASSERT_TRUE(ia::hybrid_feed_handle());
  const std::size_t before = service.transcriptions();
  // the engine's reply must come before its flush deadline, which a busy machine can hold it past: time
  // stands still until the text is in
  time.clock.hold();
  speak();
  ASSERT_TRUE(eventually([&] { return transcripts().size() == 2; }));
  time.clock.release();
  EXPECT_EQ(transcripts().back(), "What is a mutex?");
  EXPECT_EQ(service.transcriptions(), before) << "no request to the service";
  // the engine heard the audio before the start marker and the end marker after the last audio
  auto conns = peer.connections();
  ASSERT_EQ(conns.size(), 1u);
  std::vector<std::string> kinds;
  for (const auto& m : conns[0].received) {
    const std::string k = testing_support::is_activity_start(m) ? "start"
                          : testing_support::is_activity_end(m) ? "end"
                          : testing_support::audio_of(m).empty() ? "other"
                                                                  : "audio";
    if (kinds.empty() || kinds.back() != k) kinds.push_back(k);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"other", "audio", "start", "audio", "end"}));
}

// Each worker asks the live engine for its own utterance's text (the engine's own tests show a text
// that comes after its worker gave up being dropped): an utterance the engine heard nothing of falls back
// to the service, and the next one still gets its own live text, not a neighbour's.
TEST_F(Interview, EachUtteranceGetsItsOwnLiveText) {
  testing_support::UseHeldClock time;
  ASSERT_TRUE(config::set_interview_engine("hybrid"));
  service.texts = {"first, as the service heard it"};
  std::atomic<int> ends{0};
  EnginePeer peer({.on_message = [&](const json& m) {
    Replies out;
    if (!testing_support::is_activity_end(m)) return out;
    if (++ends == 1) return out;  // nothing heard: the engine flushes an empty text
    out.push_back(PeerReply::text(testing_support::transcription("second, live")));
    out.push_back(PeerReply::text(testing_support::turn_complete()));
    return out;
  }});
  point_at(peer.origin());
  start_capture();
  ASSERT_TRUE(ia::start_session_inner("jd", EMAIL, SESSION));
  speak();
  ASSERT_TRUE(eventually([&] { return transcripts().size() == 1; }));
  EXPECT_EQ(transcripts().back(), "first, as the service heard it");
  // the same for the second end's reply
  time.clock.hold();
  speak();
  ASSERT_TRUE(eventually([&] { return transcripts().size() == 2; }));
  time.clock.release();
  EXPECT_EQ(transcripts().back(), "second, live");
  EXPECT_EQ(service.transcriptions(), 1u);
}

// ---- answers: the automatic one and the forced one ------------------------------------------------------

// The answer route of the service API: each request's question is kept; the reply streams two pieces, the
// first request's held after its first piece until the test lets it go. Its server serves the other
// routes of `service` too, and stands for the service while it lives.
struct AnswerService {
  testing_support::LoopbackServer server;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> questions;
  bool hold_first = false;
  bool fail_first = false;  // the held first request then fails (500)
  bool released = false;
  Service& service;
  explicit AnswerService(Service& s) : service(s) {
    service.serve(server.server());
    server.server().Post("/api/interview/answer", [this](const httplib::Request& req, httplib::Response& res) {
      std::size_t index;
      {
        std::lock_guard lock(mu);
        questions.push_back(json::parse(req.body)["question"].get<std::string>());
        index = questions.size();
        cv.notify_all();
      }
      const bool hold = hold_first && index == 1;
      if (hold && fail_first) {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return released; });
        res.status = 500;
        res.set_content("{}", "application/json");
        return;
      }
      res.set_chunked_content_provider("text/event-stream", [this, hold, index](std::size_t, httplib::DataSink& sink) {
        const std::string first = "data: {\"delta\":\"Answer " + std::to_string(index) + ", \"}\n\n";
        sink.write(first.data(), first.size());
        if (hold) {
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return released; });
        }
        const std::string rest = "data: {\"delta\":\"in short.\"}\n\ndata: {\"done\":true}\n\n";
        sink.write(rest.data(), rest.size());
        sink.done();
        return true;
      });
    });
    server.start();
    service_client::configure(server.url());
  }
  ~AnswerService() {
    release();
    service_client::configure(service.server.url());
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return questions.size();
  }
};

// What the copilot sees of the answers: the answer events and statuses, in order, as "name payload".
std::vector<std::string> answer_events(const testing_support::HeadlessShell& shell) {
  std::vector<std::string> out;
  for (const auto& e : shell.events()) {
    if (e.event.rfind("interview-answer", 0) == 0 || e.event == "interview-question-detected" ||
        e.event == "interview-status" || e.event == "interview-transcript-chunk") {
      out.push_back(e.event + (e.payload.is_null() ? "" : " " + e.payload.get<std::string>()));
    }
  }
  return out;
}

// Stopping an interview never waits on the live engine's peer, whatever it does once it has answered the
// set-up: never read (the engine stuck in a send), never answer (not even our close), or trickle an
// endless message while reading nothing; and the meeting stop after it does not wait either. The figures
// it prints are for the record; what is checked is only that each stop came back and the microphone
// track was finished.
TEST_F(Interview, AStopNeverWaitsOnTheLiveEnginesPeer) {
  using testing_support::Hostile;
  ASSERT_TRUE(config::set_interview_engine("hybrid"));
  const std::pair<Hostile, const char*> cases[] = {
      {Hostile::never_reads, "peer never reads"},
      {Hostile::never_answers, "peer never answers"},
      {Hostile::trickles, "peer trickles"},
  };
  for (const auto& one : cases) {
    const Hostile how = one.first;
    const char* name = one.second;
    SCOPED_TRACE(name);
    testing_support::WsServer peer([how](testing_support::WsConn& c) {
      if (!c.read_upgrade() || !c.accept() || !c.read()) return;
      c.send_text(testing_support::setup_complete());
      testing_support::behave(c, how);
    });
    point_at(peer.url());
    mem->system_audio.script({{}});
    mem->mic.script({{}});
    const std::string capture = start_capture();
    ASSERT_TRUE(ia::start_session_inner("jd", EMAIL, SESSION));
    auto feed = ia::hybrid_feed_handle();
    ASSERT_TRUE(feed) << "the live engine runs";
    // more audio than the sockets between us hold, for a peer that reads nothing
    if (how != Hostile::never_answers) feed->audio(std::string(24 << 20, 'a'));

    auto timed = [&](const char* what, auto&& stop) {
      const auto began = std::chrono::steady_clock::now();
      auto stopping = std::async(std::launch::async, stop);
      const bool ended = stopping.wait_for(10s) == std::future_status::ready;
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
      std::printf("[stop time] %s, %s: %lld ms\n", what, name, static_cast<long long>(took.count()));
      return ended ? std::optional(stopping.get()) : std::nullopt;
    };
    auto interview = timed("interview", [] { return ia::stop_session_inner(std::nullopt); });
    ASSERT_TRUE(interview) << "the interview stop waited on the peer";
    ASSERT_TRUE(*interview);
    EXPECT_TRUE((*interview)->candidate_wav_path) << "the microphone track is finished";
    EXPECT_FALSE(session_mic::is_session_mic_recording());
    auto meeting = timed("meeting after it", [&] { return meeting_capture::stop_capture_matching(capture); });
    ASSERT_TRUE(meeting) << "the meeting stop waited";
    EXPECT_TRUE(*meeting);
  }
}

TEST_F(Interview, AQuestionIsAnsweredAsAStreamOfEventsInOrder) {
  AnswerService answers(service);
  service.texts = {"What is a race condition?"};
  start_capture();
  ASSERT_TRUE(ia::start_session_inner("jd", EMAIL, SESSION));
  speak();
  ASSERT_TRUE(eventually([&] {
    auto e = answer_events(shell);
    return !e.empty() && e.back() == "interview-status ready";
  }));
  EXPECT_EQ(answer_events(shell),
            (std::vector<std::string>{"interview-status transcribing", "interview-transcript-chunk What is a race condition?",
                                      "interview-answer-start", "interview-question-detected What is a race condition?",
                                      "interview-status thinking", "interview-answer-chunk Answer 1, ",
                                      "interview-answer-chunk in short.", "interview-answer-done",
                                      "interview-status ready"}));
}

// The answer shortcut, pressed through the shortcut facility, answers the last ten seconds at once; a
// question heard while that answer streams waits and is answered after it.
TEST_F(Interview, TheAnswerShortcutForcesAnAnswerAndAQuestionQueuedMeanwhileFollows) {
  answer_shortcut_with_a_queued_question(false);
}
// A failed forced answer leaves no question stranded either.
TEST_F(Interview, AQuestionQueuedDuringAFailedForcedAnswerIsStillAnswered) {
  answer_shortcut_with_a_queued_question(true);
}

void Interview::answer_shortcut_with_a_queued_question(bool fails) {
  AnswerService answers(service);
  answers.hold_first = true;
  answers.fail_first = fails;
  service.texts = {"Tell me about your last project", "And why did you choose Go?"};
  hotkey::reset_for_tests();
  shell.add_window({.label = "main", .visible = true});
  hotkey::set_force_answer(&ia::do_force_interview_answer);
  hotkey::init();
  start_capture();
  ASSERT_TRUE(ia::start_session_inner("jd", EMAIL, SESSION));
  loud(std::vector<float>(16000, 0.2f));  // a second of the interviewer: an utterance opens on it

  mem->shortcuts.press("Control+Shift+H");
  mem->shortcuts.release("Control+Shift+H");
  ASSERT_TRUE(eventually([&] { return answers.count() == 1; }));
  EXPECT_EQ(answers.questions[0], "Tell me about your last project");
  EXPECT_TRUE(ia::answer_slot().taken());
  // the forced text feeds the concept cards as an utterance's would (no utterance has ended yet)
  EXPECT_EQ(copilot_ai::words_since_extract(), 6u);

  // the quiet after that second ends an utterance: the second question, heard while the answer streams
  ASSERT_TRUE(mem->system_audio.push(std::vector<float>(64000, 0.0f)));
  ASSERT_TRUE(eventually([&] { return ia::answer_slot().followup_queued(); }));
  EXPECT_EQ(answers.count(), 1u) << "queued, not answered over the running one";
  answers.release();
  ASSERT_TRUE(eventually([&] { return answers.count() == 2; }));
  EXPECT_EQ(answers.questions[1], "And why did you choose Go?");
  ASSERT_TRUE(eventually([&] { return !ia::answer_slot().taken(); }));
  const auto e = answer_events(shell);
  std::vector<std::string> want = {"interview-answer-start", "interview-status transcribing",
                                   "interview-transcript-chunk Tell me about your last project",
                                   "interview-question-detected Tell me about your last project",
                                   "interview-status thinking"};
  if (!fails) want.push_back("interview-answer-chunk Answer 1, ");
  ASSERT_GE(e.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(e.begin(), e.begin() + static_cast<long>(want.size())), want);
  EXPECT_NE(std::find(e.begin(), e.end(), "interview-question-detected And why did you choose Go?"), e.end());
  EXPECT_EQ(e.back(), "interview-status ready");
  hotkey::reset_for_tests();
}

}  // namespace
