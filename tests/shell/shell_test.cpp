// The shell's own decisions that need no toolkit (src/shell/shell.cpp).

#include <gtest/gtest.h>

#include "shell/shell.hpp"

namespace {

using shell::CloseAction;

TEST(CloseAction, AWindowThatHidesOnCloseQuitsWhereNoTrayHostCouldBringItBack) {
  struct Case {
    bool hides_on_close;
    bool tray_host;
    CloseAction action;
  };
  const Case cases[] = {
      {false, false, CloseAction::close},  // other windows close as ever
      {false, true, CloseAction::close},
      {true, true, CloseAction::hide},  // the main window goes to the tray
      {true, false, CloseAction::quit},  // no tray: closing it is the way to quit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "hides_on_close=" << c.hides_on_close << " tray_host=" << c.tray_host);
    EXPECT_EQ(shell::close_action(c.hides_on_close, c.tray_host), c.action);
  }
}

TEST(MonitorUnder, TheMonitorARectangleOverlapsMostOrNone) {
  // a 1280 x 1024 screen with a 1920 x 1080 one to its right
  const shell::MonitorInfo small{0, 0, 1280, 1024, 1.0}, wide{1280, 0, 1920, 1080, 1.0};
  const shell::MonitorInfo screens[] = {small, wide};
  struct Case {
    const char* what;
    int x, y, width, height;
    std::optional<std::size_t> monitor;
  };
  const Case cases[] = {
      {"the main window on the first", 20, 112, 1240, 800, 0u},
      {"the main window on the second", 1600, 100, 1240, 800, 1u},
      {"across both, more of it on the second", 1000, 100, 1240, 800, 1u},
      {"across both, more of it on the first", 100, 100, 1240, 800, 0u},
      {"parked off screen", -10000, -10000, 320, 420, std::nullopt},
      {"touching the right edge only", 3200, 0, 320, 420, std::nullopt},
      {"below the shorter first screen only", 0, 1024, 1280, 56, std::nullopt},
      {"below the first, partly on the taller second", 1200, 1024, 200, 56, 1u},
      {"far off: no overflow", 2147483000, 2147483000, 320, 420, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(shell::monitor_under(c.x, c.y, c.width, c.height, screens), c.monitor);
  }
  EXPECT_FALSE(shell::monitor_under(0, 0, 100, 100, {}));
}

}  // namespace
