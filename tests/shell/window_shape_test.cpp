// The rounded outline a window is cut to where the screen is not composited.

#include <gtest/gtest.h>

#include "shell/window_shape.hpp"

namespace {

using shell::window_shape::Rect;
using shell::window_shape::rounded_rect;

// Whether pixel (x, y) is inside one of the bands.
bool covered(const std::vector<Rect>& bands, int x, int y) {
  for (const auto& b : bands)
    if (x >= b.x && x < b.x + b.width && y >= b.y && y < b.y + b.height) return true;
  return false;
}

TEST(WindowShape, APillCoversItsMiddleAndNotItsCorners) {
  const auto bands = rounded_rect(216, 36, 18);
  // whole rows in the middle, bands stacked without gaps or overlaps, symmetric top to bottom
  int y = 0;
  for (const auto& b : bands) {
    EXPECT_EQ(b.y, y);
    EXPECT_EQ(b.x * 2 + b.width, 216) << b.y;
    y += b.height;
  }
  EXPECT_EQ(y, 36);
  for (int row = 0; row < 36; ++row) {
    for (int x = 0; x < 216; ++x) EXPECT_EQ(covered(bands, x, row), covered(bands, x, 35 - row)) << x << "," << row;
  }
  EXPECT_TRUE(covered(bands, 0, 17) && covered(bands, 215, 18));  // the rounded ends reach the sides
  EXPECT_TRUE(covered(bands, 108, 0) && covered(bands, 108, 35));  // and the straight part the top and bottom
  for (auto [x, yy] : {std::pair{0, 0}, {215, 0}, {0, 35}, {215, 35}, {3, 3}, {212, 32}, {0, 8}})
    EXPECT_FALSE(covered(bands, x, yy)) << x << "," << yy;
  // a pixel's centre just inside the circle is kept, one just outside is not: (5.5, 5.5) is 17.7 from (18, 18)
  EXPECT_TRUE(covered(bands, 5, 5));
  EXPECT_FALSE(covered(bands, 4, 4));
}

TEST(WindowShape, EdgeCases) {
  const std::vector<std::tuple<int, int, int, std::vector<Rect>>> cases = {
      {0, 36, 18, {}},
      {216, 0, 18, {}},
      {-4, 10, 2, {}},
      {20, 10, 0, {{0, 0, 20, 10}}},
      {20, 10, -3, {{0, 0, 20, 10}}},
      // a radius beyond half the shorter side is clamped: a 4 × 4 circle-ish square
      {4, 4, 50, {{1, 0, 2, 1}, {0, 1, 4, 2}, {1, 3, 2, 1}}},
      {1, 1, 1, {{0, 0, 1, 1}}},
  };
  for (const auto& [w, h, r, want] : cases) EXPECT_EQ(rounded_rect(w, h, r), want) << w << "x" << h << " r" << r;
}

}  // namespace
