#pragma once
// The desktop services the dictation path needs, named as the rest of the system knows them: the
// application in front and its activation (a dictation's press remembers its window in
// dictation/press.*), showing the overlay without taking the focus, and the three permissions with their
// guards. On this platform the os::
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

// The application and window in front now; nothing when none is.
std::optional<os::AppInfo> frontmost();
// Whether `front` is `app`: the same window where that is known, else the same process.
bool same_window(const os::AppInfo& front, const os::AppInfo& app);

inline constexpr std::string_view MICROPHONE_REQUIRED =
    "Microphone permission is required. Open Settings → Permissions in Zandorvine.";
inline constexpr std::string_view SCREEN_REQUIRED =
    "Screen & System Audio Recording permission is required. Open Settings → Permissions in Zandorvine, then "
    "restart if the system requests it.";
inline constexpr std::string_view UNKNOWN_PERMISSION = "Unknown permission";

inline constexpr std::string_view PANE_MICROPHONE = "Privacy_Microphone";
inline constexpr std::string_view PANE_SCREEN = "Privacy_ScreenCapture";

inline constexpr std::string_view FOREGROUND_GONE =
    "The window that was in front when the dictation began is no longer open.";

// Gives activation to that window (or, where only its process is known, to that process's window); acts
// only on the main thread. FOREGROUND_GONE when it cannot be activated.
std::expected<void, std::string> activate(const os::AppInfo& app);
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
