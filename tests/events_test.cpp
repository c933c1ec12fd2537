#include "events.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "shell/bridge.hpp"

TEST(Events, NamesAreUniqueAndFoundExactly) {
  std::set<std::string_view> names;
  for (const auto& e : events::table()) {
    EXPECT_TRUE(names.insert(e.name).second) << e.name;
    EXPECT_EQ(events::find(e.name), &e) << e.name;
  }
  EXPECT_EQ(events::find("recording-start"), nullptr);
  EXPECT_EQ(events::find(""), nullptr);
  EXPECT_EQ(events::find("Recording-Started"), nullptr);
}

// The shell routes the main-window-only events by its own rule; the table says the same.
TEST(Events, MainOnlyEventsAreTheShellsMainOnlyEvents) {
  for (const auto& e : events::table()) {
    bool main_only = e.windows.size() == 1 && e.windows[0] == "main";
    EXPECT_EQ(main_only, shell::bridge::main_only_event(e.name)) << e.name;
  }
}
