#include "os/x11_errors.hpp"

#include <map>
#include <mutex>

namespace os::x11 {
namespace {

std::mutex g_mu;
std::map<Display*, int>& watched() {
  static std::map<Display*, int> m;
  return m;
}
XErrorHandler g_previous = nullptr;

int on_error(Display* dpy, XErrorEvent* ev) {
  {
    std::lock_guard lock(g_mu);
    auto it = watched().find(dpy);
    if (it != watched().end()) {
      if (it->second == 0) it->second = ev->error_code;
      return 0;
    }
  }
  return g_previous ? g_previous(dpy, ev) : 0;
}

}  // namespace

void watch_errors(Display* dpy) {
  static std::once_flag once;
  std::call_once(once, [] { g_previous = XSetErrorHandler(on_error); });
  std::lock_guard lock(g_mu);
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
