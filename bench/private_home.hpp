#pragma once
// A private home and application folder for a benchmark, so it never touches the user's settings.

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

namespace bench {

// Points HOME and XDG_DATA_HOME at a fresh temporary folder and answers it (the caller removes it);
// nothing when none could be made.
inline std::optional<std::filesystem::path> use_private_home() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zdv-bench-XXXXXX").string();
  const char* home = ::mkdtemp(tmpl.data());
  if (!home) return std::nullopt;
  ::setenv("HOME", home, 1);
  ::setenv("XDG_DATA_HOME", (std::string(home) + "/.local/share").c_str(), 1);
  return std::filesystem::path(home);
}

}  // namespace bench
