// The main window's size command: physical pixels, the log line, and what it asks of the shell.

#include <gtest/gtest.h>

#include "app/lib.hpp"
#include "core/paths.hpp"
#include "support/headless_shell.hpp"
#include "support/log_capture.hpp"
#include "core/window_state.hpp"

namespace {

using testing_support::HeadlessShell;

TEST(Placement, LogicalToPhysicalRounds) {
  // The logical size is multiplied by the scale and rounded to the nearest whole pixel, so 1000.6
  // gives 1001 and not 1000.
  EXPECT_EQ(window_state::to_physical(800, 2.0), 1600);
  EXPECT_EQ(window_state::to_physical(1000.6, 1.0), 1001);
  EXPECT_EQ(window_state::to_physical(333, 1.5), 500);  // 499.5 rounds away from zero
}

TEST(ResizeLogLine, WritesRoundedRequestAndPhysicalSizes) {
  EXPECT_EQ(window_state::resize_log_line("onboarding", 800, 600, window_state::PhysicalSize{1600, 1200},
                                          window_state::PhysicalSize{1600, 1200}),
            "[window] state=onboarding requested=(800x600) inner=Some(PhysicalSize { width: 1600, height: 1200 }) "
            "outer=Some(PhysicalSize { width: 1600, height: 1200 })");
  // The requested size is rounded for the log line as well, 599.4 to 599, and a size that is not
  // known is written as None.
  EXPECT_EQ(window_state::resize_log_line("x", 1000.6, 599.4, std::nullopt, std::nullopt),
            "[window] state=x requested=(1001x599) inner=None outer=None");
}

class Resize : public ::testing::Test {
 protected:
  // Each test has its own shell and its own log capture, so calls and lines of one test do not mix
  // with those of another.
  HeadlessShell shell;
  testing_support::LogCapture log;
};

TEST_F(Resize, SetsTheMinimumBeforeTheSizeCentresAndLogsPhysicalPixels) {
  // With a scale of 2 logical and physical pixels differ: the requested 800 × 600 must appear as
  // 1600 × 1200 in the log, while the shell is asked for 800 × 600.
  shell.add_window({.label = "main", .x = 5, .y = 5, .width = 1240, .height = 800, .visible = true, .scale = 2.0});
  auto r = lib::call("resize_main_window", {{"state", "compact"}, {"width", 800}, {"height", 600}}, {"main"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
  auto calls = shell.calls();
  ASSERT_GE(calls.size(), 3u);
  // Only the last three calls are compared, so calls made before them do not matter. The minimum
  // goes first because an old minimum larger than the new size could hold the window back.
  EXPECT_EQ(std::vector(calls.end() - 3, calls.end()),
            (std::vector<std::string>{"set_min_size main", "set_window_size main", "center main"}));
  EXPECT_EQ(shell.min_size("main"), std::pair(800, 600));
  auto main = shell.window("main");
  EXPECT_EQ(main->width, 800);
  // Centred on a screen 1280 wide, x becomes 240 in place of the 5 it started with.
  EXPECT_EQ(main->x, (1280 - 800) / 2);
  EXPECT_EQ(log.lines_with("[window]"),
            (std::vector<std::string>{
                "[window] state=compact requested=(800x600) inner=Some(PhysicalSize { width: 1600, height: 1200 }) "
                "outer=Some(PhysicalSize { width: 1600, height: 1200 })"}));
}

TEST_F(Resize, FailuresCarryTheirPrefixesAndARefusalChangesNothing) {
  auto args = lib::json{{"state", "s"}, {"width", 900.0}, {"height", 700.0}};
  // No window has been added yet, so valid arguments from an allowed caller still end in an error.
  auto none = lib::call("resize_main_window", args, {"main"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Main window not found");

  shell.add_window({.label = "main", .width = 1240, .height = 800});
  // The next shell call of that name fails with the given text, and the command puts its own
  // prefix before it. For the size the prefix is set_size, although the shell call is
  // set_window_size.
  shell.fail_next("set_min_size", "no display");
  EXPECT_EQ(lib::call("resize_main_window", args, {"main"}).error(), "set_min_size failed: no display");
  shell.fail_next("set_window_size", "too big");
  EXPECT_EQ(lib::call("resize_main_window", args, {"main"}).error(), "set_size failed: too big");
  // A failed centring is not reported: the command still succeeds, unlike after a failed minimum
  // or size.
  shell.fail_next("center", "ignored");
  EXPECT_TRUE(lib::call("resize_main_window", args, {"main"}));

  // Counted just before the refused call, which must not reach the shell at all.
  const auto before = shell.calls().size();
  EXPECT_EQ(lib::call("resize_main_window", args, {"copilot"}).error(), lib::WINDOW_REFUSED);
  EXPECT_EQ(shell.calls().size(), before);
  // The width has the wrong type. Only the start of the message is compared, so the details after
  // it may change.
  EXPECT_TRUE(lib::call("resize_main_window", {{"state", "s"}, {"width", "wide"}, {"height", 1}}, {"main"})
                  .error()
                  .starts_with("invalid arguments for command resize_main_window"));
}

}  // namespace
