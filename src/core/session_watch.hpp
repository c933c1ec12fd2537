#pragma once
// Tells the shortcut module when the computer wakes from sleep ("wake") or the user's session becomes
// active again ("unlock"), so it can end a stale key press and register its shortcuts afresh.

#include "os/os.hpp"

namespace session_watch {

// Installs the receiver for the life of the process. A desktop without the notices (no system bus, no
// login manager) is logged and otherwise ignored.
void init(os::SessionHandler on_notice);

}  // namespace session_watch
