#pragma once
// Secrets on the desktop's Secret Service (libsecret). It never unlocks anything and never prompts: a
// locked keyring, no default keyring or no service on the session bus is an error ("unavailable"), not
// a question to the user. Each call runs its D-Bus work on a thread of its own and gives up after 3 s
// (on the injectable clock) with "the Secret Service did not answer within 3 s": a service that takes
// calls and never answers counts as unavailable, and no caller, the GTK main thread least of all, runs or
// waits out a D-Bus time-out.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "os/os.hpp"

namespace os {

// The process's one Secret Service facility, for the Linux backend.
Secrets& linux_secrets();

// The keyring manager's name ("Passwords and Keys") from its desktop entry's Name= under
// <dir>/applications of the first data folder that has one; nothing when none is installed.
std::optional<std::string> keyring_manager_name(const std::vector<std::filesystem::path>& data_dirs);
// The user's and the system's data folders, in the desktop's order of precedence (XDG_DATA_HOME, then
// XDG_DATA_DIRS, with their defaults).
std::vector<std::filesystem::path> desktop_data_dirs();

}  // namespace os
