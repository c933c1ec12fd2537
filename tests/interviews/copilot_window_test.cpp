/*
 * Checks how the copilot's primary window and its numbered clones are shown, parked, placed,
 * titled, limited and closed, against a headless shell that records windows and events and can be
 * told to fail an operation. The primary is one window that moves between a place on screen and a
 * parking place far off it, while clones are built and destroyed. A clone's label and position
 * follow from the windows that exist at that moment, so several tests depend on the order in which
 * they spawn, show and close. Most checks compare window state, log lines and error texts exactly,
 * so a change of wording in the program shows up here.
 */
#include "interviews/copilot_window.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/lib.hpp"
#include "meetings/live_transcript.hpp"
#include "support/headless_shell.hpp"
#include "support/log_capture.hpp"

namespace {

using testing_support::HeadlessShell;
using testing_support::LogCapture;

// Each test gets its own shell, so windows and recorded events start empty; the live transcript
// lives outside the fixture and has to be cleared by hand, or one test's lines would appear in
// another's meeting payload.
class CopilotWindow : public ::testing::Test {
 protected:
  void SetUp() override { live_transcript::clear_transcript(); }
  // The primary as start-up builds it: hidden and parked.
  void add_primary(double scale = 1.0) {
    ASSERT_TRUE(shell.create_window(lib::copilot_window()));
    // On a scaled display the parking place is the physical (-10000, -10000) divided by the scale,
    // so at 2.0 the window sits at logical (-5000, -5000). The altered record is handed back to
    // the shell under the same label.
    if (scale != 1.0) {
      auto info = *shell.window("copilot");
      info.scale = scale;
      info.x = static_cast<int>(-10000 / scale);
      info.y = static_cast<int>(-10000 / scale);
      shell.add_window(info);
    }
  }
  std::vector<std::string> clones() const {
    std::vector<std::string> out;
    // Probes the labels one by one instead of listing windows. The eight clones the tests can have
    // at once take the numbers 2 to 9, well inside this range.
    for (int k = 2; k <= 32; ++k) {
      if (shell.window(fmt::format("copilot-{}", k))) out.push_back(fmt::format("copilot-{}", k));
    }
    return out;
  }
  HeadlessShell shell;
};

TEST_F(CopilotWindow, ShowBringsThePrimaryOnScreenAndHideParksIt) {
  add_primary();
  LogCapture log;
  ASSERT_TRUE(copilot_window::show_copilot_window());
  auto info = *shell.window("copilot");
  // The parked position is gone after showing: the place on screen is fixed and does not depend on
  // where the window was before.
  EXPECT_EQ(std::pair(info.x, info.y), std::pair(20, 100));
  EXPECT_TRUE(info.visible);
  EXPECT_TRUE(info.focused);
  EXPECT_EQ(log.lines_with("[copilot]"),
            (std::vector<std::string>{"[copilot] show_copilot_window called", "[copilot] window shown at (20, 100)"}));

  ASSERT_TRUE(copilot_window::hide_copilot_window());
  info = *shell.window("copilot");
  EXPECT_FALSE(info.visible);
  // Hiding also moves the window back to the parking place. Spawning relies on that, since a
  // parked primary makes a new clone use the fallback position.
  EXPECT_EQ(std::pair(info.x, info.y), std::pair(-10000, -10000));
  EXPECT_EQ(log.lines_with("[copilot]").size(), 2u);  // hiding writes nothing
}

TEST_F(CopilotWindow, PhysicalPlacesBecomeLogicalOnAScaledDisplay) {
  add_primary(2.0);
  ASSERT_TRUE(copilot_window::show_copilot_window());
  auto info = *shell.window("copilot");
  // The scale divides both coordinates: 20 / 2 = 10 and 100 / 2 = 50.
  EXPECT_EQ(std::pair(info.x, info.y), std::pair(10, 50));  // physical (20, 100)
  // the first clone: the primary's physical position plus 40, taken as logical points
  auto label = copilot_window::spawn_copilot_clone(std::nullopt);
  ASSERT_TRUE(label) << label.error();
  auto clone = *shell.window(*label);
  // The primary's logical (10, 50) times 2 is the physical (20, 100); adding 40 gives (60, 140).
  // The sum is not divided by the scale again, which would have given (30, 70).
  EXPECT_EQ(std::pair(clone.x, clone.y), std::pair(60, 140));
  ASSERT_TRUE(copilot_window::hide_copilot_window());
  info = *shell.window("copilot");
  EXPECT_EQ(std::pair(info.x, info.y), std::pair(-5000, -5000));
}

// Without a primary the three calls still succeed and only log that the window was not found.
// Meeting mode also sends no init event then, so the lookup has to come before the event.
TEST_F(CopilotWindow, AMissingPrimaryIsNoFailure) {
  LogCapture log;
  EXPECT_TRUE(copilot_window::show_copilot_window());
  EXPECT_TRUE(copilot_window::hide_copilot_window());
  EXPECT_TRUE(copilot_window::open_meeting_copilot({"standup"}));
  EXPECT_TRUE(shell.events_named("meeting-copilot-init").empty());
  EXPECT_EQ(log.lines_with("[copilot]"),
            (std::vector<std::string>{"[copilot] show_copilot_window called", "[copilot] window not found",
                                      "[copilot] open_meeting_copilot called", "[copilot] window not found"}));
}

TEST_F(CopilotWindow, ShellFailuresOfShowAndHide) {
  add_primary();
  struct Case {
    std::string op;
    bool show;  // else hide
    bool fails;
  };
  // Showing fails when the window cannot be placed or shown, but a refused focus is tolerated.
  // Hiding fails only over the hide itself; a refused move to the parking place is tolerated. The
  // cases share one window, so each starts from the state the case before left.
  for (const Case& c : std::vector<Case>{{"set_window_position", true, true},
                                         {"show", true, true},
                                         {"focus", true, false},
                                         {"hide", false, true},
                                         {"set_window_position", false, false}}) {
    SCOPED_TRACE(c.op + (c.show ? " on show" : " on hide"));
    // The failure is armed for one operation on one label, and the shell's text must reach the
    // caller unchanged, without the prefixes that spawning adds.
    shell.fail_next(c.op + " copilot", "the window system said no");
    auto r = c.show ? copilot_window::show_copilot_window() : copilot_window::hide_copilot_window();
    if (c.fails) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "the window system said no");
    } else {
      EXPECT_TRUE(r) << r.error();
    }
  }
}

TEST_F(CopilotWindow, MeetingModeSendsTheContextAndTheLiveTranscript) {
  add_primary();
  LogCapture log;
  ASSERT_TRUE(copilot_window::open_meeting_copilot({"\xC3\xA9\xC3\xA9"}));  // two letters, four bytes
  auto events = shell.events_named("meeting-copilot-init");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "*");
  // Values that were not given are sent as empty strings and the transcript as an empty array, so
  // the page finds every key in each payload. The comparison is on the dumped text and therefore
  // fixes the key order too.
  EXPECT_EQ(events[0].payload.dump(),
            R"({"aboutMe":"","meetingContext":"éé","profession":"","role":"","transcript":[]})");
  EXPECT_TRUE(shell.window("copilot")->visible);
  auto lines = log.lines_with("[copilot]");
  ASSERT_EQ(lines.size(), 2u);
  // The logged length counts bytes, not letters, and the context text itself stays out of the log.
  EXPECT_EQ(lines[1], "[copilot] meeting mode opened, context len=4");

  // with a transcript under way and every value given, in the payload's own key order
  live_transcript::SpeakerState speakers;
  auto r = live_transcript::read_response(
      R"({"type":"Results","is_final":true,"channel":{"alternatives":[{"transcript":"hello all","words":[{"word":"hello","speaker":1},{"word":"all","speaker":1}]}]}})");
  ASSERT_TRUE(r) << r.error();
  // Feeds the shared live transcript that open_meeting_copilot reads. Both words belong to speaker
  // 1, so they arrive in the payload as a single entry.
  live_transcript::process_results(*r, speakers);
  ASSERT_TRUE(copilot_window::open_meeting_copilot({"ctx", "pm", "design", "me"}));
  events = shell.events_named("meeting-copilot-init");
  // The shell keeps the earlier event, so the second opening is at index 1.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].payload["transcript"].dump(), R"([{"speaker":1,"text":"hello all"}])");
  EXPECT_EQ(events[1].payload.dump(),
            R"({"aboutMe":"me","meetingContext":"ctx","profession":"design","role":"pm","transcript":[{"speaker":1,"text":"hello all"}]})");
}

// plan_clone works out label, place, page and title from its arguments alone, so these cases need
// no shell and no windows.
TEST(CopilotClonePlan, LabelsPositionsPagesAndTitles) {
  using copilot_window::ClonePlan;
  struct Case {
    std::vector<int> existing;
    std::optional<std::pair<int, int>> primary;
    std::optional<std::string> theme;
    ClonePlan want;
  };
  // With n clones present the shift is 40 × (n + 1) from a primary on screen: for {2, 4} it is
  // 120, so (20, 100) becomes (140, 220). The fallback is (120, 160) plus 40 × n, so one clone
  // gives (160, 200). A single coordinate at -1000 is enough to count as off screen. The label
  // takes the smallest free number from 2 up, whatever the order of the list. Only the exact words
  // "dark" and "light" reach the page's address; "Dark" and the empty string are dropped.
  const std::vector<Case> cases = {
      // beside a primary on screen: 40 further per clone that exists
      {{}, std::pair(20, 100), "dark", {"copilot-2", 60, 140, "copilot.html?theme=dark", "Zandorvine Copilot · 2"}},
      {{2, 4}, std::pair(20, 100), "light", {"copilot-3", 140, 220, "copilot.html?theme=light", "Zandorvine Copilot · 3"}},
      // parked, far off or missing primary: the fallback
      {{}, std::pair(-10000, -10000), std::nullopt, {"copilot-2", 120, 160, "copilot.html", "Zandorvine Copilot · 2"}},
      {{2}, std::pair(-10000, -10000), "Dark", {"copilot-3", 160, 200, "copilot.html", "Zandorvine Copilot · 3"}},
      {{2}, std::pair(500, -1000), "", {"copilot-3", 160, 200, "copilot.html", "Zandorvine Copilot · 3"}},
      {{}, std::nullopt, std::nullopt, {"copilot-2", 120, 160, "copilot.html", "Zandorvine Copilot · 2"}},
      // -999 is still on screen
      {{3, 2}, std::pair(-999, -999), std::nullopt, {"copilot-4", -879, -879, "copilot.html", "Zandorvine Copilot · 4"}},
      // the smallest free number after holes higher up
      {{2, 3, 4, 5, 6, 7, 9}, std::pair(0, 0), std::nullopt,
       {"copilot-8", 320, 320, "copilot.html", "Zandorvine Copilot · 8"}},
  };
  for (const auto& c : cases) {
    auto plan = copilot_window::plan_clone(c.existing, c.primary, c.theme);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(*plan, c.want) << c.want.label;
  }
  // Eight clones hold the numbers 2 to 9, and the limit applies before a tenth number is
  // considered.
  auto full = copilot_window::plan_clone({2, 3, 4, 5, 6, 7, 8, 9}, std::nullopt, std::nullopt);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "Clone limit reached (8)");
  // The limit is on how many clones exist, not on their numbers: 3 is free here, yet eight are
  // present, so the plan is refused.
  auto spread = copilot_window::plan_clone({2, 5, 9, 12, 20, 25, 31, 32}, std::nullopt, std::nullopt);
  EXPECT_FALSE(spread);

  // The title shows the number only when the part after the dash is a usable one. Zero, letters
  // and an empty part fall back to the plain title, and so does 4294967296, one more than 32
  // unsigned bits can hold, while 4294967295 is still shown.
  for (auto [label, title] : std::vector<std::pair<std::string, std::string>>{
           {"copilot-7", "Zandorvine Copilot · 7"},
           {"copilot-32", "Zandorvine Copilot · 32"},
           {"copilot-0", "Zandorvine Copilot"},
           {"copilot-x", "Zandorvine Copilot"},
           {"copilot-", "Zandorvine Copilot"},
           {"copilot-4294967295", "Zandorvine Copilot · 4294967295"},
           {"copilot-4294967296", "Zandorvine Copilot"}}) {
    EXPECT_EQ(copilot_window::clone_title(label), title) << label;
  }
}

TEST_F(CopilotWindow, ClonesAreBuiltShownAndCountedFromTheWindowsThatExist) {
  add_primary();
  LogCapture log;
  auto first = copilot_window::spawn_copilot_clone("dark");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, "copilot-2");
  auto spec = *shell.spec("copilot-2");
  EXPECT_EQ(spec.page, "copilot.html?theme=dark");
  EXPECT_EQ(spec.title, "Zandorvine Copilot · 2");
  EXPECT_EQ(std::pair(spec.width, spec.height), std::pair(560, 600));
  EXPECT_TRUE(spec.transparent);
  EXPECT_FALSE(spec.decorations);
  EXPECT_TRUE(spec.always_on_top);
  EXPECT_TRUE(spec.resizable);
  // The clone is built without asking for focus, unlike the primary, which is focused when shown.
  EXPECT_FALSE(spec.focus);
  EXPECT_FALSE(spec.shadow);
  auto info = *shell.window("copilot-2");
  EXPECT_TRUE(info.visible);
  EXPECT_EQ(std::pair(info.x, info.y), std::pair(120, 160));  // the primary is parked
  EXPECT_EQ(log.lines_with("[copilot]"),
            (std::vector<std::string>{"[copilot] spawn_copilot_clone called",
                                      "[copilot] building clone label=copilot-2 pos=(120, 160) url=copilot.html?theme=dark",
                                      "[copilot] clone spawned label=copilot-2 at (120, 160)"}));

  // with the primary shown, the next one goes beside it
  ASSERT_TRUE(copilot_window::show_copilot_window());
  auto second = copilot_window::spawn_copilot_clone(std::nullopt);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "copilot-3");
  info = *shell.window("copilot-3");
  // One clone exists already, so the shift is 80 from the primary's (20, 100).
  EXPECT_EQ(std::pair(info.x, info.y), std::pair(100, 180));

  // up to eight; the ninth is refused, and a closed label is taken again
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(copilot_window::spawn_copilot_clone(std::nullopt));
  EXPECT_EQ(clones().size(), 8u);
  auto ninth = copilot_window::spawn_copilot_clone(std::nullopt);
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error(), "Clone limit reached (8)");
  ASSERT_TRUE(copilot_window::close_copilot_clone("copilot-5"));
  EXPECT_FALSE(shell.window("copilot-5"));
  auto again = copilot_window::spawn_copilot_clone(std::nullopt);
  ASSERT_TRUE(again);
  // The count has dropped to seven and 5 is the smallest free number, so the closed clone's label
  // comes back instead of copilot-10.
  EXPECT_EQ(*again, "copilot-5");
}

TEST_F(CopilotWindow, FailedBuildsShowsAndClosesAreReported) {
  add_primary();
  LogCapture log;
  // No clone exists yet, so the next label is known to be copilot-2 and the failure can be armed
  // for it in advance.
  shell.fail_next("create_window copilot-2", "no display");
  auto built = copilot_window::spawn_copilot_clone(std::nullopt);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "build failed: no display");
  EXPECT_FALSE(shell.window("copilot-2"));

  // The failed build left no window behind, so the next spawn picks copilot-2 again and this
  // failure meets the same label.
  shell.fail_next("show copilot-2", "not mapped");
  auto shown = copilot_window::spawn_copilot_clone(std::nullopt);
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error(), "show failed: not mapped");
  ASSERT_TRUE(shell.window("copilot-2"));  // the built window stays, hidden
  EXPECT_FALSE(shell.window("copilot-2")->visible);

  shell.fail_next("destroy copilot-2", "busy");
  auto closed = copilot_window::close_copilot_clone("copilot-2");
  ASSERT_FALSE(closed);
  // Unlike the build and show errors, the destroy error goes to the caller without a prefix; only
  // the log line says which step failed.
  EXPECT_EQ(closed.error(), "busy");
  const auto lines = log.lines_with("[copilot]");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[copilot] clone build failed: no display"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[copilot] clone show failed: not mapped"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[copilot] clone destroy failed: busy"), lines.end());
}

TEST_F(CopilotWindow, CloseTakesClonesOnly) {
  add_primary();
  LogCapture log;
  auto primary = copilot_window::close_copilot_clone("copilot");
  ASSERT_FALSE(primary);
  // The primary's own label is turned away with a message of its own that names the right command,
  // and the window stays.
  EXPECT_EQ(primary.error(), "Use hide_copilot_window for the primary overlay");
  EXPECT_TRUE(shell.window("copilot"));
  // "copilotx" begins with the primary's name but lacks the dash, so a check for the bare prefix
  // would wrongly let it through.
  for (auto label : {"main", "overlay", "copilotx", ""}) {
    auto r = copilot_window::close_copilot_clone(label);
    ASSERT_FALSE(r) << label;
    EXPECT_EQ(r.error(), "Not a copilot clone label");
  }
  // Closing a clone that does not exist counts as success, so closing one twice does no harm; the
  // log alone tells the difference.
  EXPECT_TRUE(copilot_window::close_copilot_clone("copilot-9"));
  const auto lines = log.lines_with("[copilot]");
  EXPECT_EQ(lines.back(), "[copilot] close_copilot_clone: window copilot-9 not found (already gone)");
}

// Two spawns at once: the first is held inside its window build until the second has had every chance
// to pick its own label. Serialised, the second waits for the first and takes the next number.
TEST_F(CopilotWindow, ConcurrentSpawnsTakeDifferentLabels) {
  add_primary();
  std::mutex mu;
  std::condition_variable cv;
  // Both counters are shared by the two spawning threads and are touched only under `mu`.
  int builds_in_progress = 0, most_at_once = 0;
  // The wait gives up `mu`, so a second build can enter and raise the count if spawning allows it.
  // When spawns are serialised, each build sits out the full 300 ms and the test takes about 600
  // ms. The lock is held again after the wait, which covers the decrement.
  shell.on_create_window([&](const shell::WindowSpec&) {
    std::unique_lock lock(mu);
    most_at_once = std::max(most_at_once, ++builds_in_progress);
    cv.notify_all();
    // the first build waits for a second one to arrive (it never does when spawns are serialised)
    cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return builds_in_progress > 1; });
    --builds_in_progress;
  });
  // Each result is written by one thread. The jthreads join at the end of the block below, so both
  // writes are finished before the checks read them.
  std::expected<std::string, std::string> a, b;
  {
    std::jthread one([&] { a = copilot_window::spawn_copilot_clone(std::nullopt); });
    std::jthread two([&] { b = copilot_window::spawn_copilot_clone(std::nullopt); });
  }
  // The callback refers to this test's local variables, so it is taken off before they go out of
  // scope.
  shell.on_create_window(nullptr);
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_NE(*a, *b);
  // Either thread may come first, so the labels are compared as a set and not by who got which.
  EXPECT_EQ((std::set<std::string>{*a, *b}), (std::set<std::string>{"copilot-2", "copilot-3"}));
  EXPECT_EQ(most_at_once, 1);
}

// The commands' window checks and answers, through the dispatcher.
TEST_F(CopilotWindow, CommandsAnswerFromTheirWindows) {
  add_primary();
  // The last argument names the calling window. The same command is refused from the copilot and
  // accepted from the main window.
  auto refused = lib::call("show_copilot_window", {}, {"copilot"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "This action is not available from this window.");
  ASSERT_TRUE(lib::call("show_copilot_window", {}, {"main"}));
  EXPECT_TRUE(shell.window("copilot")->visible);

  auto label = lib::call("spawn_copilot_clone", {{"theme", "light"}}, {"copilot"});
  ASSERT_TRUE(label) << label.error();
  EXPECT_EQ(*label, "copilot-2");
  // Spawning is the other way round: the copilot may do it and the main window may not.
  EXPECT_FALSE(lib::call("spawn_copilot_clone", {}, {"main"}));
  // A clone is also allowed to hide the primary.
  EXPECT_TRUE(lib::call("hide_copilot_window", {}, {"copilot-2"}));
  EXPECT_FALSE(shell.window("copilot")->visible);
  // The clone closes the window the command came from, and success is answered with null.
  auto closed = lib::call("close_copilot_clone", {{"label", "copilot-2"}}, {"copilot-2"});
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_TRUE(closed->is_null());
  EXPECT_FALSE(shell.window("copilot-2"));

  auto opened = lib::call("open_meeting_copilot", {{"meetingContext", "weekly"}, {"role", nullptr}}, {"main"});
  ASSERT_TRUE(opened) << opened.error();
  auto events = shell.events_named("meeting-copilot-init");
  ASSERT_EQ(events.size(), 1u);
  // A null argument is treated like one left out: the payload carries an empty string, not null.
  EXPECT_EQ(events[0].payload["role"], "");
}

}  // namespace
