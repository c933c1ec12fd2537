// Every test program starts here: it gets a private, empty home folder (so the application folder,
// debug.log and settings of one program never meet another's or the user's) and removes it at the end.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zdv-test-XXXXXX").string();
  const char* home = ::mkdtemp(tmpl.data());
  if (!home) return 2;
  ::setenv("HOME", home, 1);
  ::setenv("XDG_DATA_HOME", (std::string(home) + "/.local/share").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (std::string(home) + "/.config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (std::string(home) + "/.cache").c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return rc;
}
