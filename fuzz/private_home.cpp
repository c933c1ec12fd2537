// Linked into every harness: before anything else runs, HOME and the XDG folders point into a fresh
// temporary folder, removed at exit. A harness (or a replay) then never writes debug.log, settings or
// meetings into the home of whoever runs it.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

std::string& home() {
  static std::string path;
  return path;
}

void remove_home() {
  std::error_code ec;
  std::filesystem::remove_all(home(), ec);
}

// Ahead of every ordinary static initialiser, so nothing can have looked at the real home yet.
__attribute__((constructor(101))) void private_home() {
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  std::string tmpl = ((ec ? std::filesystem::path("/tmp") : tmp) / "zdv-fuzz-home-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    std::perror("fuzz: private home");
    std::abort();
  }
  home() = tmpl;
  ::setenv("HOME", tmpl.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (tmpl + "/.local/share").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (tmpl + "/.config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (tmpl + "/.cache").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (tmpl + "/.local/state").c_str(), 1);
  std::atexit(remove_home);
}

}  // namespace
