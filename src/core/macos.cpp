#include "core/macos.hpp"

#include <deque>
#include <utility>

#include <fmt/format.h>

#include "core/debug_log.hpp"
#include "shell/shell.hpp"

namespace macos {

namespace {

std::atomic<std::int32_t> FOREGROUND_PID{0};
// The application and window in front at the last press, or nothing when none was: never an older one,
// which would take a paste meant for the window in front.
struct Foreground {
  std::mutex mu;
  std::optional<os::AppInfo> app;
  // by press, oldest first
  std::deque<std::pair<std::uint64_t, std::optional<os::AppInfo>>> presses;
};
Foreground& FOREGROUND() {
  static Foreground slot;
  return slot;
}

}  // namespace

std::int32_t foreground_pid() { return FOREGROUND_PID.load(); }

void forget_foreground() {
  FOREGROUND_PID.store(0);
  auto& slot = FOREGROUND();
  std::lock_guard lock(slot.mu);
  slot.app.reset();
  slot.presses.clear();
}

void save_foreground(std::optional<std::uint64_t> press) {
  auto app = os::backend().foreground.frontmost();
  FOREGROUND_PID.store(app ? app->pid : 0);
  auto& slot = FOREGROUND();
  std::lock_guard lock(slot.mu);
  if (press) {
    std::erase_if(slot.presses, [&](const auto& p) { return p.first == *press; });
    slot.presses.emplace_back(*press, app);
    while (slot.presses.size() > PRESSES_KEPT) slot.presses.pop_front();
  }
  slot.app = std::move(app);
}

std::optional<os::AppInfo> saved_foreground(std::optional<std::uint64_t> press) {
  auto& slot = FOREGROUND();
  std::lock_guard lock(slot.mu);
  if (!press) return slot.app;
  // a press not known (never saved, or long gone) had no window to go back to
  for (const auto& [id, app] : slot.presses)
    if (id == *press) return app;
  return std::nullopt;
}

std::optional<std::string> foreground_name(std::optional<std::uint64_t> press) {
  const auto app = saved_foreground(press);
  return app ? app->name : std::nullopt;
}

std::expected<void, std::string> restore_foreground(std::optional<std::uint64_t> press) {
  if (!shell::on_main_thread()) return std::unexpected(std::string("the main thread must give the activation"));
  const auto app = saved_foreground(press);
  if (!app) return std::unexpected(std::string(NO_FOREGROUND));
  // the very window when it is known; activate() itself refuses a process that no longer runs or shows
  // no window
  auto done = app->window != 0 ? os::backend().foreground.activate_window(app->window)
                               : os::backend().foreground.activate(app->pid);
  if (!done) {
    debug_log::log("[foreground] the window in front at the press cannot be activated: " + done.error());
    return std::unexpected(std::string(FOREGROUND_GONE));
  }
  return {};
}

bool is_saved_foreground(const os::AppInfo& app, std::optional<std::uint64_t> press) {
  const auto saved = saved_foreground(press);
  if (!saved) return false;
  return saved->window != 0 ? app.window == saved->window : app.pid == saved->pid;
}

void show_without_focus(std::string_view label) {
  if (!shell::on_main_thread()) return;
  (void)shell::windows().show_without_focus(label);
}

os::PermissionState permission_status() { return os::backend().permissions.status(); }

std::expected<void, std::string> require_microphone() {
  const auto state = permission_status();
  if (state.microphone == os::Access::granted) return {};
  // the cause's own sentence: a missing sound server or microphone is no permission to ask for
  std::string why(state.microphone_problem == os::MicrophoneProblem::none ? MICROPHONE_REQUIRED
                                                                           : os::to_text(state.microphone_problem));
  debug_log::log(fmt::format("[permissions] the microphone cannot be used: {}", why));
  return std::unexpected(std::move(why));
}

std::expected<void, std::string> require_screen() {
  if (permission_status().screen == os::Access::granted) return {};
  return std::unexpected(std::string(SCREEN_REQUIRED));
}

std::expected<void, std::string> request_permission(std::string_view kind) {
  auto& perms = os::backend().permissions;
  auto which = os::permission_from_text(kind);
  if (!which) return std::unexpected(std::string(UNKNOWN_PERMISSION));
  switch (*which) {
    case os::Permission::screen:
      if (perms.request(os::Permission::screen) == os::Access::granted) return {};
      return open_settings(PANE_SCREEN);
    case os::Permission::accessibility:
      (void)perms.request(os::Permission::accessibility);
      return {};
    case os::Permission::microphone:
      if (const auto state = perms.status(); state.microphone == os::Access::denied) {
        // no settings pane gives a missing sound server or microphone
        if (state.microphone_problem != os::MicrophoneProblem::none)
          return std::unexpected(std::string(os::to_text(state.microphone_problem)));
        return open_settings(PANE_MICROPHONE);
      }
      (void)perms.request(os::Permission::microphone);
      return {};
  }
  return std::unexpected(std::string(UNKNOWN_PERMISSION));
}

std::expected<void, std::string> open_settings(std::string_view pane) {
  auto& perms = os::backend().permissions;
  if (pane == PANE_SCREEN) return perms.open_settings(os::Permission::screen);
  return perms.open_settings(os::Permission::microphone);
}

}  // namespace macos
