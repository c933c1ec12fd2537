#pragma once
// Secrets on the desktop's Secret Service (libsecret). It never unlocks anything and never prompts: a
// locked keyring, no default keyring or no service on the session bus is an error ("unavailable"), not
// a question to the user. Each call runs its D-Bus work on a thread of its own and gives up after 3 s
// (on the injectable clock) with "the Secret Service did not answer within 3 s": a service that takes
// calls and never answers counts as unavailable, and no caller, the GTK main thread least of all, runs or
// waits out a D-Bus time-out.

#include "os/os.hpp"

namespace os {

// The process's one Secret Service facility, for the Linux backend.
Secrets& linux_secrets();

}  // namespace os
