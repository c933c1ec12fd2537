// Start-up: the setup steps in their order against HeadlessShell, the windows they build, the close
// handling of "main", and the level meters.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "dictation/audio.hpp"
#include "core/config.hpp"
#include "dictation/hotkey.hpp"
#include "app/lib.hpp"
#include "meetings/meeting_capture.hpp"
#include "core/paths.hpp"
#include "support/headless_shell.hpp"
#include "support/os_memory.hpp"
#include "testing_hooks.hpp"
#include "core/timing.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::HeadlessShell;

class Setup : public ::testing::Test {
 protected:
  void SetUp() override {
    os::install_memory_backend();
    shell.add_window({.label = "main", .width = 1240, .height = 800, .visible = true});
    steps = lib::default_setup_steps();
    auto trace = [this](std::string name, std::function<void()> inner = {}) {
      return [this, name, inner] {
        order.push_back(name + " (windows: " + std::to_string(windows()) + ")");
        if (inner) inner();
      };
    };
    steps.migrate_appdata = trace("migrate_appdata");
    steps.read_config = trace("read_config");
    steps.prune_audio_dir = trace("prune_audio_dir");
    steps.hotkey_init = trace("hotkey_init");
    steps.session_watch_init = trace("session_watch_init", steps.session_watch_init);
    auto tray = steps.setup_tray;
    steps.setup_tray = [this, tray] {
      order.push_back("setup_tray");
      return tray();
    };
    steps.start_meters = trace("start_meters");
  }
  int windows() const {
    int n = 0;
    for (auto label : {"main", "overlay", "copilot", "oauth_hint"}) n += shell.window(label).has_value();
    return n;
  }

  HeadlessShell shell;
  lib::SetupSteps steps;
  std::vector<std::string> order;
};

TEST_F(Setup, RunsItsStepsInOrderAndBuildsTheWindowsBetweenThem) {
  auto r = lib::setup(steps);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(order, (std::vector<std::string>{"migrate_appdata (windows: 1)", "read_config (windows: 1)",
                                             "prune_audio_dir (windows: 1)", "hotkey_init (windows: 1)",
                                             "session_watch_init (windows: 1)", "setup_tray",
                                             "read_config (windows: 3)", "start_meters (windows: 4)"}));
  EXPECT_EQ(shell.calls(),
            (std::vector<std::string>{"create_tray zdv-tray", "hide_on_close main", "create_window overlay",
                                      "hide overlay", "create_window copilot", "create_window oauth_hint"}));
  EXPECT_EQ(os::memory_backend().session.watchers(), 1u);
}

TEST_F(Setup, BuildsTheThreeWindowsWithTheirSettings) {
  ASSERT_TRUE(lib::setup(steps));
  struct Expect {
    std::string label, page, title;
    int w, h;
    std::optional<int> x, y;
    bool resizable, focusable;
    int shape_radius;
  };
  // the overlay is its 216 × 36 pill, cut to the pill's outline where the screen is not composited
  for (const auto& e :
       {Expect{"overlay", "overlay.html", "Zandorvine Overlay", 216, 36, {}, {}, false, false, 18},
        Expect{"copilot", "copilot.html", "Zandorvine Copilot", 1180, 720, -10000, -10000, true, true, 0},
        Expect{"oauth_hint", "index.html?oauth-hint=1", "Zandorvine Sign-in", 320, 420, -10000, -10000, false, true,
               0}}) {
    SCOPED_TRACE(e.label);
    auto spec = shell.spec(e.label);
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->page, e.page);
    EXPECT_EQ(spec->title, e.title);
    EXPECT_EQ(spec->width, e.w);
    EXPECT_EQ(spec->height, e.h);
    EXPECT_EQ(spec->x, e.x);
    EXPECT_EQ(spec->y, e.y);
    EXPECT_EQ(spec->resizable, e.resizable);
    EXPECT_EQ(spec->focusable, e.focusable);
    EXPECT_EQ(spec->shape_radius, e.shape_radius);
    EXPECT_FALSE(spec->visible);
    EXPECT_FALSE(spec->decorations);
    EXPECT_TRUE(spec->transparent);
    EXPECT_TRUE(spec->always_on_top);
    EXPECT_FALSE(spec->focus);
    EXPECT_FALSE(spec->shadow);
    EXPECT_EQ(spec->skip_taskbar, e.label == "overlay");
    auto w = shell.window(e.label);
    EXPECT_FALSE(w->visible);
    if (e.x) {
      EXPECT_EQ(std::pair(w->x, w->y), std::pair(-10000, -10000));
    }
  }
}

// Reading the settings resolves their tokens through the secret store, which may take up to its limit:
// start-up on the main thread (here the test's thread) never asks it, the queued read does.
TEST_F(Setup, NeverAsksTheSecretStoreOnTheMainThread) {
  auto& mem = os::memory_backend();
  const std::string token = "access-123";
  mem.secrets.put(config::keychain::SERVICE, config::account_for(token), token);  // not counted
  const auto path = *config::config_path();
  ASSERT_TRUE(paths::ensure_private_dir(path.parent_path()));
  std::ofstream(path) << fmt::format(
      R"({{"hotkey":"Alt+K","history_days":7,"last_email":"","onboarding_complete":true,"launch_at_startup":false,)"
      R"("saved_access_token":"keychain:{}","saved_refresh_token":"","history":[]}})",
      config::account_for(token));
  config::keychain::reset_cache();
  config::SECRET_STORAGE_UNAVAILABLE = false;

  const auto real = lib::default_setup_steps();
  steps.read_config = real.read_config;
  steps.prune_audio_dir = real.prune_audio_dir;
  steps.hotkey_init = real.hotkey_init;
  ASSERT_TRUE(lib::setup(steps));
  lib::settle_startup_work();
  EXPECT_EQ(mem.secrets.reads(), 1u);  // asked once, the answer kept
  EXPECT_FALSE(mem.secrets.calling_threads().contains(std::this_thread::get_id()));
  EXPECT_EQ(config::read_config().saved_access_token, token);
  std::filesystem::remove(path);
}

// A wake reaches a running meeting capture: the session watch's step hands the shortcut recovery the
// capture's own recovery.
TEST_F(Setup, TheWakeRecoveryOfTheMeetingCaptureIsInstalled) {
  hotkey::set_meeting_wake_recovery(nullptr);
  ASSERT_TRUE(lib::setup(steps));
  EXPECT_EQ(hotkey::meeting_wake_recovery(), &meeting_capture::recover_after_wake);
  hotkey::set_meeting_wake_recovery(nullptr);
}

TEST_F(Setup, ClosingMainOnlyHidesIt) {
  ASSERT_TRUE(lib::setup(steps));
  shell.request_close("main");
  ASSERT_TRUE(shell.window("main"));
  EXPECT_FALSE(shell.window("main")->visible);
}

TEST_F(Setup, ATrayFailureStopsStartUpBeforeAnyWindow) {
  shell.fail_next("create_tray", "no menu");
  auto r = lib::setup(steps);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to set up system tray: no menu");
  EXPECT_EQ(windows(), 1);
  EXPECT_EQ(order.back(), "setup_tray");
}

TEST_F(Setup, AWindowThatCannotBeBuiltEndsSetupThere) {
  shell.fail_next("create_window copilot", "out of windows");
  auto r = lib::setup(steps);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "out of windows");
  EXPECT_FALSE(shell.window("oauth_hint"));
  EXPECT_NE(order.back(), "start_meters (windows: 4)");
}

TEST_F(Setup, WithoutMainSetupFailsAndASessionWatchFailureDoesNot) {
  os::memory_backend().session.fail_watch("no bus");
  HeadlessShell bare;  // a shell without "main"
  steps.setup_tray = [] { return std::expected<void, std::string>{}; };
  auto r = lib::setup(steps);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("main"), std::string::npos);
}

TEST(Meter, ScalesAndCapsTheLevel) {
  EXPECT_FLOAT_EQ(lib::meter_value(0.2f), 0.66f);
  EXPECT_FLOAT_EQ(lib::meter_value(0.5f), 1.0f);
  EXPECT_FLOAT_EQ(lib::meter_value(0.0f), 0.0f);
  EXPECT_FLOAT_EQ(lib::meter_value(1.0f), 1.0f);
}

TEST(Meter, EmitsEveryPeriodWhileTheFlagIsSetAndNothingOtherwise) {
  HeadlessShell shell;
  timing::ManualClock clock;
  timing::install(&clock);
  std::atomic<bool> flag{false};
  std::atomic<float> level{0.2f};
  std::jthread meter([&](std::stop_token st) {
    lib::meter_loop([&] { return flag.load(); }, [&] { return level.load(); }, 33ms, "overlay-volume", st);
  });

  auto wait_sleeping = [&] {
    while (clock.sleepers() == 0) std::this_thread::yield();
  };
  wait_sleeping();
  for (int i = 0; i < 5; ++i) {
    clock.advance(33ms);
    wait_sleeping();
  }
  EXPECT_TRUE(shell.events().empty());  // flag clear: only sleeping and checking

  flag = true;
  auto advance_until = [&](size_t n) {
    while (shell.events().size() < n) {
      clock.advance(33ms);
      std::this_thread::sleep_for(1ms);
    }
  };
  advance_until(1);
  level = 0.5f;
  const auto seen = shell.events().size();
  advance_until(seen + 2);  // the second one surely read the new level
  meter.request_stop();
  meter.join();
  timing::install(nullptr);

  auto events = shell.events_named("overlay-volume");
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.size(), shell.events().size());
  EXPECT_EQ(events[0].target, "*");
  EXPECT_FLOAT_EQ(events[0].payload.get<float>(), 0.66f);
  EXPECT_FLOAT_EQ(events.back().payload.get<float>(), 1.0f);
}

TEST(Meter, BothMetersRunOnOwnedThreadsThatStopMetersJoins) {
  HeadlessShell shell;
  timing::ManualClock clock;
  timing::install(&clock);
  audio::pretend_recording(true);
  meeting_capture::pretend_capturing(true);
  lib::start_meters();
  while (shell.events_named("overlay-volume").empty() || shell.events_named("meeting-volume").empty()) {
    clock.advance(33ms);
    std::this_thread::sleep_for(1ms);
  }
  lib::stop_meters();  // both asleep on a clock nobody moves now: the stop wakes and joins them
  const auto seen = shell.events().size();
  clock.advance(1s);
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(shell.events().size(), seen);
  EXPECT_EQ(clock.sleepers(), 0);
  audio::pretend_recording(false);
  meeting_capture::pretend_capturing(false);
  timing::install(nullptr);
}

}  // namespace
