#pragma once
// Separable Lanczos-3 resampling of RGBA pictures (the screenshots sent for analysis are shrunk with it).
//
// The filter: L(t) = sinc(t) · sinc(t / 3) for |t| < 3, else 0, with sinc(t) = sin(πt) / (πt) and
// sinc(0) = 1. Shrinking by the factor s = in / out > 1 stretches it to L(t / s) over a support of 3s
// source pixels on either side (so every source pixel counts); enlarging keeps s = 1. The output pixel i
// of an axis is centred on the source coordinate c = (i + 0.5) · in / out; the source pixels j from
// floor(c − support + 0.5) to floor(c + support + 0.5) − 1, cut to the picture, take the weights
// L((j + 0.5 − c) / s), divided by their sum. Columns are filtered first (with the weights in steps of
// 1/16384, summing to exactly one), then rows in floating point, each channel on its own (alpha too);
// the result is rounded to the nearest value and held to 0…255, within one step of the exact sum.

#include <cstdint>
#include <vector>

#include "os/os.hpp"

namespace lanczos {

// One axis: for each output index the first source index and `count` weights (zeros pad the short ones).
struct Taps {
  std::uint32_t count = 0;
  std::vector<std::uint32_t> start;  // one per output index; start + count <= the source length
  std::vector<float> weights;        // count per output index
};
Taps taps(std::uint32_t in, std::uint32_t out);

// The picture at width × height (both at least 1; an empty source gives an empty picture).
os::Image resize(const os::Image& source, std::uint32_t width, std::uint32_t height);

}  // namespace lanczos
