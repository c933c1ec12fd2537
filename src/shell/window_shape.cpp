/*
 * Cuts a rectangle into single rows, insets each at both ends by what the corner circle takes from
 * it, and merges neighbouring rows of equal inset into one taller band.
 */
#include "shell/window_shape.hpp"

#include <algorithm>
#include <cmath>

namespace shell::window_shape {

std::vector<Rect> rounded_rect(int width, int height, int radius) {
  std::vector<Rect> bands;
  if (width <= 0 || height <= 0) return bands;
  const double r = std::clamp(radius, 0, std::min(width, height) / 2);
  for (int y = 0; y < height; ++y) {
    // how far this row's pixel centres stay clear of the corner's circle, on each side
    const double from_edge = std::min(y, height - 1 - y) + 0.5;
    int inset = 0;
    if (from_edge < r) {
      const double dy = r - from_edge;
      // The half moves from pixel edges to centres: radius 18 at y 0 gives dy 17.5 and 13.29
      // before rounding, so the row starts at 14.
      inset = int(std::ceil(r - std::sqrt(r * r - dy * dy) - 0.5));
    }
    const Rect row{inset, y, width - 2 * inset, 1};
    if (row.width <= 0) continue;
    if (!bands.empty() && bands.back().x == row.x && bands.back().y + bands.back().height == y)
      ++bands.back().height;
    else
      bands.push_back(row);
  }
  return bands;
}

}  // namespace shell::window_shape
