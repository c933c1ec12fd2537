/*
 * Brings audio to 16 kHz by linear interpolation and measures its level. For a whole recording
 * each output position is computed from its index; a stream goes buffer by buffer, with a
 * fractional position handed from one call to the next. Nothing is kept here between calls, so the
 * caller must pass that position back in.
 */
#include "core/pcm.hpp"

#include <cmath>

#include "core/wav.hpp"

namespace pcm {

std::size_t resampled_count(std::size_t n, std::uint32_t rate) {
  if (rate == 0) return 0;  // no rate, no time: nothing to resample (and no division by zero)
  if (rate == RATE) return n;
  const double ratio = static_cast<double>(rate) / RATE;
  // Rounds down: 10 samples at 48 kHz have ratio 3 and give 3.
  return static_cast<std::size_t>(static_cast<double>(n) / ratio);
}

std::vector<float> resample_16k(std::span<const float> samples, std::uint32_t rate, std::size_t extra) {
  std::vector<float> out;
  const std::size_t n = samples.size();
  const std::size_t m = resampled_count(n, rate);
  out.reserve(m + extra);
  if (rate == RATE) {
    out.assign(samples.begin(), samples.end());
    return out;
  }
  const double ratio = static_cast<double>(rate) / RATE;
  out.resize(m);
  for (std::size_t i = 0; i < m; ++i) {
    const auto [j, f] = position(i, ratio);
    out[i] = between(samples.data(), n, j, f);
  }
  return out;
}

double resample_block_16k(std::span<const float> x, std::uint32_t rate, double position,
                          std::vector<std::int16_t>& out) {
  out.clear();
  const std::size_t n = x.size();
  if (n == 0) return position;
  // the step is added up rather than multiplied out: the position runs on from buffer to buffer
  const double step = static_cast<double>(rate) / RATE;
  double p = position;
  while (p < static_cast<double>(n)) {
    const auto i = static_cast<std::size_t>(p);
    out.push_back(wav::to_i16(between(x.data(), n, i, p - static_cast<double>(i))));
    p += step;
  }
  // Counted from the next buffer's start: at 48 kHz, 10 samples from position 0 give outputs at 0,
  // 3, 6 and 9, p ends at 12, and 2 is returned.
  return p - static_cast<double>(n);
}

float rms(std::span<const std::int16_t> samples) {
  if (samples.empty()) return 0.0f;
  float sum = 0.0f;
  for (std::int16_t s : samples) {
    const float v = static_cast<float>(s) / 32768.0f;
    sum += v * v;
  }
  return std::sqrt(sum / static_cast<float>(samples.size()));
}

}  // namespace pcm
