#include "interviews/lanczos.hpp"

#include <cmath>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

// The reference, written from the filter's definition alone and computed the slow way: every output
// pixel is the two-dimensional sum over the source of the product of the two axes' weights, in double
// precision, with no tables, no padding and no ring of rows.
double sinc(double t) { return t == 0 ? 1.0 : std::sin(M_PI * t) / (M_PI * t); }
double lanczos3(double t) { return std::fabs(t) < 3 ? sinc(t) * sinc(t / 3) : 0.0; }

// The normalised weight of source index j for output index i along one axis.
std::vector<double> axis_weights(std::uint32_t in, std::uint32_t out, std::uint32_t i) {
  const double s = std::max(double(in) / out, 1.0);
  const double c = (i + 0.5) * double(in) / out;
  std::vector<double> w(in, 0.0);
  double sum = 0;
  for (std::uint32_t j = 0; j < in; ++j) {
    // inside the window [floor(c - 3s + 0.5), floor(c + 3s + 0.5))
    if (double(j) < std::floor(c - 3 * s + 0.5) || double(j) >= std::floor(c + 3 * s + 0.5)) continue;
    w[j] = lanczos3((j + 0.5 - c) / s);
    sum += w[j];
  }
  for (auto& v : w) v /= sum;
  return w;
}

// One channel of one output pixel.
std::uint8_t reference_at(const os::Image& src, std::uint32_t ow, std::uint32_t oh, std::uint32_t x, std::uint32_t y,
                          int c) {
  const auto wy = axis_weights(src.height, oh, y);
  const auto wx = axis_weights(src.width, ow, x);
  double v = 0;
  for (std::uint32_t sy = 0; sy < src.height; ++sy) {
    if (wy[sy] == 0) continue;
    for (std::uint32_t sx = 0; sx < src.width; ++sx) v += wy[sy] * wx[sx] * src.rgba[(std::size_t(sy) * src.width + sx) * 4 + c];
  }
  return static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0, 255.0));
}

os::Image reference(const os::Image& src, std::uint32_t ow, std::uint32_t oh) {
  os::Image out{ow, oh, std::vector<std::uint8_t>(std::size_t(ow) * oh * 4)};
  for (std::uint32_t y = 0; y < oh; ++y) {
    for (std::uint32_t x = 0; x < ow; ++x) {
      for (int c = 0; c < 4; ++c) out.rgba[(std::size_t(y) * ow + x) * 4 + c] = reference_at(src, ow, oh, x, y, c);
    }
  }
  return out;
}

os::Image noise(std::uint32_t w, std::uint32_t h, unsigned seed) {
  std::mt19937 rng(seed);
  os::Image img{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
  for (auto& b : img.rgba) b = static_cast<std::uint8_t>(rng());
  return img;
}

// Hard edges ring: a Lanczos filter overshoots them, which is where clamping and rounding show.
os::Image bars(std::uint32_t w, std::uint32_t h) {
  os::Image img{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = &img.rgba[(std::size_t(y) * w + x) * 4];
      p[0] = (x / 3) % 2 ? 255 : 0;
      p[1] = (y / 2) % 2 ? 250 : 5;
      p[2] = static_cast<std::uint8_t>(x * 7 + y * 3);
      p[3] = x < w / 2 ? 255 : 128;
    }
  }
  return img;
}

TEST(Lanczos, MatchesTheDirectSumWithinOneStep) {
  struct Case {
    std::string name;
    os::Image src;
    std::uint32_t w, h;
  };
  const std::vector<Case> cases = {
      {"a third of noise", noise(60, 45, 1), 20, 15},
      {"an odd factor of noise", noise(53, 41, 2), 17, 29},
      {"bars shrunk", bars(64, 40), 25, 16},
      {"bars enlarged", bars(9, 7), 23, 19},
      {"one row", noise(40, 1, 3), 13, 1},
      {"one column grown", noise(1, 12, 4), 3, 30},
      {"three to one pixel", noise(3, 3, 5), 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = lanczos::resize(c.src, c.w, c.h);
    const auto want = reference(c.src, c.w, c.h);
    ASSERT_EQ(got.width, c.w);
    ASSERT_EQ(got.height, c.h);
    ASSERT_EQ(got.rgba.size(), want.rgba.size());
    int worst = 0;
    std::size_t off = 0;
    for (std::size_t i = 0; i < got.rgba.size(); ++i) {
      const int d = std::abs(int(got.rgba[i]) - int(want.rgba[i]));
      if (d > worst) worst = d, off = i;
    }
    EXPECT_LE(worst, 1) << "byte " << off << ": " << int(got.rgba[off]) << " against " << int(want.rgba[off]);
  }
}

// A screen-sized picture is shared out in bands on threads: the rows at the bands' edges and others,
// against the direct sum (every pixel of it would take the reference minutes).
TEST(Lanczos, LargePicturesMatchTheDirectSumInEveryBand) {
  const auto src = bars(1920, 1080);
  const auto got = lanczos::resize(src, 1280, 720);
  ASSERT_EQ(got.rgba.size(), 1280u * 720 * 4);
  int worst = 0;
  for (std::uint32_t y : {0u, 1u, 89u, 90u, 91u, 179u, 180u, 359u, 360u, 449u, 450u, 629u, 630u, 718u, 719u}) {
    for (std::uint32_t x : {0u, 1u, 3u, 640u, 1277u, 1279u}) {
      for (int c = 0; c < 4; ++c) {
        const int d = std::abs(int(got.rgba[(std::size_t(y) * 1280 + x) * 4 + c]) - int(reference_at(src, 1280, 720, x, y, c)));
        worst = std::max(worst, d);
      }
    }
  }
  EXPECT_LE(worst, 1);
}

TEST(Lanczos, KeepsTheSizeAsItIsAndFlatColoursFlat) {
  const auto src = noise(31, 17, 6);
  EXPECT_EQ(lanczos::resize(src, 31, 17), src);  // every tap but the centre falls on a zero of the filter

  os::Image flat{100, 80, {}};
  for (std::size_t i = 0; i < 100 * 80; ++i) flat.rgba.insert(flat.rgba.end(), {12, 200, 99, 255});
  const auto small = lanczos::resize(flat, 33, 27);
  for (std::size_t i = 0; i < small.rgba.size(); i += 4) {
    ASSERT_EQ(small.rgba[i], 12);
    ASSERT_EQ(small.rgba[i + 1], 200);
    ASSERT_EQ(small.rgba[i + 2], 99);
    ASSERT_EQ(small.rgba[i + 3], 255);
  }
  EXPECT_EQ(lanczos::resize(os::Image{}, 10, 10), os::Image{});
}

TEST(Lanczos, TapsStayInsideTheSourceAndSumToOne) {
  for (auto [in, out] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{{3840, 1280}, {1000, 640}, {7, 20}, {5, 5}, {2, 1}}) {
    SCOPED_TRACE(fmt::format("{} to {}", in, out));
    const auto t = lanczos::taps(in, out);
    ASSERT_EQ(t.start.size(), out);
    ASSERT_EQ(t.weights.size(), std::size_t(out) * t.count);
    EXPECT_LE(t.count, in);
    for (std::uint32_t i = 0; i < out; ++i) {
      EXPECT_LE(t.start[i] + t.count, in);
      double sum = 0;
      for (std::uint32_t k = 0; k < t.count; ++k) sum += t.weights[std::size_t(i) * t.count + k];
      EXPECT_NEAR(sum, 1.0, 1e-5);
    }
  }
  // shrinking by three stretches the filter to nine source pixels on either side
  EXPECT_EQ(lanczos::taps(3840, 1280).count, 18u);
}

// The windows repeat along an axis (every out / gcd(in, out) indices, moved by in / gcd(in, out) source
// pixels), and the taps of a repeat are copied rather than evaluated again: every index's weights, copied
// or not, against the definition, at whole and fractional ratios, shrinking and enlarging.
TEST(Lanczos, EveryIndexHasTheWeightsOfTheDefinition) {
  for (auto [in, out] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
           {3840, 1280}, {2160, 720}, {1920, 1280}, {1000, 640}, {7, 20}, {10, 25}, {41, 41}}) {
    SCOPED_TRACE(fmt::format("{} to {}", in, out));
    const auto t = lanczos::taps(in, out);
    double worst = 0;
    std::uint32_t at = 0;
    for (std::uint32_t i = 0; i < out; ++i) {
      const auto want = axis_weights(in, out, i);
      for (std::uint32_t j = 0; j < in; ++j) {
        const bool inside = j >= t.start[i] && j < t.start[i] + t.count;
        const double got = inside ? t.weights[std::size_t(i) * t.count + (j - t.start[i])] : 0.0;
        if (std::fabs(got - want[j]) > worst) worst = std::fabs(got - want[j]), at = i;
      }
    }
    EXPECT_LT(worst, 1e-6) << "index " << at;
  }
}

}  // namespace
