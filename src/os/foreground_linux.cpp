// The application in front on X11: the window manager's _NET_ACTIVE_WINDOW, its _NET_WM_PID and
// WM_CLASS, and the class of a window inside it that has the keyboard focus (a terminal in a tabbing
// container takes the keys, not the container). A window without _NET_WM_PID (some X programs, programs
// on another host) is still answered, by its window id alone. Activation asks the window manager through
// a _NET_ACTIVE_WINDOW client message, as a pager would (source indication 2), since a plain
// XSetInputFocus is overridden by most managers.

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fmt/format.h>

#include "os/linux.hpp"

namespace os {
namespace {

// Xlib reports errors through one process-wide handler. Errors on this facility's own connection (a
// window destroyed between listing and reading it) are expected and dropped; the others go to the
// handler installed before (GDK's), which would otherwise end the process for a connection it does
// not know.
std::atomic<Display*> g_own_display{nullptr};
XErrorHandler g_previous_handler = nullptr;

int on_x_error(Display* dpy, XErrorEvent* ev) {
  if (dpy == g_own_display.load()) return 0;
  return g_previous_handler ? g_previous_handler(dpy, ev) : 0;
}

class X11Foreground final : public Foreground {
 public:
  ~X11Foreground() override {
    if (dpy_) XCloseDisplay(dpy_);
  }

  std::optional<AppInfo> frontmost() override {
    std::lock_guard lock(mu_);
    if (!open()) return std::nullopt;
    auto active = window_prop(DefaultRootWindow(dpy_), "_NET_ACTIVE_WINDOW");
    if (!active || *active == None) return std::nullopt;
    AppInfo app;
    app.window = *active;
    if (auto pid = cardinal_prop(*active, "_NET_WM_PID"); pid && *pid > 0) app.pid = static_cast<std::int32_t>(*pid);
    XClassHint hint{};
    if (XGetClassHint(dpy_, *active, &hint)) {
      std::string res_name = hint.res_name ? hint.res_name : "";
      std::string res_class = hint.res_class ? hint.res_class : "";
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
      app.id = !res_class.empty() ? res_class : res_name;
      if (!app.id.empty()) app.name = app.id;
    }
    app.focus_class = focus_class_inside(*active);
    return app;
  }

  std::expected<void, std::string> activate(std::int32_t pid) override {
    if (pid <= 0 || (::kill(pid, 0) != 0 && errno == ESRCH))
      return std::unexpected(fmt::format("process {} is not running", pid));
    std::lock_guard lock(mu_);
    if (!open()) return std::unexpected(std::string("the X display cannot be opened"));
    const Window root = DefaultRootWindow(dpy_);
    // the topmost window of the process: the stacking list runs bottom to top
    Window target = None;
    for (const char* list : {"_NET_CLIENT_LIST_STACKING", "_NET_CLIENT_LIST"}) {
      for (Window w : window_list(root, list)) {
        auto p = cardinal_prop(w, "_NET_WM_PID");
        if (p && static_cast<std::int32_t>(*p) == pid) target = w;
      }
      if (target != None) break;
    }
    if (target == None) return std::unexpected(fmt::format("process {} shows no window", pid));
    send_activation(root, target);
    return {};
  }

  std::expected<void, std::string> activate_window(std::uint64_t window) override {
    if (window == 0) return std::unexpected(std::string("no window"));
    std::lock_guard lock(mu_);
    if (!open()) return std::unexpected(std::string("the X display cannot be opened"));
    const Window root = DefaultRootWindow(dpy_);
    // only a window the manager still lists: an id of a closed window may already name another one
    bool listed = false;
    for (Window w : window_list(root, "_NET_CLIENT_LIST"))
      if (w == window) listed = true;
    if (!listed) return std::unexpected(fmt::format("window 0x{:x} is no longer shown", window));
    send_activation(root, static_cast<Window>(window));
    return {};
  }

 private:
  void send_activation(Window root, Window target) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = target;
    ev.xclient.message_type = XInternAtom(dpy_, "_NET_ACTIVE_WINDOW", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 2;  // source: a pager, which managers obey without focus-stealing checks
    ev.xclient.data.l[1] = CurrentTime;
    ev.xclient.data.l[2] = 0;
    XSendEvent(dpy_, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XFlush(dpy_);
  }

  bool open() {
    if (dpy_) return true;
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) return false;
    g_own_display.store(dpy_);
    static std::once_flag once;
    std::call_once(once, [] { g_previous_handler = XSetErrorHandler(on_x_error); });
    return true;
  }

  std::string class_of(Window w) {
    XClassHint hint{};
    if (!XGetClassHint(dpy_, w, &hint)) return {};
    std::string name = hint.res_name ? hint.res_name : "";
    std::string cls = hint.res_class ? hint.res_class : "";
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return !cls.empty() ? cls : name;
  }

  // The class of the window with the keyboard focus where that lies inside the active window and is
  // another program's (embedded through XEmbed, as a terminal in a tabbing container is): the nearest
  // window with a WM_CLASS from the focus up, below the active one. Empty when the focus is the active
  // window itself, lies elsewhere, or nothing below has a class.
  std::string focus_class_inside(Window active) {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(dpy_, &focus, &revert);
    if (focus == None || focus == PointerRoot || focus == active) return {};
    std::string found;
    Window w = focus;
    for (int depth = 0; depth < 16; ++depth) {  // a guard against a deep tree
      if (w == active) return found;
      if (found.empty()) found = class_of(w);
      Window root = None, parent = None, *children = nullptr;
      unsigned n = 0;
      if (!XQueryTree(dpy_, w, &root, &parent, &children, &n)) return {};
      if (children) XFree(children);
      if (parent == None || parent == root) return {};
      w = parent;
    }
    return {};
  }

  std::vector<unsigned long> longs(Window w, const char* name, Atom type) {
    std::vector<unsigned long> out;
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy_, w, XInternAtom(dpy_, name, False), 0, 4096, False, type, &actual, &format, &count,
                           &after, &data) == Success &&
        data) {
      if (actual == type && format == 32) {
        auto* v = reinterpret_cast<unsigned long*>(data);
        out.assign(v, v + count);
      }
      XFree(data);
    }
    return out;
  }

  std::optional<Window> window_prop(Window w, const char* name) {
    auto v = longs(w, name, XA_WINDOW);
    if (v.empty()) return std::nullopt;
    return static_cast<Window>(v[0]);
  }
  std::optional<long> cardinal_prop(Window w, const char* name) {
    auto v = longs(w, name, XA_CARDINAL);
    if (v.empty()) return std::nullopt;
    return static_cast<long>(v[0]);
  }
  std::vector<Window> window_list(Window root, const char* name) {
    auto v = longs(root, name, XA_WINDOW);
    return {v.begin(), v.end()};
  }

  std::mutex mu_;
  Display* dpy_ = nullptr;
};

}  // namespace

std::unique_ptr<Foreground> make_x11_foreground() { return std::make_unique<X11Foreground>(); }

}  // namespace os
