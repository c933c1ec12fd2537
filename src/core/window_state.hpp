#pragma once
// The main window's size command. The saved state of "main" that the shell restores at the next start
// lives with the shell (shell/saved_state.hpp).

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace window_state {

// Logical points to physical pixels, rounded to the nearest pixel.
int to_physical(double logical, double scale);

struct PhysicalSize {
  int width, height;
};
// "[window] state=<s> requested=(<w>x<h>) inner=<size> outer=<size>", sizes written as
// Some(PhysicalSize { width: W, height: H }) or None, the request rounded to whole numbers.
std::string resize_log_line(std::string_view state, double width, double height,
                            std::optional<PhysicalSize> inner, std::optional<PhysicalSize> outer);

// Body of resize_main_window (the window check has run): minimum size, size, centre, one log line.
std::expected<void, std::string> resize_main_window(std::string_view state, double width, double height);

}  // namespace window_state
