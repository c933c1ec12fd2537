// Linux platform facilities that need no display: the XDG autostart entry, written for real in the
// test's private home, and what the backend's system audio says without a sound server.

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

// The system audio is the sound server's: with no server to reach it says so, rather than recording
// nothing. Building the backend opens no display or bus.
TEST(LinuxBackend, SystemAudioWithoutASoundServerSaysSo) {
  const char* old = std::getenv("PULSE_SERVER");
  const std::string kept = old ? old : "";
  ::setenv("PULSE_SERVER", "unix:/nonexistent/zdv-no-such-server", 1);
  auto stream = os::linux_backend().system_audio.open({16000, 1, "F32"}, [](std::span<const float>) {},
                                                      [](const std::string&) {});
  if (old) ::setenv("PULSE_SERVER", kept.c_str(), 1);
  else ::unsetenv("PULSE_SERVER");
  ASSERT_FALSE(stream);
  EXPECT_TRUE(stream.error().starts_with("Could not connect to the sound server")) << stream.error();
}

}  // namespace
