#pragma once
// Secrets on the desktop's Secret Service (libsecret). It never unlocks anything and never prompts: a
// locked keyring, no default keyring or no service on the session bus is an error ("unavailable"), not
// a question to the user.

#include "os/os.hpp"

namespace os {

// The process's one Secret Service facility, for the Linux backend.
Secrets& linux_secrets();

}  // namespace os
