#include "google/oauth_hint_window.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "core/debug_log.hpp"
#include "shell/shell.hpp"

namespace oauth_hint_window {
namespace {

int truncate(double v) { return static_cast<int>(static_cast<std::int32_t>(v)); }

// 2 for 2.0, 1.5 for 1.5: the shortest form that reads back as the same number
std::string shortest(double v) { return fmt::format("{}", v); }

// The monitor of the main window, whose button started the wait and near which the user looks (the helper
// window's own place, parked off screen, lies on none), else the primary one.
std::optional<shell::MonitorInfo> helper_monitor() {
  if (auto m = shell::windows().monitor_of("main"); m && *m) return **m;
  if (auto m = shell::windows().primary_monitor(); m && *m) return **m;
  return std::nullopt;
}

}  // namespace

Position place(int x, int y, int width, int height, double scale) {
  const int m = truncate(scale * MARGIN);
  const int w = truncate(scale * WIDTH);
  const int h = truncate(scale * HEIGHT);
  const int t = truncate(height * TOP_SHARE);
  return {x + width - (w + m), y + std::max(m, std::min(height - (h + m), t))};
}

std::expected<void, std::string> show_oauth_hint_window_internal() {
  using debug_log::log;
  log("[oauth-hint] show_oauth_hint_window called");
  if (!shell::window(LABEL)) {
    log("[oauth-hint] window not found");
    return std::unexpected(std::string("oauth hint window not found"));
  }
  Position at{UNKNOWN_X, UNKNOWN_Y};
  if (auto monitor = helper_monitor()) {
    const auto& m = *monitor;
    log(fmt::format("[oauth-hint] positioning on monitor at ({}, {}), size {}x{}, scale {}", m.x, m.y, m.width,
                    m.height, shortest(m.scale)));
    at = place(m.x, m.y, m.width, m.height, m.scale);
  }
  if (auto moved = shell::windows().set_window_position_physical(LABEL, at.x, at.y); !moved) return moved;
  return shell::show_window(LABEL);
}

std::expected<void, std::string> hide_oauth_hint_window_internal() {
  if (!shell::window(LABEL)) return {};
  if (auto hidden = shell::hide_window(LABEL); !hidden) return hidden;
  (void)shell::set_window_position(LABEL, PARKED, PARKED);
  return {};
}

}  // namespace oauth_hint_window
