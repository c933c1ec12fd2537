// The dictation recorder and its finishing, on the scripted microphone with a manual clock: the WAV
// bytes that come out are read back and checked as a listener would (rate, length, tone, level), and the
// pure steps are pinned to golden values.

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <numbers>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "dictation/audio.hpp"
#include "dictation/press.hpp"
#include "core/exec.hpp"
#include "core/platform.hpp"
#include "support/eventually.hpp"
#include "support/drive_clock.hpp"
#include "support/headless_shell.hpp"
#include "support/log_capture.hpp"
#include "support/os_memory.hpp"
#include "core/timers.hpp"
#include "core/timing.hpp"
#include "core/wav.hpp"
#include "testing_hooks.hpp"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Start, the microphone check and the device list must all return this text word for word, both
// when access is denied and when it is not yet determined.
constexpr std::string_view MIC_REQUIRED = "Microphone permission is required. Open Settings → Permissions in Zandorvine.";

// One manual clock for the whole program: the timer service's thread may still be asleep on it.
timing::ManualClock& manual() {
  // Allocated and never deleted, so no static destructor can take the clock away from a thread
  // that still holds it at exit.
  static auto* clock = new timing::ManualClock();
  return *clock;
}

// Interleaved frames: a sine on channel 0, `others` times it on the other channels.
std::vector<float> tone(std::uint32_t rate, std::uint16_t channels, double seconds, double hz, float amp,
                        float others = 1.0f) {
  // A fractional frame count is cut off. The result has frames × channels values, so one second at
  // 22050 Hz on 6 channels gives 132300 floats.
  const auto frames = static_cast<std::size_t>(rate * seconds);
  std::vector<float> out(frames * channels);
  for (std::size_t f = 0; f < frames; ++f) {
    const auto s = static_cast<float>(amp * std::sin(2 * std::numbers::pi * hz * static_cast<double>(f) / rate));
    for (std::uint16_t c = 0; c < channels; ++c) out[f * channels + c] = c == 0 ? s : s * others;
  }
  return out;
}

// Zero crossings per second of the middle of a signal.
double frequency(std::span<const std::int16_t> s, std::uint32_t rate) {
  // A full cycle crosses zero twice, hence the halving at the end. A 440 Hz tone over 12800
  // samples at 16 kHz lasts 0.8 s and crosses about 704 times: 704 / 2 / 0.8 = 440. One crossing
  // more or less shifts the result by 0.625 Hz.
  int crossings = 0;
  // Zero counts as positive here, so a positive wave that touches zero and rises again adds no
  // crossing.
  for (std::size_t i = 1; i < s.size(); ++i) crossings += (s[i - 1] < 0) != (s[i] < 0);
  return crossings / 2.0 / (static_cast<double>(s.size()) / rate);
}

// Scales by 32767, the figure the recorder clamps to, so full scale reads as 1.0. The span must
// not be empty: the mean would be 0 / 0.
double rms(std::span<const std::int16_t> s) {
  double sum = 0;
  for (auto v : s) sum += (v / 32767.0) * (v / 32767.0);
  return std::sqrt(sum / static_cast<double>(s.size()));
}

// The recorder, the clock, the backend and the update gate are process-wide, so each test sets
// them up afresh and clears them afterwards. Tests deliver audio through mem, and read results
// from the WAV, the log and the shell's events.
class Recorder : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests that install another backend inside a loop work on the reference they get from that
    // call instead of on mem.
    mem = &os::install_memory_backend();
    // The manual clock goes in before the recorder is touched, so a wait in the cleanup that
    // follows is not measured in real time.
    timing::install(&manual());
    (void)audio::abort_recording();
    audio::reset_level();
  }
  // The recordings and presses are forgotten while the test's backend and clock are still
  // installed; the clock goes last. Ending the update install matters to GateRefusalOpensNothing,
  // which begins one and leaves it open: the next test's start would be refused.
  void TearDown() override {
    audio::forget_recordings();
    press::forget_presses();
    (void)platform::end_update_install();
    os::install_memory_backend();
    timing::install(nullptr);
  }

  // Runs f on another thread, moving the manual clock on whenever somebody sleeps on it.
  template <class F>
  auto drive(F f) {
    return testing_support::drive_clock(manual(), std::move(f));
  }
  // The stop sleeps on the manual clock during its tail, so a direct call from the test thread
  // would never return: nobody would be left to move the clock. Tests that must act during the
  // tail run the stop on a thread of their own instead.
  std::expected<Bytes, std::string> stop() { return drive([] { return audio::stop_recording_internal(); }); }

  void use_device(std::uint32_t rate, std::uint16_t channels, std::string format = "F32") {
    // The device is the default one, so a start without an index finds it. The last two fields
    // stay empty because they hold the errors for building and for starting the stream.
    mem->mic.set_devices({{{"mic-1", "Desk Microphone", true}, os::AudioFormat{rate, channels, std::move(format)}, {}, {}}});
  }
  // Starts, delivers the blocks (20 ms each) and waits until they are in the store.
  void record(const std::vector<float>& interleaved, std::uint32_t rate, std::uint16_t channels) {
    // A failed assertion leaves only this helper, not the test that called it.
    ASSERT_TRUE(audio::start_recording_blocking(std::nullopt));
    // The division comes first, so a block is always a whole number of frames and no push splits a
    // frame between channels: 44100 / 50 × 2 = 1764 floats, which is 882 stereo frames.
    const std::size_t block = rate / 50 * channels;
    for (std::size_t at = 0; at < interleaved.size(); at += block) {
      // The last block may be short. 1600 mono samples at 16 kHz make exactly five blocks of 320,
      // while a length that does not divide ends with the remainder.
      const auto end = std::min(interleaved.size(), at + block);
      ASSERT_TRUE(mem->mic.push(std::vector<float>(interleaved.begin() + at, interleaved.begin() + end)));
    }
    mem->mic.flush();
  }

  testing_support::HeadlessShell shell;
  // Not owned; null until SetUp has run.
  os::MemoryBackend* mem = nullptr;
};

// ---- finishing: golden values ---------------------------------------------------------------------

TEST(Finishing, HighPassCoefficients) {
  struct Case {
    std::uint32_t rate;
    // 502.65485 is 2π × 80, which puts the cutoff at 80 Hz. At 48000 Hz the quotient is 0.010472
    // and the coefficient 0.989528.
    float exact;      // 1 + (-502.65485 / rate) in single precision
    double printed;   // as the figures are usually written
  };
  for (auto c : {Case{8000, 0x1.dfd48p-1f, 0.93717}, Case{16000, 0x1.efea4p-1f, 0.96858},
                 Case{22050, 0x1.f4541p-1f, 0.97720}, Case{44100, 0x1.fa2a08p-1f, 0.98860},
                 Case{48000, 0x1.faa36ap-1f, 0.98953}, Case{96000, 0x1.fd51b6p-1f, 0.99476}}) {
    SCOPED_TRACE(c.rate);
    // The exact comparison pins every bit of the float, so a reordered or double-precision
    // calculation that rounds differently fails here. The looser one below ties the hex literal to
    // a readable figure, within half a unit of its fifth decimal.
    EXPECT_EQ(audio::highpass_coefficient(c.rate), c.exact);
    EXPECT_NEAR(audio::highpass_coefficient(c.rate), c.printed, 5e-6);
  }
}

// Each output is the input's change plus the coefficient times the previous output. The third is
// -0.25 - 0.5 + 0 = -0.75, and the fourth 1.25 - 0.989528 × 0.75 = 0.50785. The first output is 0
// whatever the first input was.
TEST(Finishing, HighPassGoldenVector) {
  std::vector<float> x = {0.5f, 0.5f, -0.25f, 1.0f, 0.0f, 0.0f, 0.125f, -1.0f};
  auto m = audio::highpass(x, 48000);
  const std::vector<float> expected = {0.0f,          0.0f,           -0x1.8p-1f,    0x1.04057p-1f,
                                       -0x1.fd6744p-2f, -0x1.f811a4p-2f, -0x1.72ca52p-2f, -0x1.7bba14p+0f};
  // The filter works in place: x now holds the output, and the input is gone.
  EXPECT_EQ(x, expected);
  // The peak is an absolute value, taken here from the last output of about -1.483. It lies beyond
  // full scale, so the filter itself does not clamp.
  EXPECT_EQ(m.peak, 0x1.7bba14p+0f);  // the output's measure rides along
  EXPECT_FLOAT_EQ(m.rms, audio::measure(x).rms);
}

TEST(Finishing, HighPassRemovesAConstantOffset) {
  std::vector<float> x(1000, 0.3f);
  auto m = audio::highpass(x, 44100);
  // Exact zero is fair to ask: the first output is 0 and each later change is 0, so there is no
  // decaying start-up to wait for.
  for (float v : x) ASSERT_EQ(v, 0.0f);
  EXPECT_EQ(m.peak, 0.0f);
}

TEST(Finishing, MeasureIgnoresNanForThePeak) {
  const std::vector<float> x = {0.5f, -0.75f, std::numeric_limits<float>::quiet_NaN(), 0.25f};
  // 0.75 comes from the negative sample, so the peak goes by magnitude, and the NaN after it
  // neither replaces nor resets it.
  EXPECT_EQ(audio::measure(x).peak, 0.75f);
  EXPECT_EQ(audio::measure({}).peak, 0.0f);
  // An empty signal must give 0 and not the NaN that dividing by its length would produce.
  EXPECT_EQ(audio::measure({}).rms, 0.0f);
  const std::vector<float> y = {0.6f, -0.8f};
  // (0.36 + 0.64) / 2 = 0.5, so the expected value is its root.
  EXPECT_FLOAT_EQ(audio::measure(y).rms, std::sqrt(0.5f));
}

TEST(Finishing, ResampledCountIsTruncated) {
  struct Case {
    std::uint32_t rate;
    std::size_t n, m;
  };
  // The count is n × 16000 / rate with the fraction dropped: 1000 samples at 22050 Hz give 725.6,
  // hence 725. Very short input can vanish altogether, as 2 samples at 44100 Hz give 0.7 and so 0.
  for (auto c : {Case{8000, 0, 0},      Case{8000, 3, 6},       Case{8000, 8001, 16002},  Case{16000, 3, 3},
                 Case{16000, 16001, 16001}, Case{22050, 1, 0},   Case{22050, 1000, 725},   Case{22050, 22051, 16000},
                 Case{44100, 2, 0},     Case{44100, 1000, 362}, Case{44100, 44099, 15999}, Case{44100, 44101, 16000},
                 Case{48000, 3, 1},     Case{48000, 48000, 16000}, Case{48000, 48001, 16000}, Case{96000, 1000, 166},
                 Case{96000, 96001, 16000}}) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.n);
    EXPECT_EQ(audio::resampled_count(c.n, c.rate), c.m);
    std::vector<float> x(c.n, 0.25f);
    // The resampler must produce exactly the number that the counting function promises, including
    // nothing at all for the zero cases.
    EXPECT_EQ(audio::resample_16k(x, c.rate).size(), c.m);
  }
}

TEST(Finishing, ResampledValues) {
  std::vector<float> x(10);
  for (int k = 0; k < 10; ++k) x[k] = static_cast<float>(k * 0.1 - 0.3);
  // Output i lies at input position i × rate / 16000 and is interpolated linearly between its
  // neighbours. At 44100 Hz the second output sits at 2.75625, and on this ramp that is 0.275625 -
  // 0.3 = -0.024375.
  EXPECT_EQ(audio::resample_16k(x, 44100), (std::vector<float>{-0x1.333334p-2f, -0x1.8f5c2ap-6f, 0x1.0147aep-2f}));
  EXPECT_EQ(audio::resample_16k(x, 22050),
            (std::vector<float>{-0x1.333334p-2f, -0x1.4c28f6p-3f, -0x1.8f5c2ap-6f, 0x1.d0a3d8p-4f, 0x1.0147aep-2f,
                                0x1.8e6666p-2f, 0x1.0dc29p-1f}));
  EXPECT_EQ(audio::resample_16k(x, 96000), (std::vector<float>{-0x1.333334p-2f}));
  // At 16 kHz the samples must come through bit for bit, with no interpolation error.
  EXPECT_EQ(audio::resample_16k(x, 16000), x);

  // At 48 kHz every output position is a whole number, so inputs are picked out unchanged. Ten
  // inputs give three outputs, and x[9] is never reached.
  auto every_third = audio::resample_16k(x, 48000);
  EXPECT_EQ(every_third, (std::vector<float>{x[0], x[3], x[6]}));

  // upsampling: odd outputs are the means of neighbours, the last output repeats the last input
  const std::vector<float> y = {0.0f, 1.0f, -0.5f};
  EXPECT_EQ(audio::resample_16k(y, 8000), (std::vector<float>{0.0f, 0.5f, 1.0f, 0.25f, -0.5f, -0.5f}));
}

TEST(Finishing, WavLayoutAndLengths) {
  struct Case {
    std::uint32_t rate;
    std::size_t n;
    std::size_t out;  // samples in the WAV, zeros included
  };
  // The WAV length is the resampled count plus 4000 zeros. For 1000 samples at 8 kHz that is 2000
  // + 4000 = 6000.
  for (auto c : {Case{48000, 48000, 20000}, Case{48000, 48001, 20000}, Case{16000, 1234, 5234},
                 Case{8000, 1000, 6000}, Case{44100, 44100, 20000}, Case{22050, 22050, 20000},
                 Case{96000, 96000, 20000}}) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.n);
    std::vector<float> x(c.n);
    // The alternating sign keeps the signal alive through the high-pass, which would flatten a
    // constant to zero.
    for (std::size_t i = 0; i < c.n; ++i) x[i] = (i % 2) ? 0.1f : -0.1f;
    auto bytes = audio::finish_recording(std::move(x), c.rate);
    ASSERT_TRUE(bytes) << bytes.error();
    ASSERT_EQ(bytes->size(), 44 + 2 * c.out);
    // The header is rebuilt from the expected length and compared byte for byte, so a wrong size
    // field shows even when the samples are right.
    auto h = wav::header({.channels = 1, .rate = 16000}, static_cast<std::uint32_t>(2 * c.out));
    EXPECT_TRUE(std::equal(h.begin(), h.end(), bytes->begin()));
    auto audio = wav::read(*bytes);
    ASSERT_TRUE(audio);
    // The local variable named audio does not get in the way of audio::SILENCE_SAMPLES: a name
    // before :: is looked up only among namespaces, types and templates whose specialisations are
    // types.
    for (std::size_t i = c.out - audio::SILENCE_SAMPLES; i < c.out; ++i) ASSERT_EQ(audio->samples[i], 0) << i;
  }
  // the edge case figures: 48000 samples at 48 kHz give RIFF 40036 and data 40000
  auto b = audio::finish_recording(std::vector<float>(48000, 0.2f), 48000);
  ASSERT_TRUE(b);
  // 44 header bytes plus 20000 samples of 2 bytes. The RIFF size leaves out the first 8 bytes,
  // giving 40036 = 0x9C64, and the data size is 40000 = 0x9C40; both are stored low byte first.
  EXPECT_EQ(b->size(), 40044u);
  EXPECT_EQ((Bytes{(*b)[4], (*b)[5], (*b)[6], (*b)[7]}), (Bytes{0x64, 0x9C, 0, 0}));
  EXPECT_EQ((Bytes{(*b)[40], (*b)[41], (*b)[42], (*b)[43]}), (Bytes{0x40, 0x9C, 0, 0}));
}

TEST(Finishing, SamplesAreClampedAndTruncated) {
  // 16 kHz goes through unresampled; after the filter's first output (0) an impulse of +3 is clamped
  std::vector<float> x = {0.0f, 3.0f, 3.0f, -3.0f};
  auto b = audio::finish_recording(x, 16000);
  ASSERT_TRUE(b);
  auto a = wav::read(*b);
  ASSERT_TRUE(a);
  // filter: 0, 3, 3a, 3a·a − 6 → 0, clamp(3) = 32767, clamp(2.9057…) = 32767, clamp(−3.18…) = −32767
  EXPECT_EQ(std::vector<std::int16_t>(a->samples.begin(), a->samples.begin() + 4),
            (std::vector<std::int16_t>{0, 32767, 32767, -32767}));
  // small values truncate toward zero: 0.5 and 1.9 steps of full scale give 0 and 1, −1.9 gives −1
  struct Case {
    float in;
    std::int16_t out;
  };
  // The figures tell truncation from its neighbours: rounding to nearest would turn 1.9 into 2,
  // and flooring would turn -1.9 into -2.
  for (auto c : {Case{0.5f / 32767, 0}, Case{1.9f / 32767, 1}, Case{-1.9f / 32767, -1}}) {
    SCOPED_TRACE(c.in);
    auto small = audio::finish_recording(std::vector<float>{0.0f, c.in}, 16000);  // the filter passes a step
    ASSERT_TRUE(small);
    // Sample 0 is the filter's forced zero, so the value under test is at index 1.
    EXPECT_EQ(wav::read(*small)->samples[1], c.out);
  }
}

// The stop's single pass must give the bytes of the steps one after another.
TEST(Finishing, OnePassEqualsTheStepsInTurn) {
  // The fixed seed gives the same noise on each run, so a mismatch can be reproduced.
  std::mt19937 rng(11);
  std::normal_distribution<float> voice(0.0f, 0.4f);
  for (std::uint32_t rate : {8000u, 11025u, 16000u, 22050u, 32000u, 44100u, 48000u, 96000u}) {
    // The short lengths reach the edges: one sample at 96 kHz resamples to nothing and leaves only
    // silence. 48011 is long and does not come out even at the rates above 16 kHz.
    for (std::size_t n : {1u, 2u, 3u, 7u, 1000u, 48011u}) {
      SCOPED_TRACE(testing::Message() << rate << " Hz, " << n);
      std::vector<float> x(n);
      for (auto& v : x) v = voice(rng) + 0.2f;  // with an offset, and some beyond full scale
      // A NaN sample must end up as the same bytes on both paths. Lengths of 1, 2 and 3 have no
      // index 5 and go without it.
      if (n > 5) x[5] = std::numeric_limits<float>::quiet_NaN();
      // The copy is needed because the filter overwrites its input, and finish_recording must
      // still get the untouched samples.
      std::vector<float> steps = x;
      const auto after = audio::highpass(steps, rate);
      auto resampled = audio::resample_16k(steps, rate);
      // The silence is added after resampling, so it is 4000 samples at the output rate whatever
      // the input rate was.
      resampled.resize(resampled.size() + audio::SILENCE_SAMPLES, 0.0f);
      wav::MemoryWriter w({.channels = 1, .rate = 16000});
      w.write(std::span<const float>(resampled));
      // The capture is renewed for each case, so the first matching line below belongs to this
      // call and not to an earlier one.
      testing_support::LogCapture log;
      auto one = audio::finish_recording(x, rate);
      ASSERT_TRUE(one) << one.error();
      EXPECT_EQ(*one, w.finish());
      // The single pass must also report the same peak and rms as the separate filter, measured
      // before resampling and clamping.
      EXPECT_EQ(log.lines_with("[audio] After DC removal")[0],
                fmt::format("[audio] After DC removal: peak={:.6f} rms={:.6f}", after.peak, after.rms));
    }
  }
}

TEST(Finishing, NoSignalRule) {
  // Here an empty input is "no-signal". The "too short" error belongs to a stop that finds no
  // recording at all.
  EXPECT_EQ(audio::finish_recording({}, 48000).error(), "no-signal");
  EXPECT_EQ(audio::finish_recording(std::vector<float>(4800, 0.0f), 48000).error(), "no-signal");
  std::vector<float> faint(4800, 0.0f);
  // One sample of 0.0001 among 4800 zeros is enough to pass, so the rule turns away digital
  // silence and not merely quiet speech.
  faint[100] = 0.0001f;
  EXPECT_TRUE(audio::finish_recording(faint, 48000));
  // pure offset passes the rule and leaves the filter as silence
  auto dc = audio::finish_recording(std::vector<float>(16000, 0.4f), 16000);
  ASSERT_TRUE(dc);
  auto a = wav::read(*dc);
  for (auto s : a->samples) ASSERT_EQ(s, 0);
}

// ---- the recorder on the scripted microphone --------------------------------------------------------

TEST_F(Recorder, ToneThroughEveryRateAndChannelCount) {
  for (std::uint32_t rate : {8000u, 16000u, 22050u, 44100u, 48000u, 96000u}) {
    for (std::uint16_t channels : {1, 2, 6}) {
      SCOPED_TRACE(testing::Message() << rate << " Hz × " << channels);
      use_device(rate, channels);
      // channel 0 carries the tone, the others half of it: the mono mean is (1 + (c−1)/2)/c of it
      record(tone(rate, channels, 1.0, 440.0, 0.5f, 0.5f), rate, channels);
      // The stream is opened in the device's own format. Mixing to mono and resampling happen
      // later, in the recorder.
      EXPECT_EQ(mem->mic.last_format(), (os::AudioFormat{rate, channels, "F32"}));
      auto bytes = stop();
      ASSERT_TRUE(bytes) << bytes.error();
      auto a = wav::read(*bytes);
      ASSERT_TRUE(a) << a.error();
      EXPECT_EQ(a->format, (wav::Format{.channels = 1, .rate = 16000, .bits = 16}));
      // One second resamples to 16000 samples at each of these rates; the 4000 on top are the
      // silence.
      ASSERT_EQ(a->samples.size(), audio::resampled_count(rate, rate) + 4000);
      // Takes 0.1 s to 0.9 s, which leaves out the filter's start-up and the appended silence.
      // Either would pull the level down.
      std::span<const std::int16_t> voice(a->samples.data() + 1600, 12800);  // away from the edges
      EXPECT_NEAR(frequency(voice, 16000), 440.0, 4.0);
      // With amplitude 0.5 the mean is 0.5 for one channel, 0.375 for two and about 0.292 for six.
      const double mean = 0.5 * (1.0 + (channels - 1) * 0.5) / channels;
      const double gain = 440.0 / std::hypot(440.0, 80.0);  // the 80 Hz high-pass at 440 Hz
      // A sine's rms is its amplitude over √2. For mono that is 0.5 × 0.7071 × 0.9839, about
      // 0.348.
      EXPECT_NEAR(rms(voice), mean / std::sqrt(2.0) * gain, 0.01);
      EXPECT_FALSE(audio::is_recording());
    }
  }
}

TEST_F(Recorder, LevelFollowsTheLatestBlockAndStopResetsIt) {
  use_device(48000, 1);
  ASSERT_TRUE(audio::start_recording_blocking(std::nullopt));
  EXPECT_TRUE(audio::is_recording());
  mem->mic.push(std::vector<float>(960, 0.5f));
  mem->mic.flush();
  // Both blocks are constant, so this shows the level's scale and that the sign is dropped, but
  // cannot tell a peak from an rms.
  EXPECT_FLOAT_EQ(audio::volume_level(), 0.5f);
  mem->mic.push(std::vector<float>(960, -0.25f));
  mem->mic.flush();
  // The quieter block brings the level down, so it is neither a running maximum nor an average
  // over the recording.
  EXPECT_FLOAT_EQ(audio::volume_level(), 0.25f);
  ASSERT_TRUE(stop());
  EXPECT_EQ(audio::volume_level(), 0.0f);
  EXPECT_EQ(mem->mic.live(), 0u);
}

// Each case breaks the start at a different step, from the permission to starting the built
// stream. Whatever the step, the flag must be down, no stream may stay live and nothing may be
// left for a stop to find.
TEST_F(Recorder, StartFailuresLeaveTheRecorderIdle) {
  struct Case {
    const char* name;
    std::function<void(os::MemoryBackend&)> arrange;
    std::optional<std::uint64_t> index;
    std::string error;
    // An unsupported format and a missing permission are returned to the caller without an error
    // line in the log; the other failures write one.
    bool logged;
  };
  auto device = [](std::string id, std::optional<std::string> name) {
    // Not the default device, so the first case has a microphone to list and still no default to
    // fall back on.
    return os::MemoryInputDevice{{std::move(id), std::move(name), false}, os::AudioFormat{48000, 1, "F32"}, {}, {}};
  };
  const std::vector<Case> cases = {
      {"no default device", [&](auto& m) { m.mic.set_devices({device("a", "A")}); }, std::nullopt,
       "No default input device found", true},
      {"index past the end", [&](auto& m) { m.mic.set_devices({device("a", "A"), device("b", "B")}); }, 2,
       "No input device at index 2", true},
      {"listing fails", [](auto& m) { m.mic.set_list_error("server went away"); }, 0,
       "Failed to list devices: server went away", true},
      {"no configuration",
       [](auto& m) {
         // The device has no name, which is why the expected message calls it 'unknown'.
         m.mic.set_devices({{{"a", std::nullopt, true}, std::unexpected(std::string("busy")), {}, {}}});
       },
       std::nullopt, "Failed to get default input config for 'unknown': busy", true},
      {"unsupported format",
       [](auto& m) { m.mic.set_devices({{{"a", "A", true}, os::AudioFormat{48000, 1, "I32"}, {}, {}}}); },
       std::nullopt, "Unsupported sample format: I32", false},
      {"build fails",
       [](auto& m) { m.mic.set_devices({{{"a", "A", true}, os::AudioFormat{}, std::string("no access"), {}}}); },
       std::nullopt, "Failed to build input stream: no access", true},
      {"start fails",
       [](auto& m) { m.mic.set_devices({{{"a", "A", true}, os::AudioFormat{}, {}, std::string("device busy")}}); },
       std::nullopt, "Failed to start stream: device busy", true},
      {"permission", [](auto& m) { m.permissions.set(os::Permission::microphone, os::Access::denied); },
       std::nullopt, std::string(MIC_REQUIRED), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh backend for each case, so that one arranged fault does not carry over into the next.
    auto& m = os::install_memory_backend();
    c.arrange(m);
    testing_support::LogCapture log;
    auto r = audio::start_recording_blocking(c.index);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_FALSE(audio::is_recording());
    EXPECT_EQ(m.mic.live(), 0u);
    const auto errors = log.lines_with("[audio] ERROR: ");
    if (c.logged) {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0], "[audio] ERROR: " + c.error);
    } else {
      EXPECT_TRUE(errors.empty());
    }
    // "too short", not "no-signal": a half-made recording left behind by the failed start would
    // have given another answer.
    EXPECT_EQ(stop().error(), "too short");  // nothing in the slot
  }
}

TEST_F(Recorder, StartLogsTheDeviceAndItsFormat) {
  // The second device is both index 1 and the default, so the two starts reach "b" by different
  // routes.
  mem->mic.set_devices({{{"a", "Front", false}, os::AudioFormat{44100, 2, "I16"}, {}, {}},
                        {{"b", "USB Headset", true}, os::AudioFormat{16000, 1, "U16"}, {}, {}}});
  testing_support::LogCapture log;
  ASSERT_TRUE(audio::start_recording_blocking(1));
  EXPECT_EQ(mem->mic.last_device()->id, "b");
  ASSERT_TRUE(audio::abort_recording());
  ASSERT_TRUE(audio::start_recording_blocking(std::nullopt));
  EXPECT_EQ(mem->mic.last_device()->id, "b");
  const auto lines = log.lines_with("[audio]");
  const std::vector<std::string> expected_start = {
      "[audio] start_recording called, device_index=Some(1), press=0",
      "[audio] Device='USB Headset' rate=16000 ch=1 fmt=U16",
      "[audio] Recording started successfully (opened a new stream)",
  };
  // Checked first because the comparison below takes three lines from the front. The abort and the
  // second start log more after them, hence the search for the last expected line.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3), expected_start);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[audio] start_recording called, device_index=None, press=0"), lines.end());
}

TEST_F(Recorder, GateRefusalOpensNothing) {
  ASSERT_TRUE(platform::begin_update_install());
  auto r = audio::start_recording_blocking(std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), platform::UPDATE_IN_PROGRESS);
  // The update gate is asked before the microphone, so a refused start leaves the device
  // untouched.
  EXPECT_EQ(mem->mic.opened(), 0u);
  EXPECT_FALSE(audio::is_recording());
}

// ---- one recording per press ---------------------------------------------------------------------------

// Each press's recording is its own from its start to its stop, whatever a newer press does meanwhile,
// and a press never waits for a stream to open when one is at hand: the one still running for the tail
// of the press before, else the one readied ahead.
TEST_F(Recorder, EachPressKeepsItsOwnRecordingAndTakesTheStreamAtHand) {
  use_device(16000, 1);
  // samples in a stop's WAV: 16 kHz mono, 16-bit, the silence appended
  auto samples_of = [](const std::expected<Bytes, std::string>& wav) -> long {
    // -1 stands for a failed stop, a value no sample count can take. For 3200 samples the file has
    // 44 + 2 × 7200 bytes, and 7200 - 4000 gives 3200 back.
    if (!wav) return -1;
    return static_cast<long>((wav->size() - 44) / 2) - static_cast<long>(audio::SILENCE_SAMPLES);
  };
  auto say = [this](std::size_t n) {
    ASSERT_TRUE(mem->mic.push(std::vector<float>(n, 0.25f)));
    mem->mic.flush();
  };
  auto stop_press = [&](std::uint64_t press) {
    // Taking a recording may sleep on the manual clock, so both steps run under drive. A failed
    // take passes its error on, and samples_of turns it into -1.
    return samples_of(drive([press] {
      auto taken = press::take(press);
      if (!taken) return std::expected<Bytes, std::string>(std::unexpected(taken.error()));
      return audio::finish_recording(std::move(taken->samples), taken->rate, taken->captured);
    }));
  };
  // a start that must not wait: answered within a generous bound, else the clock is moved until it is
  auto start_at_once = [](std::uint64_t press) {
    // Runs on its own thread so that a start that does wait can be noticed. The 10 s are real time
    // during which the manual clock stands still; moving it afterwards lets a sleeping start
    // finish, as the future's destructor would otherwise block.
    auto started = std::async(std::launch::async, [press] { return audio::start_recording_blocking(std::nullopt, press); });
    const bool at_once = started.wait_for(10s) == std::future_status::ready;
    while (started.wait_for(1ms) != std::future_status::ready) manual().advance(10ms);
    return at_once && started.get().has_value();
  };
  struct Case {
    std::string what;
    std::function<void()> presses;  // two presses, 1 and 3: press 1 says 3200 samples, press 3 1600
    std::string second_start;       // how press 3's recording started
    // Reusing the running stream keeps this at 1; readying one ahead brings it to 2.
    std::size_t opened;             // streams opened in all
  };
  // The lambdas hold references to the helpers above and run only in the loop below, while those
  // are alive. An assertion that fails inside one ends that lambda alone, and the checks after it
  // still run.
  const std::vector<Case> cases = {
      {"the second press starts before the first's release has taken its recording",
       [&] {
         ASSERT_TRUE(start_at_once(1));
         say(3200);
         ASSERT_TRUE(start_at_once(3));
         say(1600);
       },
       "running stream", 1},
      {"the second press starts during the first's tail",
       [&] {
         ASSERT_TRUE(start_at_once(1));
         say(3200);
         // The release needs its own thread because its tail sleeps on the manual clock. As nobody
         // moves that clock until press 3 has spoken, the second start is certain to fall within
         // the tail.
         auto released = std::async(std::launch::async, [] { press::take_at_release(1); });
         ASSERT_TRUE(testing_support::eventually([] { return !audio::is_recording(); }, 10s)) << "the tail began";
         ASSERT_TRUE(start_at_once(3));
         say(1600);
         while (released.wait_for(1ms) != std::future_status::ready) manual().advance(10ms);
       },
       "running stream", 1},
      {"the second press starts after the first's tail, the microphone readied ahead",
       [&] {
         audio::prepare();
         ASSERT_TRUE(start_at_once(1));
         say(3200);
         // Under drive the whole tail has passed before this returns, so press 3 cannot join the
         // stream that was running.
         drive([] { press::take_at_release(1); });
         // the stream that ran gives way to the next one readied ahead
         ASSERT_TRUE(testing_support::eventually([this] { return mem->mic.opened() == 2 && mem->mic.live() == 1; }, 10s));
         ASSERT_TRUE(start_at_once(3));
         say(1600);
       },
       "readied stream", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The count of opened streams starts again here, since each case compares it exactly.
    mem->mic.reset();
    use_device(16000, 1);
    testing_support::LogCapture log;
    c.presses();
    const auto opened = mem->mic.opened();  // before the stops ready any more
    // The first press is stopped after the second has spoken and must still yield only its own
    // 3200 samples. A mix-up would show as 1600 or 4800.
    EXPECT_EQ(stop_press(1), 3200);
    EXPECT_EQ(stop_press(3), 1600);
    const auto started = log.lines_with("[audio] Recording started successfully");
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(started[1], "[audio] Recording started successfully (" + c.second_start + ")");
    EXPECT_EQ(opened, c.opened);
    // A stream readied during this case could otherwise still be live, or be opened late and
    // counted in the next one.
    audio::stand_down();
    exec::shutdown();  // no readying still under way
  }
}

TEST_F(Recorder, StaleRecordingIsReplaced) {
  use_device(16000, 1);
  record(std::vector<float>(3200, 0.5f), 16000, 1);
  testing_support::LogCapture log;
  // A second start without a stop replaces the old recording: it succeeds, logs that once and
  // releases the earlier stream.
  record(std::vector<float>(1600, 0.25f), 16000, 1);
  EXPECT_EQ(log.lines_with("[audio] start_recording: stale").size(), 1u);
  EXPECT_EQ(mem->mic.live(), 1u);
  auto a = wav::read(*stop());
  EXPECT_EQ(a->samples.size(), 1600u + 4000u);  // the first recording's samples are gone
}

TEST_F(Recorder, AbortDiscardsAndIsHarmlessTwice) {
  use_device(16000, 1);
  record(std::vector<float>(1600, 0.5f), 16000, 1);
  testing_support::LogCapture log;
  EXPECT_TRUE(audio::abort_recording());
  EXPECT_FALSE(audio::is_recording());
  EXPECT_EQ(audio::volume_level(), 0.0f);
  EXPECT_EQ(mem->mic.live(), 0u);
  EXPECT_FALSE(audio::abort_recording());  // nothing left to drop: no harm done
  // The whole sequence is compared, which also shows that the second abort takes the "no active
  // stream" path instead of dropping a stream again.
  EXPECT_EQ(log.lines_with("[audio] abort_recording"),
            (std::vector<std::string>{"[audio] abort_recording called, press=0", "[audio] abort_recording: stream dropped",
                                      "[audio] abort_recording called, press=0",
                                      "[audio] abort_recording: no active stream (already cleaned up)"}));
  EXPECT_EQ(stop().error(), "too short");
}

TEST_F(Recorder, StopWithNothingStartedIsTooShortAfterOneLook) {
  testing_support::LogCapture log;
  const auto t0 = manual().steady_now();
  EXPECT_EQ(stop().error(), "too short");
  // drive moves the clock only when somebody sleeps on it, so an unchanged time proves that the
  // stop never slept.
  EXPECT_EQ(manual().steady_now(), t0);  // no wait at all
  EXPECT_EQ(log.lines_with("[audio]"),
            (std::vector<std::string>{"[audio] stop_recording_internal called",
                                      "[audio] stop_recording: no active recording found after 1 attempts",
                                      "[audio] ERROR: Recording too short — no audio data captured"}));
}

TEST_F(Recorder, StopGivesUpOnAStartThatNeverFinishes) {
  // Raises the flag with no recording behind it. That is what makes the stop keep looking, where a
  // lowered flag ends it after one look.
  audio::pretend_recording(true);  // a start under way that has not reached the slot
  const auto t0 = manual().steady_now();
  EXPECT_EQ(stop().error(), "too short");
  // 25 looks have 24 pauses between them, so at least 1200 ms must pass. The upper bound of 1300
  // ms still leaves room for a pause after the last look.
  EXPECT_GE(manual().steady_now() - t0, 24 * 50ms);  // 25 looks, 50 ms apart
  EXPECT_LT(manual().steady_now() - t0, 26 * 50ms);
  // The flag is process-wide and must come down again. Only non-fatal checks stand before this
  // line, so a failed one does not skip it.
  audio::pretend_recording(false);
}

TEST_F(Recorder, SilentMicrophoneIsNoSignal) {
  use_device(48000, 2);
  // 9600 interleaved values are 4800 stereo frames, or 0.1 s. There is data, so the answer is not
  // "too short".
  record(std::vector<float>(9600, 0.0f), 48000, 2);
  testing_support::LogCapture log;
  EXPECT_EQ(stop().error(), "no-signal");
  EXPECT_EQ(log.lines_with("[audio] Captured signal"),
            (std::vector<std::string>{"[audio] Captured signal: peak=0.000000 rms=0.000000"}));
  EXPECT_FALSE(audio::is_recording());
}

TEST_F(Recorder, StopLogsTheRecordingAndKeepsTheTail) {
  use_device(48000, 1);
  record(std::vector<float>(48000, 0.5f), 48000, 1);
  testing_support::LogCapture log;
  const auto t0 = manual().steady_now();
  // Not run through stop(), because drive would move the clock on at once and end the tail before
  // the late block is delivered.
  auto fut = std::async(std::launch::async, [] { return audio::stop_recording_internal(); });
  // the stop has taken the recording; until the clock moves on it waits in its tail, and the stream
  // still delivers
  ASSERT_TRUE(testing_support::eventually([] { return !audio::is_recording(); }));
  ASSERT_TRUE(mem->mic.push(std::vector<float>(24000, -0.5f)));
  mem->mic.flush();
  while (fut.wait_for(1ms) != std::future_status::ready) manual().advance(10ms);
  auto bytes = fut.get();
  ASSERT_TRUE(bytes);
  // The clock moves in steps of 10 ms, so this sets a lower bound for the tail and not its exact
  // length.
  EXPECT_GE(manual().steady_now() - t0, 160ms);
  // 48000 samples before the stop and 24000 during the tail make 72000 at 48 kHz, which is 24000
  // at 16 kHz, plus the silence.
  EXPECT_EQ(wav::read(*bytes)->samples.size(), 24000u + 4000u);
  const auto lines = log.lines_with("[audio]");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "[audio] Recording stopped: 1.5s of audio, 72000 samples @ 48000Hz");
  EXPECT_EQ(lines[2], "[audio] Captured signal: peak=0.500000 rms=0.500000");
  // Searching backwards from position 0 can only match at the start, so this checks the prefix and
  // leaves the filter's figures open.
  EXPECT_EQ(lines[3].rfind("[audio] After DC removal: peak=", 0), 0u);
}

// A microphone whose streams keep their data callback after they are released.
class ClingingMic final : public os::Microphone {
 public:
  explicit ClingingMic(os::Microphone& inner) : inner_(inner) {}
  std::expected<std::vector<os::InputDevice>, std::string> devices() override { return inner_.devices(); }
  std::optional<os::InputDevice> default_device() override { return inner_.default_device(); }
  std::expected<os::AudioFormat, std::string> default_format(const os::InputDevice& d) override {
    // The wait comes before the format is known and so before any stream is opened. At this point
    // the start has raised the recording flag but has no recording yet.
    if (gate_) gate_->wait();
    return inner_.default_format(d);
  }
  std::expected<std::unique_ptr<os::InputStream>, std::string> open(const os::InputDevice& d,
                                                                   const os::AudioFormat& f, os::DataCallback on_data,
                                                                   os::ErrorCallback on_error) override {
    // The copy has to be made before the callback is moved into the inner call below, which leaves
    // on_data unspecified.
    if (cling_) kept_.push_back(on_data);
    return inner_.open(d, f, std::move(on_data), std::move(on_error));
  }
  void cling() { cling_ = true; }
  // A shared future can be waited on again and again, so once the gate has opened, later starts
  // pass straight through.
  void hold_open(std::shared_future<void> gate) { gate_ = std::move(gate); }
  // Destroys the kept callbacks together with whatever they have captured.
  void let_go() { kept_.clear(); }
  // a block through every callback kept, as a stream that goes on delivering after its release would
  void deliver_late(const std::vector<float>& block) {
    for (auto& on_data : kept_) on_data(block);
  }

 private:
  // Only a reference: the wrapped microphone must outlive this object.
  os::Microphone& inner_;
  bool cling_ = false;
  std::optional<std::shared_future<void>> gate_;
  std::vector<os::DataCallback> kept_;
};

// Runs the recorder on ClingingMic while every other service stays the memory backend's. The
// inherited TearDown installs the memory backend again before the members here are destroyed, so
// the installed backend does not go on pointing at a dead microphone.
class OwnMic : public Recorder {
 protected:
  void SetUp() override {
    // Has to come first: the base class installs the memory backend and would replace this one.
    Recorder::SetUp();
    os::install(backend);
  }
  // The references are bound when the fixture is constructed, before SetUp. The tests push through
  // mem while streams open through this wrapper, so both must name the same memory backend.
  ClingingMic mic{os::memory_backend().mic};
  os::MemoryBackend& m = os::memory_backend();
  // Declared last because it is initialised from mic and m, and members are initialised in the
  // order of their declaration.
  os::Backend backend{mic,       m.system_audio, m.clipboard, m.keys,        m.shortcuts, m.foreground,
                      m.secrets, m.opener,       m.permissions, m.screens, m.session,   m.autostart};
};

// The stream's callback reaches a recording only through what the recorder points it at, which the take
// empties: a callback that outlives its stream writes into no recording, the taken one least of all.
TEST_F(OwnMic, ACallbackThatOutlivesItsStreamReachesNoRecording) {
  // Must be turned on before the recording starts, since callbacks are kept only as streams are
  // opened.
  mic.cling();
  record(std::vector<float>(4800, 0.5f), 48000, 1);
  auto wav = stop();
  ASSERT_TRUE(wav) << wav.error();
  EXPECT_EQ(wav::read(*wav)->samples.size(), 1600u + 4000u);
  mic.deliver_late(std::vector<float>(480, 0.9f));
  EXPECT_FALSE(audio::is_recording());
  // The late block was at 0.9, so a callback still connected to the recorder would have raised the
  // level.
  EXPECT_EQ(audio::volume_level(), 0.0f);
  mic.let_go();
  // Nor has the late block created a recording: a stop finds nothing to take.
  EXPECT_EQ(stop().error(), "too short");
}

TEST_F(OwnMic, StopWaitsForAStartStillOpeningTheDevice) {
  std::promise<void> opened;
  mic.hold_open(opened.get_future().share());
  auto start = std::async(std::launch::async, [] { return audio::start_recording_blocking(std::nullopt); });
  // Without releasing the gate, the failing test would hang in the destructor of the start's
  // future.
  if (!testing_support::eventually([] { return audio::is_recording(); })) {
    opened.set_value();  // so that the start can end
    FAIL() << "the start never raised the recording flag";
  }
  auto stopping = std::async(std::launch::async, [] { return audio::stop_recording_internal(); });
  // Real time passes here while the manual clock stands still, which gives the stop a chance to
  // return early if it did not wait.
  std::this_thread::sleep_for(300ms);  // the stop is waiting for the start
  EXPECT_EQ(stopping.wait_for(0ms), std::future_status::timeout);
  opened.set_value();
  // The start must be finished before audio is pushed, as until then there is no stream to receive
  // it.
  ASSERT_TRUE(start.get());
  mem->mic.push(std::vector<float>(1600, 0.5f));
  mem->mic.flush();
  while (stopping.wait_for(1ms) != std::future_status::ready) {
    // Time moves only while somebody sleeps on the clock, so it does not run on while the stop is
    // working between its waits.
    if (manual().sleepers() > 0) manual().advance(10ms);
  }
  auto bytes = stopping.get();
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_FALSE(audio::is_recording());
}

TEST_F(Recorder, DeviceGoneReportsAndKeepsTheRecording) {
  use_device(48000, 1);
  record(std::vector<float>(4800, 0.5f), 48000, 1);
  ASSERT_TRUE(mem->mic.disconnect());
  mem->mic.flush();
  // One lost device gives one event, sent to every target, with the system's own reason appended
  // to the advice.
  const auto events = shell.events_named("capture-error");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "*");
  EXPECT_EQ(events[0].payload,
            (nlohmann::json{{"capture_id", "dictation"},
                            {"code", "microphone_failed"},
                            {"message", "Microphone capture stopped. Reconnect the device or review its permission, "
                                        "then retry: The requested device is no longer available. For example, it "
                                        "has been unplugged."}}));
  EXPECT_TRUE(audio::is_recording());  // the page takes what was recorded before
  // The 4800 samples recorded before the device went are all there: 4800 / 3 = 1600, plus the
  // silence.
  auto a = wav::read(*stop());
  EXPECT_EQ(a->samples.size(), 1600u + 4000u);
}

TEST_F(Recorder, AutoStopAfterTwoMinutesEmitsOnceAndReleasesTheMicrophone) {
  use_device(16000, 1);
  record(std::vector<float>(1600, 0.5f), 16000, 1);
  testing_support::LogCapture log;
  // One second short of the limit nothing may happen; the next step reaches 120 s exactly and must
  // fire.
  testing_support::advance_timers(manual(), 119s);
  EXPECT_TRUE(shell.events_named("recording-stopped").empty());
  testing_support::advance_timers(manual(), 1s);
  ASSERT_EQ(shell.events_named("recording-stopped").size(), 1u);
  // its press, and the pages tell the user that what came after was not recorded
  EXPECT_EQ(shell.events_named("recording-stopped")[0].payload, (nlohmann::json{{"press", 0}, {"limit", true}}));
  EXPECT_EQ(mem->mic.live(), 0u);  // nobody has stopped it, yet the microphone is free
  EXPECT_EQ(audio::volume_level(), 0.0f);
  EXPECT_TRUE(audio::is_recording());
  // The log line names the recording by its generation, a number that depends on the tests run
  // before, so it is read and not written out.
  const auto gen = audio::recording_generation();
  EXPECT_EQ(log.lines_with("[audio] Auto-stop: 120s")[0],
            "[audio] Auto-stop: 120s limit reached (gen=" + std::to_string(gen) + ")");
  // the page stops it on the event: the samples are all there
  auto a = wav::read(*stop());
  EXPECT_EQ(a->samples.size(), 1600u + 4000u);
  // Far past a second limit there is still one event, and no timer is left pending after the stop.
  testing_support::advance_timers(manual(), 240s);
  EXPECT_EQ(shell.events_named("recording-stopped").size(), 1u);
  EXPECT_EQ(timers::service().pending(), 0u);
}

TEST_F(Recorder, AnEarlierRecordingsTimerStaysSilent) {
  use_device(16000, 1);
  record(std::vector<float>(1600, 0.5f), 16000, 1);
  ASSERT_TRUE(stop());
  EXPECT_EQ(timers::service().pending(), 0u);  // the stop cancelled its auto-stop
  // The second recording starts at 60 s. At 120 s only the first one's limit has come, and at 180
  // s the second one's.
  testing_support::advance_timers(manual(), 60s);
  record(std::vector<float>(1600, 0.5f), 16000, 1);
  testing_support::advance_timers(manual(), 60s);  // the first recording's two minutes are up
  EXPECT_TRUE(shell.events_named("recording-stopped").empty());
  EXPECT_EQ(mem->mic.live(), 1u);
  testing_support::advance_timers(manual(), 60s);  // the second one's are
  EXPECT_EQ(shell.events_named("recording-stopped").size(), 1u);
}

TEST_F(Recorder, AnAbortCancelsTheAutoStop) {
  use_device(16000, 1);
  record(std::vector<float>(1600, 0.5f), 16000, 1);
  // The recording holds exactly one timer, its auto-stop, which the abort must take away along
  // with the recording.
  EXPECT_EQ(timers::service().pending(), 1u);
  ASSERT_TRUE(audio::abort_recording());
  EXPECT_EQ(timers::service().pending(), 0u);
  testing_support::advance_timers(manual(), 121s);
  EXPECT_TRUE(shell.events_named("recording-stopped").empty());
}

// ---- capture activity -------------------------------------------------------------------------------

TEST_F(Recorder, ARecordingCountsAsCaptureActivityUntilItIsTakenOrThrownAway) {
  use_device(16000, 1);
  EXPECT_FALSE(platform::get_capture_activity());
  record(std::vector<float>(1600, 0.5f), 16000, 1);
  EXPECT_TRUE(platform::get_capture_activity());
  // An update cannot begin over a recording, and asking for one leaves the recording intact: the
  // stop below still succeeds.
  EXPECT_EQ(platform::begin_update_install().error(), platform::FINISH_ACTIVITY_FIRST);
  ASSERT_TRUE(stop());
  EXPECT_FALSE(platform::get_capture_activity());

  record(std::vector<float>(1600, 0.5f), 16000, 1);
  testing_support::advance_timers(manual(), 120s);  // the auto-stop frees the microphone, not the recording
  EXPECT_TRUE(platform::get_capture_activity());
  ASSERT_TRUE(audio::abort_recording());
  EXPECT_FALSE(platform::get_capture_activity());
  ASSERT_TRUE(platform::begin_update_install());
  // Ended again at once, and this also shows that the begin before it really took hold.
  ASSERT_TRUE(platform::end_update_install());
}

TEST_F(Recorder, AFailedStartLeavesNoActivity) {
  mem->mic.set_devices({});
  EXPECT_EQ(audio::start_recording_blocking(std::nullopt).error(), "No default input device found");
  EXPECT_FALSE(platform::get_capture_activity());
  // The stop after a failed start must not leave activity behind either, or an update install
  // would stay blocked.
  EXPECT_EQ(stop().error(), "too short");
  EXPECT_FALSE(platform::get_capture_activity());
}

TEST_F(OwnMic, AStartStillOpeningTheDeviceIsActivityAlready) {
  std::promise<void> opened;
  mic.hold_open(opened.get_future().share());
  auto start = std::async(std::launch::async, [] { return audio::start_recording_blocking(std::nullopt); });
  if (!testing_support::eventually([] { return audio::is_recording(); })) {
    opened.set_value();  // so that the start can end
    FAIL() << "the start never raised the recording flag";
  }
  EXPECT_TRUE(platform::get_capture_activity());
  // an install asked now waits for the start's gate, then finds the recording
  auto install = std::async(std::launch::async, [] { return platform::begin_update_install(); });
  // Real time again: the install must still be waiting while the device is held at the gate.
  EXPECT_EQ(install.wait_for(50ms), std::future_status::timeout);
  opened.set_value();
  ASSERT_TRUE(start.get());
  EXPECT_EQ(install.get().error(), platform::FINISH_ACTIVITY_FIRST);
  ASSERT_TRUE(audio::abort_recording());
  EXPECT_FALSE(platform::get_capture_activity());
}

TEST_F(Recorder, MicrophoneCheck) {
  EXPECT_TRUE(audio::check_mic_permission());
  EXPECT_EQ(mem->mic.opened(), 1u);  // built to prove access, released unstarted
  EXPECT_EQ(mem->mic.live(), 0u);
  // The check opens the device in its own format, as a real recording does.
  EXPECT_EQ(mem->mic.last_format()->sample_format, "F32");

  struct Case {
    const char* name;
    std::function<void(os::MemoryBackend&)> arrange;
    std::string error;
  };
  // A missing configuration and a stream that cannot be built give the same advice, and the
  // underlying reason is not shown. An access state that is not yet determined is refused like a
  // denied one.
  const std::vector<Case> cases = {
      {"no default", [](auto& m) { m.mic.set_devices({}); },
       "No microphone found. Please connect a microphone and try again."},
      {"no configuration",
       [](auto& m) { m.mic.set_devices({{{"a", "A", true}, std::unexpected(std::string("x")), {}, {}}}); },
       "Microphone access is blocked. Open Settings → Permissions in Zandorvine."},
      {"cannot build",
       [](auto& m) { m.mic.set_devices({{{"a", "A", true}, os::AudioFormat{}, std::string("denied"), {}}}); },
       "Microphone access is blocked. Open Settings → Permissions in Zandorvine."},
      {"permission", [](auto& m) { m.permissions.set(os::Permission::microphone, os::Access::not_determined); },
       std::string(MIC_REQUIRED)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& m = os::install_memory_backend();
    c.arrange(m);
    auto r = audio::check_mic_permission();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST_F(Recorder, DeviceListNumbersEveryInputDevice) {
  mem->mic.set_devices({{{"a", "Built-in", false}, os::AudioFormat{}, {}, {}},
                        {{"b", std::nullopt, false}, os::AudioFormat{}, {}, {}},
                        {{"c", "USB", true}, os::AudioFormat{}, {}, {}}});
  auto list = audio::list_audio_devices();
  ASSERT_TRUE(list);
  // The device without a name is left out but keeps its number, so "USB" is 2 and not 1. The index
  // therefore still fits a start, which counts every device.
  EXPECT_EQ(*list, (std::vector<audio::AudioDevice>{{"Built-in", 0}, {"USB", 2}}));
  // name stands before index, so the insertion order is kept; a plain nlohmann::json object would
  // sort its keys and put index first.
  EXPECT_EQ(audio::to_json((*list)[1]).dump(), R"({"name":"USB","index":2})");

  mem->mic.set_list_error("connection refused");
  EXPECT_EQ(audio::list_audio_devices().error(), "Failed to list input devices: connection refused");
  mem->permissions.set(os::Permission::microphone, os::Access::denied);
  // The listing error set above is still in force, yet the permission text comes back: access is
  // checked before the devices are listed.
  EXPECT_EQ(audio::list_audio_devices().error(), MIC_REQUIRED);
}

}  // namespace
