// The app itself: the page's log line, the tray's update status, the capture and update gate, the main
// window's size, permissions and what this platform can do.

#include "commands/handlers.hpp"

#include "core/debug_log.hpp"
#include "core/platform.hpp"
#include "core/tray.hpp"
#include "core/window_state.hpp"

namespace commands::handlers {

using namespace keys;


Result frontend_log(const Args& a, const Caller&) {
  debug_log::frontend_log(a.text(MESSAGE));
  return nothing();
}
Result set_tray_update_status(const Args& a, const Caller&) {
  return unit(tray::set_tray_update_status(a.text(STATUS)));
}
Result get_capture_activity(const Args&, const Caller&) { return json(platform::get_capture_activity()); }
Result begin_update_install(const Args&, const Caller&) { return unit(platform::begin_update_install()); }
Result end_update_install(const Args&, const Caller&) { return unit(platform::end_update_install()); }
Result resize_main_window(const Args& a, const Caller&) {
  return unit(window_state::resize_main_window(a.text(STATE), a.number(WIDTH), a.number(HEIGHT)));
}
Result get_permission_status(const Args&, const Caller&) { return answer(platform::get_permission_status()); }
Result request_permission(const Args& a, const Caller&) { return unit(platform::request_permission(a.text(KIND))); }
Result open_privacy_settings(const Args&, const Caller&) { return unit(platform::open_privacy_settings()); }
Result get_platform_capabilities(const Args&, const Caller&) { return answer(platform::get_platform_capabilities()); }
std::optional<Result> peek_platform_capabilities(const Args&, const Caller&) {
  // what this build can do never changes while it runs
  static const json capabilities(platform::get_platform_capabilities());
  return capabilities;
}

}  // namespace commands::handlers
