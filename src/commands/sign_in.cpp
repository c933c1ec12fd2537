// Sign-in and the calendar: the saved session and its credentials. Google sign-in and the calendar join
// here when their modules land.

#include "commands/handlers.hpp"

#include "config.hpp"

namespace commands::handlers {

using namespace keys;

Result save_session(const Args& a, const Caller&) {
  return unit(config::save_session(a.text(ACCESS_TOKEN), a.text(REFRESH_TOKEN), a.text(EMAIL)));
}
Result has_saved_session(const Args&, const Caller&) { return json(config::has_saved_session()); }
Result retry_credential_storage(const Args&, const Caller&) {
  config::retry_credential_storage();
  return nothing();
}

}  // namespace commands::handlers
