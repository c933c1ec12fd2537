#pragma once
// The tray icon and its menu: the way back to the hidden main window and the way to quit. Built once in
// setup; the dictation shortcut switches its image and tooltip, the update dialog its status line.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/os.hpp"
#include "shell/shell.hpp"

namespace tray {

inline constexpr std::string_view TRAY_ID = "zdv-tray";
inline constexpr std::string_view TOOLTIP_IDLE = "Zandorvine";
inline constexpr std::string_view TOOLTIP_RECORDING = "Zandorvine — recording…";
inline constexpr std::string_view UPDATE_STATUS_ITEM = "tray-update-status";
inline constexpr std::string_view UPDATE_STATUS_INITIAL = "Updates not checked yet";

// The menu, top to bottom, with the version line for `version`.
std::vector<shell::TrayItem> menu_items(std::string_view version);

// Text of the update-status line for a status name ("checking", "ready", …); nothing for an unknown name.
std::optional<std::string_view> update_status_text(std::string_view status);

struct Dot {
  int cx, cy, r;
};
// Where the recording dot goes on a w × h image: it touches the bottom-right corner.
Dot dot_geometry(int width, int height);
// Paints the dot over the image (outline and fill replace pixels; no blending).
void draw_recording_dot(os::Image& image);

// The tray's two images as setup_tray built them (the first build's; nothing before it).
std::optional<os::Image> idle_icon();
std::optional<os::Image> recording_icon();

// Builds both images and the tray icon. `resources` is the folder holding "icons/icon.ico" and
// "icons/32x32.png"; `fallback` the application's default window icon (empty image: none).
std::expected<void, std::string> setup_tray(const std::optional<std::string>& resources, const os::Image& fallback);

void set_recording_state(bool recording);
// Body of the command set_tray_update_status (the window check has run).
std::expected<void, std::string> set_tray_update_status(std::string_view status);
// Shows, focuses and restores the window "main"; each step's failure is ignored.
void show_main_window();
// The tray's menu handler.
void handle_menu(std::string_view id);

}  // namespace tray
