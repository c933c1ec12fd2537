// The sign-in helper window: where it stands on a monitor, the fallback place, its show and hide through
// the shell, and their failures.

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
  };
  for (const auto& c : cases)
    EXPECT_EQ(oauth_hint_window::place(c.x, c.y, c.w, c.h, c.scale), c.at) << c.w << "x" << c.h << " @" << c.scale;
}

class HintWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_.add_window({.label = "oauth_hint", .x = -10000, .y = -10000, .width = 320, .height = 420});
  }
  testing_support::HeadlessShell shell_;
};

TEST_F(HintWindow, ShownFromItsParkingPlaceItGoesToTheFallbackPlace) {
  shell_.set_monitors({{0, 0, 1920, 1080, 1.0}});
  testing_support::LogCapture log;
  ASSERT_TRUE(oauth_hint_window::show_oauth_hint_window_internal());
  EXPECT_EQ(shell_.calls(), (std::vector<std::string>{"set_window_position_physical oauth_hint", "show oauth_hint"}));
  EXPECT_EQ(shell_.window("oauth_hint")->x, 200);
  EXPECT_EQ(shell_.window("oauth_hint")->y, 80);
  EXPECT_EQ(log.lines_with("[oauth-hint]"), std::vector<std::string>{"[oauth-hint] show_oauth_hint_window called"});
  // shown again while it stands on a monitor: the top right of that monitor
  ASSERT_TRUE(oauth_hint_window::show_oauth_hint_window_internal());
  EXPECT_EQ(shell_.window("oauth_hint")->x, 1580);
  EXPECT_EQ(shell_.window("oauth_hint")->y, 86);
  EXPECT_EQ(log.lines_with("[oauth-hint] positioning"),
            std::vector<std::string>{"[oauth-hint] positioning on monitor at (0, 0), size 1920x1080, scale 1"});
}

TEST_F(HintWindow, TheScaleIsLoggedInItsShortestForm) {
  shell_.set_monitors({{0, 0, 1920, 1080, 1.5}});
  (void)shell_.set_window_position("oauth_hint", 100, 100);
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
  EXPECT_EQ(shell_.window("oauth_hint")->x, 200);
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
