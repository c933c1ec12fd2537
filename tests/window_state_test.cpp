// The main window's size command and its saved state: placement arithmetic, the log line, and the state
// file in the application folder.

#include <gtest/gtest.h>

#include <fstream>

#include "lib.hpp"
#include "paths.hpp"
#include "support/headless_shell.hpp"
#include "support/log_capture.hpp"
#include "window_state.hpp"

namespace {

using testing_support::HeadlessShell;
using window_state::Rect;
using window_state::WindowState;

TEST(Placement, CentresOnTheMonitorIncludingItsOffset) {
  // Half of the space left over on each axis: (1280 - 1240) / 2 = 20 and (1024 - 800) / 2 = 112.
  EXPECT_EQ(window_state::centered({0, 0, 1280, 1024}, 1240, 800), std::pair(20, 112));
  EXPECT_EQ(window_state::centered({1920, 0, 2560, 1440}, 800, 600), std::pair(1920 + 880, 420));
  // The result is not clamped to the monitor: (800 - 1000) / 2 = -100, so an oversized window
  // sticks out equally on both sides.
  EXPECT_EQ(window_state::centered({0, 0, 800, 600}, 1000, 700), std::pair(-100, -50));  // larger than the screen
}

TEST(Placement, RestoresAPositionOnlyWhileEnoughOfTheWindowShows) {
  // The monitors stand side by side and meet at x = 1920. The window is 1240 wide, so x = -1190
  // leaves its right edge at 50 and x = -1220 leaves it at 20; the limit for "enough" lies
  // somewhere between these two.
  const std::vector<Rect> two = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  auto at = [](int x, int y) { return WindowState{x, y, 1240, 800}; };
  EXPECT_EQ(window_state::restorable_position(at(100, 50), two), std::pair(100, 50));
  EXPECT_EQ(window_state::restorable_position(at(2000, 100), two), std::pair(2000, 100));  // second monitor
  EXPECT_EQ(window_state::restorable_position(at(1880, 0), two), std::pair(1880, 0));      // across both
  EXPECT_EQ(window_state::restorable_position(at(-1190, 10), two), std::pair(-1190, 10));  // 50 px show
  EXPECT_FALSE(window_state::restorable_position(at(-1220, 10), two));                      // 20 px show
  EXPECT_FALSE(window_state::restorable_position(at(4000, 0), two));                        // monitor gone
  EXPECT_FALSE(window_state::restorable_position(at(100, 1060), {two.begin(), 1}));         // 20 px high
  // Without monitors no position can be restored, not even the origin.
  EXPECT_FALSE(window_state::restorable_position(at(0, 0), {}));
}

TEST(Placement, LogicalToPhysicalRounds) {
  EXPECT_EQ(window_state::to_physical(800, 2.0), 1600);
  EXPECT_EQ(window_state::to_physical(1000.6, 1.0), 1001);
  EXPECT_EQ(window_state::to_physical(333, 1.5), 500);  // 499.5 rounds away from zero
}

TEST(ResizeLogLine, WritesRoundedRequestAndPhysicalSizes) {
  EXPECT_EQ(window_state::resize_log_line("onboarding", 800, 600, window_state::PhysicalSize{1600, 1200},
                                          window_state::PhysicalSize{1600, 1200}),
            "[window] state=onboarding requested=(800x600) inner=Some(PhysicalSize { width: 1600, height: 1200 }) "
            "outer=Some(PhysicalSize { width: 1600, height: 1200 })");
  // The request is rounded to the nearest whole number, 1000.6 to 1001 and 599.4 to 599, and a
  // size that is not known is written as None.
  EXPECT_EQ(window_state::resize_log_line("x", 1000.6, 599.4, std::nullopt, std::nullopt),
            "[window] state=x requested=(1001x599) inner=None outer=None");
}

class Resize : public ::testing::Test {
 protected:
  HeadlessShell shell;
  testing_support::LogCapture log;
};

TEST_F(Resize, SetsTheMinimumBeforeTheSizeCentresAndLogsPhysicalPixels) {
  // The scale of 2.0 tells the units apart: the shell's window and minimum stay at the logical
  // 800, while the log line has to show 1600.
  shell.add_window({.label = "main", .x = 5, .y = 5, .width = 1240, .height = 800, .visible = true, .scale = 2.0});
  auto r = lib::call("resize_main_window", {{"state", "compact"}, {"width", 800}, {"height", 600}}, {"main"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
  auto calls = shell.calls();
  ASSERT_GE(calls.size(), 3u);
  // Only the last three calls are compared, so whatever the shell recorded before them does not
  // matter, but their order does.
  EXPECT_EQ(std::vector(calls.end() - 3, calls.end()),
            (std::vector<std::string>{"set_min_size main", "set_window_size main", "center main"}));
  EXPECT_EQ(shell.min_size("main"), std::pair(800, 600));
  auto main = shell.window("main");
  EXPECT_EQ(main->width, 800);
  // Centring has replaced the starting x of 5 with 240, worked out in logical units on a screen
  // 1280 wide.
  EXPECT_EQ(main->x, (1280 - 800) / 2);
  EXPECT_EQ(log.lines_with("[window]"),
            (std::vector<std::string>{
                "[window] state=compact requested=(800x600) inner=Some(PhysicalSize { width: 1600, height: 1200 }) "
                "outer=Some(PhysicalSize { width: 1600, height: 1200 })"}));
}

TEST_F(Resize, FailuresCarryTheirPrefixesAndARefusalChangesNothing) {
  auto args = lib::json{{"state", "s"}, {"width", 900.0}, {"height", 700.0}};
  // No window has been added yet, so the command is let through for "main" but finds nothing to
  // resize.
  auto none = lib::call("resize_main_window", args, {"main"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Main window not found");

  shell.add_window({.label = "main", .width = 1240, .height = 800});
  // Each injected failure hits one call only. That is why the next command gets past set_min_size
  // and can fail at set_window_size, which is reported under the shorter prefix "set_size".
  shell.fail_next("set_min_size", "no display");
  EXPECT_EQ(lib::call("resize_main_window", args, {"main"}).error(), "set_min_size failed: no display");
  shell.fail_next("set_window_size", "too big");
  EXPECT_EQ(lib::call("resize_main_window", args, {"main"}).error(), "set_size failed: too big");
  // Centring is best effort: its failure does not turn the command into an error.
  shell.fail_next("center", "ignored");
  EXPECT_TRUE(lib::call("resize_main_window", args, {"main"}));

  // An unchanged call count shows that the refusal for "copilot" comes before anything reaches the
  // shell.
  const auto before = shell.calls().size();
  EXPECT_EQ(lib::call("resize_main_window", args, {"copilot"}).error(), lib::WINDOW_REFUSED);
  EXPECT_EQ(shell.calls().size(), before);
  // Sent from "main", so that the error comes from the text given as width and not from the window
  // check.
  EXPECT_TRUE(lib::call("resize_main_window", {{"state", "s"}, {"width", "wide"}, {"height", 1}}, {"main"})
                  .error()
                  .starts_with("invalid arguments for command resize_main_window"));
}

TEST(StateFile, KeepsEachLabelAndSurvivesAStrangeFile) {
  auto file = *window_state::state_file();
  EXPECT_EQ(file.filename(), ".window-state.json");
  // This holds only while nothing has saved state in this folder before, so it has to come ahead
  // of the first save.
  EXPECT_FALSE(window_state::load(file, "main"));  // no file yet

  // The negative y has to survive the round trip, as a window may lie above the origin.
  WindowState s{10, -20, 1300, 820, true, false, false, false};
  ASSERT_TRUE(window_state::save(file, "main", s));
  // Both labels are read back only after this second save, which shows that saving one entry keeps
  // the other.
  ASSERT_TRUE(window_state::save(file, "other", WindowState{1, 2, 3, 4}));
  EXPECT_EQ(window_state::load(file, "main"), s);
  EXPECT_EQ(window_state::load(file, "other"), (WindowState{1, 2, 3, 4}));

  // In turn: text that does not parse, a root that is not an object, missing fields, a width of
  // zero, and a string where a number belongs. Each has to load as no state at all, not as a
  // partly filled one.
  for (std::string text : {"not json", "[]", R"({"main": {"x": 1}})", R"({"main": {"x":0,"y":0,"width":0,"height":5}})",
                           R"({"main": {"x":"0","y":0,"width":10,"height":5}})"}) {
    SCOPED_TRACE(text);
    // The temporary stream truncates the old file and is closed at the end of this statement, so
    // load() sees the whole text.
    std::ofstream(file) << text;
    EXPECT_FALSE(window_state::load(file, "main"));
  }
  // a broken file is replaced whole on the next save
  ASSERT_TRUE(window_state::save(file, "main", s));
  EXPECT_EQ(window_state::load(file, "main"), s);
}

}  // namespace
