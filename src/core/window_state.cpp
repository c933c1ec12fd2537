/*
 * Makes the requested size both the minimum and the actual size of the main window, then reads the
 * window back and logs the outcome in physical pixels beside the request in logical points.
 */
#include "core/window_state.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/debug_log.hpp"
#include "shell/shell.hpp"

namespace window_state {

// Halves round away from zero: 333 points at scale 1.5 are 499.5 and give 500.
int to_physical(double logical, double scale) { return static_cast<int>(std::lround(logical * scale)); }

std::string resize_log_line(std::string_view state, double width, double height, std::optional<PhysicalSize> inner,
                            std::optional<PhysicalSize> outer) {
  auto size = [](const std::optional<PhysicalSize>& s) {
    return s ? fmt::format("Some(PhysicalSize {{ width: {}, height: {} }})", s->width, s->height)
             : std::string("None");
  };
  return fmt::format("[window] state={} requested=({}x{}) inner={} outer={}", state, std::llround(width),
                     std::llround(height), size(inner), size(outer));
}

std::expected<void, std::string> resize_main_window(std::string_view state, double width, double height) {
  auto& host = shell::windows();
  if (!host.window("main")) return std::unexpected(std::string("Main window not found"));
  const int w = static_cast<int>(std::lround(width)), h = static_cast<int>(std::lround(height));
  // The minimum goes first; when the size call after it fails, the new minimum stays in place and
  // nothing is centred or logged.
  if (auto ok = host.set_min_size("main", w, h); !ok) return std::unexpected("set_min_size failed: " + ok.error());
  if (auto ok = host.set_window_size("main", w, h); !ok) return std::unexpected("set_size failed: " + ok.error());
  (void)host.center_window("main");
  std::optional<PhysicalSize> inner, outer;
  // Looked up afresh so the log shows the size after the calls above; if the window is gone by
  // now, both sizes stay None and the command still succeeds.
  if (auto info = host.window("main")) {
    inner = PhysicalSize{to_physical(info->width, info->scale), to_physical(info->height, info->scale)};
    outer = PhysicalSize{to_physical(info->outer_width, info->scale), to_physical(info->outer_height, info->scale)};
  }
  debug_log::log(resize_log_line(state, width, height, inner, outer));
  return {};
}

}  // namespace window_state
