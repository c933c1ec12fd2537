/*
 * Prepares one image for the idle tray and one for recording, and switches the tray between them.
 * setup_tray loads or derives both, stores them in mutex-guarded slots and then creates the tray;
 * set_recording_state copies one out of its slot and does nothing until that tray exists. Menu
 * clicks reach handle_menu by item id, which brings up the main window and passes the choice on as
 * an event, or quits. The ids in menu_items and the branches of handle_menu have to agree.
 */
#include "core/tray.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "core/app_manifest.hpp"
#include "core/debug_log.hpp"
#include "core/events.hpp"
#include "shell/icons.hpp"

namespace tray {
namespace {

// An image slot that is set once (a later set keeps the first image) and then only read.
class IconSlot {
 public:
  void set(os::Image image) {
    std::lock_guard lock(mu_);
    if (!image_) image_ = std::move(image);
  }
  // Hands out a copy made under the lock, so the caller can use it with the lock released.
  std::optional<os::Image> get() const {
    std::lock_guard lock(mu_);
    return image_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<os::Image> image_;
};
IconSlot IDLE_ICON;
IconSlot RECORDING_ICON;


// The order here is also the order of the names in set_tray_update_status's error. Both columns
// are literals, so a view of a text stays good for the whole run.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> STATUS_TEXTS{{
    {"checking", "Checking for updates…"},
    {"available", "An update is available"},
    {"up_to_date", "Latest version (checked)"},
    {"unavailable", "No update published for this platform"},
    {"error", "Update check failed — try again"},
    {"downloading", "Downloading update…"},
    {"ready", "Update ready — restart from Zandorvine"},
}};

}  // namespace

std::optional<os::Image> idle_icon() { return IDLE_ICON.get(); }
std::optional<os::Image> recording_icon() { return RECORDING_ICON.get(); }

std::vector<shell::TrayItem> menu_items(std::string_view version) {
  return {
      {"tray-open", "Open Zandorvine", true},
      {"tray-ovik", "Dictation", true},
      {"tray-belvane", "Meetings", true},
      {"tray-settings", "Settings", true},
      {"", "", true},
      {"tray-version", fmt::format("Zandorvine v{}", version), false},
      {std::string(UPDATE_STATUS_ITEM), std::string(UPDATE_STATUS_INITIAL), false},
      {"tray-check-updates", "Check for updates", true},
      {"", "", true},
      {"tray-quit", "Quit Zandorvine", true},
  };
}

std::optional<std::string_view> update_status_text(std::string_view status) {
  for (const auto& [name, text] : STATUS_TEXTS) {
    if (name == status) return text;
  }
  return std::nullopt;
}

// The diameter is three eighths of the shorter side, but at least 8: 32 × 32 gives d = 12, r = 6
// and the centre (25, 25), so the dot ends in column 31. 16 × 16 would give 6, is raised to 8 and
// has its centre at (11, 11).
Dot dot_geometry(int width, int height) {
  int d = 3 * std::min(width, height) / 8;
  if (d < 8) d = 8;
  int r = d / 2;
  return {width - 1 - r, height - 1 - r, r};
}

void draw_recording_dot(os::Image& image) {
  const int w = static_cast<int>(image.width), h = static_cast<int>(image.height);
  // Four bytes a pixel: an image with a shorter buffer is left unpainted, since the loops below
  // would index past its end.
  if (w <= 0 || h <= 0 || image.rgba.size() < static_cast<size_t>(w) * h * 4) return;
  const auto [cx, cy, r] = dot_geometry(w, h);
  const int outer = r * r, inner = (r - 1) * (r - 1);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Squared distances save the root: with r = 6, s up to 25 is the red fill, 26 to 36 the dark
      // outline, and beyond 36 the image stays as it was.
      const int s = (x - cx) * (x - cx) + (y - cy) * (y - cy);
      if (s > outer) continue;
      auto* p = &image.rgba[(static_cast<size_t>(y) * w + x) * 4];
      if (s > inner) {
        p[0] = 28, p[1] = 29, p[2] = 33, p[3] = 255;
      } else {
        p[0] = 239, p[1] = 68, p[2] = 68, p[3] = 255;
      }
    }
  }
}

std::expected<void, std::string> setup_tray(const std::optional<std::string>& resources, const os::Image& fallback) {
  auto resource = [&](std::string_view rel) {
    return resources ? std::filesystem::path(*resources) / rel : std::filesystem::path(rel);
  };

  os::Image idle;
  if (auto ico = shell::load_image_file(resource("icons/icon.ico"))) {
    idle = std::move(*ico);
  } else if (!fallback.rgba.empty()) {
    idle = fallback;
  } else {
    return std::unexpected(std::string("no default window icon"));
  }

  os::Image recording;
  // Without a resource folder the PNG is not tried; the empty error only gives both arms one type.
  // When there is no PNG, recording shares the idle image without a dot, and just the tooltip
  // tells the states apart.
  if (auto png = resources ? shell::load_image_file(resource("icons/32x32.png"))
                           : std::expected<os::Image, std::string>(std::unexpected(std::string()))) {
    recording = std::move(*png);
    draw_recording_dot(recording);
  } else {
    recording = idle;
  }

  IDLE_ICON.set(std::move(idle));
  RECORDING_ICON.set(std::move(recording));

  const auto& version = app_manifest::manifest().identity.version;
  // The icon comes from the slot because idle has been moved from; set() has just run, so the slot
  // holds an image.
  shell::TraySpec spec{
      .id = std::string(TRAY_ID),
      .icon = *IDLE_ICON.get(),
      .tooltip = std::string(TOOLTIP_IDLE),
      .menu = menu_items(version),
      .on_menu = [](std::string_view id) { handle_menu(id); },
  };
  return shell::tray().create_tray(std::move(spec));
}

void set_recording_state(bool recording) {
  auto& host = shell::tray();
  if (!host.has_tray(TRAY_ID)) return;
  if (auto image = (recording ? RECORDING_ICON : IDLE_ICON).get()) (void)host.set_tray_icon(TRAY_ID, *image);
  (void)host.set_tray_tooltip(TRAY_ID, recording ? TOOLTIP_RECORDING : TOOLTIP_IDLE);
}

std::expected<void, std::string> set_tray_update_status(std::string_view status) {
  auto text = update_status_text(status);
  if (!text) {
    std::string names;
    for (const auto& [name, _] : STATUS_TEXTS) names += (names.empty() ? "" : ", ") + std::string(name);
    return std::unexpected(fmt::format(
        "invalid arguments for command set_tray_update_status: key status must be one of {}, got \"{}\"", names,
        status));
  }
  return shell::tray().set_tray_item_text(TRAY_ID, UPDATE_STATUS_ITEM, *text);
}

void show_main_window() {
  auto& host = shell::windows();
  if (!host.window("main")) return;
  (void)host.show_window("main");
  (void)host.focus_window("main");
  (void)host.unminimize_window("main");
}

void handle_menu(std::string_view id) {
  if (id == "tray-open") {
    show_main_window();
  } else if (id == "tray-ovik" || id == "tray-belvane" || id == "tray-settings") {
    show_main_window();
    // The first five characters, "tray-", are cut off: tray-settings sends "settings". The window
    // is looked up again because show_main_window doesn't tell whether there was one.
    if (shell::window("main")) shell::emit(events::TRAY_NAVIGATE, std::string(id.substr(5)));
  } else if (id == "tray-check-updates") {
    show_main_window();
    if (shell::window("main")) shell::emit(events::TRAY_CHECK_UPDATES, nullptr);
  } else if (id == "tray-quit") {
    debug_log::log("[tray] quit");
    shell::events().exit(0);
  }
}

}  // namespace tray
