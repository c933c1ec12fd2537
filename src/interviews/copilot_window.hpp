#pragma once
// The copilot window and its clones. The primary ("copilot") is built hidden and parked off screen at
// start-up (copilot_window::copilot_window); here it is brought on screen, parked again and opened in meeting mode
// with the live transcript. Clones ("copilot-2" … "copilot-32", at most eight at once) are smaller copies
// of it, built and destroyed on request of a copilot page. Nothing is kept here: the clone count, the
// free label and the placement are read from the windows that exist at the moment of the call.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/shell.hpp"

namespace copilot_window {

inline constexpr std::string_view PRIMARY = "copilot";
inline constexpr int MAX_CLONES = 8;
inline constexpr int FIRST_CLONE = 2;
inline constexpr int LAST_CLONE = 32;
inline constexpr int CLONE_WIDTH = 560;
inline constexpr int CLONE_HEIGHT = 600;
// The primary's places, in physical pixels.
inline constexpr std::pair<int, int> ON_SCREEN{20, 100};
inline constexpr std::pair<int, int> PARKED{-10000, -10000};

// Brings the primary to ON_SCREEN, shows and focuses it (a failed focus is ignored). A missing primary
// is logged and is no failure.
// The hidden window start-up builds.
shell::WindowSpec copilot_window();

std::expected<void, std::string> show_copilot_window();
// Hides the primary and parks it (a failed park is ignored). Clones are left as they are.
std::expected<void, std::string> hide_copilot_window();

struct MeetingInit {
  std::string meeting_context;
  std::optional<std::string> role, profession, about_me;
};
// "meeting-copilot-init": {meetingContext, transcript, role, profession, aboutMe}, absent texts as "".
nlohmann::ordered_json meeting_init_payload(const MeetingInit& init, nlohmann::json transcript);
// Shows the primary as show_copilot_window does, then tells every window the meeting's context and the
// live transcript so far. A missing primary: logged, success, no event.
std::expected<void, std::string> open_meeting_copilot(const MeetingInit& init);

// ---- clones --------------------------------------------------------------------------------------------

// "Zandorvine Copilot · <k>" for a label whose tail reads as a non-zero 32-bit number, else
// "Zandorvine Copilot".
std::string clone_title(std::string_view label);
// "copilot.html?theme=dark" / "?theme=light" for exactly those themes, else "copilot.html".
std::string clone_page(const std::optional<std::string>& theme);

struct ClonePlan {
  std::string label;
  int x = 0, y = 0;  // logical points
  std::string page;
  std::string title;
  bool operator==(const ClonePlan&) const = default;
};
// The next clone, from the clone numbers that exist and the primary's outer position in physical
// pixels (none when there is no primary): the smallest free number; beside the primary, 40 points
// further per clone, or at the fallback (120, 160) when the primary is off screen or missing.
std::expected<ClonePlan, std::string> plan_clone(const std::vector<int>& existing,
                                                 std::optional<std::pair<int, int>> primary_position,
                                                 const std::optional<std::string>& theme);
// The window a plan builds: the primary's settings at the clone's size, shown once built.
shell::WindowSpec clone_spec(const ClonePlan& plan);

// Builds and shows the next clone; answers its label. Spawns run one at a time, so two at once never
// take the same label.
std::expected<std::string, std::string> spawn_copilot_clone(const std::optional<std::string>& theme);
// Destroys a clone (one that is already gone is no failure); the primary and other labels are refused.
std::expected<void, std::string> close_copilot_clone(std::string_view label);

}  // namespace copilot_window
