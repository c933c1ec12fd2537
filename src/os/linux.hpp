#pragma once
// The Linux (X11) implementations of the platform facilities, and the backend the program installs.
// A facility whose Linux implementation has not been written yet is the unavailable one
// (os/unavailable.hpp): its calls fail with "<facility> is not available"; it is replaced here once its
// implementation lands.

#include <memory>

#include "os/os.hpp"

namespace os {

// _NET_ACTIVE_WINDOW / _NET_WM_PID / WM_CLASS; activation by a _NET_ACTIVE_WINDOW client message.
std::unique_ptr<Foreground> make_x11_foreground();
// logind PrepareForSleep(false) (wake); the session's Unlock and its LockedHint going false (system bus)
// and a screensaver's ActiveChanged(false) (org.freedesktop.ScreenSaver, org.gnome.ScreenSaver on the
// session bus) (unlock), over GDBus. Receivers run in the main context of the thread that first called
// watch() (the GTK main thread in the program).
std::unique_ptr<SessionEvents> make_logind_session_events();

// One "unlock" per unlock from several sources (numbered by the caller): after one source has told of it,
// the others' notices of the same unlock are dropped until a lock is seen. The same source again counts.
class UnlockGate {
 public:
  void lock();
  bool unlock(int source);  // true: deliver it

 private:
  int delivered_from_ = 0;  // 0: none since the last lock
};
// Microphone: the default source can be reached and is a real input; screen: the X display can be
// read; accessibility: XTest is present. Nothing prompts on X11.
std::unique_ptr<Permissions> make_linux_permissions();
// GIO's default handlers; reveal through the file manager's D-Bus interface, else the folder.
std::unique_ptr<Opener> make_gio_opener();
// $XDG_CONFIG_HOME/autostart/zandorvine.desktop starting this executable with no arguments.
std::unique_ptr<Autostart> make_xdg_autostart();
// Passive key grabs on the root window (NumLock and CapsLock variants), detectable auto-repeat.
std::unique_ptr<Shortcuts> make_x11_shortcuts();
// Keystrokes through XTest, into whichever window has the keyboard focus.
std::unique_ptr<Keys> make_xtest_keys();
// GTK's clipboard, used on the main thread (calls from other threads wait for it, with a limit).
std::unique_ptr<Clipboard> make_gtk_clipboard();
// RandR monitors and pictures of the root window.
std::unique_ptr<Screens> make_x11_screens();

// Builds the program's backend once (call it on the main thread, after the display is known).
Backend& linux_backend();

}  // namespace os
