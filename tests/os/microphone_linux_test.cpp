// The PulseAudio microphone against a real, private PulseAudio server: a tone played into a null sink is
// recorded from a source fed by the sink's monitor, as a microphone would hear it.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <numbers>
#include <optional>
#include <sstream>
#include <thread>

#include "core/service_client.hpp"
#include "dictation/audio.hpp"
#include "dictation/press.hpp"
#include "os/linux.hpp"
#include "os/microphone_linux.hpp"
#include "meetings/session_mic.hpp"
#include "support/drive_clock.hpp"
#include "support/eventually.hpp"
#include "support/fake_service.hpp"
#include "support/headless_shell.hpp"
#include "support/os_memory.hpp"
#include "support/pulse_server.hpp"
#include "core/timing.hpp"
#include "dictation/transcription.hpp"
#include "core/wav.hpp"
#include "testing_hooks.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A tone file: `seconds` of a sine at `hz` and `amp` on every channel, 16-bit.
fs::path write_tone(const fs::path& path, std::uint32_t rate, std::uint16_t channels, double seconds, double hz,
                    float amp) {
  auto w = wav::FileWriter::create(path, {.channels = channels, .rate = rate});
  EXPECT_TRUE(w) << w.error();
  const auto frames = static_cast<std::size_t>(rate * seconds);
  std::vector<float> block;
  for (std::size_t f = 0; f < frames; ++f) {
    const auto s = static_cast<float>(amp * std::sin(2 * std::numbers::pi * hz * static_cast<double>(f) / rate));
    for (std::uint16_t c = 0; c < channels; ++c) block.push_back(s);
  }
  EXPECT_TRUE(w->write(std::span<const float>(block)));
  EXPECT_TRUE(w->finish());
  return path;
}

// Everything a stream delivered, and what it reported.
struct Capture {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<float> samples;
  std::vector<std::size_t> blocks;  // samples per delivery
  std::vector<std::string> errors;

  os::DataCallback data() {
    return [this](std::span<const float> b) {
      std::lock_guard lock(mu);
      samples.insert(samples.end(), b.begin(), b.end());
      blocks.push_back(b.size());
      cv.notify_all();
    };
  }
  os::ErrorCallback error() {
    return [this](const std::string& e) {
      std::lock_guard lock(mu);
      errors.push_back(e);
      cv.notify_all();
    };
  }
  // Bounded wait (a guard against hanging, not a measure of speed).
  template <class P>
  bool wait(P pred, std::chrono::seconds limit = 10s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return pred(*this); });
  }
};

// One channel of interleaved frames.
std::vector<float> channel(const std::vector<float>& interleaved, std::size_t channels, std::size_t c) {
  std::vector<float> out;
  for (std::size_t i = c; i < interleaved.size(); i += channels) out.push_back(interleaved[i]);
  return out;
}

// The stretch where the tone sounds: from the first to the last sample above a tenth of its level.
std::vector<float> voiced(const std::vector<float>& s, float amp) {
  auto loud = [&](float v) { return std::fabs(v) > amp / 10; };
  auto first = std::find_if(s.begin(), s.end(), loud);
  auto last = std::find_if(s.rbegin(), s.rend(), loud).base();
  if (first >= last) return {};
  return std::vector<float>(first, last);
}

// From the median time between rising zero crossings (placed between samples by interpolation), so that
// a gap the player left under load does not count.
double frequency(const std::vector<float>& s, std::uint32_t rate) {
  std::vector<double> rises;
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i - 1] < 0 && s[i] >= 0) rises.push_back(static_cast<double>(i - 1) + s[i - 1] / (s[i - 1] - s[i]));
  }
  if (rises.size() < 3) return 0;
  std::vector<double> periods;
  for (std::size_t i = 1; i < rises.size(); ++i) periods.push_back(rises[i] - rises[i - 1]);
  std::nth_element(periods.begin(), periods.begin() + static_cast<std::ptrdiff_t>(periods.size() / 2), periods.end());
  return rate / periods[periods.size() / 2];
}

float peak(const std::vector<float>& s) {
  float p = 0;
  for (float v : s) p = std::max(p, std::fabs(v));
  return p;
}

// pactl's short lists: one line per object, fields between tabs (the sample spec has spaces in it)
std::vector<std::vector<std::string>> short_list(const testing_support::PulseServer& server, const std::string& what) {
  std::vector<std::vector<std::string>> rows;
  auto out = server.pactl("list short " + what);
  if (!out) return rows;
  std::istringstream lines(*out);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string f; std::getline(in, f, '\t');) fields.push_back(f);
    rows.push_back(std::move(fields));
  }
  return rows;
}

// The sink plays: a stream feeds it and its monitor carries the sound.
bool sink_playing(const testing_support::PulseServer& server, const std::string& sink) {
  for (const auto& f : short_list(server, "sinks")) {
    if (f.size() >= 5 && f[1] == sink) return f[4] == "RUNNING";
  }
  return false;
}

// The microphone "mic" at rest: no stream records from it, and one stream (readied ahead) waits on it.
bool microphone_at_rest(const testing_support::PulseServer& server) {
  std::string index;
  for (const auto& f : short_list(server, "sources")) {
    if (f.size() >= 5 && f[1] == "mic") {
      if (f[4] == "RUNNING") return false;
      index = f[0];
    }
  }
  if (index.empty()) return false;
  for (const auto& f : short_list(server, "source-outputs")) {
    if (f.size() >= 2 && f[1] == index) return true;
  }
  return false;
}

// The tone's level: the median of the peaks of stretches a little longer than one period, so that the
// click of a gap the player left under load, or of its start, does not count.
float level(const std::vector<float>& s, std::size_t stretch) {
  std::vector<float> peaks;
  for (std::size_t at = 0; at + stretch <= s.size(); at += stretch) {
    peaks.push_back(peak(std::vector<float>(s.begin() + static_cast<std::ptrdiff_t>(at),
                                            s.begin() + static_cast<std::ptrdiff_t>(at + stretch))));
  }
  if (peaks.empty()) return 0;
  std::nth_element(peaks.begin(), peaks.begin() + static_cast<std::ptrdiff_t>(peaks.size() / 2), peaks.end());
  return peaks[peaks.size() / 2];
}

class PulseMic : public ::testing::Test {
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
    mic = os::make_pulse_microphone();
  }

  static os::InputDevice device(const std::string& id) { return {id, std::nullopt, false}; }

  static testing_support::PulseServer* server;
  static std::string* skip_reason;
  std::unique_ptr<os::Microphone> mic;
};
testing_support::PulseServer* PulseMic::server = nullptr;
std::string* PulseMic::skip_reason = nullptr;

// PulseAudio's library is opened by the first use of the microphone, not when the program starts (it is
// not linked to it); with no server to reach the call still answers, and the library stays open.
bool sound_library_loaded() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("/libpulse.so") != std::string::npos) return true;
  }
  return false;
}

TEST(PulseLibrary, IsOpenedByTheFirstUseNotAtStart) {
  // a process of its own, started afresh, whose sound server is nowhere
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const bool at_start = sound_library_loaded();
        ::setenv("PULSE_SERVER", "unix:/nonexistent/zdv-no-server", 1);
        auto mic = os::make_pulse_microphone();
        (void)mic->devices();
        std::exit(!at_start && sound_library_loaded() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(PulseMic, ListsInputsButNoMonitors) {
  auto list = mic->devices();
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].id, "mic");
  EXPECT_TRUE((*list)[0].is_default);
  ASSERT_TRUE((*list)[0].name);
  EXPECT_FALSE((*list)[0].name->empty());
  auto def = mic->default_device();
  ASSERT_TRUE(def);
  EXPECT_EQ(*def, (*list)[0]);
}

TEST_F(PulseMic, DefaultFormatIsTheSources) {
  auto f = mic->default_format(device("mic"));
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(*f, (os::AudioFormat{48000, 2, "I16"}));
  auto missing = mic->default_format(device("no-such-source"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), os::kDeviceGone);
}

TEST_F(PulseMic, RecordsWhatIsPlayed) {
  const auto tone = write_tone(server->folder() / "tone.wav", 48000, 2, 1.0, 440.0, 0.5f);
  Capture cap;
  auto stream = mic->open(device("mic"), {48000, 2, "I16"}, cap.data(), cap.error());
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->start());
  ASSERT_TRUE(server->play(tone));
  // the last of the tone reaches the source a moment after the player is done
  cap.wait([](Capture& c) { return c.samples.size() >= 2 * 48000 * 13 / 10; });
  stream->reset();
  std::lock_guard lock(cap.mu);
  EXPECT_TRUE(cap.errors.empty());
  ASSERT_FALSE(cap.blocks.empty());
  for (auto b : cap.blocks) ASSERT_EQ(b % 2, 0u);  // whole stereo frames
  auto left = voiced(channel(cap.samples, 2, 0), 0.5f);
  ASSERT_GT(left.size(), 48000u * 9 / 10);
  EXPECT_NEAR(frequency(left, 48000), 440.0, 3.0);
  EXPECT_NEAR(level(left, 48000 / 440 + 1), 0.5f, 0.01f);
  EXPECT_EQ(channel(cap.samples, 2, 0), channel(cap.samples, 2, 1));
  // fragments of about 20 ms: the median delivery is far below the server's default of seconds
  auto sizes = cap.blocks;
  std::nth_element(sizes.begin(), sizes.begin() + static_cast<std::ptrdiff_t>(sizes.size() / 2), sizes.end());
  EXPECT_LE(sizes[sizes.size() / 2], 2u * 48000 * 50 / 1000);
}

TEST_F(PulseMic, FloatSourceDeliversAsItIsAndMonoAsAsked) {
  auto sink = server->load_module("module-null-sink sink_name=fsink format=float32le rate=44100 channels=1");
  ASSERT_TRUE(sink) << sink.error();
  auto src = server->load_module("module-remap-source source_name=fmic master=fsink.monitor");
  ASSERT_TRUE(src) << src.error();
  auto f = mic->default_format(device("fmic"));
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(*f, (os::AudioFormat{44100, 1, "F32"}));

  const auto tone = write_tone(server->folder() / "tone-f.wav", 44100, 1, 0.5, 1000.0, 0.25f);
  Capture cap;
  auto stream = mic->open(device("fmic"), *f, cap.data(), cap.error());
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->start());
  ASSERT_TRUE(server->play(tone, "fsink"));
  cap.wait([](Capture& c) { return c.samples.size() >= 44100 * 7 / 10; });
  stream->reset();
  auto v = voiced(cap.samples, 0.25f);
  ASSERT_GT(v.size(), 44100u * 4 / 10);
  EXPECT_NEAR(frequency(v, 44100), 1000.0, 5.0);
  EXPECT_NEAR(level(v, 44100 / 1000 + 1), 0.25f, 0.01f);
  ASSERT_TRUE(server->pactl("unload-module " + std::to_string(*src)));
  ASSERT_TRUE(server->pactl("unload-module " + std::to_string(*sink)));
}

TEST_F(PulseMic, NothingArrivesBeforeStart) {
  const auto tone = write_tone(server->folder() / "short.wav", 48000, 2, 0.3, 440.0, 0.5f);
  Capture cap;
  auto stream = mic->open(device("mic"), {48000, 2, "I16"}, cap.data(), cap.error());
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE(server->play(tone));
  std::this_thread::sleep_for(100ms);
  std::lock_guard lock(cap.mu);
  EXPECT_TRUE(cap.samples.empty());
}

TEST_F(PulseMic, SourceGoingAwayIsReported) {
  auto sink = server->load_module("module-null-sink sink_name=gsink rate=48000");
  ASSERT_TRUE(sink) << sink.error();
  auto src = server->load_module("module-remap-source source_name=gmic master=gsink.monitor");
  ASSERT_TRUE(src) << src.error();
  Capture cap;
  auto stream = mic->open(device("gmic"), {48000, 2, "I16"}, cap.data(), cap.error());
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->start());
  ASSERT_TRUE(cap.wait([](Capture& c) { return !c.blocks.empty(); }));  // it runs
  ASSERT_TRUE(server->pactl("unload-module " + std::to_string(*src)));
  ASSERT_TRUE(cap.wait([](Capture& c) { return !c.errors.empty(); }));
  {
    std::lock_guard lock(cap.mu);
    EXPECT_EQ(cap.errors, (std::vector<std::string>{std::string(os::kDeviceGone)}));
  }
  stream->reset();
  ASSERT_TRUE(server->pactl("unload-module " + std::to_string(*sink)));
  // the facility goes on working for the other devices
  auto list = mic->devices();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 1u);
}

TEST_F(PulseMic, MonitorAsDefaultMeansNoMicrophone) {
  ASSERT_TRUE(server->pactl("set-default-source test.monitor"));
  EXPECT_FALSE(mic->default_device());
  auto list = mic->devices();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_FALSE((*list)[0].is_default);
  ASSERT_TRUE(server->pactl("set-default-source mic"));
  EXPECT_TRUE(mic->default_device());
}

// Connections of this process to the server, as pactl lists its clients.
std::size_t own_clients(const testing_support::PulseServer& server) {
  auto list = server.pactl("list clients short");
  if (!list) return 0;
  const auto self = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  std::size_t n = 0;
  for (std::size_t at = 0; (at = list->find(self, at)) != std::string::npos; at += self.size()) ++n;
  return n;
}

// Once the microphone is gone the stream is its connection's last owner, and the connection's own loop
// thread cannot end it: another thread does, and the connection goes.
TEST_F(PulseMic, ReleasedFromItsOwnCallback) {
  for (const bool microphone_gone : {false, true}) {
    SCOPED_TRACE(microphone_gone ? "the microphone went first" : "the microphone stays");
    mic = os::make_pulse_microphone();
    Capture cap;
    std::unique_ptr<os::InputStream> stream;
    std::mutex mu;
    std::atomic<int> calls{0};
    auto opened = mic->open(
        device("mic"), {48000, 2, "F32"},
        [&](std::span<const float>) {
          ++calls;
          std::lock_guard lock(mu);
          stream.reset();  // allowed: no callback runs afterwards
        },
        cap.error());
    ASSERT_TRUE(opened) << opened.error();
    {
      std::lock_guard lock(mu);
      stream = std::move(*opened);
      ASSERT_TRUE(stream->start());
    }
    if (microphone_gone) mic.reset();
    const auto tone = write_tone(server->folder() / "tone-r.wav", 48000, 2, 0.2, 440.0, 0.5f);
    ASSERT_TRUE(server->play(tone));
    (void)testing_support::eventually([&] { return calls != 0; });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(calls, 1);
    {
      std::lock_guard lock(mu);
      EXPECT_FALSE(stream);
    }
    if (microphone_gone) {
      (void)testing_support::eventually([&] { return own_clients(*server) == 0; });
      EXPECT_EQ(own_clients(*server), 0u);
    } else {
      EXPECT_EQ(own_clients(*server), 1u);  // the microphone's connection
    }
  }
}

TEST_F(PulseMic, UnknownSourceCannotBeOpened) {
  Capture cap;
  auto stream = mic->open(device("no-such-source"), {48000, 2, "I16"}, cap.data(), cap.error());
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error(), os::kDeviceGone);
}

// The whole dictation on real parts: the recorder on this server's "mic", the finishing, and the request
// to a stand-in of the service, which receives a 16 kHz mono WAV of the tone that was played.
TEST_F(PulseMic, DictationFromTheMicrophoneToTheService) {
  auto& mem = os::install_memory_backend();  // granted permissions; the microphone is the real one
  os::Backend backend{*mic,        mem.system_audio, mem.clipboard,   mem.keys,    mem.shortcuts, mem.foreground,
                      mem.secrets, mem.opener,       mem.permissions, mem.screens, mem.session,   mem.autostart};
  os::install(backend);
  testing_support::HeadlessShell shell;
  testing_support::FakeService api;
  api.script("/api/transcribe", {testing_support::FakeService::text("A tone, transcribed.", "en")});
  service_client::configure(api.origin());
  transcription::configure(transcription::Settings{30s});

  const auto tone = write_tone(server->folder() / "dictation.wav", 48000, 2, 1.0, 440.0, 0.5f);
  press::forget_presses();
  constexpr press::Number PRESS = 1;  // the shortcut's first press, as the page names it
  ASSERT_TRUE(audio::start_recording_blocking(std::nullopt, PRESS));
  ASSERT_TRUE(server->play(tone));
  // the end of the tone may still be on its way: the quiet after it has arrived once the level falls
  ASSERT_TRUE(testing_support::eventually([] { return audio::volume_level() < 0.01f; }));
  transcription::DictationOptions options;
  options.email = "ana@example.com";
  options.token = "token";
  options.press = PRESS;
  auto r = transcription::stop_and_transcribe(options);
  press::forget_presses();
  service_client::configure(std::nullopt);
  transcription::configure(std::nullopt);
  os::install_memory_backend();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->text, "A tone, transcribed.");
  EXPECT_EQ(r->language, "en");
  EXPECT_TRUE(shell.events_named("capture-error").empty());

  auto reqs = api.requests("/api/transcribe");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Content-Type"), "audio/wav");
  const auto& body = reqs[0].body;
  auto sent = wav::read(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(sent->format, (wav::Format{.channels = 1, .rate = 16000, .bits = 16}));
  ASSERT_GT(sent->samples.size(), 16000u + 4000u);
  for (std::size_t i = sent->samples.size() - 4000; i < sent->samples.size(); ++i) ASSERT_EQ(sent->samples[i], 0);
  std::vector<float> heard;
  for (auto s : sent->samples) heard.push_back(wav::from_i16(s));
  auto v = voiced(heard, 0.5f);
  ASSERT_GT(v.size(), 16000u * 9 / 10);
  EXPECT_NEAR(frequency(v, 16000), 440.0, 3.0);
  // both channels carried the tone at half scale; the 80 Hz high-pass takes a little off at 440 Hz
  EXPECT_NEAR(level(v, 16000 / 440 + 1), 0.5 * 440.0 / std::hypot(440.0, 80.0), 0.02);
}

// The first words of a dictation. A source that has run idle runs at a long latency, and a new stream's
// low latency takes effect only at its next wake-up: what sounded before that never reached the stream,
// and a dictation lost its first second. With the stream readied ahead (as the application does at its
// start and after every dictation), a dictation holds the sound from the start's return to the stop, from
// its first samples on: the first dictation after a quiet spell and the next one alike. The tone plays
// before the key is pressed, so the check does not hang on which of two processes the machine runs first
// (sound played while the start is still running is the sound server's to hand on, and a starved server
// hands it on late whatever the program does).
TEST_F(PulseMic, ADictationKeepsItsFirstSamples) {
  auto& mem = os::install_memory_backend();
  os::Backend backend{*mic,        mem.system_audio, mem.clipboard,   mem.keys,    mem.shortcuts, mem.foreground,
                      mem.secrets, mem.opener,       mem.permissions, mem.screens, mem.session,   mem.autostart};
  os::install(backend);
  testing_support::HeadlessShell shell;
  // long enough to outlast a start, the dictation and the stop on a busy machine
  const auto tone = server->folder() / "long.wav";
  {
    auto w = wav::FileWriter::create(tone, {.channels = 2, .rate = 48000});
    ASSERT_TRUE(w) << w.error();
    std::vector<float> block;
    for (std::size_t f = 0; f < 48000 * 6; ++f) {
      const auto v = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(f) / 48000));
      block.push_back(v);
      block.push_back(v);
    }
    ASSERT_TRUE(w->write(std::span<const float>(block)));
    ASSERT_TRUE(w->finish());
  }
  audio::prepare();
  for (int dictation = 1; dictation <= 2; ++dictation) {
    SCOPED_TRACE(fmt::format("dictation {}", dictation));
    // the microphone at rest, as when the user presses the key: no recording runs, the stream readied
    // for the next one is there, and the source has gone quiet long enough to fall back to its idle
    // latency
    ASSERT_TRUE(testing_support::eventually([&] { return microphone_at_rest(*server); }));
    std::this_thread::sleep_for(3s);
    // the user is already speaking when the key goes down
    std::jthread player([&] {
      if (auto played = server->play(tone); !played) ADD_FAILURE() << played.error();
    });
    ASSERT_TRUE(testing_support::eventually([&] { return sink_playing(*server, "test"); }))
        << server->pactl("list short sinks").value_or("");
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(audio::start_recording_blocking(std::nullopt));
    const auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(2s);  // the dictation itself
    const auto stopping = std::chrono::steady_clock::now();
    auto bytes = audio::stop_recording_internal();
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_TRUE(bytes) << bytes.error();
    auto sent = wav::read(std::span<const std::uint8_t>(*bytes));
    ASSERT_TRUE(sent) << sent.error();
    ASSERT_GT(sent->samples.size(), audio::SILENCE_SAMPLES);
    const double recorded = static_cast<double>(sent->samples.size() - audio::SILENCE_SAMPLES) / 16000.0;
    const auto seconds = [](auto d) { return std::chrono::duration<double>(d).count(); };
    constexpr double tail = 0.160, fragment = 0.040;
    // The tail is there to take in what the sound server still holds when the key is let go: on a busy
    // machine part of it is still on its way at the stop, and the take waits for it, but nothing said
    // before the stop may be missing. A late look at the test's own clock only widens these bounds.
    EXPECT_GE(recorded, seconds(stopping - started));
    EXPECT_LE(recorded, seconds(stopped - asked) + tail + fragment);
    // and the tone is there from the first samples: no stretch of silence where the source woke late (a
    // source woken from its idle latency lost 1-2 s; a starved server or player may open with some tens
    // of milliseconds of silence, 44 ms seen at a load of 22 on eight cores)
    constexpr double late_wake = 0.250;
    std::vector<float> heard;
    for (auto s : sent->samples) heard.push_back(wav::from_i16(s));
    const auto first = std::find_if(heard.begin(), heard.end(), [](float v) { return std::fabs(v) > 0.05f; });
    EXPECT_LE(first - heard.begin(), static_cast<std::ptrdiff_t>(16000 * late_wake));
    const auto v = voiced(heard, 0.5f);
    ASSERT_GT(v.size(), 16000u);
    EXPECT_NEAR(frequency(v, 16000), 440.0, 3.0);
  }
  audio::stand_down();
  os::install_memory_backend();
}

// A microphone in front of the real facility that notes every sample it hands on, so a test can wait
// for what it played to have reached the track.
class NotingMicrophone final : public os::Microphone {
 public:
  explicit NotingMicrophone(os::Microphone& real) : real_(real) {}
  std::expected<std::vector<os::InputDevice>, std::string> devices() override { return real_.devices(); }
  std::optional<os::InputDevice> default_device() override { return real_.default_device(); }
  std::expected<os::AudioFormat, std::string> default_format(const os::InputDevice& d) override {
    return real_.default_format(d);
  }
  std::expected<std::unique_ptr<os::InputStream>, std::string> open(const os::InputDevice& d, const os::AudioFormat& f,
                                                                    os::DataCallback on_data,
                                                                    os::ErrorCallback on_error) override {
    return real_.open(d, f,
                      [this, on_data = std::move(on_data)](std::span<const float> b) {
                        on_data(b);  // the track has it once this returns
                        std::lock_guard lock(cap.mu);
                        cap.samples.insert(cap.samples.end(), b.begin(), b.end());
                        cap.cv.notify_all();
                      },
                      std::move(on_error));
  }
  Capture cap;

 private:
  os::Microphone& real_;
};

// Where `part` begins inside `whole`, if it does.
std::optional<std::size_t> find_run(const std::vector<std::int16_t>& whole, const std::vector<std::int16_t>& part) {
  auto at = std::search(whole.begin(), whole.end(), part.begin(), part.end());
  if (at == whole.end()) return std::nullopt;
  return static_cast<std::size_t>(at - whole.begin());
}

// The meeting's microphone track on a 16-bit source at 16 kHz: each sample played is in the track's file
// as it was played (16-bit samples are handed over as s / 32768 and the track takes s / 32767).
TEST_F(PulseMic, AMeetingsMicrophoneTrackCopiesA16BitSourceAt16kHzExactly) {
  auto sink = server->load_module("module-null-sink sink_name=s16sink format=s16le rate=16000 channels=1");
  ASSERT_TRUE(sink) << sink.error();
  auto src = server->load_module("module-remap-source source_name=m16 master=s16sink.monitor");
  ASSERT_TRUE(src) << src.error();
  ASSERT_TRUE(server->pactl("set-default-source m16"));
  auto f = mic->default_format(device("m16"));
  ASSERT_TRUE(f) << f.error();
  ASSERT_EQ(*f, (os::AudioFormat{16000, 1, "I16"}));

  // a second of varied values over the whole range, between quiet stretches
  std::vector<std::int16_t> pattern;
  std::uint32_t x = 12345;
  for (int i = 0; i < 16000; ++i) {
    x = x * 1664525u + 1013904223u;
    pattern.push_back(static_cast<std::int16_t>(static_cast<int>(x >> 16) % 65535 - 32767));
  }
  pattern.front() = 32767, pattern.back() = -32767;
  const auto file = server->folder() / "pattern16.wav";
  {
    auto w = wav::FileWriter::create(file, {.channels = 1, .rate = 16000});
    ASSERT_TRUE(w) << w.error();
    std::vector<std::int16_t> all(3200, 0);
    all.insert(all.end(), pattern.begin(), pattern.end());
    all.insert(all.end(), 8000, 0);
    ASSERT_TRUE(w->write(std::span<const std::int16_t>(all)));
    ASSERT_TRUE(w->finish());
  }

  auto& mem = os::install_memory_backend();
  NotingMicrophone noting(*mic);
  os::Backend backend{noting,      mem.system_audio, mem.clipboard,   mem.keys,    mem.shortcuts, mem.foreground,
                      mem.secrets, mem.opener,       mem.permissions, mem.screens, mem.session,   mem.autostart};
  os::install(backend);
  struct Restore {  // whatever way the test ends, before the facility in front goes
    ~Restore() {
      (void)session_mic::stop_session_mic_recording_internal();
      os::install_memory_backend();
    }
  } restore;
  auto path = session_mic::start_session_mic_recording_internal();
  ASSERT_TRUE(path) << path.error();
  ASSERT_TRUE(server->play(file, "s16sink"));
  // What the facility handed over: the played samples as s / 32768, exactly. A player starved under load
  // leaves gaps between the server's blocks, so the pattern is looked for in pieces of 10 ms.
  constexpr std::size_t PIECE = 160;
  auto pieces_in = [&](const std::vector<std::int16_t>& where) {
    std::vector<std::size_t> found;
    for (std::size_t at = 0; at + PIECE <= pattern.size(); at += PIECE) {
      const std::vector<std::int16_t> piece(pattern.begin() + static_cast<std::ptrdiff_t>(at),
                                            pattern.begin() + static_cast<std::ptrdiff_t>(at + PIECE));
      if (find_run(where, piece)) found.push_back(at);
    }
    return found;
  };
  std::vector<std::size_t> handed_pieces;
  const bool arrived = noting.cap.wait([&](Capture& c) {
    std::vector<std::int16_t> handed;
    for (float v : c.samples) handed.push_back(static_cast<std::int16_t>(v * 32768.0f));
    handed_pieces = pieces_in(handed);
    return handed_pieces.size() >= pattern.size() / PIECE * 9 / 10;
  }, 30s);
  auto r = session_mic::stop_session_mic_recording_internal();
  (void)server->pactl("set-default-source mic");
  ASSERT_TRUE(server->pactl("unload-module " + std::to_string(*src)));
  ASSERT_TRUE(server->pactl("unload-module " + std::to_string(*sink)));
  ASSERT_TRUE(arrived) << "pieces handed over as played: " << handed_pieces.size() << " of " << pattern.size() / PIECE;
  ASSERT_TRUE(r) << r.error().message;

  auto track = wav::read_file(r->wav_path);
  ASSERT_TRUE(track) << track.error();
  EXPECT_EQ(track->format, (wav::Format{.channels = 1, .rate = 16000, .bits = 16}));
  const auto kept = pieces_in(track->samples);
  const auto changed = std::count_if(handed_pieces.begin(), handed_pieces.end(), [&](std::size_t at) {
    return std::find(kept.begin(), kept.end(), at) == kept.end();
  });
  EXPECT_EQ(changed, 0) << "pieces the track holds otherwise than they were handed over, of " << handed_pieces.size();
  fs::remove(r->wav_path);
}

// ---- a hung sound server -----------------------------------------------------------------------------

// A sound server that takes connections and never answers: a listening unix socket nobody reads (the
// kernel completes each connection). PULSE_SERVER points at it while the test runs; the clock is a manual
// one, moved on whenever somebody waits on it, so the limits pass in milliseconds.
class SilentServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("PULSE_SERVER")) saved_ = old;
    dir_ = fs::temp_directory_path() / fmt::format("zdv-silent-pulse-{}", ::getpid());
    fs::create_directories(dir_);
    const auto path = (dir_ / "native").string();
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd_, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof(addr.sun_path));
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(fd_, 16), 0);
    ::setenv("PULSE_SERVER", ("unix:" + path).c_str(), 1);
    timing::install(&clock_);
  }
  void TearDown() override {
    timing::install(nullptr);
    if (fd_ >= 0) ::close(fd_);
    fs::remove_all(dir_);
    if (saved_) {
      ::setenv("PULSE_SERVER", saved_->c_str(), 1);
    } else {
      ::unsetenv("PULSE_SERVER");
    }
  }
  template <class F>
  auto drive(F f) {
    return testing_support::drive_clock(clock_, std::move(f));
  }

  timing::ManualClock clock_;
  fs::path dir_;
  int fd_ = -1;
  std::optional<std::string> saved_;
};

TEST_F(SilentServer, EveryMicrophoneCallGivesUpWithItsOwnText) {
  const std::string silent(os::kSoundServerSilent);
  EXPECT_EQ(silent, "The sound server does not answer. Check that PulseAudio or PipeWire is running, then retry.");
  auto mic = os::make_pulse_microphone();
  auto list = drive([&] { return mic->devices(); });
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), silent);
  EXPECT_FALSE(drive([&] { return mic->default_device(); }));
  auto format = drive([&] { return mic->default_format({"mic", std::nullopt, true}); });
  ASSERT_FALSE(format);
  EXPECT_EQ(format.error(), silent);
  auto stream = drive([&] {
    return mic->open({"mic", std::nullopt, true}, {48000, 1, "F32"}, [](std::span<const float>) {},
                     [](const std::string&) {});
  });
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error(), silent);
}

TEST_F(SilentServer, ThePermissionProbeSaysTheServerDoesNotAnswer) {
  auto perms = os::make_linux_permissions();
  auto state = drive([&] { return perms->status(); });
  EXPECT_EQ(state.microphone, os::Access::denied);
  EXPECT_EQ(state.microphone_problem, os::MicrophoneProblem::sound_server_silent);
  EXPECT_EQ(drive([&] { return perms->request(os::Permission::microphone); }), os::Access::denied);
}

// What the user sees when a dictation starts: the sound server's text, not a missing permission.
TEST_F(SilentServer, ADictationStartSaysTheServerDoesNotAnswer) {
  auto& mem = os::install_memory_backend();
  auto mic = os::make_pulse_microphone();
  auto perms = os::make_linux_permissions();
  os::Backend backend{*mic,        mem.system_audio, mem.clipboard, mem.keys,    mem.shortcuts, mem.foreground,
                      mem.secrets, mem.opener,       *perms,        mem.screens, mem.session,   mem.autostart};
  os::install(backend);
  auto r = drive([] { return audio::start_recording_blocking(std::nullopt); });
  os::install_memory_backend();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), os::kSoundServerSilent);
}

}  // namespace
