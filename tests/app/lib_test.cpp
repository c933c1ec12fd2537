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
#include "meetings/config_meetings.hpp"
#include "meetings/meeting_capture.hpp"
#include "core/paths.hpp"
#include "support/eventually.hpp"
#include "support/headless_shell.hpp"
#include "support/os_memory.hpp"
#include "testing_hooks.hpp"
#include "core/timing.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::eventually;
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
  config::reset_secret_storage_unavailable();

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

// The pruning step also takes away the meeting tracks a crash or an unfinished processing left behind.
TEST_F(Setup, ThePruningStepRemovesLeftoverMeetingTracks) {
  const auto dir = *config::meetings_dir();
  const auto old = dir / "candidate-0f8fad5b-d9cb-469f-a165-70867728950e.wav";
  const auto fresh = dir / "0f8fad5b-d9cb-469f-a165-70867728950e.wav";
  std::ofstream(old) << "RIFF";
  std::ofstream(fresh) << "RIFF";
  std::filesystem::last_write_time(old, std::filesystem::file_time_type::clock::now() - 24h * 30);
  steps.prune_audio_dir = lib::default_setup_steps().prune_audio_dir;
  ASSERT_TRUE(lib::setup(steps));
  lib::settle_startup_work();
  EXPECT_FALSE(std::filesystem::exists(old));
  EXPECT_TRUE(std::filesystem::exists(fresh));
  std::filesystem::remove(fresh);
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

// Down, the meter waits on the flag and not on the clock: no wake-ups at rest however long. Its rise sends
// one at once, then one every period while it stays up; a fall stops them after the sleep under way.
TEST(Meter, EmitsEveryPeriodWhileTheFlagIsSetAndWaitsOnTheFlagOtherwise) {
  HeadlessShell shell;
  timing::ManualClock clock;
  timing::install(&clock);
  WakingFlag flag;
  std::atomic<float> level{0.2f};
  std::jthread meter([&](std::stop_token st) {
    lib::meter_loop([&](std::stop_token s) { return flag.wait_raised(s); }, [&] { return level.load(); }, 33ms,
                    "overlay-volume", st);
  });

  ASSERT_TRUE(eventually([&] { return flag.waiters() == 1; }));
  EXPECT_EQ(clock.sleepers(), 0);
  clock.advance(1h);
  EXPECT_TRUE(shell.events().empty());

  auto sent_and_asleep = [&](std::size_t n) {
    return eventually([&] { return shell.events().size() == n && clock.sleepers() == 1; });
  };
  flag = true;
  ASSERT_TRUE(sent_and_asleep(1));  // at once, the clock unmoved
  clock.advance(32ms);
  EXPECT_EQ(clock.sleepers(), 1);
  clock.advance(1ms);
  ASSERT_TRUE(sent_and_asleep(2));
  level = 0.5f;
  clock.advance(33ms);
  ASSERT_TRUE(sent_and_asleep(3));

  flag = false;
  clock.advance(33ms);
  ASSERT_TRUE(eventually([&] { return flag.waiters() == 1; }));
  EXPECT_EQ(clock.sleepers(), 0);
  clock.advance(1h);
  EXPECT_EQ(shell.events().size(), 3u);

  flag = true;  // the next recording
  ASSERT_TRUE(sent_and_asleep(4));
  meter.request_stop();
  meter.join();
  timing::install(nullptr);

  auto events = shell.events_named("overlay-volume");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].target, "*");
  for (auto [i, want] : {std::pair{0, 0.66f}, {1, 0.66f}, {2, 1.0f}, {3, 1.0f}}) {
    EXPECT_FLOAT_EQ(events[i].payload.get<float>(), want) << i;
  }
}

// The stop wakes a meter that waits on its flag as well as one asleep on the clock.
TEST(Meter, StopEndsAMeterThatWaitsOnItsFlag) {
  HeadlessShell shell;
  timing::ManualClock clock;
  timing::install(&clock);
  WakingFlag flag;
  std::atomic<float> level{0.2f};
  std::jthread meter([&](std::stop_token st) {
    lib::meter_loop([&](std::stop_token s) { return flag.wait_raised(s); }, [&] { return level.load(); }, 33ms,
                    "overlay-volume", st);
  });
  ASSERT_TRUE(eventually([&] { return flag.waiters() == 1; }));
  meter.request_stop();
  meter.join();
  EXPECT_EQ(flag.waiters(), 0);
  EXPECT_TRUE(shell.events().empty());
  timing::install(nullptr);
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

// A real dictation on the in-memory microphone: its meter sends the level while it records, every 33 ms
// of the clock, and nothing once it is thrown away, however far the clock then moves; the meeting meter
// sends nothing at all meanwhile.
TEST(Meter, TheDictationMeterFollowsARecordingAndStopsAfterIt) {
  HeadlessShell shell;
  auto& mem = os::install_memory_backend();
  mem.mic.set_devices({{{"mic-1", "Desk Microphone", true}, os::AudioFormat{48000, 1, "F32"}, {}, {}}});
  // never destroyed: the timer service's thread may still be asleep on it (the recording's auto-stop)
  static auto& clock = *new timing::ManualClock();
  timing::install(&clock);
  audio::stand_down();  // no stream readied by an earlier setup on another backend's microphone
  lib::start_meters();
  ASSERT_TRUE(eventually([] {
    return audio::recording_waiters() == 1 && meeting_capture::capturing_waiters() == 1;
  }));
  clock.advance(1h);
  EXPECT_TRUE(shell.events().empty());

  auto volumes = [&] { return shell.events_named("overlay-volume").size(); };
  auto advance_until = [&](std::size_t n) {
    return eventually([&] {
      if (volumes() >= n) return true;
      clock.advance(33ms);
      return false;
    });
  };
  ASSERT_TRUE(audio::start_recording_blocking(std::nullopt));
  ASSERT_TRUE(eventually([&] { return volumes() >= 1; }));  // at the start, before the clock moves
  ASSERT_TRUE(mem.mic.push(std::vector<float>(960, 0.2f)));
  mem.mic.flush();
  const auto before = volumes();
  ASSERT_TRUE(advance_until(before + 3));
  EXPECT_FLOAT_EQ(shell.events_named("overlay-volume").back().payload.get<float>(), 0.66f);

  ASSERT_TRUE(audio::abort_recording());
  ASSERT_TRUE(eventually([&] {
    if (audio::recording_waiters() == 1) return true;
    clock.advance(33ms);
    return false;
  }));
  const auto after = volumes();
  for (int i = 0; i < 100; ++i) clock.advance(33ms);
  EXPECT_EQ(volumes(), after);
  EXPECT_TRUE(shell.events_named("meeting-volume").empty());
  EXPECT_EQ(shell.events().size(), shell.events_named("overlay-volume").size());

  lib::stop_meters();
  EXPECT_EQ(audio::recording_waiters(), 0);
  timing::install(nullptr);
  os::install_memory_backend();
}

}  // namespace
