// The shared audio arithmetic: the RMS level of 16-bit samples, the whole-recording resampler and the
// stream resampler whose position runs on from buffer to buffer.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "core/pcm.hpp"
#include "core/wav.hpp"

namespace {

using Samples = std::vector<std::int16_t>;

TEST(Pcm, RmsIsOnSamplesOver32768) {
  Samples alternating;
  for (int i = 0; i < 480; ++i) alternating.push_back(i % 2 ? 16384 : -16384);
  Samples sine;
  for (int i = 0; i < 1600; ++i)
    sine.push_back(static_cast<std::int16_t>(std::lround(16384 * std::sin(2 * std::numbers::pi * i / 160.0))));
  struct Case {
    const char* what;
    Samples samples;
    float rms;
  } cases[] = {
      {"none", {}, 0.0f},
      {"silence", Samples(160, 0), 0.0f},
      {"half scale", Samples(480, 16384), 0.5f},
      {"half scale, both signs", alternating, 0.5f},
      {"the most negative sample is full scale", Samples(10, -32768), 1.0f},
      {"the most positive sample is just under it", Samples(10, 32767), 32767.0f / 32768.0f},
      {"a sine of half scale", sine, 0.5f / std::numbers::sqrt2_v<float>},
  };
  for (const auto& c : cases) EXPECT_NEAR(pcm::rms(c.samples), c.rms, 1e-4f) << c.what;
  EXPECT_EQ(pcm::rms(Samples(480, 16384)), 0.5f);  // exactly: s / 32768 is exact in a float
}

TEST(Pcm, WholeRecordingsResampleToTheCountTheyPromise) {
  struct Case {
    std::size_t n;
    std::uint32_t rate;
    std::size_t m;
  } cases[] = {{0, 48000, 0}, {480, 48000, 160}, {100, 16000, 100}, {3, 8000, 6}, {10, 0, 0}};
  for (const auto& c : cases) {
    const std::vector<float> x(c.n, 0.25f);
    EXPECT_EQ(pcm::resampled_count(c.n, c.rate), c.m) << c.n << "@" << c.rate;
    EXPECT_EQ(pcm::resample_16k(x, c.rate).size(), c.m) << c.n << "@" << c.rate;
  }
}

// Buffers in, 16-bit samples out, and where the next output sample lies in the next buffer.
TEST(Pcm, StreamBuffersCarryThePositionAndNeverInterpolateAcrossTheirEnd) {
  struct Step {
    std::vector<float> buffer;
    Samples out;
    double next;
  };
  struct Case {
    const char* what;
    std::uint32_t rate;
    std::vector<Step> steps;
  } cases[] = {
      {"16 kHz: every sample as it is", 16000, {{{0.5f, -0.5f, 1.0f}, {16383, -16383, 32767}, 0.0}}},
      {"48 kHz: every third sample, counted on across buffers", 48000,
       {{{0.1f, 0.2f, 0.3f, 0.4f}, {wav::to_i16(0.1f), wav::to_i16(0.4f)}, 2.0},
        {{0.5f, 0.6f, 0.7f, 0.8f}, {wav::to_i16(0.7f)}, 1.0},
        {{0.9f}, {}, 0.0}}},
      {"32 kHz: every second sample", 32000,
       {{{0.0f, 0.5f, 1.0f}, {0, 32767}, 1.0}, {{0.25f, 0.5f}, {16383}, 1.0}}},
      {"8 kHz: halfway samples interpolated, the last one held at the buffer's end", 8000,
       {{{0.0f, 1.0f}, {0, 16383, 32767, 32767}, 0.0}, {{-1.0f}, {-32767, -32767}, 0.0}}},
      {"an empty buffer changes nothing", 48000, {{{}, {}, 0.0}, {{0.5f}, {16383}, 2.0}, {{}, {}, 2.0}}},
  };
  for (const auto& c : cases) {
    double position = 0.0;
    Samples out = {1, 2, 3};  // emptied by each call
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      position = pcm::resample_block_16k(s.buffer, c.rate, position, out);
      EXPECT_EQ(out, s.out) << c.what << ", buffer " << i;
      EXPECT_DOUBLE_EQ(position, s.next) << c.what << ", buffer " << i;
    }
  }
}

// Split at 48 kHz, where each output sample is an input sample, a stream writes what the whole recording's
// resampler makes of the same samples.
TEST(Pcm, AStreamAt48kHzMatchesTheWholeRecording) {
  std::vector<float> x;
  for (int i = 0; i < 4800; ++i) x.push_back(static_cast<float>(std::sin(i * 0.01)));
  Samples whole;
  for (float v : pcm::resample_16k(x, 48000)) whole.push_back(wav::to_i16(v));
  Samples streamed, out;
  double position = 0.0;
  for (std::size_t at = 0, size = 1; at < x.size(); at += size, size = size % 7 + 1) {
    const std::size_t take = std::min(size, x.size() - at);
    position = pcm::resample_block_16k(std::span<const float>(x).subspan(at, take), 48000, position, out);
    streamed.insert(streamed.end(), out.begin(), out.end());
  }
  EXPECT_EQ(streamed, whole);
}

}  // namespace
