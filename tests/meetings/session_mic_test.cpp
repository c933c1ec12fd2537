// The meeting's microphone track: the streaming resampler and the whole track on the scripted microphone,
// its file read back from the real file system.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <numbers>

#include "core/paths.hpp"
#include "core/platform.hpp"
#include "meetings/session_mic.hpp"
#include "support/os_memory.hpp"
#include "core/wav.hpp"
#include "meetings/config_meetings.hpp"

namespace {

namespace fs = std::filesystem;

// ---- the resampler ----------------------------------------------------------------------------------

// Writes the buffers through write_resampled into a real file and reads the samples back.
std::vector<std::int16_t> resample_to_file(std::uint32_t rate, const std::vector<std::vector<float>>& buffers,
                                           std::uint64_t* written = nullptr) {
  // The random id in the name gives each call its own file, so tests running side by side in the
  // shared temp directory do not overwrite one another.
  const fs::path path = fs::temp_directory_path() / ("zdv-resample-" + paths::random_uuid() + ".wav");
  // The state is filled by hand, without a device or a running track: a mono 16 kHz writer, the
  // input rate under test and one channel.
  session_mic::SessionMicState state;
  state.writer.emplace(wav::FileWriter::create(path, {.channels = 1, .rate = 16000}).value());
  state.input_rate = rate;
  state.channels = 1;
  for (const auto& b : buffers) session_mic::write_resampled(b, state);
  // A failed write is left in the state, so it has to be looked for here; otherwise it would show
  // up later as a puzzling sample count.
  EXPECT_FALSE(state.error);
  // The file is finished before it is read back, so the reader meets a complete recording and not
  // one still being written.
  EXPECT_TRUE(state.writer->finish());
  // The state ends with this call, so its count is copied out for callers that compare it with the
  // number of samples in the file.
  if (written) *written = state.samples_written;
  auto audio = wav::read_file(path);
  fs::remove(path);
  EXPECT_TRUE(audio) << audio.error();
  // A file that cannot be read has already failed the test above; the empty vector spares the
  // caller from reading through an error.
  return audio ? audio->samples : std::vector<std::int16_t>{};
}

// At equal rates each float maps to one sample, scaled by 32767 and cut towards zero: 0.5 gives
// 16383.5 and so 16383, and 0.25 gives 8191. Values beyond full scale are clamped, so 1.5 becomes
// 32767 and -1.5 becomes -32767.
TEST(Resampler, SixteenKilohertzIsCopiedAsItIs) {
  const std::vector<float> x = {0.0f, 0.5f, -0.5f, 1.0f, -1.0f, 1.5f, -1.5f, 0.25f};
  std::uint64_t written = 0;
  // The same buffer goes in twice, so the last sample of the first and the first sample of the
  // second must both survive the join.
  auto out = resample_to_file(16000, {x, x}, &written);
  const std::vector<std::int16_t> once = {0, 16383, -16383, 32767, -32767, 32767, -32767, 8191};
  std::vector<std::int16_t> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(out, twice);
  EXPECT_EQ(written, 16u);
}

// The step is 48000 / 16000 = 3 input samples, so every output position falls on a whole input
// index and interpolation changes nothing. 4800 samples therefore give exactly 1600, and sample k
// must equal input 3k.
TEST(Resampler, FortyEightKilohertzTakesEveryThirdSample) {
  std::vector<float> x(4800);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i % 100) / 100.0f;
  auto out = resample_to_file(48000, {x});
  ASSERT_EQ(out.size(), 1600u);
  for (std::size_t k = 0; k < out.size(); ++k) ASSERT_EQ(out[k], wav::to_i16(x[3 * k])) << k;
}

// Over many buffers of odd sizes nothing is lost or doubled at the boundaries: the position carries on.
TEST(Resampler, ThePositionCarriesAcrossBuffersOfOddSizes) {
  // One input rate and the buffer lengths it is fed in, repeated for several rounds.
  struct Case {
    std::uint32_t rate;
    std::vector<std::size_t> sizes;
  };
  // The rates give steps on both sides of one: 44100 advances 2.75625 input samples per output,
  // 8000 only 0.5. Buffers of one sample are shorter than the larger steps, so some of them can
  // pass without an output falling inside.
  const Case cases[] = {
      {44100, {441, 1, 2, 1023, 7, 4410, 333, 999, 17, 1}},
      {48000, {1, 2, 3, 480, 479, 481, 1000, 5}},
      {22050, {13, 2205, 1, 1, 1, 700}},
      {8000, {1, 80, 3, 799}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    std::vector<std::vector<float>> buffers;
    std::size_t total = 0;
    // Repeating the sizes lets a small error at each boundary add up until the count or the phase
    // check notices it.
    for (int round = 0; round < 20; ++round) {
      for (auto n : c.sizes) {
        std::vector<float> b(n);
        for (std::size_t i = 0; i < n; ++i) {
          // The phase counts from the first sample of all buffers, not of this one, so the sine
          // runs on unbroken. That is why total grows only after the buffer is filled.
          b[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 300.0 * double(total + i) / c.rate));
        }
        total += n;
        buffers.push_back(std::move(b));
      }
    }
    std::uint64_t written = 0;
    auto out = resample_to_file(c.rate, buffers, &written);
    EXPECT_EQ(out.size(), written);
    // The allowance of one sample covers the fraction left at the end. For 44100 the buffers hold
    // 144680 samples, which is about 52491.6 at 16 kHz, so no whole number can match exactly.
    EXPECT_NEAR(static_cast<double>(written), static_cast<double>(total) * 16000.0 / c.rate, 1.0);
    // each output sample lies on the input's sine at its own time (linear interpolation, so nearly)
    const double step = static_cast<double>(c.rate) / 16000.0;
    // Checking every 97th sample keeps the loop short and still reaches across the whole output,
    // where a drift would be largest.
    for (std::size_t k = 0; k < out.size(); k += 97) {
      // The rate cancels out: the time of output k is k / 16000 seconds.
      const double t = static_cast<double>(k) * step / c.rate;
      // The tolerance is tight enough to catch a slip: being one output sample off moves a 300 Hz
      // sine of this height by up to about 0.059 near its zero crossing.
      EXPECT_NEAR(out[k] / 32767.0, 0.5 * std::sin(2 * std::numbers::pi * 300.0 * t), 0.02) << k;
    }
  }
}

// Seven values in two channels make three whole frames, so 1, 3 and 5 are taken and the lone 7 is
// dropped. A channel count of zero hands the samples back unchanged.
TEST(Resampler, FirstChannelAndEmptyBuffers) {
  EXPECT_EQ(session_mic::first_channel_f32(std::vector<float>{1, 2, 3, 4, 5, 6, 7}, 2), (std::vector<float>{1, 3, 5}));
  EXPECT_EQ(session_mic::first_channel_f32(std::vector<float>{1, 2, 3}, 0), (std::vector<float>{1, 2, 3}));
  // No writer is set here: an empty buffer has to return without needing one, and without moving
  // the fractional position carried over from earlier input.
  session_mic::SessionMicState state;
  state.input_rate = 48000;
  state.position = 1.5;
  session_mic::write_resampled({}, state);
  EXPECT_EQ(state.position, 1.5);
  EXPECT_EQ(state.samples_written, 0u);
}

// A writer that fails records the failure and keeps the position where it was.
TEST(Resampler, AWriteFailureIsRecorded) {
  session_mic::SessionMicState state;
  // On Linux /dev/full can be opened but refuses data with a "no space" error, so creating the
  // writer works and the failure comes from writing.
  state.writer.emplace(wav::FileWriter::create("/dev/full", {.channels = 1, .rate = 16000}, 16).value());
  state.input_rate = 16000;
  std::vector<float> x(20000, 0.1f);  // more than any buffer in between holds
  session_mic::write_resampled(x, state);
  ASSERT_TRUE(state.error);
  EXPECT_TRUE(state.error->starts_with("Microphone recording could not be saved: ")) << *state.error;
  EXPECT_EQ(state.position, 0.0);
  // The count must not include samples that were refused, since callers take it for what the file
  // holds.
  EXPECT_EQ(state.samples_written, 0u);
}

// ---- the track ----------------------------------------------------------------------------------------

class Track : public ::testing::Test {
 protected:
  // Each test gets a fresh scripted backend, so devices set by an earlier one do not carry over.
  void SetUp() override { mem = &os::install_memory_backend(); }
  // A test may leave early through a failed ASSERT with its track still running. The track is
  // stopped first, while its backend is still in place, and only then is the backend replaced. The
  // result is ignored because having no track to stop is the usual case.
  void TearDown() override {
    (void)session_mic::stop_session_mic_recording_internal();
    os::install_memory_backend();
  }
  os::MemoryBackend* mem = nullptr;
};

// Follows one recording from start to file: two channels at 48 kHz go in, and the left one must
// come out at 16 kHz.
TEST_F(Track, RecordsTheFirstChannelAt16kHzIntoACandidateFile) {
  mem->mic.set_devices({{.device = {"stereo", "Stereo Mic", true}, .format = os::AudioFormat{48000, 2, "F32"}}});
  auto path = session_mic::start_session_mic_recording_internal();
  ASSERT_TRUE(path) << path.error();
  EXPECT_TRUE(session_mic::is_session_mic_recording());
  EXPECT_TRUE(platform::get_capture_activity());
  const fs::path file(*path);
  EXPECT_EQ(file.parent_path(), *session_mic::meetings_dir());
  const std::string name = file.filename().string();
  // The id in the name is the usual 36-character text form of a UUID.
  ASSERT_EQ(name.size(), std::string("candidate-.wav").size() + 36);
  EXPECT_TRUE(name.starts_with("candidate-") && name.ends_with(".wav"));
  // The prefix takes 10 characters, and the version digit stands at index 14 of the id, after
  // groups of 8 and 4 digits and two hyphens.
  EXPECT_EQ(name[10 + 14], '4');  // a version-4 id

  // Samples are pushed once the stream is up, so none are offered before there is someone to take
  // them.
  ASSERT_TRUE(mem->mic.wait_until_streaming());
  // ten seconds of frames: left 0.5, right -0.25
  for (int b = 0; b < 100; ++b) {
    // 4800 frames of two channels are 0.1 s at 48 kHz, so a hundred blocks make the ten seconds.
    std::vector<float> block(2 * 4800);
    for (std::size_t i = 0; i < block.size(); i += 2) block[i] = 0.5f, block[i + 1] = -0.25f;
    mem->mic.push(std::move(block));
  }
  // The flush comes before the health check and the stop so that the results below speak for all
  // the pushed blocks.
  mem->mic.flush();
  EXPECT_TRUE(session_mic::check_health());

  auto r = session_mic::stop_session_mic_recording_internal();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->wav_path, file);
  // 480000 frames at a step of 3 give 160000 samples, and 160000 / 16000 is exactly 10.0, so no
  // tolerance is needed.
  EXPECT_DOUBLE_EQ(r->duration_secs, 10.0);
  EXPECT_FALSE(session_mic::is_session_mic_recording());
  EXPECT_FALSE(platform::get_capture_activity());
  // The whole text is compared, which pins the order of the keys and the duration being written as
  // 10.0, not 10.
  EXPECT_EQ(session_mic::to_json(*r).dump(), "{\"wav_path\":\"" + *path + "\",\"duration_secs\":10.0}");

  auto audio = wav::read_file(file);
  ASSERT_TRUE(audio) << audio.error();
  EXPECT_EQ(audio->format, (wav::Format{.channels = 1, .rate = 16000, .bits = 16}));
  ASSERT_EQ(audio->samples.size(), 160000u);
  // 0.5 becomes 16383. Averaging both channels would give 0.125 and so 4095, which tells a mix
  // from the left channel alone.
  for (auto s : audio->samples) ASSERT_EQ(s, 16383);
}

// A 16-bit device's samples reach the track as s / 32768 (what the facility hands over); the track takes
// s / 32767, so at 16 kHz every sample is written back as it came (-32768 as -32767), from the first
// channel of any frame. Unsigned and float samples keep their own conversion.
TEST_F(Track, SixteenBitSamplesAt16kHzAreCopiedExactly) {
  // One device format, with the float the facility delivers for a 16-bit value and the sample
  // expected in the file. The lambdas capture nothing, so they fit plain function pointers.
  struct Case {
    const char* format;
    std::uint16_t channels;
    float (*delivered)(int s);  // what the facility hands over for the 16-bit value s
    std::int16_t (*written)(int s);
  };
  // All cases deliver the same floats, so the device's format alone decides the result. For 16384
  // the float is 0.5: an I16 device must give 16384 back, while U16 and F32 go through to_i16 and
  // give 16383.
  const Case cases[] = {
      {"I16", 1, [](int s) { return static_cast<float>(s) / 32768.0f; },
       [](int s) { return static_cast<std::int16_t>(s == -32768 ? -32767 : s); }},
      {"I16", 2, [](int s) { return static_cast<float>(s) / 32768.0f; },
       [](int s) { return static_cast<std::int16_t>(s == -32768 ? -32767 : s); }},
      {"U16", 1, [](int s) { return static_cast<float>(s) / 32768.0f; },
       [](int s) { return wav::to_i16(static_cast<float>(s) / 32768.0f); }},
      {"F32", 1, [](int s) { return static_cast<float>(s) / 32768.0f; },
       [](int s) { return wav::to_i16(static_cast<float>(s) / 32768.0f); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " x" + std::to_string(c.channels));
    // Every case starts on a new backend, and mem is pointed at it before the device is set.
    mem = &os::install_memory_backend();
    // The device runs at 16 kHz, so no interpolation blurs the comparison of single samples.
    mem->mic.set_devices({{.device = {"m", "Mic", true}, .format = os::AudioFormat{16000, c.channels, c.format}}});
    auto path = session_mic::start_session_mic_recording_internal();
    ASSERT_TRUE(path) << path.error();
    ASSERT_TRUE(mem->mic.wait_until_streaming());
    std::vector<float> block;
    // Every 16-bit value is sent once, in ascending order, so the conversion is checked over its
    // full range.
    for (int s = -32768; s <= 32767; ++s) {
      block.push_back(c.delivered(s));
      // The second channel's 0.75 would be written as 24575, so a sample taken from the wrong
      // channel stands out.
      if (c.channels == 2) block.push_back(0.75f);  // the second channel is left out
    }
    mem->mic.push(std::move(block));
    mem->mic.flush();
    ASSERT_TRUE(session_mic::stop_session_mic_recording_internal());
    auto audio = wav::read_file(*path);
    ASSERT_TRUE(audio) << audio.error();
    ASSERT_EQ(audio->samples.size(), 65536u);
    // Adding 32768 turns the value into its place in the file: -32768 is at index 0 and 32767 at
    // 65535.
    for (int s = -32768; s <= 32767; ++s) ASSERT_EQ(audio->samples[static_cast<std::size_t>(s + 32768)], c.written(s)) << s;
  }
}

// A refused second start must leave the first track untouched: it goes on recording, and the stop
// answers the first path.
TEST_F(Track, OneTrackAtATime) {
  auto first = session_mic::start_session_mic_recording_internal();
  ASSERT_TRUE(first);
  auto second = session_mic::start_session_mic_recording_internal();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Session microphone recording already in progress");
  EXPECT_TRUE(session_mic::is_session_mic_recording());
  ASSERT_TRUE(mem->mic.wait_until_streaming());
  mem->mic.push(std::vector<float>(4800, 0.1f));
  mem->mic.flush();
  auto r = session_mic::stop_session_mic_recording_internal();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->wav_path, fs::path(*first));
  // 4800 samples in one channel at 48 kHz last 0.1 s.
  EXPECT_DOUBLE_EQ(r->duration_secs, 0.1);

  auto none = session_mic::stop_session_mic_recording_internal();
  ASSERT_FALSE(none);
  // The kind lets a caller tell "nothing to stop" from a stop that failed; the command further
  // down answers the text alone.
  EXPECT_EQ(none.error().kind, session_mic::StopError::Kind::not_recording);
  EXPECT_EQ(none.error().message, "No active session microphone recording");
  EXPECT_EQ(session_mic::stop_session_mic_recording().error(), "No active session microphone recording");
  EXPECT_TRUE(session_mic::check_health());  // no track: healthy
}

// A microphone that goes away is recorded, not fatal: health answers it, and the stop still finishes the
// file with what was recorded up to then.
TEST_F(Track, ADisconnectSurfacesThroughHealthAndTheStopStillAnswersTheFile) {
  ASSERT_TRUE(session_mic::start_session_mic_recording_internal());
  ASSERT_TRUE(mem->mic.wait_until_streaming());
  mem->mic.push(std::vector<float>(48000, 0.2f));
  // The device goes away after the samples were pushed and before the flush, so one second of
  // sound precedes the loss.
  mem->mic.disconnect();
  mem->mic.flush();
  auto health = session_mic::check_health();
  ASSERT_FALSE(health);
  // The message joins advice for the user with the reason the facility gave.
  EXPECT_EQ(health.error(), std::string("Microphone disconnected or permission was revoked. Check Settings and retry: ") +
                                std::string(os::kDeviceGone));
  EXPECT_EQ(session_mic::check_health().error(), health.error());  // it stays recorded
  auto r = session_mic::stop_session_mic_recording_internal();
  ASSERT_TRUE(r) << r.error().message;
  // 48000 samples at 48 kHz are one second, or 16000 samples in the file: the loss must not cost
  // what came before it.
  EXPECT_DOUBLE_EQ(r->duration_secs, 1.0);
  auto audio = wav::read_file(r->wav_path);
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->samples.size(), 16000u);
}

TEST_F(Track, StartFailuresLeaveNoTrack) {
  // Each case prepares the backend so that the start fails in one particular way, and names the
  // error expected for it.
  struct Case {
    const char* what;
    std::function<void(os::MemoryBackend&)> arrange;
    std::string error;
  };
  // The cases go down the steps of a start: finding the device, asking for its format, accepting
  // that format, building the stream and starting it. Each later case gets past the steps before
  // it.
  const Case cases[] = {
      {"no microphone", [](os::MemoryBackend& m) { m.mic.set_devices({}); }, "No default input device found"},
      {"no format",
       [](os::MemoryBackend& m) {
         m.mic.set_devices({{.device = {"m", "Odd Mic", true}, .format = std::unexpected(std::string("busy"))}});
       },
       "Failed to get default input config for 'Odd Mic': busy"},
      {"unknown format",
       [](os::MemoryBackend& m) {
         m.mic.set_devices({{.device = {"m", "Odd Mic", true}, .format = os::AudioFormat{48000, 1, "I24"}}});
       },
       "Unsupported sample format: I24"},
      {"cannot build",
       [](os::MemoryBackend& m) {
         m.mic.set_devices({{.device = {"m", "Mic", true}, .open_error = std::string("no stream")}});
       },
       "Failed to build session mic input stream: no stream"},
      {"cannot start",
       [](os::MemoryBackend& m) {
         m.mic.set_devices({{.device = {"m", "Mic", true}, .start_error = std::string("refused")}});
       },
       "Failed to start session mic stream: refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    os::install_memory_backend();
    c.arrange(*mem);
    auto r = session_mic::start_session_mic_recording_internal();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    // A failed start has to give back all it had claimed. If the track or the capture activity
    // stayed marked, the next case would meet "already in progress" in place of its own error.
    EXPECT_FALSE(session_mic::is_session_mic_recording());
    EXPECT_FALSE(platform::get_capture_activity());
    EXPECT_EQ(session_mic::stop_session_mic_recording_internal().error().kind, session_mic::StopError::Kind::not_recording);
  }
}

// The command form of the start asks the platform first: while an update is being installed it is
// refused, and once the install has ended the same call succeeds, so the refusal leaves nothing
// claimed.
TEST_F(Track, TheCommandTakesTheCaptureGate) {
  ASSERT_TRUE(platform::begin_update_install());
  auto refused = session_mic::start_session_mic_recording();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), platform::UPDATE_IN_PROGRESS);
  ASSERT_TRUE(platform::end_update_install());
  auto started = session_mic::start_session_mic_recording();
  ASSERT_TRUE(started) << started.error();
  // Stopping through the command form completes the pair and leaves no track running.
  ASSERT_TRUE(session_mic::stop_session_mic_recording());
}

}  // namespace
