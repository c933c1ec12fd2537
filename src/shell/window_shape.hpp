#pragma once
// The outline a window is cut to where no compositor blends its transparent pixels with what lies
// beneath (they would show black): a rounded rectangle, as the rows of rectangles an X shape takes.

#include <vector>

namespace shell::window_shape {

struct Rect {
  int x, y, width, height;
  bool operator==(const Rect&) const = default;
};

// The pixels of a width × height rectangle with corners of `radius` (clamped to half the shorter side)
// whose centres lie inside it, as bands of whole rows, top to bottom; rows of the same width share a
// band. Nothing for an empty size; a radius of 0 or less gives the whole rectangle.
std::vector<Rect> rounded_rect(int width, int height, int radius);

}  // namespace shell::window_shape
