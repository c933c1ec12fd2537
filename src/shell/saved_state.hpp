#pragma once
// The saved state of "main" (size, position, maximised, visible, decorations, full screen) that the shell
// restores at the next start from ".window-state.json" in the application folder, and the placement
// arithmetic it needs. No other window's state is kept.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace shell::saved_state {

inline constexpr std::string_view STATE_FILE = ".window-state.json";
inline constexpr std::string_view KEPT_LABEL = "main";

struct WindowState {
  int x = 0;  // outer position, logical points
  int y = 0;
  int width = 0;  // inner size, logical points
  int height = 0;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;
  bool operator==(const WindowState&) const = default;
};

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

// Where a w × h window stands centred on a monitor.
std::pair<int, int> centered(const Rect& monitor, int width, int height);

// The saved position, or nothing when the saved window would not show on any monitor (a monitor that
// has gone away): at least a 50 × 50 piece of its rectangle must lie on one of them.
std::optional<std::pair<int, int>> restorable_position(const WindowState& state, std::span<const Rect> monitors);

// The state file and its entries. A missing or unreadable file reads as no entry.
std::optional<std::filesystem::path> state_file();
std::optional<WindowState> load(const std::filesystem::path& file, std::string_view label);
std::expected<void, std::string> save(const std::filesystem::path& file, std::string_view label,
                                      const WindowState& state);

}  // namespace shell::saved_state
