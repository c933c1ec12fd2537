#pragma once
// Paste and undo in the application in front. A paste puts the text on the clipboard, sends the paste
// keystroke and puts the former clipboard text back; an undo sends the undo keystroke. Keystrokes are
// synthesised on the main thread only; the callers (pool threads) wait for it, with a time limit.
//
// The paste keystroke is Control+V, or Control+Shift+V when the window in front is a terminal emulator
// (known by its window class), where Control+V does not paste. In a terminal Control+Z would suspend the
// running program, so an undo is refused there instead of sent.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "os/os.hpp"

namespace clipboard {

inline constexpr std::chrono::milliseconds BEFORE_KEYSTROKE{50};
// Where the clipboard tells when the dictated text was fetched, the former text comes back once the
// target has fetched it, or RESTORE_LIMIT after the keystroke when it never does (a slow application
// fetches it late and would paste the former text); elsewhere BEFORE_RESTORE after the keystroke.
inline constexpr std::chrono::milliseconds BEFORE_RESTORE{100};
inline constexpr std::chrono::milliseconds RESTORE_LIMIT{1500};
// How long a caller waits for the main thread to send a keystroke.
inline constexpr std::chrono::seconds KEYSTROKE_LIMIT{5};

inline constexpr std::string_view PASTE_NEEDS_ACCESSIBILITY =
    "Accessibility permission is required to paste. Open Settings → Permissions in Zandorvine.";
inline constexpr std::string_view KEYS_NEED_ACCESSIBILITY =
    "Accessibility permission is required. Open Settings → Permissions in Zandorvine.";
inline constexpr std::string_view CANCELLED = "Keyboard shortcut task was cancelled";
inline constexpr std::string_view NOT_MAIN_THREAD = "Keyboard shortcuts require the main thread";
inline constexpr std::string_view TIMED_OUT =
    "Keyboard shortcut not sent: the application's main thread did not run it within 5 seconds";
inline constexpr std::string_view NO_UNDO_IN_TERMINAL =
    "Undo is not sent to a terminal window, where Control+Z would suspend the running program";

// True for the window classes of terminal emulators (compared without regard to case).
bool is_terminal(std::string_view window_class);
// The chord for a key character ('v' paste, 'z' undo) in the application in front, or why none is sent.
std::expected<std::string, std::string> chord_for(char key, const std::optional<os::AppInfo>& front);

// Main thread only: sends the chord for the key to the application in front.
std::expected<void, std::string> press_shortcut(char key);
// Any thread but the main one: hands press_shortcut to the main thread and waits (KEYSTROKE_LIMIT).
std::expected<void, std::string> send_shortcut(char key);
// Any thread but the main one: the whole paste with the clipboard saved and restored.
std::expected<void, std::string> paste_blocking(std::string_view text);

// Command bodies (the window check has run), with their log lines.
std::expected<void, std::string> paste_text(std::string_view text);
std::expected<void, std::string> send_undo_keystroke();

}  // namespace clipboard
