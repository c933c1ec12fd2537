// The copilot window on and off screen, its meeting mode, and its clones.

#include "interviews/copilot_window.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "core/debug_log.hpp"
#include "core/events.hpp"
#include "meetings/live_transcript.hpp"

namespace copilot_window {

// Drives the copilot overlay through the shell and keeps no window list of its own, so each call
// acts on the windows the shell reports at that moment. Showing and meeting mode share
// bring_on_screen, whose outcome (shown, no primary, error) decides whether meeting mode goes on
// to send its event. A spawn runs through existing_clones, plan_clone and clone_spec before the
// window is created and shown, all under SPAWN_MU, the one piece of shared state. Positions occur
// both in physical pixels and in logical points, so check the unit before passing one on.
shell::WindowSpec copilot_window() {
  return {.label = "copilot",
          .page = "copilot.html",
          .title = "Zandorvine Copilot",
          .width = 1180,
          .height = 720,
          .x = -10000,
          .y = -10000,
          .resizable = true,
          .decorations = false,
          .transparent = true,
          .always_on_top = true,
          .visible = false,
          .focus = false,
          .shadow = false,
          .load_on_show = true};
}

namespace {

using debug_log::log;

// Spawns one at a time: counting the clones, choosing the free label and building the window are one
// step, so two spawns at once cannot both see the same label free.
std::mutex SPAWN_MU;

// A physical position as the logical point the shell places windows by.
std::pair<int, int> to_logical(std::pair<int, int> physical, double scale) {
  // A scale of zero or less would divide by zero or flip the sign, so it counts as 1. Results go
  // to the nearest point: (20, 100) at scale 1.5 becomes (13, 67).
  if (scale <= 0) scale = 1;
  return {static_cast<int>(std::lround(physical.first / scale)), static_cast<int>(std::lround(physical.second / scale))};
}

// Steps 3 to 6 of showing: place on screen, show, focus. False: there is no primary.
std::expected<bool, std::string> bring_on_screen() {
  auto info = shell::window(PRIMARY);
  if (!info) {
    log("[copilot] window not found");
    return false;
  }
  auto [x, y] = to_logical(ON_SCREEN, info->scale);
  // The move comes before the show, so a parked window does not first appear at its parked place;
  // if the move fails, the show is not tried.
  if (auto ok = shell::set_window_position(PRIMARY, x, y); !ok) return std::unexpected(ok.error());
  if (auto ok = shell::show_window(PRIMARY); !ok) return std::unexpected(ok.error());
  (void)shell::focus_window(PRIMARY);  // a window manager may refuse; it is shown either way
  return true;
}

// Probes each possible label in turn, so the numbers come out ascending and without duplicates,
// and a clone that has gone drops out by itself.
std::vector<int> existing_clones() {
  std::vector<int> out;
  for (int k = FIRST_CLONE; k <= LAST_CLONE; ++k) {
    if (shell::window(fmt::format("copilot-{}", k))) out.push_back(k);
  }
  return out;
}

}  // namespace

std::expected<void, std::string> show_copilot_window() {
  log("[copilot] show_copilot_window called");
  auto shown = bring_on_screen();
  if (!shown) return std::unexpected(shown.error());
  if (*shown) log(fmt::format("[copilot] window shown at ({}, {})", ON_SCREEN.first, ON_SCREEN.second));
  return {};
}

std::expected<void, std::string> hide_copilot_window() {
  auto info = shell::window(PRIMARY);
  if (!info) return {};
  if (auto ok = shell::hide_window(PRIMARY); !ok) return ok;
  auto [x, y] = to_logical(PARKED, info->scale);
  (void)shell::set_window_position(PRIMARY, x, y);  // hidden is what matters; the park is a second guard
  return {};
}

nlohmann::ordered_json meeting_init_payload(const MeetingInit& init, nlohmann::json transcript) {
  nlohmann::ordered_json p;
  p["meetingContext"] = init.meeting_context;
  // Anything but an array becomes an empty array, so the receiver always finds a list under this
  // key.
  p["transcript"] = transcript.is_array() ? std::move(transcript) : nlohmann::json::array();
  p["role"] = init.role.value_or("");
  p["profession"] = init.profession.value_or("");
  p["aboutMe"] = init.about_me.value_or("");
  return p;
}

std::expected<void, std::string> open_meeting_copilot(const MeetingInit& init) {
  log("[copilot] open_meeting_copilot called");
  auto shown = bring_on_screen();
  if (!shown) return std::unexpected(shown.error());
  if (!*shown) return {};
  nlohmann::json transcript = nlohmann::json::array();
  // The snapshot is taken after the window is up, so it also covers what was transcribed while the
  // window was being shown.
  for (const auto& chunk : live_transcript::transcript_snapshot()) transcript.push_back(live_transcript::to_json(chunk));
  shell::emit(events::MEETING_COPILOT_INIT, meeting_init_payload(init, std::move(transcript)));
  log(fmt::format("[copilot] meeting mode opened, context len={}", init.meeting_context.size()));
  return {};
}

// ---- clones ----------------------------------------------------------------------------------------------

std::string clone_title(std::string_view label) {
  std::uint32_t k = 0;
  if (label.starts_with("copilot-")) {
    const std::string_view tail = label.substr(8);
    // Parsing is strict: the whole tail must be digits that fit 32 bits. "copilot-3" gives 3,
    // while "copilot-3x" stops early and "copilot-" has no digits, so both fall back to 0, the
    // value for a title without a number. The clone range is not checked here.
    auto [end, ec] = std::from_chars(tail.data(), tail.data() + tail.size(), k);
    if (tail.empty() || ec != std::errc() || end != tail.data() + tail.size()) k = 0;
  }
  return k ? fmt::format("Zandorvine Copilot · {}", k) : std::string("Zandorvine Copilot");
}

std::string clone_page(const std::optional<std::string>& theme) {
  // The theme is only compared, never pasted into the address, so an unexpected text cannot alter
  // the query; a missing theme matches neither literal.
  if (theme == "dark") return "copilot.html?theme=dark";
  if (theme == "light") return "copilot.html?theme=light";
  return "copilot.html";
}

std::expected<ClonePlan, std::string> plan_clone(const std::vector<int>& existing,
                                                 std::optional<std::pair<int, int>> primary_position,
                                                 const std::optional<std::string>& theme) {
  const int n = static_cast<int>(existing.size());
  if (n >= MAX_CLONES) return std::unexpected(fmt::format("Clone limit reached ({})", MAX_CLONES));
  std::optional<int> free;
  // The lowest gap wins, so a closed clone's number is used again: with 2 and 4 open, the new one
  // is 3. The range holds 31 numbers and at most seven are taken at this point, so the search
  // succeeds as long as the constants keep that margin.
  for (int k = FIRST_CLONE; k <= LAST_CLONE && !free; ++k) {
    if (std::find(existing.begin(), existing.end(), k) == existing.end()) free = k;
  }
  if (!free) return std::unexpected(std::string("Unable to allocate copilot clone label"));
  ClonePlan plan;
  plan.label = fmt::format("copilot-{}", *free);
  // The primary's physical position plus the step, taken as logical points as they are.
  if (primary_position && primary_position->first > -1000 && primary_position->second > -1000) {
    // The offset follows the count of open clones, not the label number: with two open and the
    // primary at (20, 100), the next goes to (20 + 40 + 80, 100 + 40 + 80) = (140, 220). A primary
    // parked at -10000 fails the test above and takes the other branch.
    plan.x = primary_position->first + 40 + 40 * n;
    plan.y = primary_position->second + 40 + 40 * n;
  } else {
    plan.x = 120 + 40 * n;
    plan.y = 160 + 40 * n;
  }
  plan.page = clone_page(theme);
  plan.title = clone_title(plan.label);
  return plan;
}

shell::WindowSpec clone_spec(const ClonePlan& plan) {
  shell::WindowSpec spec = copilot_window();
  spec.label = plan.label;
  spec.page = plan.page;
  spec.title = plan.title;
  spec.width = CLONE_WIDTH;
  spec.height = CLONE_HEIGHT;
  spec.x = plan.x;
  spec.y = plan.y;
  spec.visible = false;  // shown right after, so a failed show is told apart from a failed build
  return spec;
}

std::expected<std::string, std::string> spawn_copilot_clone(const std::optional<std::string>& theme) {
  log("[copilot] spawn_copilot_clone called");
  std::lock_guard lock(SPAWN_MU);
  std::optional<std::pair<int, int>> primary;
  if (auto info = shell::window(PRIMARY)) {
    // The shell reports logical points but plan_clone expects physical pixels, hence the
    // multiplication: x = 13 at scale 1.5 is 19.5, rounded to 20.
    primary = std::pair{static_cast<int>(std::lround(info->x * info->scale)),
                        static_cast<int>(std::lround(info->y * info->scale))};
  }
  auto plan = plan_clone(existing_clones(), primary, theme);
  if (!plan) return std::unexpected(plan.error());
  log(fmt::format("[copilot] building clone label={} pos=({}, {}) url={}", plan->label, plan->x, plan->y, plan->page));
  if (auto ok = shell::windows().create_window(clone_spec(*plan)); !ok) {
    log(fmt::format("[copilot] clone build failed: {}", ok.error()));
    return std::unexpected(fmt::format("build failed: {}", ok.error()));
  }
  if (auto ok = shell::show_window(plan->label); !ok) {
    log(fmt::format("[copilot] clone show failed: {}", ok.error()));
    return std::unexpected(fmt::format("show failed: {}", ok.error()));
  }
  log(fmt::format("[copilot] clone spawned label={} at ({}, {})", plan->label, plan->x, plan->y));
  return plan->label;
}

std::expected<void, std::string> close_copilot_clone(std::string_view label) {
  log(fmt::format("[copilot] close_copilot_clone called label={}", label));
  // The primary's label would fail the prefix test below too; testing it first gives the caller
  // the message that names the right call.
  if (label == PRIMARY) return std::unexpected(std::string("Use hide_copilot_window for the primary overlay"));
  if (!label.starts_with("copilot-")) return std::unexpected(std::string("Not a copilot clone label"));
  if (!shell::window(label)) {
    log(fmt::format("[copilot] close_copilot_clone: window {} not found (already gone)", label));
    return {};
  }
  if (auto ok = shell::destroy_window(label); !ok) {
    log(fmt::format("[copilot] clone destroy failed: {}", ok.error()));
    return ok;
  }
  log(fmt::format("[copilot] clone closed label={}", label));
  return {};
}

}  // namespace copilot_window
