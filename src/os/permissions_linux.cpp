// The three permissions as X11 and PulseAudio know them. Nothing here prompts: a Linux desktop has no
// per-application prompt for these, so a request probes again.

#include <atomic>
#include <chrono>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include "os/linux.hpp"
#include "os/pulse_linux.hpp"
#include "core/paths.hpp"
#include "core/timing.hpp"

namespace os {
namespace {

// The microphone as the probe found it, and why it cannot be used where no permission is the cause.
struct MicProbe {
  Access access = Access::denied;
  MicrophoneProblem problem = MicrophoneProblem::no_sound_server;
};

// How long the probe waits for the sound server in all. A hung server (one that takes the connection and
// never answers) is reported as such, not as a missing permission.
constexpr std::chrono::seconds kProbeLimit{2};

// The default source can be reached without starting a sound server, and it is a real input (not the
// monitor of an output, which is all a machine without a microphone offers). Only a server that refuses
// this program access is a permission; no server, a monitor-only one, a hung one and one that ends the
// connection each say so. "No sound server" is said only where nothing listens: a connection that a
// server took and then lost (it ended it, broke the protocol or died meanwhile) had a server there. The
// waits go through the injectable clock.
MicProbe probe_microphone() {
  if (!os::pulse::library()) return {};  // no sound server library: as with no sound server
  pa_mainloop* loop = os::pulse::lib().mainloop_new();
  if (!loop) return {};
  pa_context* ctx = os::pulse::lib().context_new(os::pulse::lib().mainloop_get_api(loop), "Zandorvine permission probe");
  struct Probe {
    enum { waiting, yes, no } result = waiting;
    std::string default_source;
  } probe;
  auto& clock = timing::clock();
  const auto deadline = clock.steady_now() + kProbeLimit;
  bool timed_out = false;
  auto run_until = [&](auto done) {
    while (!done() && clock.steady_now() < deadline) {
      if (os::pulse::lib().mainloop_iterate(loop, 0, nullptr) < 0) break;
      if (!done()) clock.sleep_for(std::chrono::milliseconds(2));
    }
    if (!done() && clock.steady_now() >= deadline) timed_out = true;
    return done();
  };
  bool ok = ctx && os::pulse::lib().context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0 && run_until([&] {
    auto s = os::pulse::lib().context_get_state(ctx);
    return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
  }) && os::pulse::lib().context_get_state(ctx) == PA_CONTEXT_READY;
  const int failure = ctx && !ok && !timed_out ? os::pulse::lib().context_errno(ctx) : PA_OK;
  // a server that answered and refused us: the one case a permission explains
  const bool refused = failure == PA_ERR_ACCESS;
  // nothing listens where the server is looked for, or none is named that could be reached
  const bool nobody_there = !ctx || failure == PA_ERR_CONNECTIONREFUSED || failure == PA_ERR_INVALIDSERVER;
  if (ok) {
    pa_operation* op = os::pulse::lib().context_get_server_info(
        ctx,
        [](pa_context*, const pa_server_info* info, void* user) {
          auto* p = static_cast<Probe*>(user);
          if (info && info->default_source_name) p->default_source = info->default_source_name;
          if (p->default_source.empty()) p->result = Probe::no;
        },
        &probe);
    if (op) {
      run_until([&] { return os::pulse::lib().operation_get_state(op) != PA_OPERATION_RUNNING; });
      // out of time: its callback must not run later, into a probe that is gone
      if (os::pulse::lib().operation_get_state(op) == PA_OPERATION_RUNNING) os::pulse::lib().operation_cancel(op);
      os::pulse::lib().operation_unref(op);
    }
    if (!probe.default_source.empty()) {
      op = os::pulse::lib().context_get_source_info_by_name(
          ctx, probe.default_source.c_str(),
          [](pa_context*, const pa_source_info* info, int eol, void* user) {
            auto* p = static_cast<Probe*>(user);
            if (eol != 0) {
              if (p->result == Probe::waiting) p->result = Probe::no;
              return;
            }
            p->result = info && info->monitor_of_sink == PA_INVALID_INDEX ? Probe::yes : Probe::no;
          },
          &probe);
      if (op) {
        run_until([&] { return probe.result != Probe::waiting; });
        if (os::pulse::lib().operation_get_state(op) == PA_OPERATION_RUNNING) os::pulse::lib().operation_cancel(op);
        os::pulse::lib().operation_unref(op);
      }
    }
  }
  // the connection ended while the probe asked: what it found says nothing of the microphone
  const bool lost = ok && os::pulse::lib().context_get_state(ctx) != PA_CONTEXT_READY;
  if (ctx) {
    os::pulse::lib().context_disconnect(ctx);
    os::pulse::lib().context_unref(ctx);
  }
  os::pulse::lib().mainloop_free(loop);
  if (probe.result == Probe::yes) return {Access::granted, MicrophoneProblem::none};
  if (timed_out) return {Access::denied, MicrophoneProblem::sound_server_silent};
  if (refused) return {Access::denied, MicrophoneProblem::none};
  if (lost || (!ok && !nobody_there)) return {Access::denied, MicrophoneProblem::sound_server_failed};
  return {Access::denied, ok ? MicrophoneProblem::no_microphone : MicrophoneProblem::no_sound_server};
}

struct XProbe {
  Access screen = Access::denied;
  Access accessibility = Access::denied;
};

XProbe probe_display() {
  XProbe out;
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return out;
  // a pixel of the root window inside its bounds: readable, or the server refuses the whole display
  if (XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, AllPlanes, ZPixmap)) {
    out.screen = Access::granted;
    XDestroyImage(img);
  }
  int opcode = 0, event = 0, error = 0;
  if (XQueryExtension(dpy, "XTEST", &opcode, &event, &error)) out.accessibility = Access::granted;
  XCloseDisplay(dpy);
  return out;
}

std::expected<void, std::string> launch_first(std::initializer_list<const char*> desktop_ids) {
  for (const char* id : desktop_ids) {
    GDesktopAppInfo* app = g_desktop_app_info_new(id);
    if (!app) continue;
    GError* err = nullptr;
    bool ok = [&] {
      const paths::UserUmask user_mask;  // a settings program of the desktop's, not ours
      return g_app_info_launch(G_APP_INFO(app), nullptr, nullptr, &err);
    }();
    g_object_unref(app);
    if (ok) return {};
    std::string why = err ? err->message : "it could not be started";
    if (err) g_error_free(err);
    return std::unexpected(why);
  }
  return std::unexpected(std::string("No settings application for this permission was found on this desktop."));
}

class LinuxPermissions final : public Permissions {
 public:
  PermissionState status() override {
    auto x = probe_display();
    const auto mic = probe_microphone();
    PermissionState state{mic.access, x.screen, x.accessibility};
    state.microphone_problem = mic.problem;
    return state;
  }

  // Accessibility is asked before every paste and keystroke: an X server has XTest or not for its whole
  // life, so once seen it is not probed again (no new connection per keystroke).
  Access check(Permission permission) override {
    switch (permission) {
      case Permission::microphone: return probe_microphone().access;
      case Permission::screen: return probe_display().screen;
      case Permission::accessibility: {
        if (xtest_seen_.load()) return Access::granted;
        const auto found = probe_display().accessibility;
        if (found == Access::granted) xtest_seen_.store(true);
        return found;
      }
    }
    return Access::denied;
  }

  Access request(Permission permission) override {
    switch (permission) {
      case Permission::microphone: return probe_microphone().access;
      case Permission::screen: return probe_display().screen;
      case Permission::accessibility: return probe_display().accessibility;
    }
    return Access::denied;
  }

  std::expected<void, std::string> open_settings(Permission permission) override {
    if (permission == Permission::microphone)
      return launch_first({"gnome-sound-panel.desktop", "org.pulseaudio.pavucontrol.desktop", "pavucontrol.desktop",
                           "kcm_pulseaudio.desktop", "xfce4-pulseaudio-plugin.desktop"});
    return launch_first({});
  }

 private:
  std::atomic<bool> xtest_seen_{false};
};

}  // namespace

std::unique_ptr<Permissions> make_linux_permissions() { return std::make_unique<LinuxPermissions>(); }

}  // namespace os
