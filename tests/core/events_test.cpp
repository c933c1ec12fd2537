#include "core/events.hpp"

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

// The Google sign-in failures and the word that the settings could not be read reach the main page alone
// (it shows them); every other event every window.
TEST(Events, OnlyTheSignInFailuresAndTheSettingsNoticeAreForTheMainWindowAlone) {
  const std::set<std::string_view> main_only{"oauth-error", "oauth-timeout", "oauth-cancelled", "settings-unreadable"};
  const shell::bridge::EventWindows windows = [](std::string_view name) {
    const auto* e = events::find(name);
    return e ? e->windows : std::vector<std::string_view>{};
  };
  const std::vector<std::string> open{"main", "overlay", "copilot", "oauth_hint"};
  for (const auto& e : events::table()) {
    const auto targets = shell::bridge::broadcast_targets(e.name, windows, open);
    if (main_only.contains(e.name)) {
      EXPECT_EQ(targets, std::vector<std::string>{"main"}) << e.name;
    } else {
      EXPECT_EQ(targets, open) << e.name;
    }
  }
}
