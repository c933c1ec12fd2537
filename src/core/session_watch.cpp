/*
 * Passes the handler to the OS backend's session watch; a failure is logged, not returned.
 */
#include "core/session_watch.hpp"

#include "core/debug_log.hpp"

namespace session_watch {

void init(os::SessionHandler on_notice) {
  if (auto ok = os::backend().session.watch(std::move(on_notice)); !ok)
    debug_log::log("[session_watch] wake and unlock notices unavailable: " + ok.error());
}

}  // namespace session_watch
