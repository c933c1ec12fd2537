/*
 * Answers questions about the foreground window and the system permissions through os::backend(),
 * and turns refusals into error texts for the caller. Nothing is cached here: each check asks the
 * backend again. An app is identified by its window when that is known, otherwise by its process.
 * A permission request may end in open_settings instead of a prompt, so its success does not mean
 * that access was granted.
 */
#include "core/macos.hpp"

#include <utility>

#include <fmt/format.h>

#include "core/debug_log.hpp"
#include "shell/shell.hpp"

namespace macos {

std::optional<os::AppInfo> frontmost() { return os::backend().foreground.frontmost(); }

// The second argument picks the rule, so the order matters. With app.window 7, a front window 9 of
// the same pid is no match; with app.window 0, the equal pid is enough.
bool same_window(const os::AppInfo& front, const os::AppInfo& app) {
  return app.window != 0 ? front.window == app.window : front.pid == app.pid;
}

std::expected<void, std::string> activate(const os::AppInfo& app) {
  if (!shell::on_main_thread()) return std::unexpected(std::string("the main thread must give the activation"));
  // the very window when it is known; activate() itself refuses a process that no longer runs or shows
  // no window
  auto done = app.window != 0 ? os::backend().foreground.activate_window(app.window)
                              : os::backend().foreground.activate(app.pid);
  if (!done) {
    // The backend's reason goes only to the log; the caller gets the same FOREGROUND_GONE whatever
    // the cause.
    debug_log::log("[foreground] the window cannot be activated: " + done.error());
    return std::unexpected(std::string(FOREGROUND_GONE));
  }
  return {};
}

void show_without_focus(std::string_view label) {
  // Off the main thread the call does nothing, and the caller is not told.
  if (!shell::on_main_thread()) return;
  (void)shell::windows().show_without_focus(label);
}

os::PermissionState permission_status() { return os::backend().permissions.status(); }

std::expected<void, std::string> require_microphone() {
  // Read once, so that the access and the problem tested below belong to the same snapshot.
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
      // Asked first; the pane opens only when the answer is anything but granted.
      if (perms.request(os::Permission::screen) == os::Access::granted) return {};
      return open_settings(PANE_SCREEN);
    case os::Permission::accessibility:
      (void)perms.request(os::Permission::accessibility);
      return {};
    case os::Permission::microphone:
      // Only denied leads to the pane or an error; any other state goes on to the request, whose
      // answer is dropped.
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

// Any text other than PANE_SCREEN, an empty one included, opens the microphone settings.
std::expected<void, std::string> open_settings(std::string_view pane) {
  auto& perms = os::backend().permissions;
  if (pane == PANE_SCREEN) return perms.open_settings(os::Permission::screen);
  return perms.open_settings(os::Permission::microphone);
}

}  // namespace macos
