// System audio and the meeting capture on a real, private PulseAudio server: "test" is the default sink
// (its monitor is the system audio) and a second null sink feeds the default source (the microphone), so
// the two tracks hear different tones. The capture is started and stopped through its commands.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <numbers>
#include <thread>

#include "core/service_client.hpp"
#include "meetings/deepgram_ws.hpp"
#include "app/lib.hpp"
#include "meetings/meeting_capture.hpp"
#include "os/microphone_linux.hpp"
#include "support/eventually.hpp"
#include "support/headless_shell.hpp"
#include "support/log_capture.hpp"
#include "support/os_memory.hpp"
#include "support/pulse_server.hpp"
#include "support/service_standin.hpp"
#include "support/ws_server.hpp"
#include "core/wav.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// `seconds` of a sine at `hz`, half scale, 48 kHz stereo.
fs::path write_tone(const fs::path& path, double seconds, double hz) {
  auto w = wav::FileWriter::create(path, {.channels = 2, .rate = 48000});
  EXPECT_TRUE(w) << w.error();
  std::vector<float> frames;
  for (std::size_t f = 0; f < static_cast<std::size_t>(48000 * seconds); ++f) {
    const auto s = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(f) / 48000));
    frames.push_back(s);
    frames.push_back(s);
  }
  EXPECT_TRUE(w->write(std::span<const float>(frames)));
  EXPECT_TRUE(w->finish());
  return path;
}

// Goertzel power of one frequency over the samples, relative to the samples' total power: near 1 for a
// pure tone at that frequency, near 0 for another.
double share_at(const std::vector<std::int16_t>& s, double hz, std::uint32_t rate) {
  const double w = 2 * std::numbers::pi * hz / rate, c = 2 * std::cos(w);
  double s1 = 0, s2 = 0, energy = 0;
  for (auto v : s) {
    const double x = v / 32768.0;
    const double s0 = x + c * s1 - s2;
    s2 = s1;
    s1 = s0;
    energy += x * x;
  }
  if (energy == 0) return 0;
  const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
  return 2 * power / (static_cast<double>(s.size()) * energy);
}

// The middle half of a recording, where the tone sounds throughout.
std::vector<std::int16_t> middle(const std::vector<std::int16_t>& s) {
  return std::vector<std::int16_t>(s.begin() + static_cast<std::ptrdiff_t>(s.size() / 4),
                                   s.end() - static_cast<std::ptrdiff_t>(s.size() / 4));
}

// share_at over 50 ms windows (a whole number of periods of both tones) that carry sound, the median:
// a gap the player left under load shifts the tone's phase, which a share over the whole would count
// against the tone.
double typical_share_at(const std::vector<std::int16_t>& s, double hz, std::uint32_t rate) {
  const std::size_t n = rate / 20;
  std::vector<double> shares;
  for (std::size_t at = 0; at + n <= s.size(); at += n) {
    std::vector<std::int16_t> w(s.begin() + static_cast<std::ptrdiff_t>(at), s.begin() + static_cast<std::ptrdiff_t>(at + n));
    if (std::any_of(w.begin(), w.end(), [](std::int16_t v) { return std::abs(v) > 1600; }))
      shares.push_back(share_at(w, hz, rate));
  }
  if (shares.empty()) return 0;
  std::nth_element(shares.begin(), shares.begin() + static_cast<std::ptrdiff_t>(shares.size() / 2), shares.end());
  return shares[shares.size() / 2];
}

struct Events {
  std::vector<std::string> seen;
};

class PulseCapture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = testing_support::PulseServer::start();
    if (!s) {
      skip_reason = new std::string(s.error());
      return;
    }
    server = s->release();
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    if (!server) GTEST_SKIP() << "no PulseAudio server can run here: " << *skip_reason;
    auto index = server->add_microphone_sink("mic_in", "mic_in_source");
    ASSERT_TRUE(index) << index.error();
    mic_sink_module = *index;
    auto& mem = os::install_memory_backend();  // granted permissions; both audio facilities are real
    mic = os::make_pulse_microphone();
    system_audio = os::make_pulse_system_audio();
    backend = std::make_unique<os::Backend>(os::Backend{*mic, *system_audio, mem.clipboard, mem.keys, mem.shortcuts,
                                                        mem.foreground, mem.secrets, mem.opener, mem.permissions,
                                                        mem.screens, mem.session, mem.autostart});
    os::install(*backend);
  }
  void TearDown() override {
    if (!server) return;
    (void)meeting_capture::stop_capture_matching(std::nullopt);
    os::install_memory_backend();
    (void)server->pactl("unload-module " + std::to_string(mic_sink_module));
  }

  lib::Result command(std::string_view name, nlohmann::json args) {
    return lib::call(name, std::move(args), command_types::Caller{"main"});
  }
  // Plays a tone into a sink on a thread of its own.
  std::future<std::expected<void, std::string>> play(fs::path tone, std::string sink) {
    return std::async(std::launch::async, [tone, sink] { return server->play(tone, sink); });
  }

  static testing_support::PulseServer* server;
  static std::string* skip_reason;
  int mic_sink_module = -1;
  std::unique_ptr<os::Microphone> mic;
  std::unique_ptr<os::SystemAudio> system_audio;
  std::unique_ptr<os::Backend> backend;
  testing_support::HeadlessShell shell;
};

testing_support::PulseServer* PulseCapture::server = nullptr;
std::string* PulseCapture::skip_reason = nullptr;

// The facility on its own: what is played into the default sink arrives at 16 kHz mono as asked, in
// pieces of about 100 ms (the meeting's capture queues a bounded number of them for its thread).
TEST_F(PulseCapture, SystemAudioIsTheDefaultSinksMonitorAtTheRateAsked) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<float> got;
  int pieces_of_the_first_second = 0;
  auto stream = system_audio->open({16000, 1, "F32"},
                                   [&](std::span<const float> b) {
                                     std::lock_guard lock(mu);
                                     if (got.size() < 16000) ++pieces_of_the_first_second;
                                     got.insert(got.end(), b.begin(), b.end());
                                     cv.notify_all();
                                   },
                                   [](const std::string&) {});
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE(*stream) << "no stream";
  ASSERT_TRUE((*stream)->start());
  auto played = play(write_tone(server->folder() / "sys.wav", 0.5, 440), "test");
  ASSERT_TRUE(played.get());
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return got.size() >= 16000; })) << "not a second of it within a minute";
  std::vector<std::int16_t> pcm;
  for (float v : got) pcm.push_back(wav::to_i16(v));
  EXPECT_GT(typical_share_at(pcm, 440, 16000), 0.8);  // the tone is there
  EXPECT_LT(typical_share_at(pcm, 880, 16000), 0.01);
  // 10 of about 100 ms; a busy machine's server hands over fewer, larger ones (the server's own made 74)
  EXPECT_LE(pieces_of_the_first_second, 15);
}

// A change of the default sink during a recording leaves the recording where it was, and says so.
TEST_F(PulseCapture, ADefaultSinkChangeIsLoggedAndTheRecordingStays) {
  testing_support::LogCapture log;
  std::atomic<std::size_t> samples{0};
  std::atomic<int> errors{0};
  auto stream = system_audio->open({16000, 1, "F32"}, [&](std::span<const float> b) { samples += b.size(); },
                                   [&](const std::string&) { ++errors; });
  ASSERT_TRUE(stream && (*stream)->start());
  ASSERT_TRUE(testing_support::eventually([&] { return samples.load() > 0; })) << "nothing recorded within a minute";
  ASSERT_TRUE(server->pactl("set-default-sink mic_in"));
  const std::string want = "[system_audio] the default output is now mic_in; the capture goes on recording test";
  EXPECT_TRUE(testing_support::eventually([&] {
    const auto lines = log.lines();
    return std::find(lines.begin(), lines.end(), want) != lines.end();
  })) << "not logged within a minute";
  const std::size_t before = samples.load();
  EXPECT_TRUE(testing_support::eventually([&] { return samples.load() > before; }));  // still recording
  EXPECT_EQ(errors.load(), 0);
  ASSERT_TRUE(server->pactl("set-default-sink test"));
}

// A 440 Hz tone plays into the default sink and an 880 Hz tone into the microphone's sink; a capture
// started through the command runs 3 s and stops: each track holds its own tone, 16 kHz mono 16-bit,
// as long as the capture ran.
TEST_F(PulseCapture, TwoTracksEachHoldTheirOwnTone) {
  const auto system_tone = write_tone(server->folder() / "440.wav", 4.5, 440);
  const auto mic_tone = write_tone(server->folder() / "880.wav", 4.5, 880);
  const auto asked = Clock::now();
  auto id = command("start_meeting_capture", {{"deviceIndex", nullptr}, {"email", "ana@example.com"}, {"token", "t"}});
  ASSERT_TRUE(id) << id.error();
  // The capture runs from here: the start returns once sound flows from both sources (an idle null
  // sink takes up to two seconds to run at the stream's latency).
  const auto began = Clock::now();
  auto system_played = play(system_tone, "test");
  auto mic_played = play(mic_tone, "mic_in");
  EXPECT_EQ(command("verify_capture_ready", {{"captureId", *id}}).value(), nullptr);
  std::this_thread::sleep_until(began + 3s);
  const auto stopping = Clock::now();
  auto r = command("stop_meeting_capture", {{"captureId", *id}});
  // The tracks run at least from the start's return to the stop, at most from the start's call to the
  // stop's return: a late look at the test's own clock only widens these bounds.
  const double at_least = std::chrono::duration<double>(stopping - began).count() - 0.1;
  const double at_most = std::chrono::duration<double>(Clock::now() - asked).count() + 0.1;
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(system_played.get());
  EXPECT_TRUE(mic_played.get());
  EXPECT_TRUE(shell.events_named("capture-error").empty());

  struct Track {
    const char* what;
    std::string path;
    double hz, other;
  };
  ASSERT_TRUE((*r)["candidate_wav_path"].is_string());
  const Track tracks[] = {{"system", (*r)["wav_path"], 440, 880}, {"microphone", (*r)["candidate_wav_path"], 880, 440}};
  for (const auto& t : tracks) {
    SCOPED_TRACE(t.what);
    auto audio = wav::read_file(t.path);
    ASSERT_TRUE(audio) << audio.error();
    EXPECT_EQ(audio->format, (wav::Format{.channels = 1, .rate = 16000, .bits = 16}));
    const double secs = static_cast<double>(audio->samples.size()) / 16000;
    EXPECT_GE(secs, at_least);
    EXPECT_LE(secs, at_most);
    const auto mid = middle(audio->samples);
    EXPECT_GT(typical_share_at(mid, t.hz, 16000), 0.8) << "the track does not hold its tone";
    EXPECT_LT(typical_share_at(mid, t.other, 16000), 0.01) << "the other track's tone leaked in";
  }
  EXPECT_GE((*r)["duration_secs"].get<double>(), at_least);
  EXPECT_LE((*r)["duration_secs"].get<double>(), at_most);
}

// The microphone's sink goes away mid-capture: "capture-error" goes out, and the stop answers the
// system track recorded up to then, finished and readable.
TEST_F(PulseCapture, TheMicrophoneGoingAwayEndsTheCaptureWithItsRecordings) {
  const auto system_tone = write_tone(server->folder() / "440-long.wav", 3.0, 440);
  const auto asked = Clock::now();
  auto id = command("start_meeting_capture", {{"deviceIndex", nullptr}, {"email", "ana@example.com"}, {"token", "t"}});
  ASSERT_TRUE(id) << id.error();
  const auto began = Clock::now();
  auto system_played = play(system_tone, "test");
  std::this_thread::sleep_for(1s);
  const auto unloading = Clock::now();
  ASSERT_TRUE(server->pactl("unload-module " + std::to_string(mic_sink_module)));
  ASSERT_TRUE(testing_support::eventually([&] { return !shell.events_named("capture-error").empty(); }));
  const auto reported = Clock::now();
  std::this_thread::sleep_for(1s);  // the stop comes well after the failure
  const auto e = shell.events_named("capture-error").front().payload;
  EXPECT_EQ(e["capture_id"], *id);
  EXPECT_EQ(e["code"], "system_audio_failed");
  EXPECT_TRUE(e["message"].get<std::string>().starts_with("Microphone disconnected or permission was revoked"))
      << e["message"];

  auto r = command("stop_meeting_capture", {{"captureId", *id}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(system_played.get());
  auto audio = wav::read_file((*r)["wav_path"].get<std::string>());
  ASSERT_TRUE(audio) << audio.error();
  const double secs = static_cast<double>(audio->samples.size()) / 16000;
  EXPECT_DOUBLE_EQ((*r)["duration_secs"].get<double>(), secs);
  // at least until the sink went away, and it ended at the failure, not at the stop a second later
  // (bounds that a late look at the test's own clock only widens)
  EXPECT_GE(secs, std::chrono::duration<double>(unloading - began).count() - 0.1);
  EXPECT_LE(secs, std::chrono::duration<double>(reported - asked).count() + 0.5);
  EXPECT_GT(typical_share_at(middle(audio->samples), 440, 16000), 0.8);
  EXPECT_EQ(command("stop_meeting_capture", {{"captureId", *id}}).error(), "This capture has already ended");
  mic_sink_module = -1;
}

}  // namespace

// The live transcript of a call: speech made with espeak-ng plays into the default sink while a capture
// started through its command runs against the stand-in of the service, which hears the streamed audio
// with its recogniser; at least one "meeting-transcript-chunk" with words comes back while it records.
TEST_F(PulseCapture, TheCallsWordsAppearLiveWhileItRecords) {
  const auto speech = server->folder() / "speech.wav";
  const std::string say = "espeak-ng -s 140 -w '" + speech.string() + "' 'go forward ten meters. go back five meters.'";
  if (std::system(say.c_str()) != 0) GTEST_SKIP() << "espeak-ng is not installed";

  testing_support::StandInServer standin;
  const std::string& origin = standin.origin();
  testing_support::WsServer speech_endpoint([&](testing_support::WsConn& c) { standin.service.serve_stream(c); });
  const std::string token = standin.sign_in("ann@example.org", "ann-secret");
  ASSERT_FALSE(token.empty());
  service_client::configure(origin);
  deepgram_ws::configure(deepgram_ws::Settings{speech_endpoint.url()});

  auto id = command("start_meeting_capture", {{"deviceIndex", nullptr}, {"email", "ann@example.org"}, {"token", token}});
  ASSERT_TRUE(id) << id.error();
  EXPECT_TRUE(server->play(speech, "test"));
  auto words = [&] {
    for (const auto& e : shell.events_named("meeting-transcript-chunk"))
      if (!e.payload.value("text", std::string()).empty()) return e.payload["text"].get<std::string>();
    return std::string();
  };
  // the stand-in answers an utterance once quiet follows it; its recogniser, built with the sanitizers, took
  // over 30 s on a busy machine
  (void)testing_support::eventually([&] { return !words().empty(); }, 150s);
  const std::string heard = words();
  auto stopped = command("stop_meeting_capture", {{"captureId", *id}});
  service_client::configure(std::nullopt);
  deepgram_ws::configure(std::nullopt);

  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_FALSE(heard.empty()) << "no transcript chunk with words arrived in the 150 s the capture ran";
  EXPECT_TRUE(shell.events_named("capture-error").empty());
}
