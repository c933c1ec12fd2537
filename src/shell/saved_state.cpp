/*
 * Keeps window states in one JSON file, an object with an entry per label, and works out where a
 * window may be placed. load and save both go through read_all, which turns a file it can't use
 * into an empty object, so a damaged file doesn't stop either of them. The placement functions
 * work on plain numbers and touch no file.
 */
#include "shell/saved_state.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/paths.hpp"

namespace shell::saved_state {

// An 800 wide window on a monitor at x 1920 that is 1920 wide gets 1920 + 1120 / 2 = 2480. A
// window larger than the monitor sticks out on both sides.
std::pair<int, int> centered(const Rect& monitor, int width, int height) {
  return {monitor.x + (monitor.width - width) / 2, monitor.y + (monitor.height - height) / 2};
}

std::optional<std::pair<int, int>> restorable_position(const WindowState& state, std::span<const Rect> monitors) {
  constexpr int visible_piece = 50;
  for (const auto& m : monitors) {
    // right - left is the shared width, negative when the two lie apart. A window at x 1900 shares
    // 20 points with a monitor spanning 0 to 1920, too few to count.
    const int left = std::max(state.x, m.x), right = std::min(state.x + state.width, m.x + m.width);
    const int top = std::max(state.y, m.y), bottom = std::min(state.y + state.height, m.y + m.height);
    // A window smaller than 50 in one direction must lie wholly on the monitor in that direction.
    // Pieces on different monitors aren't added up.
    if (right - left >= std::min(visible_piece, state.width) && bottom - top >= std::min(visible_piece, state.height))
      return std::pair{state.x, state.y};
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> state_file() {
  auto dir = paths::app_folder();
  if (!dir) return std::nullopt;
  return *dir / STATE_FILE;
}

namespace {

nlohmann::json read_all(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return nlohmann::json::object();
  std::stringstream ss;
  ss << in.rdbuf();
  // With false as the last argument a syntax error gives a discarded value instead of an
  // exception, and that isn't an object either.
  auto j = nlohmann::json::parse(ss.str(), nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();
}

}  // namespace

std::optional<WindowState> load(const std::filesystem::path& file, std::string_view label) {
  auto all = read_all(file);
  auto it = all.find(std::string(label));
  if (it == all.end() || !it->is_object()) return std::nullopt;
  const auto& e = *it;
  WindowState s;
  auto num = [&](const char* key, int& out) {
    auto v = e.find(key);
    if (v == e.end() || !v->is_number_integer()) return false;
    auto n = v->get<long long>();
    // The limit keeps the value within an int and leaves room for sums such as x + width in
    // restorable_position.
    if (n < -1000000 || n > 1000000) return false;
    out = static_cast<int>(n);
    return true;
  };
  // Unlike the four numbers, a missing or mistyped flag doesn't reject the entry; the WindowState
  // default stays.
  auto flag = [&](const char* key, bool& out) {
    auto v = e.find(key);
    if (v != e.end() && v->is_boolean()) out = v->get<bool>();
  };
  if (!num("x", s.x) || !num("y", s.y) || !num("width", s.width) || !num("height", s.height)) return std::nullopt;
  if (s.width <= 0 || s.height <= 0) return std::nullopt;
  flag("maximized", s.maximized);
  flag("visible", s.visible);
  flag("decorated", s.decorated);
  flag("fullscreen", s.fullscreen);
  return s;
}

std::expected<void, std::string> save(const std::filesystem::path& file, std::string_view label,
                                      const WindowState& s) {
  // Reading the file first keeps the entries of other labels; this label's entry is replaced
  // whole.
  auto all = read_all(file);
  all[std::string(label)] = {{"x", s.x},
                             {"y", s.y},
                             {"width", s.width},
                             {"height", s.height},
                             {"maximized", s.maximized},
                             {"visible", s.visible},
                             {"decorated", s.decorated},
                             {"fullscreen", s.fullscreen}};
  if (auto ok = paths::ensure_private_dir(file.parent_path()); !ok) return ok;
  return paths::write_file_atomic(file, all.dump(2));
}

}  // namespace shell::saved_state
