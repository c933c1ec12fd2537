// Batch transcription against a stand-in of the service on loopback: every reply kind, the retry rule,
// the request's headers and their order, the vocabulary rule, and the dictation path from the scripted
// microphone through the stop to the service, with kept recordings on disk.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "core/service_client.hpp"
#include "dictation/audio.hpp"
#include "app/lib.hpp"
#include "support/drive_clock.hpp"
#include "support/fake_service.hpp"
#include "support/headless_shell.hpp"
#include "support/hostile_peer.hpp"
#include "support/log_capture.hpp"
#include "support/raw_peer.hpp"
#include "support/os_memory.hpp"
#include "core/timing.hpp"
#include "dictation/transcription.hpp"
#include "dictation/press.hpp"
#include "testing_hooks.hpp"
#include "core/wav.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::FakeService;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* PATH = "/api/transcribe";

// One clock for the whole program, allocated once and never freed, so the pointer given to
// timing::install stays valid. Its time carries over from one test to the next, so tests measure
// from a t0 of their own or set the time first.
timing::ManualClock& manual() {
  static auto* clock = new timing::ManualClock();
  return *clock;
}

// A tenth of a second: 1600 mono samples at 16 kHz. With two bytes a sample and a 44-byte header
// that makes 3244 bytes, the size expected in the log line of the retry test.
Bytes some_wav() {
  wav::MemoryWriter w({.channels = 1, .rate = 16000});
  std::vector<float> s(1600, 0.25f);
  w.write(std::span<const float>(s));
  return w.finish();
}

class Transcription : public ::testing::Test {
 protected:
  // api is built before SetUp runs, so its origin can be handed to the client here. Tests that use
  // another peer or time-out call both configure functions again.
  void SetUp() override {
    timing::install(&manual());
    service_client::configure(api.origin());
    transcription::configure(transcription::Settings{5s});
  }
  // Clears the process-wide settings while api still exists, since the fixture's members are
  // destroyed only after TearDown. Otherwise a later test could start with an origin whose service
  // is gone.
  void TearDown() override {
    service_client::configure(std::nullopt);
    transcription::configure(std::nullopt);
    timing::install(nullptr);
  }
  // Runs f on another thread, moving the manual clock on whenever somebody sleeps on it.
  template <class F>
  auto drive(F f) {
    return testing_support::drive_clock(manual(), std::move(f));
  }
  // Fixes everything but the WAV and the vocabulary: style professional, translate on, voice
  // commands off. The header and log checks below depend on these values. It runs inside drive
  // because the wait before a retry sleeps on the manual clock.
  std::expected<transcription::TranscribeResult, std::string> post(const Bytes& wav,
                                                                   std::vector<std::string> vocab = {}) {
    return drive([&] {
      return transcription::post_transcribe(wav, "ana@example.com", "tok-123", "professional", true, vocab, false);
    });
  }

  FakeService api;
};

TEST_F(Transcription, SendsTheWavWithTheIdentityAndOptions) {
  api.script(PATH, {FakeService::text("Hello there.", "en")});
  const Bytes wav = some_wav();
  auto r = post(wav, {"  alpha ", "", "   ", "beta"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->text, "Hello there.");
  EXPECT_EQ(r->language, "en");
  EXPECT_FALSE(r->audio_path);
  auto reqs = api.requests(PATH);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].header("X-Email"), "ana@example.com");
  EXPECT_EQ(reqs[0].header("X-Token"), "tok-123");
  EXPECT_EQ(reqs[0].header("X-Style"), "professional");
  EXPECT_EQ(reqs[0].header("X-Translate"), "true");
  EXPECT_EQ(reqs[0].header("X-Voice-Commands"), "false");
  EXPECT_EQ(reqs[0].header("Content-Type"), "audio/wav");
  EXPECT_EQ(reqs[0].header("X-Custom-Vocab"), "alpha, beta");
  EXPECT_EQ(reqs[0].body, std::string(wav.begin(), wav.end()));  // the raw bytes, no wrapping
}

TEST_F(Transcription, NoVocabularyHeaderWithoutTerms) {
  api.script(PATH, {FakeService::text("x")});
  // A list of nothing but blanks counts as no vocabulary. The ideographic space U+3000 is trimmed
  // like a tab or a newline, and the header is left out altogether, not sent empty.
  for (auto vocab : {std::vector<std::string>{}, std::vector<std::string>{" ", "\t\n", "\u3000"}}) {
    ASSERT_TRUE(post(some_wav(), vocab));
  }
  for (const auto& r : api.requests(PATH)) EXPECT_FALSE(r.header("X-Custom-Vocab"));
}

TEST(VocabPrompt, TrimsDropsAndKeepsTheFirst96) {
  using V = std::vector<std::string>;
  EXPECT_EQ(transcription::vocab_prompt(V{" alpha ", "", "   ", "beta"}), "alpha, beta");
  EXPECT_EQ(transcription::vocab_prompt(V{}), "");
  // Trimming covers Unicode spaces too, here a no-break space before the term and an em space
  // after it. Commas and quotes inside a term go through unescaped.
  EXPECT_EQ(transcription::vocab_prompt(V{"\u00a0Zandorvine\u2003", "O'Brien, \"Jr\""}), "Zandorvine, O'Brien, \"Jr\"");
  V many;
  for (int i = 0; i < 100; ++i) many.push_back("t" + std::to_string(i));
  many.insert(many.begin() + 3, "  ");  // empty terms do not count toward the 96
  // Of the 101 entries 96 are kept, t0 to t95, joined by 95 commas. Had the blank one at index 3
  // been counted, the list would end with t94.
  auto p = transcription::vocab_prompt(many);
  EXPECT_EQ(p.substr(0, 12), "t0, t1, t2, ");
  EXPECT_TRUE(p.ends_with(", t95"));
  EXPECT_EQ(std::count(p.begin(), p.end(), ','), 95);
}

TEST_F(Transcription, HeadersGoInTheirOrder) {
  testing_support::RawPeer peer;
  service_client::configure(peer.origin());
  transcription::configure(transcription::Settings{5s});
  ASSERT_TRUE(post(some_wav(), {"alpha"}));
  std::vector<std::string> ours;
  // Other headers are skipped. The remaining list is compared whole, so a changed order, a missing
  // header or a repeated one fails. The term alpha is needed, because X-Custom-Vocab is left out
  // when there is no term.
  for (const auto& n : peer.names()) {
    if (n.starts_with("X-") || n == "Content-Type") ours.push_back(n);
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"X-Email", "X-Token", "X-Style", "X-Translate", "X-Voice-Commands",
                                            "Content-Type", "X-Custom-Vocab"}));
}

TEST_F(Transcription, EveryReplyKind) {
  struct Case {
    const char* name;
    // Served in order. A single reply can answer more than one request, as in the case of two
    // upstream timeouts.
    std::vector<testing_support::Reply> replies;
    // Set, even to an empty string, it marks the case as a success; unset, error is what must come
    // back.
    std::optional<std::string> text;      // success
    std::optional<std::string> language;  // with success
    std::string error;                    // failure
    std::size_t requests;
  };
  // The 500 and 502 replies whose error text speaks of a timeout or the network are requested
  // twice, and then the second answer counts; the 503 page, the 400 and the 401 are requested
  // once. In the malformed case the body is 22 characters long and its string never closes, hence
  // the end of input at column 22.
  const std::vector<Case> cases = {
      {"text and language", {FakeService::text("Bonjour", "fr")}, "Bonjour", "fr", "", 1},
      {"empty text, no language", {FakeService::text("")}, "", std::nullopt, "", 1},
      {"language not a string", {FakeService::raw(200, R"({"text":"hi","language":5})")}, "hi", std::nullopt, "", 1},
      {"any 2xx", {FakeService::raw(201, R"({"text":"made"})")}, "made", std::nullopt, "", 1},
      {"401 whatever the body", {FakeService::raw(401, "<html>nope</html>", "text/html")}, {}, {}, "session-expired", 1},
      {"500 Upstream timeout twice", {FakeService::error(500, "Upstream timeout")}, {}, {}, "Upstream timeout", 2},
      {"500 Upstream timeout, then text", {FakeService::error(500, "Upstream timeout"), FakeService::text("ok")}, "ok",
       std::nullopt, "", 2},
      {"503 HTML", {FakeService::html(503)}, {}, {}, "Server error (503)", 1},
      {"400 with an error text", {FakeService::error(400, "Audio too long")}, {}, {}, "Audio too long", 1},
      {"error not a string", {FakeService::raw(418, R"({"error":{"code":7}})")}, {}, {}, "Server error (418)", 1},
      {"server error mentioning the network", {FakeService::error(502, "Upstream network unreachable"),
                                               FakeService::error(502, "Bad gateway")}, {}, {}, "Bad gateway", 2},
      {"malformed JSON", {FakeService::raw(200, "{\"text\": \"unterminated")}, {}, {},
       "Failed to parse JSON: EOF while parsing a string at line 1 column 22", 1},
      {"no text", {FakeService::raw(200, R"({"language":"en"})")}, {}, {}, "Response missing 'text' field", 1},
      {"text not a string", {FakeService::raw(200, R"({"text":["a"]})")}, {}, {}, "Response missing 'text' field", 1},
      {"not an object", {FakeService::raw(200, R"(["text"])")}, {}, {}, "Response missing 'text' field", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service for each case keeps the request count from adding up over the table. It takes
    // the place of the fixture's api, so the client must be pointed at it before posting.
    FakeService service;
    service_client::configure(service.origin());
    transcription::configure(transcription::Settings{5s});
    service.script(PATH, c.replies);
    auto r = post(some_wav());
    if (c.text) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->text, *c.text);
      EXPECT_EQ(r->language, c.language);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_EQ(service.count(PATH), c.requests);
  }
}

TEST_F(Transcription, RetryWaitsTwoSecondsAndLogsBothAttempts) {
  api.script(PATH, {FakeService::error(500, "Upstream timeout"), FakeService::error(504, "Gateway timeout")});
  testing_support::LogCapture log;
  const auto t0 = manual().steady_now();
  auto r = post(some_wav());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Gateway timeout");  // the second attempt's text
  // The wait runs on the manual clock, so the test can hold it to between 2 and 2.1 seconds
  // without really waiting that long.
  EXPECT_GE(manual().steady_now() - t0, 2s);
  EXPECT_LT(manual().steady_now() - t0, 2s + 100ms);
  const auto lines = log.lines_with("[transcribe]");
  const std::vector<std::string> tail = {"[transcribe] attempt 1/2 failed (retryable=true): Upstream timeout",
                                         "[transcribe] attempt 2/2 — retrying in 2s…"};
  EXPECT_NE(std::search(lines.begin(), lines.end(), tail.begin(), tail.end()), lines.end());
  EXPECT_EQ(lines.back(), "[transcribe] attempt 2/2 failed (retryable=true): Gateway timeout");
  EXPECT_EQ(lines.front(), "[transcribe] POST " + api.origin() +
                               "/api/transcribe (3244 bytes, style=professional, translate=true, vocab_chars=0, "
                               "voice_commands=false)");
}

TEST_F(Transcription, RefusedConnectionIsNotRetried) {
  service_client::configure("http://127.0.0.1:" + std::to_string(testing_support::closed_port()));
  transcription::configure(transcription::Settings{5s});
  testing_support::LogCapture log;
  const auto t0 = manual().steady_now();
  auto r = post(some_wav());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Could not connect to server — check your connection");
  // The clock has not moved at all, so the two-second wait before a second attempt was never
  // entered.
  EXPECT_EQ(manual().steady_now(), t0);
  EXPECT_EQ(log.lines_with("[transcribe] POST").size(), 1u);
  EXPECT_EQ(log.lines_with("[transcribe] attempt 1/2 failed (retryable=false)").size(), 1u);
}

TEST_F(Transcription, TimeOutIsTriedTwiceTwoSecondsApart) {
  service_client::configure(api.origin());
  transcription::configure(transcription::Settings{300ms});
  // The stall of 10 s far outlasts the 300 ms time-out, so both attempts time out, and the count
  // of 2 shows that the second request really reached the service.
  api.script(PATH, {FakeService::stall(10s)});
  const auto t0 = manual().steady_now();
  auto r = post(some_wav());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Network timeout — check your connection");
  EXPECT_EQ(api.count(PATH), 2u);
  EXPECT_GE(manual().steady_now() - t0, 2s);
}

// Only a time-out or a failure of the network is worth a second try, told by its kind whatever the text
// says: an answer refused for its size ("Network error: …") is answered at once.
TEST_F(Transcription, AnAnswerRefusedAsTooLargeIsNotRetried) {
  // The header announces 100,000,000 bytes, about three times the 32 MB limit, and the callback
  // yields the same opening piece of JSON on each call, so there is never a complete answer to
  // parse.
  testing_support::HostilePeer peer(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000000\r\n\r\n",
      []() -> std::string_view { return "{\"text\":\""; });
  service_client::configure(peer.url(""));
  transcription::configure(transcription::Settings{5s});
  testing_support::LogCapture log;
  const auto t0 = manual().steady_now();
  auto r = post(some_wav());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Network error: the answer is larger than the 32 MB allowed");
  EXPECT_EQ(manual().steady_now(), t0);
  EXPECT_EQ(log.lines_with("[transcribe] POST").size(), 1u);
  EXPECT_EQ(log.lines_with("[transcribe] attempt 1/2 failed (retryable=false)").size(), 1u);
}

TEST_F(Transcription, UnsafeHeaderValueFailsBeforeSendingAndIsNotRetried) {
  api.script(PATH, {FakeService::text("never")});
  testing_support::LogCapture log;
  // The length 8 keeps the NUL inside the string; without it the constructor would stop after
  // "nul", which is a valid header value. A line break must be refused too, since it would end the
  // header and begin another, here X-Admin.
  for (auto bad : {std::string("line\r\nX-Admin: 1"), std::string("nul\0byte", 8)}) {
    auto r = post(some_wav(), {bad});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Network error: invalid value for header X-Custom-Vocab");
  }
  // post always sends a good address, so the bad X-Email needs a direct call. The error names the
  // header but not its value.
  auto r = drive([] {
    return transcription::post_transcribe(some_wav(), "ana@example.com\n", "t", "spoken", false, {}, false);
  });
  EXPECT_EQ(r.error(), "Network error: invalid value for header X-Email");
  EXPECT_EQ(api.count(PATH), 0u);  // nothing left this process
  EXPECT_EQ(log.lines_with("[transcribe] POST").size(), 3u);  // it would fail the same way again
}

// The two optional fields differ: a missing language is written as null, while a missing
// audio_path is left out. Comparing the dumped text also fixes the order of the keys.
TEST(TranscribeResult, JsonShape) {
  EXPECT_EQ(transcription::to_json({"hi", std::nullopt, std::nullopt}).dump(), R"({"text":"hi","language":null})");
  EXPECT_EQ(transcription::to_json({"hi", "en", "/a/b.wav"}).dump(),
            R"({"text":"hi","language":"en","audio_path":"/a/b.wav"})");
}

// ---- the dictation: scripted microphone, stop, keep, service ----------------------------------------

class Dictation : public Transcription {
 protected:
  // press_ starts at 0 in each test, so press numbers repeat from test to test. Recordings and
  // presses are kept outside the fixture and must be forgotten, or a new press 1 could meet what
  // an earlier press 1 left behind.
  void SetUp() override {
    Transcription::SetUp();
    mem = &os::install_memory_backend();
    audio::forget_recordings();
    press::forget_presses();
  }
  void TearDown() override {
    audio::forget_recordings();
    press::forget_presses();
    Transcription::TearDown();
  }
  // Each recording is a press of its own: press_ is the newest.
  void record_tone() {
    ++press_;
    // ASSERT returns from this function only, not from the test that called it, so a failed start
    // is reported but the test goes on.
    ASSERT_TRUE(audio::start_recording_blocking(std::nullopt, press_));
    std::vector<float> s(48000);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = 0.3f * static_cast<float>(std::sin(i * 0.0576));
    ASSERT_TRUE(mem->mic.push(std::move(s)));
    mem->mic.flush();
  }
  // Style, translate, vocabulary and voice commands keep their defaults, which the log check below
  // shows as spoken, false, 0 and false. press_ is copied at the time of the call, so this must be
  // called after record_tone.
  transcription::DictationOptions options(bool keep) {
    transcription::DictationOptions o;
    o.email = "ana@example.com";
    o.token = "secret-token";
    o.keep_audio = keep;
    o.press = press_;
    return o;
  }
  // A command's arguments for the newest press.
  nlohmann::json pressed(nlohmann::json args) const {
    // pressed({}) passes a null value, which operator[] turns into an object with this one key.
    args["press"] = press_;
    return args;
  }
  std::uint64_t press_ = 0;
  static std::vector<fs::path> kept_files() {
    std::vector<fs::path> out;
    // XDG_DATA_HOME must be set before these tests run, since a path cannot be built from the null
    // pointer that getenv would return.
    const fs::path dir = fs::path(std::getenv("XDG_DATA_HOME")) / "Zandorvine" / "audio";
    std::error_code ec;
    // With ec given, a missing folder yields an empty list instead of an exception. The order of
    // the entries is unspecified, so tests look at element 0 only after checking that there is
    // exactly one file.
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path());
    return out;
  }
  // The folder outlives a test, so tests that count kept files call this first. The list is
  // complete before the first removal, so the folder is not changed while it is being read.
  static void clear_kept() {
    for (const auto& f : kept_files()) fs::remove(f);
  }

  testing_support::HeadlessShell shell;
  os::MemoryBackend* mem = nullptr;
};

TEST_F(Dictation, StopsFinishesAndSendsTheRecording) {
  api.script(PATH, {FakeService::text("Dictated.", "en")});
  record_tone();
  testing_support::LogCapture log;
  auto r = drive([&] { return transcription::stop_and_transcribe(options(false)); });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->text, "Dictated.");
  EXPECT_FALSE(r->audio_path);
  EXPECT_FALSE(transcription::to_json(*r).contains("audio_path"));
  auto reqs = api.requests(PATH);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("X-Style"), "spoken");
  EXPECT_EQ(reqs[0].header("X-Translate"), "false");
  auto sent = wav::read(std::span(reinterpret_cast<const std::uint8_t*>(reqs[0].body.data()), reqs[0].body.size()));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->format, (wav::Format{.channels = 1, .rate = 16000, .bits = 16}));
  // The 48000 samples pushed come back as a third of that, 16000, since the rate drops from 48 to
  // 16 kHz, with 4000 more, a quarter of a second. These 20000 samples take 40000 bytes, and with
  // the 44-byte header wav_bytes is 40044.
  EXPECT_EQ(sent->samples.size(), 16000u + 4000u);
  const auto lines = log.lines_with("[stop_and_transcribe]");
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "[stop_and_transcribe] called email_len=15 token_len=12 style=\"spoken\" translate=false "
            "vocab_count=0 voice_commands=false keep_audio=false");
  EXPECT_EQ(lines[1], "[stop_and_transcribe] wav_bytes=40044");
  EXPECT_EQ(lines.back(), "[stop_and_transcribe] success: 9 chars, lang=Some(\"en\")");
  // Neither the token nor the user's address may reach a log handed over for support.
  for (const auto& l : log.lines()) {
    EXPECT_EQ(l.find("secret-token"), std::string::npos) << l;
    EXPECT_EQ(l.find("ana@example.com"), std::string::npos) << l;
  }
}

TEST_F(Dictation, NothingRecordedIsTooShortAndSendsNothing) {
  ++press_;  // a press that recorded nothing
  auto r = drive([&] { return transcription::stop_and_transcribe(options(true)); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "too short");
  EXPECT_EQ(api.count(), 0u);
}

TEST_F(Dictation, KeptRecordingTravelsBackAndStaysAfterAFailure) {
  clear_kept();
  // The time is 14:07:09.512345 UTC. In the file name the colons become dashes, so it reads
  // 14-07-09 with the offset +00-00, and the pattern below takes seconds from 09 to 19.
  manual().set_now(std::chrono::sys_days{std::chrono::year{2026} / 3 / 5} + 14h + 7min + 9s + 512345us);
  api.script(PATH, {FakeService::text("kept")});
  record_tone();
  auto r = drive([&] { return transcription::stop_and_transcribe(options(true)); });
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->audio_path);
  // named after the moment it was kept (a little after the set time: the stop waits on the clock)
  EXPECT_TRUE(std::regex_match(fs::path(*r->audio_path).filename().string(),
                               std::regex(R"(2026-03-05T14-07-(09|1\d)\.\d+\+00-00\.wav)")))
      << *r->audio_path;
  std::ifstream in(*r->audio_path, std::ios::binary);
  const std::string on_disk((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(on_disk, api.requests(PATH)[0].body);  // exactly what was sent
  EXPECT_EQ(transcription::to_json(*r)["audio_path"], *r->audio_path);

  // the service fails: the answer is its failure, the recording stays
  clear_kept();
  // Nearly an hour later, so the expected prefix can only come from the second recording, kept
  // within the first ten seconds after three.
  manual().set_now(std::chrono::sys_days{std::chrono::year{2026} / 3 / 5} + 15h);
  api.script(PATH, {FakeService::error(400, "Audio rejected")});
  record_tone();
  auto f = drive([&] { return transcription::stop_and_transcribe(options(true)); });
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), "Audio rejected");
  ASSERT_EQ(kept_files().size(), 1u);
  EXPECT_TRUE(kept_files()[0].filename().string().starts_with("2026-03-05T15-00-0")) << kept_files()[0];
}

TEST_F(Dictation, AFailedDictationKeepsItsRecordingForAnotherTry) {
  // the service is down and "keep audio" is off: the recording is kept all the same
  clear_kept();
  service_client::configure("http://127.0.0.1:" + std::to_string(testing_support::closed_port()));
  transcription::configure(transcription::Settings{5s});
  record_tone();
  auto failed = drive([&] { return transcription::stop_and_transcribe(options(false)); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Could not connect to server — check your connection");  // the text as it was
  ASSERT_EQ(kept_files().size(), 1u);
  auto path = press::take_failed(press_);
  ASSERT_TRUE(path);
  EXPECT_EQ(fs::path(*path), kept_files()[0]);
  EXPECT_FALSE(press::take_failed(press_));  // handed out once

  // still down: a retry fails with the same text and the recording stays
  auto again = drive([&] { return transcription::transcribe_kept_recording(*path, options(false)); });
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Could not connect to server — check your connection");
  EXPECT_TRUE(fs::exists(*path));

  // back up: the retry sends the very recording, answers its text and removes the file
  service_client::configure(api.origin());
  transcription::configure(transcription::Settings{5s});
  // Read before the retry, because with keep off a successful retry deletes the file.
  std::ifstream in(*path, std::ios::binary);
  const std::string on_disk((std::istreambuf_iterator<char>(in)), {});
  api.script(PATH, {FakeService::text("second time lucky", "en")});
  auto ok = drive([&] { return transcription::transcribe_kept_recording(*path, options(false)); });
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->text, "second time lucky");
  EXPECT_FALSE(ok->audio_path);
  EXPECT_EQ(api.requests(PATH).back().body, on_disk);
  EXPECT_EQ(api.requests(PATH).back().header("X-Token"), "secret-token");
  EXPECT_TRUE(kept_files().empty());

  // with "keep audio" on the retried recording stays and travels back as the entry's audio
  api.script(PATH, {FakeService::error(503, "Service unavailable")});
  record_tone();
  ASSERT_FALSE(drive([&] { return transcription::stop_and_transcribe(options(true)); }));
  path = press::take_failed(press_);
  ASSERT_TRUE(path);
  api.script(PATH, {FakeService::text("kept")});
  auto kept = drive([&] { return transcription::transcribe_kept_recording(*path, options(true)); });
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->audio_path, path);
  EXPECT_TRUE(fs::exists(*path));

  // a later dictation that goes through leaves nothing to hand out
  api.script(PATH, {FakeService::error(503, "Service unavailable"), FakeService::text("fine")});
  record_tone();
  ASSERT_FALSE(drive([&] { return transcription::stop_and_transcribe(options(false)); }));
  record_tone();
  ASSERT_TRUE(drive([&] { return transcription::stop_and_transcribe(options(false)); }));
  EXPECT_FALSE(press::take_failed(press_));
}

// "Try again" of a failed dictation after a newer press began and went through: the older press's own
// recording is still there for it, and the newer press has none.
TEST_F(Dictation, AFailedRecordingStaysWithItsPressWhenANewerOneStarts) {
  clear_kept();
  // This 500 is not tried again, so the second reply is left for the newer press.
  api.script(PATH, {FakeService::error(500, "Server error"), FakeService::text("the newer one")});
  record_tone();
  const auto first = press_;
  ASSERT_FALSE(drive([&] { return transcription::stop_and_transcribe(options(false)); }));
  ASSERT_EQ(kept_files().size(), 1u);
  const auto kept = kept_files()[0];
  record_tone();
  ASSERT_TRUE(drive([&] { return transcription::stop_and_transcribe(options(false)); }));
  EXPECT_EQ(*lib::call("take_failed_dictation_audio", pressed({}), lib::Caller{"main"}), nullptr);
  auto path = lib::call("take_failed_dictation_audio", {{"press", first}}, lib::Caller{"main"});
  ASSERT_TRUE(path && path->is_string());
  EXPECT_EQ(fs::path(path->get<std::string>()), kept);
}

TEST_F(Dictation, OnlyAKeptRecordingIsTriedAgainOrDiscarded) {
  clear_kept();
  // A real, readable WAV in a place that is not allowed, so the refusals below come from its
  // location and not from its content.
  const fs::path outside = fs::path(std::getenv("XDG_DATA_HOME")) / "elsewhere.wav";
  {
    std::ofstream out(outside, std::ios::binary);
    const Bytes wav = some_wav();
    out.write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
  }
  const fs::path dir = fs::path(std::getenv("XDG_DATA_HOME")) / "Zandorvine" / "audio";
  struct Case {
    std::string path;
    std::string error;
  };
  // The second path begins with the audio folder, but its two steps up lead to the same
  // elsewhere.wav, so a comparison of the text alone would let it pass; it has to be resolved
  // first. gone.wav lies inside the folder but does not exist, which gives a different error.
  const std::vector<Case> cases = {
      {outside.string(), "Audio path is outside the audio directory"},
      {(dir / ".." / ".." / "elsewhere.wav").string(), "Audio path is outside the audio directory"},
      {(dir / "gone.wav").string(), "Cannot resolve path: No such file or directory"},
      {"", "Audio path is empty"},
  };
  for (const auto& c : cases) {
    auto r = drive([&] { return transcription::transcribe_kept_recording(c.path, options(false)); });
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), c.error) << c.path;
    // Discarding refuses with the same texts as retrying. A path that slipped through here would
    // be deleted.
    auto d = drive([&] {
      return lib::call("discard_dictation_audio", {{"audioPath", c.path}}, lib::Caller{"main"});
    });
    ASSERT_FALSE(d) << c.path;
    EXPECT_EQ(d.error(), c.error) << c.path;
  }
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_EQ(api.count(), 0u);
  fs::remove(outside);
}

TEST_F(Dictation, FailedRecordingCommandsThroughTheTable) {
  clear_kept();
  api.script(PATH, {FakeService::error(401, "expired"), FakeService::text("from the retry", "en")});
  record_tone();
  const nlohmann::json who = {{"email", "ana@example.com"}, {"token", "t"}};
  auto failed = drive([&] { return lib::call("stop_and_transcribe", pressed(who), lib::Caller{"main"}); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "session-expired");
  auto path = lib::call("take_failed_dictation_audio", pressed({}), lib::Caller{"main"});
  ASSERT_TRUE(path) << path.error();
  ASSERT_TRUE(path->is_string());
  EXPECT_EQ(*lib::call("take_failed_dictation_audio", pressed({}), lib::Caller{"main"}), nullptr);

  nlohmann::json retry = who;
  retry["audioPath"] = *path;
  retry["style"] = "professional";
  // The refusal for the overlay window uses nothing up: the recording and the scripted reply are
  // both still there for the same call from main.
  EXPECT_EQ(drive([&] { return lib::call("retry_dictation_audio", retry, lib::Caller{"overlay"}); }).error(),
            lib::WINDOW_REFUSED);
  auto r = drive([&] { return lib::call("retry_dictation_audio", retry, lib::Caller{"main"}); });
  ASSERT_TRUE(r) << r.error();
  // No keep option is passed, so the answer has no audio_path and the file is gone afterwards.
  EXPECT_EQ(*r, (lib::json{{"text", "from the retry"}, {"language", "en"}}));
  EXPECT_EQ(api.requests(PATH).back().header("X-Style"), "professional");
  EXPECT_TRUE(kept_files().empty());

  // dismissed: the kept recording is removed
  api.script(PATH, {FakeService::error(500, "Server error")});
  record_tone();
  ASSERT_FALSE(drive([&] { return lib::call("stop_and_transcribe", pressed(who), lib::Caller{"main"}); }));
  path = lib::call("take_failed_dictation_audio", pressed({}), lib::Caller{"main"});
  ASSERT_TRUE(path && path->is_string());
  ASSERT_EQ(kept_files().size(), 1u);
  auto gone = lib::call("discard_dictation_audio", {{"audioPath", *path}}, lib::Caller{"main"});
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_TRUE(kept_files().empty());
}

TEST_F(Dictation, AFailedKeepIsOnlyLogged) {
  // the audio folder cannot be made: a file stands where it should be
  const fs::path app = fs::path(std::getenv("XDG_DATA_HOME")) / "Zandorvine";
  // The parent folder must exist before a file can be put in the place of audio, and whatever
  // stands there is removed first, recordings included.
  fs::create_directories(app);
  fs::remove_all(app / "audio");
  { std::ofstream(app / "audio") << "not a folder"; }
  api.script(PATH, {FakeService::text("still here")});
  record_tone();
  testing_support::LogCapture log;
  auto r = drive([&] { return transcription::stop_and_transcribe(options(true)); });
  // Removed before the assertions, because a failed ASSERT leaves the test at once and the file
  // would then block the audio folder for later tests.
  fs::remove(app / "audio");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->text, "still here");
  EXPECT_FALSE(r->audio_path);
  EXPECT_EQ(log.lines_with("[stop_and_transcribe] audio save failed: ").size(), 1u);
}

TEST_F(Dictation, CommandsAnswerThroughTheTable) {
  api.script(PATH, {FakeService::text("from the table", "en")});
  record_tone();
  auto r = drive([this] {
    return lib::call("stop_and_transcribe",
                     pressed({{"email", "ana@example.com"}, {"token", "t"}, {"style", nullptr}, {"customVocabulary", {"Zed"}}}),
                     lib::Caller{"main"});
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (lib::json{{"text", "from the table"}, {"language", "en"}}));
  EXPECT_EQ(api.requests(PATH).back().header("X-Custom-Vocab"), "Zed");

  const Bytes wav = some_wav();
  const nlohmann::json args = {{"wavBytes", wav}, {"email", "e"}, {"token", "t"}};
  // The same arguments are refused from overlay and accepted from copilot-2, so the calling window
  // alone decides. Without a style the request goes out as spoken.
  auto refused = drive([&] { return lib::call("transcribe", args, lib::Caller{"overlay"}); });
  EXPECT_EQ(refused.error(), lib::WINDOW_REFUSED);
  auto admitted = drive([&] { return lib::call("transcribe", args, lib::Caller{"copilot-2"}); });
  ASSERT_TRUE(admitted) << admitted.error();
  EXPECT_EQ(api.requests(PATH).back().body, std::string(wav.begin(), wav.end()));
  EXPECT_EQ(api.requests(PATH).back().header("X-Style"), "spoken");

  // stop_recording answers the WAV bytes themselves
  record_tone();
  // No press is passed here. The bytes come as a JSON array of numbers: 40044 of them, the size of
  // the dictation WAV above, starting with the R of RIFF.
  auto bytes = drive([] { return lib::call("stop_recording", nlohmann::json::object(), lib::Caller{"main"}); });
  ASSERT_TRUE(bytes) << bytes.error();
  ASSERT_TRUE(bytes->is_array());
  EXPECT_EQ(bytes->size(), 40044u);
  EXPECT_EQ((*bytes)[0], 'R');
}

}  // namespace
