// The shortcut module against the in-memory shortcut facility, the headless shell and a manual clock:
// registration and its spellings, push-to-talk with its events, the watchdog, the overlay and its hide
// timers, recovery after wake and unlock, and the commands.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/config.hpp"
#include "dictation/hotkey.hpp"
#include "dictation/press.hpp"
#include "app/lib.hpp"
#include "core/macos.hpp"
#include "support/eventually.hpp"
#include "support/drive_clock.hpp"
#include "support/headless_shell.hpp"
#include "support/log_capture.hpp"
#include "support/os_memory.hpp"
#include "testing_hooks.hpp"
#include "core/timers.hpp"
#include "core/timing.hpp"
#include "core/tray.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::HeadlessShell;
using testing_support::LogCapture;
using json = nlohmann::json;

// The clock outlives every test: the timer service's thread may still be asleep on it when one ends.
timing::ManualClock& manual_clock() {
  static timing::ManualClock clock;
  return clock;
}

std::vector<std::string> names(const std::vector<testing_support::EmittedEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.event == "overlay-state") out.push_back("overlay-state " + e.payload.get<std::string>());
    else out.push_back(e.event);
  }
  return out;
}

class Hotkey : public ::testing::Test {
 protected:
  void SetUp() override {
    timing::install(&manual_clock());
    mem = &os::install_memory_backend();
    hotkey::reset_for_tests();
    press::forget_presses();
    ASSERT_TRUE(shell.create_tray({.id = std::string(tray::TRAY_ID), .tooltip = "Zandorvine"}));
    shell.add_window({.label = "main", .visible = true});
    shell.add_window({.label = "overlay", .visible = false});
  }

  void TearDown() override {
    // let every watchdog and hide timer run out before the shell goes away
    testing_support::drain_timers(manual_clock());
    ASSERT_EQ(timers::service().pending(), 0u);
    hotkey::reset_for_tests();
    timing::install(nullptr);
  }

  // Timers waiting in the service (the press's watchdog, a hide timer, …).
  static std::size_t pending_timers() { return timers::service().pending(); }
  // Waits until n threads sleep on the clock (a command's wait, and the timer service while any waits).
  void wait_sleepers(int n) {
    (void)testing_support::eventually([&] { return manual_clock().sleepers() >= n; });
    ASSERT_GE(manual_clock().sleepers(), n);
  }
  // Advances the clock, waits until the timers that were due have run and counts those still waiting.
  void advance(std::chrono::milliseconds d, std::size_t remaining_timers) {
    testing_support::advance_timers(manual_clock(), d);
    ASSERT_EQ(pending_timers(), remaining_timers);
  }

  std::vector<std::string> events() const { return names(shell.events()); }
  std::string tooltip() const { return shell.tray(tray::TRAY_ID)->tooltip; }
  bool overlay_visible() const { return shell.window("overlay")->visible; }

  void init() {
    hotkey::init();
    ASSERT_EQ(hotkey::registered_text(), "Control+Shift+Space");
  }

  HeadlessShell shell;
  os::MemoryBackend* mem = nullptr;
};

// ---- spellings --------------------------------------------------------------------------------------

TEST(HotkeyRewrite, WholeTokensOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Cmd+Shift+K", "Super+Shift+K"},
      {"Command+K", "Super+K"},
      {"Option+Shift+Space", "Alt+Shift+Space"},
      {" Cmd + K", " Super + K"},
      {"Cmd+Option+Command+K", "Super+Alt+Super+K"},
      // the combined words stay as the parser knows them (all of them mean Super)
      {"CmdOrCtrl+K", "CmdOrCtrl+K"},
      {"CommandOrControl+K", "CommandOrControl+K"},
      {"cmd+K", "cmd+K"},  // the rewrite is case-sensitive; the parser takes it anyway
      {"Control+Shift+Space", "Control+Shift+Space"},
      {"", ""},
      {"Control+", "Control+"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(hotkey::rewrite(in), out) << in;
}

TEST_F(Hotkey, SetHotkeyAnswersAndStoresByTheRules) {
  init();
  struct Case {
    std::string key;
    std::string answer;      // "" for success, else the error (or its beginning when it ends in "…")
    std::string registered;  // get_hotkey afterwards
    std::string chord;       // the dictation chord the facility holds afterwards
  };
  const std::vector<Case> cases = {
      {"Cmd+Shift+K", "", "Super+Shift+K", "Shift+Super+K"},
      {"Command+Shift+K", "", "Super+Shift+K", "Shift+Super+K"},  // same identity: nothing changes
      {"Option+F8", "", "Alt+F8", "Alt+F8"},
      {"CmdOrCtrl+J", "", "CmdOrCtrl+J", "Super+J"},
      {"cmdorctrl+J", "", "CmdOrCtrl+J", "Super+J"},  // same identity: the text stays as it was
      {"CMDORCONTROL+L", "", "CMDORCONTROL+L", "Super+L"},
      {"CommandOrControl+M", "", "CommandOrControl+M", "Super+M"},
      {"commandorctrl+M", "", "CommandOrControl+M", "Super+M"},
      {"Control+Shift+H", "This shortcut is reserved for Tormick answers.", "CommandOrControl+M", "Super+M"},
      {"ctrl+shift+h", "This shortcut is reserved for Tormick answers.", "CommandOrControl+M", "Super+M"},
      {"", "Invalid shortcut: hotkey…", "CommandOrControl+M", "Super+M"},
      {"Control+", "Invalid shortcut: hotkey…", "CommandOrControl+M", "Super+M"},
      {"Space+Control", "Invalid shortcut: hotkey…", "CommandOrControl+M", "Super+M"},
      {"Control+Shift", "Invalid shortcut: hotkey…", "CommandOrControl+M", "Super+M"},
      {"Control+Foo", "Invalid shortcut: hotkey \"Control+Foo\": unknown key \"Foo\"", "CommandOrControl+M", "Super+M"},
      {"Control+Shift+Space", "", "Control+Shift+Space", "Control+Shift+Space"},
      {"Ctrl+Shift+Space", "", "Control+Shift+Space", "Control+Shift+Space"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto r = hotkey::set_hotkey(c.key);
    if (c.answer.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error();
    } else if (c.answer.ends_with("…")) {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().starts_with(c.answer.substr(0, c.answer.size() - 3))) << r.error();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.answer);
    }
    EXPECT_EQ(hotkey::get_hotkey(), c.registered);
    EXPECT_EQ(mem->shortcuts.registered(), (std::vector<std::string>{"Control+Shift+H", c.chord}));
  }
}

TEST_F(Hotkey, ParseErrorsNameTheHotkeyForTheSettingsScreen) {
  init();
  for (std::string key : {"", "A+", "+A", "Shift+A+Control", "Control+NoSuchKey"}) {
    auto r = hotkey::set_hotkey(key);
    ASSERT_FALSE(r.has_value()) << key;
    EXPECT_TRUE(r.error().starts_with("Invalid shortcut: ")) << r.error();
    EXPECT_NE(r.error().find("hotkey"), std::string::npos) << r.error();
  }
}

TEST_F(Hotkey, ACombinationHeldElsewhereKeepsTheOldShortcut) {
  init();
  mem->shortcuts.hold_elsewhere("Alt+F9");
  auto r = hotkey::set_hotkey("Alt+F9");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("Shortcut unavailable: ")) << r.error();
  EXPECT_NE(r.error().find("register"), std::string::npos) << r.error();
  EXPECT_EQ(hotkey::get_hotkey(), "Control+Shift+Space");
  EXPECT_TRUE(mem->shortcuts.press("Control+Shift+Space"));
  EXPECT_EQ(events(), (std::vector<std::string>{"recording-started", "overlay-state recording"}));
  hotkey::stop_recording();
}

TEST_F(Hotkey, AFailedUnregisterKeepsTheOldShortcutAndDropsTheNewOne) {
  init();
  mem->shortcuts.fail_unregister("cannot unregister hotkey: display gone");
  auto r = hotkey::set_hotkey("Alt+F9");
  EXPECT_EQ(r, std::unexpected(std::string("cannot unregister hotkey: display gone")));
  EXPECT_EQ(hotkey::get_hotkey(), "Control+Shift+Space");
  // the new one could not be dropped either (the facility refuses every unregister): it stays behind
  EXPECT_EQ(mem->shortcuts.calls().back(), "unregister Alt+F9");
}

TEST_F(Hotkey, CheckHotkeyConflictOnlyParsesTheTextAsItIs) {
  EXPECT_EQ(hotkey::check_hotkey_conflict("Control+Shift+H"), json(nullptr));
  EXPECT_EQ(hotkey::check_hotkey_conflict("Cmd+Shift+K"), json(nullptr));
  EXPECT_EQ(hotkey::check_hotkey_conflict("Control+"), json(std::string(hotkey::CONFLICT_HINT)));
  EXPECT_EQ(hotkey::check_hotkey_conflict(""), json(std::string(hotkey::CONFLICT_HINT)));
  EXPECT_TRUE(mem->shortcuts.calls().empty());
}

// ---- start-up ------------------------------------------------------------------------------------------

TEST_F(Hotkey, InitRegistersTheSettingsShortcutAndTheAnswerShortcut) {
  init();
  EXPECT_EQ(mem->shortcuts.calls(),
            (std::vector<std::string>{"open", "register Control+Shift+Space", "register Control+Shift+H"}));
}

TEST_F(Hotkey, AnUnusableSettingLeavesNoShortcutUntilASetSucceeds) {
  config::Config c = config::read_config();
  c.hotkey = "Control+Bogus";
  ASSERT_TRUE(config::write_config(c));
  LogCapture log;
  hotkey::init();
  EXPECT_EQ(log.lines_with("[hotkey]"),
            (std::vector<std::string>{"[hotkey] Invalid shortcut: hotkey \"Control+Bogus\": unknown key \"Bogus\""}));
  EXPECT_EQ(hotkey::get_hotkey(), std::unexpected(std::string("Hotkey system not initialized")));
  EXPECT_TRUE(mem->shortcuts.registered().empty());
  EXPECT_FALSE(mem->shortcuts.press("Control+Shift+Space"));
  ASSERT_TRUE(hotkey::set_hotkey("Alt+Space"));
  EXPECT_EQ(mem->shortcuts.registered(), (std::vector<std::string>{"Alt+Space", "Control+Shift+H"}));
  c.hotkey = "Control+Shift+Space";
  ASSERT_TRUE(config::write_config(c));
}

TEST_F(Hotkey, AnAnswerShortcutHeldElsewhereLeavesNeitherRegistered) {
  mem->shortcuts.hold_elsewhere("Control+Shift+H");
  LogCapture log;
  hotkey::init();
  ASSERT_EQ(log.lines_with("[hotkey]").size(), 1u);
  EXPECT_EQ(log.lines_with("[hotkey]")[0], "[hotkey] hotkey Control+Shift+H is already registered by another application");
  EXPECT_TRUE(mem->shortcuts.registered().empty());
  EXPECT_FALSE(hotkey::registered_text());
}

// ---- push-to-talk -----------------------------------------------------------------------------------

TEST_F(Hotkey, APressAndItsReleaseTellEveryoneOnce) {
  init();
  mem->foreground.set_frontmost(os::AppInfo{.pid = 4242, .name = "Slack", .id = "Slack"});
  ASSERT_TRUE(mem->shortcuts.press("Control+Shift+Space"));
  EXPECT_EQ(events(), (std::vector<std::string>{"recording-started", "overlay-state recording"}));
  EXPECT_TRUE(hotkey::is_press_active());
  EXPECT_EQ(hotkey::press_generation(), 1u);
  EXPECT_EQ(hotkey::get_last_foreground_app(1), json("Slack"));
  EXPECT_EQ(tooltip(), "Zandorvine — recording…");
  EXPECT_TRUE(overlay_visible());
  // placed at the bottom centre of the 1280 × 1024 monitor (the pill 88 above its bottom), shown without the focus
  EXPECT_EQ(shell.window("overlay")->x, 532);
  EXPECT_EQ(shell.window("overlay")->y, 900);
  auto calls = shell.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "show_without_focus overlay"), calls.end());
  EXPECT_EQ(std::find(calls.begin(), calls.end(), "focus overlay"), calls.end());

  // repeats and a second press while held: nothing
  mem->shortcuts.press("Control+Shift+Space");
  mem->shortcuts.press("Control+Shift+Space");
  EXPECT_EQ(events().size(), 2u);

  ASSERT_TRUE(mem->shortcuts.release("Control+Shift+Space"));
  EXPECT_EQ(events(), (std::vector<std::string>{"recording-started", "overlay-state recording", "recording-stopped",
                                                "overlay-state processing"}));
  EXPECT_EQ(tooltip(), "Zandorvine");
  EXPECT_EQ(hotkey::press_generation(), 2u);
  EXPECT_EQ(shell.events_named("recording-stopped")[0].payload, (json{{"press", 1}}));  // the press it ends
  mem->shortcuts.release("Control+Shift+Space");
  EXPECT_EQ(events().size(), 4u);
  EXPECT_TRUE(overlay_visible()) << "processing never hides the overlay";
}

TEST_F(Hotkey, WithoutTheOverlayWindowOnlyTheRecordingEventsGo) {
  shell.request_close("overlay");  // not hide-on-close: the window goes away
  ASSERT_FALSE(shell.window("overlay"));
  init();
  mem->shortcuts.press("Control+Shift+Space");
  mem->shortcuts.release("Control+Shift+Space");
  EXPECT_EQ(events(), (std::vector<std::string>{"recording-started", "recording-stopped"}));
}

TEST_F(Hotkey, TheAnswerShortcutAsksTheInterviewAndLeavesPushToTalkAlone) {
  init();
  static std::atomic<int> asked{0};
  asked = 0;
  hotkey::set_force_answer(+[]() -> std::expected<void, std::string> {
    ++asked;
    return std::unexpected(std::string("Not enough audio captured yet"));
  });
  LogCapture log;
  mem->shortcuts.press("Control+Shift+Space");
  mem->shortcuts.press("Control+Shift+H");
  mem->shortcuts.release("Control+Shift+H");
  mem->shortcuts.press("Control+Shift+H");
  (void)testing_support::eventually([&] { return log.lines_with("[interview]").size() >= 2; });
  EXPECT_EQ(asked.load(), 2);
  EXPECT_EQ(log.lines_with("[interview]"),
            (std::vector<std::string>(2, "[interview] force_interview_answer_hotkey: Not enough audio captured yet")));
  EXPECT_TRUE(hotkey::is_press_active());
  EXPECT_EQ(events(), (std::vector<std::string>{"recording-started", "overlay-state recording"}));
  hotkey::stop_recording();
}

TEST_F(Hotkey, WithoutAnInterviewTheAnswerShortcutOnlyLogs) {
  init();
  LogCapture log;
  mem->shortcuts.press("Control+Shift+H");
  (void)testing_support::eventually([&] { return !log.lines_with("[interview]").empty(); });
  EXPECT_EQ(log.lines_with("[interview]"),
            (std::vector<std::string>{"[interview] force_interview_answer_hotkey: No active interview session"}));
  EXPECT_TRUE(events().empty());
}

TEST_F(Hotkey, TheWatchdogEndsAPressHeldFor120SecondsOnce) {
  init();
  mem->shortcuts.press("Control+Shift+Space");
  ASSERT_EQ(pending_timers(), 1u);
  advance(119s, 1);
  EXPECT_TRUE(hotkey::is_press_active());
  advance(1s, 0);
  EXPECT_FALSE(hotkey::is_press_active());
  // the key is still down: the overlay and the pages say the limit ended it, not a release
  EXPECT_EQ(events(), (std::vector<std::string>{"recording-started", "overlay-state recording", "recording-stopped",
                                                "overlay-state limit"}));
  EXPECT_EQ(shell.events_named("recording-stopped")[0].payload, (json{{"press", 1}, {"limit", true}}));
  mem->shortcuts.release("Control+Shift+Space");
  EXPECT_EQ(events().size(), 4u);
}

TEST_F(Hotkey, AnOldWatchdogLeavesANewerPressAlone) {
  init();
  mem->shortcuts.press("Control+Shift+Space");
  ASSERT_EQ(pending_timers(), 1u);
  advance(60s, 1);
  mem->shortcuts.release("Control+Shift+Space");
  mem->shortcuts.press("Control+Shift+Space");
  ASSERT_EQ(pending_timers(), 2u);
  advance(60s, 1);  // the first press's watchdog is due: it finds a changed counter
  EXPECT_TRUE(hotkey::is_press_active());
  EXPECT_EQ(events().size(), 6u);
  advance(60s, 0);  // the second press's own watchdog
  EXPECT_FALSE(hotkey::is_press_active());
  EXPECT_EQ(events().size(), 8u);
}

// ---- overlay -------------------------------------------------------------------------------------------

TEST(OverlayPlacement, BottomCentreOfTheMonitorInPixels) {
  struct Case {
    os::Monitor monitor;
    double scale;
    hotkey::Point at;
  };
  const std::vector<Case> cases = {
      // the window is the 216 × 36 pill, 88 above the bottom
      {{.x = 0, .y = 0, .width = 2880, .height = 1800}, 2.0, {1224, 1552}},
      {{.x = 0, .y = 0, .width = 1920, .height = 1080}, 1.0, {852, 956}},
      {{.x = 1920, .y = 0, .width = 1280, .height = 1024}, 1.0, {2452, 900}},
      {{.x = -1280, .y = 200, .width = 1280, .height = 1024}, 1.0, {-748, 1100}},
      // 216 × 1.5 = 324, 36 × 1.5 = 54, 88 × 1.5 = 132
      {{.x = 0, .y = 0, .width = 1920, .height = 1200}, 1.5, {798, 1014}},
      // 216 × 1.25 = 270 (half 135), 36 × 1.25 = 45, 88 × 1.25 = 110; an odd width halves toward zero
      {{.x = 0, .y = 0, .width = 1367, .height = 768}, 1.25, {548, 613}},
  };
  for (const auto& c : cases) EXPECT_EQ(hotkey::overlay_origin(c.monitor, c.scale), c.at) << c.monitor.width;
}

TEST_F(Hotkey, PlacementPrefersThePrimaryMonitor) {
  mem->screens.set_monitors({{.id = 1, .x = 0, .y = 0, .width = 1920, .height = 1080, .primary = false},
                             {.id = 2, .x = 1920, .y = 0, .width = 1280, .height = 1024, .primary = true}});
  hotkey::position_overlay_on_cursor();
  EXPECT_EQ(shell.window("overlay")->x, 2452);
  mem->screens.set_monitors({});
  shell.window("overlay");
  hotkey::position_overlay_on_cursor();  // no monitor: left where it is
  EXPECT_EQ(shell.window("overlay")->x, 2452);
}

TEST_F(Hotkey, DoneHidesTheOverlayAfter380Milliseconds) {
  init();
  mem->shortcuts.press("Control+Shift+Space");
  mem->shortcuts.release("Control+Shift+Space");
  LogCapture log;
  hotkey::notify_overlay("done");
  EXPECT_EQ(events().back(), "overlay-state done");
  ASSERT_EQ(pending_timers(), 2u);  // the watchdog and the hide timer
  advance(379ms, 2);
  EXPECT_TRUE(overlay_visible());
  advance(1ms, 1);
  EXPECT_FALSE(overlay_visible());
  EXPECT_EQ(log.lines_with("[overlay]"), (std::vector<std::string>{"[overlay] Hiding after 380ms delay"}));
}

TEST_F(Hotkey, ProcessingAndIdleOnlyEmit) {
  init();
  mem->shortcuts.press("Control+Shift+Space");
  for (auto state : {"processing", "idle", "recording", "bogus"}) hotkey::notify_overlay(state);
  EXPECT_EQ(events(), (std::vector<std::string>{"recording-started", "overlay-state recording",
                                                "overlay-state processing", "overlay-state idle",
                                                "overlay-state recording", "overlay-state bogus"}));
  EXPECT_EQ(pending_timers(), 1u);  // the watchdog only
  EXPECT_TRUE(hotkey::is_press_active());
  hotkey::stop_recording();
}

TEST_F(Hotkey, ErrorWhileHeldEndsThePressSilentlyAndHidesAfter2100Milliseconds) {
  init();
  mem->shortcuts.press("Control+Shift+Space");
  const auto generation = hotkey::press_generation();
  LogCapture log;
  hotkey::notify_overlay("error");
  EXPECT_FALSE(hotkey::is_press_active());
  EXPECT_EQ(hotkey::press_generation(), generation);
  EXPECT_EQ(tooltip(), "Zandorvine");
  mem->shortcuts.release("Control+Shift+Space");  // nothing held any more
  EXPECT_EQ(events(), (std::vector<std::string>{"recording-started", "overlay-state recording", "overlay-state error"}));
  ASSERT_EQ(pending_timers(), 2u);
  advance(2099ms, 2);
  EXPECT_TRUE(overlay_visible());
  advance(1ms, 1);
  EXPECT_FALSE(overlay_visible());
  EXPECT_EQ(log.lines_with("[overlay]"), (std::vector<std::string>{"[overlay] Hiding after 2100ms delay"}));
  advance(120s, 0);  // the watchdog of that press finds nothing to end
  EXPECT_EQ(events().size(), 3u);
}

TEST_F(Hotkey, AStoppedMicrophoneEndsThePressLikeAnErrorUnderItsOwnWords) {
  init();
  mem->shortcuts.press("Control+Shift+Space");
  hotkey::notify_overlay("mic-error");
  EXPECT_FALSE(hotkey::is_press_active());
  EXPECT_EQ(tooltip(), "Zandorvine");
  mem->shortcuts.release("Control+Shift+Space");  // nothing held any more
  EXPECT_EQ(events(),
            (std::vector<std::string>{"recording-started", "overlay-state recording", "overlay-state mic-error"}));
  ASSERT_EQ(pending_timers(), 2u);
  advance(2099ms, 2);
  EXPECT_TRUE(overlay_visible());
  advance(1ms, 1);
  EXPECT_FALSE(overlay_visible());
}

TEST_F(Hotkey, ErrorWithoutTheOverlayWindowStillEndsThePress) {
  shell.request_close("overlay");
  init();
  mem->shortcuts.press("Control+Shift+Space");
  hotkey::notify_overlay("error");
  EXPECT_FALSE(hotkey::is_press_active());
  EXPECT_EQ(tooltip(), "Zandorvine");
  EXPECT_EQ(events(), (std::vector<std::string>{"recording-started"}));
  EXPECT_EQ(pending_timers(), 1u);  // no hide timer
}

TEST_F(Hotkey, APendingHideLeavesTheOverlayOfANewerPressShown) {
  init();
  mem->shortcuts.press("Control+Shift+Space");
  mem->shortcuts.release("Control+Shift+Space");
  hotkey::notify_overlay("done");
  ASSERT_EQ(pending_timers(), 2u);
  advance(200ms, 2);
  mem->shortcuts.press("Control+Shift+Space");  // a new dictation within the delay
  ASSERT_EQ(pending_timers(), 3u);
  LogCapture log;
  advance(180ms, 2);  // the first hide is due
  EXPECT_TRUE(overlay_visible());
  EXPECT_EQ(log.lines_with("[overlay]"),
            (std::vector<std::string>{"[overlay] Not hiding after 380ms delay: a newer press is under way"}));
  // the newer press's own "done" hides it as usual
  mem->shortcuts.release("Control+Shift+Space");
  hotkey::notify_overlay("done");
  ASSERT_EQ(pending_timers(), 3u);
  advance(380ms, 2);
  EXPECT_FALSE(overlay_visible());
}

TEST_F(Hotkey, NotifyOverlayCommandFromAnotherWindowAnswersNullAndDoesNothing) {
  init();
  mem->shortcuts.press("Control+Shift+Space");
  LogCapture log;
  auto r = lib::call("notify_overlay", {{"state", "error"}}, {"overlay"});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->is_null());
  EXPECT_TRUE(hotkey::is_press_active());
  EXPECT_EQ(log.lines_with("[security]").size(), 1u);
  r = lib::call("notify_overlay", {{"state", "error"}}, {"main"});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->is_null());
  EXPECT_FALSE(hotkey::is_press_active());
}

// ---- recovery after wake and unlock ----------------------------------------------------------------------

std::vector<std::string>* g_order = nullptr;

TEST_F(Hotkey, WakeHandsTheMeetingOnThenEndsThePressThenRegistersAgain) {
  init();
  std::vector<std::string> order;
  g_order = &order;
  hotkey::set_meeting_wake_recovery(+[] { g_order->push_back("meeting recovery"); });
  mem->shortcuts.press("Control+Shift+Space");
  const auto before = mem->shortcuts.calls().size();
  hotkey::self_heal("wake");
  order.push_back("after");
  EXPECT_EQ(order, (std::vector<std::string>{"meeting recovery", "after"}));
  EXPECT_EQ(events(), (std::vector<std::string>{"recording-started", "overlay-state recording", "recording-stopped",
                                                "overlay-state processing"}));
  auto calls = mem->shortcuts.calls();
  EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(before), calls.end()),
            (std::vector<std::string>{"unregister Control+Shift+Space", "unregister Control+Shift+H",
                                      "register Control+Shift+Space", "register Control+Shift+H"}));
  EXPECT_EQ(hotkey::get_hotkey(), "Control+Shift+Space");
  mem->shortcuts.release("Control+Shift+Space");  // the release after the wake: nothing
  EXPECT_EQ(events().size(), 4u);
  EXPECT_TRUE(mem->shortcuts.press("Control+Shift+Space"));  // and the shortcut works again
  EXPECT_EQ(events().size(), 6u);
  hotkey::stop_recording();
  g_order = nullptr;
}

TEST_F(Hotkey, UnlockAndOtherReasonsLeaveTheMeetingAlone) {
  init();
  static std::atomic<int> recoveries{0};
  recoveries = 0;
  hotkey::set_meeting_wake_recovery(+[] { ++recoveries; });
  for (auto reason : {"unlock", "resume", "Wake"}) {
    SCOPED_TRACE(reason);
    mem->shortcuts.press("Control+Shift+Space");
    const auto n = events().size();
    hotkey::self_heal(reason);
    EXPECT_EQ(events().size(), n + 2) << "recording-stopped and overlay-state processing";
  }
  hotkey::self_heal("unlock");  // nothing held: nothing emitted, still registered again
  EXPECT_EQ(events().size(), 12u);
  EXPECT_EQ(recoveries.load(), 0);
  EXPECT_EQ(mem->shortcuts.calls().back(), "register Control+Shift+H");
}

TEST_F(Hotkey, ANoticeBeforeInitDoesNothing) {
  static std::atomic<int> recoveries{0};
  recoveries = 0;
  hotkey::set_meeting_wake_recovery(+[] { ++recoveries; });
  hotkey::self_heal("wake");
  ASSERT_TRUE(lib::call("trigger_hotkey_self_heal", json::object(), {"main"}).has_value());
  EXPECT_EQ(recoveries.load(), 0);
  EXPECT_TRUE(mem->shortcuts.calls().empty());
  EXPECT_TRUE(events().empty());
}

TEST_F(Hotkey, AFailedReRegistrationIsLoggedAndTriedAgainNextTime) {
  init();
  mem->shortcuts.hold_elsewhere("Control+Shift+Space");
  mem->shortcuts.hold_elsewhere("Control+Shift+H");
  LogCapture log;
  hotkey::self_heal("unlock");
  EXPECT_EQ(log.lines_with("[hotkey]"),
            (std::vector<std::string>{
                "[hotkey] wake recovery failed: hotkey Control+Shift+Space is already registered by another application",
                "[hotkey] answer wake recovery failed: hotkey Control+Shift+H is already registered by another "
                "application"}));
  EXPECT_EQ(hotkey::get_hotkey(), "Control+Shift+Space");
  mem->shortcuts.free_elsewhere("Control+Shift+Space");
  mem->shortcuts.free_elsewhere("Control+Shift+H");
  hotkey::self_heal("unlock");
  EXPECT_EQ(mem->shortcuts.registered(), (std::vector<std::string>{"Control+Shift+Space", "Control+Shift+H"}));
}

// ---- commands -------------------------------------------------------------------------------------------

TEST_F(Hotkey, CommandsAnswerThroughTheTable) {
  EXPECT_EQ(lib::call("get_hotkey", json::object(), {"main"}),
            std::unexpected(std::string("Hotkey system not initialized")));
  init();
  EXPECT_EQ(lib::call("get_hotkey", json::object(), {"main"}), json("Control+Shift+Space"));
  EXPECT_EQ(lib::call("set_hotkey", {{"key", "Cmd+Shift+K"}}, {"main"}), json(nullptr));
  EXPECT_EQ(lib::call("get_hotkey", json::object(), {"main"}), json("Super+Shift+K"));
  EXPECT_EQ(lib::call("set_hotkey", {{"key", "Control+Shift+H"}}, {"main"}),
            std::unexpected(std::string("This shortcut is reserved for Tormick answers.")));
  EXPECT_EQ(lib::call("check_hotkey_conflict", {{"key", "Control+Shift+H"}}, {"main"}), json(nullptr));
  EXPECT_EQ(lib::call("check_hotkey_conflict", {{"key", "Control++"}}, {"main"}), json(std::string(hotkey::CONFLICT_HINT)));
  EXPECT_EQ(lib::call("get_last_foreground_app", {{"press", 1}}, {"main"}), json(nullptr));
  EXPECT_EQ(lib::call("trigger_hotkey_self_heal", json::object(), {"overlay"}),
            std::unexpected(std::string("This action is not available from this window.")));
  EXPECT_EQ(lib::call("trigger_hotkey_self_heal", json::object(), {"main"}), json(nullptr));
}

TEST_F(Hotkey, CheckHotkeyConflictFromAnotherWindowAnswersNullAndLogs) {
  LogCapture log;
  EXPECT_EQ(lib::call("check_hotkey_conflict", {{"key", "Control++"}}, {"copilot"}), json(nullptr));
  EXPECT_EQ(log.lines_with("[security]"),
            (std::vector<std::string>{"[security] blocked command from window='copilot' allowed=[\"main\"]"}));
}

// A paste waits while the dictation shortcut is held (its key grab would take the paste's keystroke), for
// any press of it, accepted or not, and at most RELEASE_LIMIT.
TEST_F(Hotkey, WaitForReleaseReturnsOnceTheShortcutIsUpOrSaysItWasHeldTooLong) {
  init();
  EXPECT_TRUE(hotkey::wait_for_release());  // nothing held: at once
  ASSERT_TRUE(mem->shortcuts.press("Control+Shift+Space"));
  EXPECT_TRUE(hotkey::dictation_key_held());
  auto waiting = std::async(std::launch::async, [] { return hotkey::wait_for_release(); });
  wait_sleepers(2);  // the watchdog's timer service and the wait
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  mem->shortcuts.release("Control+Shift+Space");
  manual_clock().advance(10ms);  // its next look
  EXPECT_TRUE(waiting.get());
  EXPECT_FALSE(hotkey::dictation_key_held());

  // the answer shortcut is not the dictation key
  ASSERT_TRUE(mem->shortcuts.press("Control+Shift+H"));
  EXPECT_FALSE(hotkey::dictation_key_held());
  mem->shortcuts.release("Control+Shift+H");

  // held past every limit: the paste gives up with a reason
  ASSERT_TRUE(mem->shortcuts.press("Control+Shift+Space"));
  auto stuck = std::async(std::launch::async, [] { return hotkey::wait_for_release(); });
  // the wait's limit runs from whenever it began: the clock moves on until it answers
  for (int i = 0; i < 200 && stuck.wait_for(1ms) != std::future_status::ready; ++i)
    testing_support::advance_timers(manual_clock(), 5s);
  ASSERT_EQ(stuck.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(stuck.get(), std::unexpected(std::string(hotkey::STILL_HELD)));
  mem->shortcuts.release("Control+Shift+Space");
}

// A release the facility never delivered (the grab went and came back while the key was down) holds no
// paste: the display is asked whether the key is still down, at once and while the wait goes on.
TEST_F(Hotkey, ALostReleaseHoldsNoPaste) {
  init();
  auto answered_after = [this](std::function<void()> meanwhile) {
    auto waiting = std::async(std::launch::async, [] { return hotkey::wait_for_release(); });
    meanwhile();
    const bool answered = waiting.wait_for(10s) == std::future_status::ready;
    if (!answered) {  // the old way: it waits for the release that never comes; let it go
      mem->shortcuts.release("Control+Shift+Space");
      manual_clock().advance(10ms);
    }
    return answered && waiting.get().has_value();
  };
  LogCapture log;
  ASSERT_TRUE(mem->shortcuts.press("Control+Shift+Space"));
  mem->shortcuts.lose_release("Control+Shift+Space");
  EXPECT_TRUE(answered_after([] {})) << "lost before the paste: at once";
  EXPECT_FALSE(hotkey::dictation_key_held());
  EXPECT_EQ(log.lines_with("[hotkey] the dictation shortcut's release was never delivered").size(), 1u);

  ASSERT_TRUE(mem->shortcuts.press("Control+Shift+Space"));
  EXPECT_TRUE(answered_after([this] {
    wait_sleepers(2);  // the watchdog's timer service and the wait
    mem->shortcuts.lose_release("Control+Shift+Space");
    manual_clock().advance(hotkey::RELEASE_CHECK_EVERY);
  })) << "lost while the paste waits: at its next look";
  EXPECT_FALSE(hotkey::dictation_key_held());
  hotkey::stop_recording();
}

// Each press keeps the window that was in front at it, under the number its "recording-started" gave it:
// a window switched to between two presses takes only the second press's text.
TEST_F(Hotkey, EachPressKeepsTheWindowInFrontAtItsOwnPress) {
  init();
  const os::AppInfo editor{.pid = 77, .name = "Editor", .id = "Editor", .window = 0x400007};
  const os::AppInfo browser{.pid = 78, .name = "Browser", .id = "Browser", .window = 0x500001};
  const os::AppInfo ours{.pid = 5, .name = "Zandorvine", .id = "zandorvine", .window = 0x200003};
  mem->foreground.add_app(ours);
  for (const auto& app : {editor, browser}) {
    mem->foreground.set_frontmost(app);
    ASSERT_TRUE(mem->shortcuts.press("Control+Shift+Space"));
    mem->shortcuts.release("Control+Shift+Space");
  }
  std::vector<json> presses;
  for (const auto& e : shell.events_named("recording-started")) presses.push_back(e.payload.at("press"));
  ASSERT_EQ(presses.size(), 2u);
  ASSERT_TRUE(presses[0].is_number_unsigned() && presses[1].is_number_unsigned());
  EXPECT_LT(presses[0], presses[1]);

  const std::vector<std::pair<json, json>> cases = {
      {{{"press", presses[0]}}, "Editor"},
      {{{"press", presses[1]}}, "Browser"},
      {{{"press", 12345}}, nullptr},         // a press never seen had no window
  };
  for (const auto& [args, name] : cases) {
    SCOPED_TRACE(args.dump());
    EXPECT_EQ(lib::call("get_last_foreground_app", args, {"main"}), name);
  }

  // the user went elsewhere: the first press's window comes back, not the newest
  mem->foreground.set_frontmost(ours);
  auto answer = std::async(std::launch::async, [&] {
    return lib::call("restore_foreground_window", {{"press", presses[0]}}, {"main"});
  });
  wait_sleepers(2);  // the watchdogs' timer service, and the wait after the restore
  manual_clock().advance(press::SETTLE);
  EXPECT_EQ(answer.get(), json(nullptr));
  EXPECT_EQ(mem->foreground.window_activations(), (std::vector<std::uint64_t>{editor.window}));
}

// restore_foreground_window brings back the window in front at the last press, or says why it cannot:
// it never activates an older one, and it pastes nowhere else.
TEST_F(Hotkey, RestoreForegroundWindowActivatesTheWindowOfTheLastPressOrSaysWhyNot) {
  init();
  const os::AppInfo editor{.pid = 77, .name = "Editor", .id = "Editor", .window = 0x400007};
  const os::AppInfo no_pid{.pid = 0, .name = "XClock", .id = "XClock", .window = 0x600001};
  const os::AppInfo ours{.pid = 5, .name = "Zandorvine", .id = "zandorvine", .window = 0x200003};
  struct Case {
    const char* what;
    std::optional<os::AppInfo> at_press;  // in front at the press (nothing: no press at all)
    bool pressed;
    std::function<void()> meanwhile;      // after the press, before the restore
    lib::Result answer;
    std::vector<std::uint64_t> activated;  // windows activated, this case only
  };
  const std::vector<Case> cases = {
      {"no press yet", std::nullopt, false, [] {}, std::unexpected(std::string(press::NO_WINDOW)), {}},
      {"the editor", editor, true, [] {}, json(nullptr), {0x400007}},
      {"a window without a process id", no_pid, true, [] {}, json(nullptr), {0x600001}},
      {"nothing in front at the press (not the editor of before)", std::nullopt, true, [] {},
       std::unexpected(std::string(press::NO_WINDOW)), {}},
      {"the editor closed meanwhile", editor, true, [&] { mem->foreground.close_window(editor.window); },
       std::unexpected(std::string(macos::FOREGROUND_GONE)), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mem->foreground.reset();
    mem->foreground.add_app(ours);
    mem->foreground.set_frontmost(c.at_press);
    if (c.pressed) {
      mem->shortcuts.press("Control+Shift+Space");
      mem->shortcuts.release("Control+Shift+Space");
    }
    c.meanwhile();
    mem->foreground.set_frontmost(ours);  // the user went elsewhere before the paste
    // the press just made, or one never seen
    const json which = c.pressed ? json(hotkey::press_generation() - 1) : json(999);
    auto answer = std::async(std::launch::async,
                             [which] { return lib::call("restore_foreground_window", {{"press", which}}, {"main"}); });
    if (c.answer) {
      wait_sleepers(pending_timers() > 0 ? 2 : 1);  // the watchdogs' timer service, and the wait after the restore
      EXPECT_EQ(answer.wait_for(20ms), std::future_status::timeout);
      manual_clock().advance(press::SETTLE);
    }
    EXPECT_EQ(answer.get(), c.answer);
    EXPECT_EQ(mem->foreground.window_activations(), c.activated);
    if (c.answer) {
      EXPECT_EQ(mem->foreground.frontmost(), c.at_press);
    }
  }
}

}  // namespace
