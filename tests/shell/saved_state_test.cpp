// The saved state of the main window: placement arithmetic and the state file in the application folder.

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "shell/saved_state.hpp"

namespace {

namespace saved_state = shell::saved_state;
using saved_state::Rect;
using saved_state::WindowState;

// Half the spare room is added to the monitor's own offset: (1280 - 1240) / 2 = 20 and (1024 -
// 800) / 2 = 112. A window larger than the monitor gets a negative position, not one clamped to
// the edge.
TEST(Placement, CentresOnTheMonitorIncludingItsOffset) {
  EXPECT_EQ(saved_state::centered({0, 0, 1280, 1024}, 1240, 800), std::pair(20, 112));
  EXPECT_EQ(saved_state::centered({1920, 0, 2560, 1440}, 800, 600), std::pair(1920 + 880, 420));
  EXPECT_EQ(saved_state::centered({0, 0, 800, 600}, 1000, 700), std::pair(-100, -50));  // larger than the screen
}

// The visible part counts in both directions: at x = -1190 a width of 1240 leaves 50 px, which is
// enough, while 20 px is too little in width or in height. With no monitors there is no position
// to restore.
TEST(Placement, RestoresAPositionOnlyWhileEnoughOfTheWindowShows) {
  const std::vector<Rect> two = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  auto at = [](int x, int y) { return WindowState{x, y, 1240, 800}; };
  EXPECT_EQ(saved_state::restorable_position(at(100, 50), two), std::pair(100, 50));
  EXPECT_EQ(saved_state::restorable_position(at(2000, 100), two), std::pair(2000, 100));  // second monitor
  EXPECT_EQ(saved_state::restorable_position(at(1880, 0), two), std::pair(1880, 0));      // across both
  EXPECT_EQ(saved_state::restorable_position(at(-1190, 10), two), std::pair(-1190, 10));  // 50 px show
  EXPECT_FALSE(saved_state::restorable_position(at(-1220, 10), two));                      // 20 px show
  EXPECT_FALSE(saved_state::restorable_position(at(4000, 0), two));                        // monitor gone
  EXPECT_FALSE(saved_state::restorable_position(at(100, 1060), {two.begin(), 1}));         // 20 px high
  EXPECT_FALSE(saved_state::restorable_position(at(0, 0), {}));
}

// The steps build on one another: the first load needs a folder without a state file, and the
// second save must keep the label written before it.
TEST(StateFile, KeepsEachLabelAndSurvivesAStrangeFile) {
  auto file = *saved_state::state_file();
  EXPECT_EQ(file.filename(), ".window-state.json");
  EXPECT_FALSE(saved_state::load(file, "main"));  // no file yet

  WindowState s{10, -20, 1300, 820, true, false, false, false};
  ASSERT_TRUE(saved_state::save(file, "main", s));
  ASSERT_TRUE(saved_state::save(file, "other", WindowState{1, 2, 3, 4}));
  EXPECT_EQ(saved_state::load(file, "main"), s);
  EXPECT_EQ(saved_state::load(file, "other"), (WindowState{1, 2, 3, 4}));

  for (std::string text : {"not json", "[]", R"({"main": {"x": 1}})", R"({"main": {"x":0,"y":0,"width":0,"height":5}})",
                           R"({"main": {"x":"0","y":0,"width":10,"height":5}})"}) {
    SCOPED_TRACE(text);
    // The temporary stream truncates the file and closes it at the end of the statement, so load
    // sees the full new text.
    std::ofstream(file) << text;
    EXPECT_FALSE(saved_state::load(file, "main"));
  }
  // a broken file is replaced whole on the next save
  ASSERT_TRUE(saved_state::save(file, "main", s));
  EXPECT_EQ(saved_state::load(file, "main"), s);
}

}  // namespace
