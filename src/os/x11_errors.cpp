#include "os/x11_errors.hpp"

#include <map>
#include <mutex>

namespace os::x11 {
namespace {

std::mutex g_mu;  // watched() and g_previous
std::map<Display*, int>& watched() {
  static std::map<Display*, int> m;
  return m;
}
XErrorHandler g_previous = nullptr;

int on_error(Display* dpy, XErrorEvent* ev) {
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(g_mu);
    auto it = watched().find(dpy);
    if (it != watched().end()) {
      if (it->second == 0) it->second = ev->error_code;
      return 0;
    }
    previous = g_previous;
  }
  return previous ? previous(dpy, ev) : 0;
}

}  // namespace

void watch_errors(Display* dpy) {
  // Put in front again each time: GDK sets its own handler when it opens a display, and that one drops
  // the errors of connections it did not open, so a grab another client holds would pass for taken.
  const XErrorHandler before = XSetErrorHandler(on_error);
  std::lock_guard lock(g_mu);
  if (before != on_error) g_previous = before;
  watched()[dpy] = 0;
}

void unwatch_errors(Display* dpy) {
  std::lock_guard lock(g_mu);
  watched().erase(dpy);
}

int take_error(Display* dpy) {
  std::lock_guard lock(g_mu);
  auto it = watched().find(dpy);
  if (it == watched().end()) return 0;
  int code = it->second;
  it->second = 0;
  return code;
}

}  // namespace os::x11
