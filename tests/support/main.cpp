// Every test program starts here: it gets a private, empty home folder (so the application folder,
// debug.log and settings of one program never meet another's or the user's) and removes it at the end.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

// The leak check's tracking of dynamic TLS in g++ 12's runtime guesses a block's bounds from a header that
// glibc stopped writing long ago; when a block lands 16 bytes into a page it reads garbage bounds and the
// tracer crashes at exit (the program's tests all passed). Blocks that the loader allocates are roots of the
// leak check anyway, so turning the guess off loses no leak. ASAN_OPTIONS from outside still override this.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }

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
