#pragma once
// The desktop services the dictation path needs, named as the rest of the system knows them: the
// application that was in front when a dictation began (to paste into it later), showing the overlay
// without taking the focus, and the three permissions with their guards. On this platform the os::
// layer does the work (X11 properties, GTK, probes); nothing here prompts.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "os/os.hpp"

namespace macos {

// The application in front at the last dictation key press; 0 / nothing before the first and when none
// was in front.
std::int32_t foreground_pid();

inline constexpr std::string_view MICROPHONE_REQUIRED =
    "Microphone permission is required. Open Settings → Permissions in Zandorvine.";
inline constexpr std::string_view SCREEN_REQUIRED =
    "Screen & System Audio Recording permission is required. Open Settings → Permissions in Zandorvine, then "
    "restart if the system requests it.";
inline constexpr std::string_view UNKNOWN_PERMISSION = "Unknown permission";

inline constexpr std::string_view PANE_MICROPHONE = "Privacy_Microphone";
inline constexpr std::string_view PANE_SCREEN = "Privacy_ScreenCapture";

inline constexpr std::string_view NO_FOREGROUND = "No window was in front when the dictation began.";
inline constexpr std::string_view FOREGROUND_GONE =
    "The window that was in front when the dictation began is no longer open.";

// Remembers the application and window in front, or that none was: as the newest press's, and, given
// a press (the dictation shortcut's press it is for), as that press's own, kept for the PRESSES_KEPT
// newest presses. The others answer for that press, or without one for the newest.
inline constexpr std::size_t PRESSES_KEPT = 16;
void save_foreground(std::optional<std::uint64_t> press = std::nullopt);
std::optional<os::AppInfo> saved_foreground(std::optional<std::uint64_t> press = std::nullopt);
std::optional<std::string> foreground_name(std::optional<std::uint64_t> press = std::nullopt);
// Gives activation back to the remembered window (or, where only its process is known, to that
// process's window); acts only on the main thread. Fails when none was remembered or it is gone.
std::expected<void, std::string> restore_foreground(std::optional<std::uint64_t> press = std::nullopt);
// True when the application given is the remembered one: the same window where that is known.
bool is_saved_foreground(const os::AppInfo& app, std::optional<std::uint64_t> press = std::nullopt);
// Shows the window without activating it; acts only on the main thread.
void show_without_focus(std::string_view label);

os::PermissionState permission_status();
std::expected<void, std::string> require_microphone();
std::expected<void, std::string> require_screen();
// "microphone", "screen" or "accessibility"; runs on the main thread.
std::expected<void, std::string> request_permission(std::string_view kind);
// Opens the system's settings for a privacy pane name (PANE_MICROPHONE, PANE_SCREEN).
std::expected<void, std::string> open_settings(std::string_view pane);

}  // namespace macos
