#pragma once
// The sign-in helper window "oauth_hint" (made at start-up, parked off screen, never closed): shown near
// the top right of the main window's monitor (else the primary one) while a calendar connection waits for
// the browser, hidden and parked again afterwards.

#include <expected>
#include <string>

namespace oauth_hint_window {

inline constexpr const char* LABEL = "oauth_hint";
inline constexpr int MARGIN = 20;  // logical
inline constexpr int WIDTH = 320;  // logical
inline constexpr int HEIGHT = 420;
inline constexpr double TOP_SHARE = 0.08;  // of the monitor's height
inline constexpr int UNKNOWN_X = 200;      // physical, when no monitor is known
inline constexpr int UNKNOWN_Y = 80;
inline constexpr int PARKED = -10000;  // logical, both coordinates

// Where the window goes on a monitor (physical pixels): m from the right edge, 8 % of the height below the
// top, but never lower than keeps m at the bottom nor closer to the top than m.
struct Position {
  int x = 0;
  int y = 0;
  bool operator==(const Position&) const = default;
};
Position place(int x, int y, int width, int height, double scale);

// "oauth hint window not found", or the shell's error of the move or the show. With no monitor known,
// placed at (UNKNOWN_X, UNKNOWN_Y).
std::expected<void, std::string> show_oauth_hint_window_internal();
// Succeeds when there is no such window; the shell's error of the hide; the park's failure is ignored.
std::expected<void, std::string> hide_oauth_hint_window_internal();

}  // namespace oauth_hint_window
