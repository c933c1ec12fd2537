#pragma once
// Paste and undo in the application in front. A paste sets aside everything on the clipboard (every form
// its owner offers), puts the text there, sends the paste keystroke and, once the window in front has
// fetched the text, puts the former contents back, unless someone copied meanwhile; an undo sends the
// undo keystroke. Keystrokes are
// synthesised on the main thread only; the callers (pool threads) wait for it, with a time limit.
//
// The paste keystroke is Control+V, or in a terminal emulator (known by its window class), where Control+V
// does not paste, the chord that terminal pastes with by default: Control+Shift+V in most, Shift+Insert in
// the X Toolkit and rxvt family, which pastes the primary selection, so the text goes there too. In a
// terminal Control+Z would suspend the running program, so an undo is refused there instead of sent.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "os/os.hpp"

namespace clipboard {

inline constexpr std::chrono::milliseconds BEFORE_KEYSTROKE{50};
// What a paste sets aside to bring back, every form of the selections it uses together. A picture copied
// from a browser comes as PNG (a 4K screenshot: 5 to 20 MB); a GTK or Qt program offering a picture offers
// it in every format its image library writes, uncompressed BMP and TIFF among them, BMP under three names
// (a 4K picture from a GTK program: 88 MB in six forms). Beyond this nothing is pasted, rather than the
// user's copy coming back in part; what comes back is held by this program until the next copy.
inline constexpr std::size_t SET_ASIDE_CAP = std::size_t{128} << 20;
// Where the clipboard tells when the dictated text was fetched, the former contents come back once no
// fetch has come for SETTLE_AFTER_READ after the last one; fetches are awaited up to RESTORE_LIMIT after
// the keystroke (a slow application fetches late, and would paste the former contents). Only fetches by
// the program whose window is in front count where the clipboard names who fetched (a clipboard manager
// fetches every new text too). Elsewhere the former contents come back BEFORE_RESTORE after the keystroke.
// Browsers fetch the text twice for one paste and paste nothing at all when the owner changed in between
// (seen in Chromium, whose clipboard code every Electron application shares). The gap between the two
// fetches is some 60 ms on an idle machine and grows with the load: 189 ms at load 38 and 240 ms at load
// 50 on 8 cores (while 300 ms lost one paste in 40 there); 750 ms is three times the longest seen.
inline constexpr std::chrono::milliseconds BEFORE_RESTORE{100};
inline constexpr std::chrono::milliseconds SETTLE_AFTER_READ{750};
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
// A paste whose text no application fetched pasted nothing.
inline constexpr std::string_view NOT_READ =
    "The application in front did not take the text within 1.5 seconds";
// What was on the clipboard could not be set aside: nothing is pasted over it.
inline constexpr std::string_view TOO_LARGE = "What is on the clipboard is too large to set aside and bring back";
inline constexpr std::string_view NOT_SET_ASIDE =
    "What is on the clipboard could not be set aside and brought back: the application holding it did not hand it over";
inline constexpr std::string_view NO_UNDO_IN_TERMINAL =
    "Undo is not sent to a terminal window, where Control+Z would suspend the running program";

// True for the window classes of terminal emulators (compared without regard to case).
bool is_terminal(std::string_view window_class);
// The selection a paste into the application in front reads: the primary one for terminals that paste
// with Shift+Insert, the clipboard elsewhere.
os::Selection paste_selection(const std::optional<os::AppInfo>& front);
// The chord for a key character ('v' paste, 'z' undo) in the application in front, or why none is sent.
std::expected<std::string, std::string> chord_for(char key, const std::optional<os::AppInfo>& front);

// Main thread only: sends the chord for the key to the application in front.
std::expected<void, std::string> press_shortcut(char key);
// Any thread but the main one: hands press_shortcut to the main thread and waits (KEYSTROKE_LIMIT).
std::expected<void, std::string> send_shortcut(char key);
// Whether the window in front is known to have fetched the pasted text: not known where the clipboard
// does not tell fetches, or not who fetched.
enum class Pasted : std::uint8_t { taken, not_known };
// Any thread but the main one: the whole paste with the clipboard set aside and brought back.
std::expected<Pasted, std::string> paste_blocking(std::string_view text);

// Pastes run one at a time, from the wait for the shortcut's release to the former contents' return; a
// paste waits for the one before at most this long (that one's own longest wait, and some).
inline constexpr std::chrono::seconds PASTE_QUEUE_LIMIT{150};
inline constexpr std::string_view PASTE_QUEUE_TIMED_OUT = "The paste before this one did not finish in time.";

// Command bodies (the window check has run), with their log lines. The text goes only into the window in
// front at its press, once the dictation shortcut is released: brought forward when another one is in
// front, and the focus given back to the user's window afterwards (press::Forward). The paste's end is
// the press's end (press::end).
std::expected<void, std::string> paste_text(std::string_view text, std::uint64_t press);
std::expected<void, std::string> send_undo_keystroke();

}  // namespace clipboard
