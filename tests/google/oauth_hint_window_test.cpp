// The sign-in helper window: where it stands on a monitor, which monitor (the main window's, else the
// primary one), the fallback place, its show and hide through the shell, and their failures.

#include <gtest/gtest.h>

#include "google/oauth_hint_window.hpp"
#include "support/headless_shell.hpp"
#include "support/log_capture.hpp"

namespace {

using oauth_hint_window::Position;

TEST(HintPlacement, TopRightOfTheMonitorWithinItsMargins) {
  struct Case {
    int x, y, w, h;
    double scale;
    Position at;
  } cases[] = {
      {0, 0, 2880, 1800, 2.0, {2200, 144}},
      {0, 0, 1920, 1080, 1.5, {1410, 86}},
      {0, 0, 1440, 450, 1.0, {1100, 20}},   // too short for 8 %: kept m from the bottom, not nearer the top than m
      {-1920, 0, 1920, 1080, 1.0, {-340, 86}},
      {0, 0, 1280, 300, 1.0, {940, 20}},    // shorter than the window: never closer to the top than m
      {0, 0, 1280, 1024, 1.0, {940, 81}},   // the two screens of the journeys and a common desktop
      {0, 0, 1920, 1080, 1.0, {1580, 86}},
      {1280, 0, 1920, 1080, 1.0, {2860, 86}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(oauth_hint_window::place(c.x, c.y, c.w, c.h, c.scale), c.at) << c.w << "x" << c.h << " @" << c.scale;
}

// A 1280 x 1024 screen (the primary one) with a 1920 x 1080 one to its right; the main window and the
// parked helper window.
class HintWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_.set_monitors({SMALL, WIDE});
    shell_.add_window({.label = "main", .x = 20, .y = 112, .width = 1240, .height = 800, .visible = true});
    shell_.add_window({.label = "oauth_hint", .x = -10000, .y = -10000, .width = 320, .height = 420});
  }
  static constexpr shell::MonitorInfo SMALL{0, 0, 1280, 1024, 1.0};
  static constexpr shell::MonitorInfo WIDE{1280, 0, 1920, 1080, 1.0};
  testing_support::HeadlessShell shell_;
};

TEST_F(HintWindow, ShownFromItsParkingPlaceItGoesToTheTopRightOfTheMainWindowsMonitor) {
  struct Case {
    const char* what;
    int main_x, main_y;
    Position at;
    const char* line;
  } cases[] = {
      {"main on the 1280 x 1024 screen", 20, 112, {940, 81},
       "[oauth-hint] positioning on monitor at (0, 0), size 1280x1024, scale 1"},
      {"main on the 1920 x 1080 screen", 1600, 100, {2860, 86},
       "[oauth-hint] positioning on monitor at (1280, 0), size 1920x1080, scale 1"},
      {"main off every screen: the primary one", -10000, -10000, {940, 81},
       "[oauth-hint] positioning on monitor at (0, 0), size 1280x1024, scale 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(shell_.set_window_position("main", c.main_x, c.main_y));
    testing_support::LogCapture log;
    ASSERT_TRUE(oauth_hint_window::show_oauth_hint_window_internal());
    EXPECT_EQ(shell_.window("oauth_hint")->x, c.at.x);
    EXPECT_EQ(shell_.window("oauth_hint")->y, c.at.y);
    EXPECT_TRUE(shell_.window("oauth_hint")->visible);
    EXPECT_EQ(log.lines_with("[oauth-hint]"),
              (std::vector<std::string>{"[oauth-hint] show_oauth_hint_window called", c.line}));
    ASSERT_TRUE(oauth_hint_window::hide_oauth_hint_window_internal());
  }
  // shown again while it stands on a screen: placed afresh by the main window's monitor, not its own
  ASSERT_TRUE(shell_.set_window_position("main", 20, 112));
  ASSERT_TRUE(oauth_hint_window::show_oauth_hint_window_internal());
  ASSERT_TRUE(shell_.set_window_position("main", 1600, 100));
  ASSERT_TRUE(oauth_hint_window::show_oauth_hint_window_internal());
  EXPECT_EQ(shell_.window("oauth_hint")->x, 2860);
}

TEST_F(HintWindow, WithNoMonitorKnownItGoesToTheFallbackPlace) {
  shell_.set_monitors({});
  testing_support::LogCapture log;
  ASSERT_TRUE(oauth_hint_window::show_oauth_hint_window_internal());
  EXPECT_EQ(shell_.calls(), (std::vector<std::string>{"set_window_position_physical oauth_hint", "show oauth_hint"}));
  EXPECT_EQ(shell_.window("oauth_hint")->x, 200);
  EXPECT_EQ(shell_.window("oauth_hint")->y, 80);
  EXPECT_EQ(log.lines_with("[oauth-hint]"), std::vector<std::string>{"[oauth-hint] show_oauth_hint_window called"});
}

TEST_F(HintWindow, TheScaleIsLoggedInItsShortestForm) {
  shell_.set_monitors({{0, 0, 1920, 1080, 1.5}});
  testing_support::LogCapture log;
  ASSERT_TRUE(oauth_hint_window::show_oauth_hint_window_internal());
  EXPECT_EQ(log.lines_with("[oauth-hint] positioning"),
            std::vector<std::string>{"[oauth-hint] positioning on monitor at (0, 0), size 1920x1080, scale 1.5"});
  EXPECT_EQ(shell_.window("oauth_hint")->x, 1410);
}

TEST_F(HintWindow, AFailedMonitorQueryFallsBackAndAFailedMoveShowsNothing) {
  shell_.fail_monitor_query("no display");
  ASSERT_TRUE(oauth_hint_window::show_oauth_hint_window_internal());
  EXPECT_EQ(shell_.window("oauth_hint")->x, 200);
  (void)oauth_hint_window::hide_oauth_hint_window_internal();
  shell_.fail_next("set_window_position_physical", "cannot move");
  EXPECT_EQ(oauth_hint_window::show_oauth_hint_window_internal().error(), "cannot move");
  EXPECT_FALSE(shell_.window("oauth_hint")->visible);
  shell_.fail_next("show", "cannot show");
  EXPECT_EQ(oauth_hint_window::show_oauth_hint_window_internal().error(), "cannot show");
}

TEST_F(HintWindow, HidingParksItAgainEvenWhenAlreadyHidden) {
  ASSERT_TRUE(oauth_hint_window::show_oauth_hint_window_internal());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(oauth_hint_window::hide_oauth_hint_window_internal());
    EXPECT_FALSE(shell_.window("oauth_hint")->visible);
    EXPECT_EQ(shell_.window("oauth_hint")->x, -10000);
    EXPECT_EQ(shell_.window("oauth_hint")->y, -10000);
  }
  // a failed hide leaves it where it is; a failed park is ignored
  ASSERT_TRUE(oauth_hint_window::show_oauth_hint_window_internal());
  shell_.fail_next("hide", "cannot hide");
  EXPECT_EQ(oauth_hint_window::hide_oauth_hint_window_internal().error(), "cannot hide");
  EXPECT_EQ(shell_.window("oauth_hint")->x, 940);
  shell_.fail_next("set_window_position", "cannot park");
  EXPECT_TRUE(oauth_hint_window::hide_oauth_hint_window_internal());
}

TEST(HintWindowMissing, ShowFailsAndHideSucceeds) {
  testing_support::HeadlessShell shell;
  testing_support::LogCapture log;
  EXPECT_EQ(oauth_hint_window::show_oauth_hint_window_internal().error(), "oauth hint window not found");
  EXPECT_EQ(log.lines_with("[oauth-hint] window not found").size(), 1u);
  EXPECT_TRUE(oauth_hint_window::hide_oauth_hint_window_internal());
  EXPECT_TRUE(shell.calls().empty());
}

}  // namespace
