#pragma once
// The audio arithmetic the tracks share: linear resampling to 16 kHz, of a whole recording (dictation) or
// of a stream in buffers (a meeting's microphone track), and the RMS level of 16-bit samples (a meeting's
// level meter, the interview's voice activity).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace pcm {

inline constexpr std::uint32_t RATE = 16000;

// Where output sample i of linear resampling lies in the input: ratio·i (ratio = input rate / 16000),
// as its first input sample and the fraction toward the next.
struct Position {
  std::size_t index;
  double fraction;
};
inline Position position(std::size_t i, double ratio) {
  const double p = ratio * static_cast<double>(i);
  const auto j = static_cast<std::size_t>(p);
  return {j, p - static_cast<double>(j)};
}

// The sample at x[j] + f toward x[j + 1], in double precision; past the last sample of x (n of them),
// the last one: nothing is interpolated across the end of what is there.
inline float between(const float* x, std::size_t n, std::size_t j, double f) {
  if (j + 1 < n) return static_cast<float>((1.0 - f) * static_cast<double>(x[j]) + f * static_cast<double>(x[j + 1]));
  return x[std::min(j, n - 1)];
}

// How many samples linear resampling from `rate` to 16 kHz makes of n: n at 16 kHz, none without a rate.
std::size_t resampled_count(std::size_t n, std::uint32_t rate);
// A whole recording at 16 kHz (a copy when rate is 16000); `extra` more samples of capacity are reserved.
std::vector<float> resample_16k(std::span<const float> samples, std::uint32_t rate, std::size_t extra = 0);

// One buffer of a stream at `rate`, resampled to 16 kHz and converted to 16-bit (wav::to_i16) into `out`
// (emptied first). Output samples lie rate/16000 input samples apart, counted on across buffers:
// `position` is where the next one lies, in input samples from this buffer's start (0 for the first).
// Answers that position for the next buffer; the caller keeps it once the samples are safe.
double resample_block_16k(std::span<const float> buffer, std::uint32_t rate, double position,
                          std::vector<std::int16_t>& out);

// The RMS level of 16-bit samples taken as s / 32768 (the scale the microphone hands samples over in,
// exact in a float), summed in single precision; 0 for none. -32768 is 1.0, the most there is.
float rms(std::span<const std::int16_t> samples);

}  // namespace pcm
