#pragma once
// The two global shortcuts and push-to-talk dictation. The dictation shortcut (configurable) is held
// while the user speaks: its press remembers the application in front, switches the tray, shows the
// overlay without taking the focus and emits "recording-started" with the press's number ({"press": N}, by
// which the pages name the press to the commands that act for it); its release (or the 120-second
// watchdog, or the recovery after wake and unlock) emits "recording-stopped". The main window's
// pipeline does the recording and the rest. The answer shortcut, fixed to Control+Shift+H, asks a
// running interview for an answer.
//
// Registration and event handling run on the main thread only; the shortcut facility's own thread
// forwards every event there. The push-to-talk state itself is the pure unit push_to_talk.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "os/os.hpp"
#include "dictation/push_to_talk.hpp"
#include "shell/shell.hpp"

namespace hotkey {

inline constexpr std::string_view ANSWER_SHORTCUT = "Control+Shift+H";
inline constexpr std::chrono::seconds WATCHDOG_AFTER{120};
inline constexpr std::chrono::milliseconds HIDE_AFTER_DONE{380};
inline constexpr std::chrono::milliseconds HIDE_AFTER_ERROR{2100};
// A paste waits for the dictation shortcut's release (while it is held, its key grab takes every key
// event, the paste's too): at most a press's own limit and a little more.
inline constexpr std::chrono::seconds RELEASE_LIMIT{130};
// While it waits, it asks the display this often whether the key is still down: a release can be lost.
inline constexpr std::chrono::milliseconds RELEASE_CHECK_EVERY{100};
inline constexpr std::string_view STILL_HELD = "The dictation shortcut was held too long to paste.";

inline constexpr std::string_view RESERVED = "This shortcut is reserved for Tormick answers.";
inline constexpr std::string_view NOT_INITIALIZED = "Hotkey system not initialized";
inline constexpr std::string_view CONFLICT_HINT =
    "Choose a key with optional Control, Shift, Option or Command modifiers.";

// Overlay placement, in points (multiplied by the monitor's scale). The window is exactly the pill (its
// ends fully rounded); the pill sits where it did when the window had a margin of 8 around it.
inline constexpr int OVERLAY_WIDTH = 216;
inline constexpr int OVERLAY_HEIGHT = 36;
inline constexpr int OVERLAY_BOTTOM_MARGIN = 88;

// The push-to-talk state (PRESS in hotkey.cpp, see push_to_talk.hpp): a press is held, and the number of
// the newest press.
bool is_press_active();
std::uint64_t press_generation();
// Whether the dictation shortcut's key is down now (any press, accepted or not).
bool dictation_key_held();
// Any thread but the main one: returns once the dictation shortcut is not held (RELEASE_LIMIT).
std::expected<void, std::string> wait_for_release();

// ---- start-up and registration (main thread) --------------------------------------------------------

// Keeps the shell, installs the event forwarder and registers the shortcut of the settings; a failure is
// logged as "[hotkey] …" and start-up goes on.
void init();

// "Cmd" and "Command" become "Super", "Option" becomes "Alt": each where it is a whole token, so the
// combined words (CmdOrCtrl, CommandOrControl, …) stay as the parser knows them.
std::string rewrite(std::string_view text);

// Rewrites, parses and registers the dictation shortcut (with the answer shortcut the first time).
std::expected<void, std::string> register_shortcut(std::string_view text);

// The shortcut text as registered, or nothing before the first successful registration.
std::optional<std::string> registered_text();

// ---- push-to-talk -------------------------------------------------------------------------------------

// One shortcut event, on the main thread.
void handle_event(std::uint32_t chord_id, os::KeyState state);
// Ends the held press, once; any thread.
void stop_recording();

// ---- overlay ------------------------------------------------------------------------------------------

struct Point {
  int x = 0, y = 0;
  bool operator==(const Point&) const = default;
};
// Top-left corner, in physical pixels, of the overlay at the bottom centre of the monitor.
Point overlay_origin(const os::Monitor& monitor, double scale);
// Moves the window "overlay" to the bottom centre of the primary monitor (main thread).
void position_overlay_on_cursor();

// ---- recovery after wake and unlock ---------------------------------------------------------------------

// "wake" or "unlock" (anything else counts as "unlock"); any thread, returns at once.
void self_heal(std::string_view reason);
// Hands a running meeting capture to its own recovery after a wake (MEETING_WAKE_RECOVERY). Set by
// start-up to the meeting capture's; until then there is nothing to hand over.
void set_meeting_wake_recovery(void (*recover)());
void (*meeting_wake_recovery())();
// Asks the running interview for an answer (the answer shortcut; FORCE_ANSWER); answers why not. Set by
// start-up to the interview's.
using ForceAnswer = std::expected<void, std::string> (*)();
void set_force_answer(ForceAnswer force);

// ---- command bodies (the window check has run) -----------------------------------------------------------

std::expected<std::string, std::string> get_hotkey();          // main thread
std::expected<void, std::string> set_hotkey(std::string_view key);  // main thread
// null when the text parses as it is, else the hint text.
nlohmann::json check_hotkey_conflict(std::string_view key);
void trigger_hotkey_self_heal();
// The application in front at that press, or null (none was, or the press is long gone).
nlohmann::json get_last_foreground_app(std::uint64_t press);
void notify_overlay(std::string_view state);

}  // namespace hotkey
