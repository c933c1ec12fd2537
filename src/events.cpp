#include "events.hpp"

namespace events {

const std::vector<Event>& table() {
  static const std::vector<Event> t = {
      // the dictation shortcut and the recorder (hotkey, audio), and the recorder's level meters (lib)
      {"recording-started", {}},
      {"recording-stopped", {}},
      {"overlay-state", {}},
      {"overlay-volume", {}},
      {"meeting-volume", {}},
      {"capture-error", {}},
      // the tray menu
      {"tray-navigate", {}},
      {"tray-check-updates", {}},
      // the updater's download progress, sent to the window that asked for the download
      {"updater-download-progress", {}},
      // the Google sign-in loopback: the main window alone hears of it (shell::bridge::main_only_event)
      {"oauth-error", {"main"}},
      {"oauth-timeout", {"main"}},
      {"oauth-cancelled", {"main"}},
      // sent by the pages themselves: a window changed the theme; the interview session needs a fresh token
      {"theme-changed", {}},
      {"interview-session-expired", {}},
  };
  return t;
}

const Event* find(std::string_view name) {
  for (const auto& e : table()) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

}  // namespace events
