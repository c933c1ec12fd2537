/*
 * Assembles the Linux facilities into one backend on the first call and returns that same object
 * on later calls, each facility coming from its own factory except the secrets, which
 * linux_secrets() supplies.
 */
#include "os/linux.hpp"

#include "os/microphone_linux.hpp"
#include "os/secrets_linux.hpp"

namespace os {

Backend& linux_backend() {
  // Built once and kept for the process.
  static auto mic = make_pulse_microphone();
  static auto system_audio = make_pulse_system_audio();
  static auto foreground = make_x11_foreground();
  static auto session = make_logind_session_events();
  static auto permissions = make_linux_permissions();
  static auto opener = make_gio_opener();
  static auto autostart = make_xdg_autostart();
  static auto shortcuts = make_x11_shortcuts();
  static auto keys = make_xtest_keys();
  static auto clipboard = make_gtk_clipboard();
  static auto screens = make_x11_screens();
  // Takes the facilities by dereferencing the pointers above, so they must be built first; as
  // statics they are also destroyed after it.
  static Backend backend{*mic,         *system_audio,     *clipboard,      *keys,
                         *shortcuts,   *foreground,       linux_secrets(), *opener,
                         *permissions, *screens,          *session,        *autostart};
  return backend;
}

}  // namespace os
