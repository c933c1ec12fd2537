// Sign-in and the calendar: the saved session and its credentials, the Google sign-in catcher and its
// address check, the sign-in helper window, the calendar connection and its events.

#include "commands/handlers.hpp"

#include "google/calendar_oauth.hpp"
#include "core/config.hpp"
#include "google/oauth_hint_window.hpp"
#include "google/oauth_loopback.hpp"
#include "google/oauth_opener.hpp"

namespace commands::handlers {

using namespace keys;

// An empty EMAIL leaves the last stored address in place; the two tokens are replaced whatever
// they hold.
Result save_session(const Args& a, const Caller&) {
  return unit(config::save_session(a.text(ACCESS_TOKEN), a.text(REFRESH_TOKEN), a.text(EMAIL)));
}
Result has_saved_session(const Args&, const Caller&) { return json(config::has_saved_session()); }
// Answers null even if the secret store still fails: the page has to ask again, through
// load_config for instance, to see whether the retry helped.
Result retry_credential_storage(const Args&, const Caller&) {
  config::retry_credential_storage();
  return nothing();
}

Result start_oauth_loopback(const Args&, const Caller&) {
  auto handle = oauth_loopback::start_oauth_loopback();
  if (!handle) return std::unexpected(handle.error());
  return json{{"port", handle->port}, {"state", handle->state}};
}
Result cancel_oauth_loopback(const Args&, const Caller& caller) {
  // Two windows can call this, the main one and the helper, so the label tells the catcher which
  // of them cancelled.
  oauth_loopback::cancel_oauth_loopback(caller.label);
  return nothing();
}
Result open_oauth_authorize_url(const Args& a, const Caller&) {
  return unit(oauth_opener::open_oauth_authorize_url(a.text(URL)));
}
Result show_oauth_hint_window(const Args&, const Caller&) {
  return unit(oauth_hint_window::show_oauth_hint_window_internal());
}
Result hide_oauth_hint_window(const Args&, const Caller&) {
  return unit(oauth_hint_window::hide_oauth_hint_window_internal());
}
Result connect_calendar(const Args&, const Caller&) { return unit(calendar_oauth::connect_calendar()); }
Result fetch_calendar_events(const Args& a, const Caller&) {
  // Stays empty when the page names no maximum, so calendar_oauth decides how many to fetch.
  std::optional<std::uint32_t> max;
  if (auto m = a.opt_whole(MAX_RESULTS)) max = static_cast<std::uint32_t>(*m);  // the row bounds it to u32
  auto events = calendar_oauth::fetch_calendar_events(max);
  if (!events) return std::unexpected(events.error());
  // Starts as an array, since a default json is null: a calendar without events then answers []
  // and not null.
  json list = json::array();
  for (const auto& e : *events) list.push_back(calendar_oauth::to_json(e));
  return list;
}
// Wrapped in an object, to fit the CalendarStatus answer of its row, not sent as a bare boolean.
Result calendar_connection_status(const Args&, const Caller&) {
  return json{{"connected", calendar_oauth::calendar_connection_status()}};
}
Result disconnect_calendar(const Args&, const Caller&) { return unit(calendar_oauth::disconnect_calendar()); }

}  // namespace commands::handlers
