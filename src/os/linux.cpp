#include "os/linux.hpp"

#include "os/memory.hpp"
#include "os/microphone_linux.hpp"
#include "os/secrets_linux.hpp"

namespace os {

Backend& linux_backend() {
  // Built once and kept for the process. System audio, clipboard, keys, shortcuts and screens are the
  // in-memory stand-ins until their Linux implementations land.
  static auto& mem = memory_backend();
  static auto mic = make_pulse_microphone();
  static auto foreground = make_x11_foreground();
  static auto session = make_logind_session_events();
  static auto permissions = make_linux_permissions();
  static auto opener = make_gio_opener();
  static auto autostart = make_xdg_autostart();
  static Backend backend{*mic,         mem.system_audio, mem.clipboard,    mem.keys,
                         mem.shortcuts, *foreground,      linux_secrets(),  *opener,
                         *permissions, mem.screens,      *session,         *autostart};
  return backend;
}

}  // namespace os
