// Linux platform facilities that need no display: the XDG autostart entry, written for real in the
// test's private home, and the facilities the Linux backend does not have yet.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "os/linux.hpp"

namespace {

std::filesystem::path entry() {
  return std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "autostart" / "zandorvine.desktop";
}

TEST(XdgAutostart, EnableWritesAnEntryStartingThisProgramAndDisableRemovesIt) {
  auto autostart = os::make_xdg_autostart();
  std::filesystem::remove(entry());
  EXPECT_EQ(autostart->is_enabled(), false);
  ASSERT_TRUE(autostart->enable());
  EXPECT_EQ(autostart->is_enabled(), true);
  std::stringstream text;
  text << std::ifstream(entry()).rdbuf();
  auto exe = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_NE(text.str().find("[Desktop Entry]\nType=Application\nName=Zandorvine\n"), std::string::npos);
  EXPECT_NE(text.str().find("Exec=\"" + exe + "\"\n"), std::string::npos) << text.str();
  ASSERT_TRUE(autostart->enable());  // again: replaced whole
  ASSERT_TRUE(autostart->disable());
  EXPECT_EQ(autostart->is_enabled(), false);
  EXPECT_TRUE(autostart->disable());  // absent: fine
}

TEST(XdgAutostart, AnEntrySwitchedOffByTheDesktopReadsAsDisabled) {
  auto autostart = os::make_xdg_autostart();
  ASSERT_TRUE(autostart->enable());
  std::ofstream(entry(), std::ios::app) << "Hidden=true\n";
  EXPECT_EQ(autostart->is_enabled(), false);
  ASSERT_TRUE(autostart->disable());
}

// Facilities with no Linux implementation yet are the unavailable ones: the program says so instead of
// recording nothing from an in-memory stand-in. Building the backend opens no display or bus.
TEST(LinuxBackend, SystemAudioSaysItIsNotAvailable) {
  auto stream = os::linux_backend().system_audio.open({48000, 2, "F32"}, [](std::span<const float>) {},
                                                      [](const std::string&) {});
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error(), "System audio is not available");
}

}  // namespace
