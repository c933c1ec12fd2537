// The capture and update gate, with real threads where the order of events matters.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <thread>

#include "app/lib.hpp"
#include "core/platform.hpp"

namespace {

using namespace std::chrono_literals;

// The tests compare these texts whole, so a reworded message fails here. UPDATING answers a
// capture refused during an install, FINISH an install that may not begin, and BROKEN any of the
// three gate calls once an exception has unwound through a held gate.
constexpr std::string_view UPDATING = "An update is being installed. Retry after it finishes.";
constexpr std::string_view FINISH = "Finish recording, interview, or meeting processing before installing or restarting.";
constexpr std::string_view BROKEN = "Update state unavailable";

// gtest builds a new fixture for each test, so a gate left broken or installing never reaches the
// next one. The platform:: functions and lib::call work on the process-wide gate instead, not on
// this member.
class Gate : public ::testing::Test {
 protected:
  platform::Gate gate;
};

// Whatever captures (a dictation, a meeting capture, the session microphone, an interview, a meeting
// transcription in flight) takes an activity hold; the gate counts them, whoever holds them.
TEST_F(Gate, EveryActivityHoldBlocksAnInstallUntilTheLastIsReleased) {
  // hold returns the holds still alive when it ends; whatever it released or moved from on the way
  // must no longer count.
  struct Case {
    const char* name;
    std::function<std::vector<platform::ActivityHold>(platform::Gate&)> hold;
  };
  const std::vector<Case> cases = {
      {"one", [](auto& g) {
         std::vector<platform::ActivityHold> v;
         v.push_back(g.hold_activity());
         return v;
       }},
      {"two, the first released early", [](auto& g) {
         std::vector<platform::ActivityHold> v;
         v.push_back(g.hold_activity());
         v.push_back(g.hold_activity());
         // Two activities go down to one here. If the repeated release were counted too, the count
         // would reach zero and active() below would be false although v[1] is still held.
         v[0].release();
         v[0].release();  // a second release changes nothing
         return v;
       }},
      {"moved from hand to hand", [](auto& g) {
         auto first = g.hold_activity();
         // One activity passes through three holds. The emptied ones are destroyed when the lambda
         // returns, so if a moved-from hold still released, the gate would already be idle at the
         // check.
         platform::ActivityHold second(std::move(first));
         platform::ActivityHold third;
         third = std::move(second);
         std::vector<platform::ActivityHold> v;
         v.push_back(std::move(third));
         return v;
       }},
      {"moved over another hold", [](auto& g) {
         auto a = g.hold_activity();
         auto b = g.hold_activity();
         a = std::move(b);  // a's own activity ends here
         std::vector<platform::ActivityHold> v;
         v.push_back(std::move(a));
         return v;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(gate.active());
    {
      // The holds must stay in a named variable: their destruction at the closing brace is what
      // makes active() false again.
      auto holds = c.hold(gate);
      EXPECT_TRUE(gate.active());
      auto r = gate.begin_update_install();
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), FINISH);
      // A refused install must not leave the flag set, or later captures would be turned away.
      EXPECT_FALSE(gate.installing());
    }
    EXPECT_FALSE(gate.active());
    ASSERT_TRUE(gate.begin_update_install().has_value());
    // The cases share one gate, so an install left open would make the next case's begin fail for
    // the wrong reason.
    ASSERT_TRUE(gate.end_update_install().has_value());
  }
  platform::ActivityHold none;
  EXPECT_FALSE(none);
  EXPECT_FALSE(gate.active());
}

TEST(GetCaptureActivity, CountsTheHoldsOfTheProcessWideGate) {
  EXPECT_FALSE(platform::get_capture_activity());
  {
    auto hold = platform::hold_activity();
    EXPECT_TRUE(hold);
    EXPECT_TRUE(platform::get_capture_activity());
  }
  EXPECT_FALSE(platform::get_capture_activity());
}

TEST_F(Gate, InstallFlagRefusesCapturesUntilEnded) {
  ASSERT_TRUE(gate.begin_update_install().has_value());
  // A second install gets the same text as one blocked by an activity, not UPDATING.
  auto second = gate.begin_update_install();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), FINISH);

  auto capture = gate.begin_capture();
  ASSERT_FALSE(capture.has_value());
  EXPECT_EQ(capture.error(), UPDATING);

  ASSERT_TRUE(gate.end_update_install().has_value());
  EXPECT_TRUE(gate.begin_capture().has_value());
}

// Ending with no install under way succeeds, so a caller may end without knowing whether its begin
// went through.
TEST_F(Gate, EndWithoutBeginChangesNothing) {
  ASSERT_TRUE(gate.end_update_install().has_value());
  EXPECT_FALSE(gate.installing());
  EXPECT_TRUE(gate.begin_capture().has_value());
}

TEST_F(Gate, AnInstallWaitsForAStartAndThenSeesItsActivity) {
  // Declared outside the thread so that the activity outlives the start that took it.
  platform::ActivityHold activity_after_start;  // the recording goes on after its start
  std::latch held(1);
  std::promise<void> release;
  std::thread start([&] {
    auto hold = gate.begin_capture();
    ASSERT_TRUE(hold.has_value());
    auto activity = gate.hold_activity();  // a start takes its activity hold while it holds the gate
    held.count_down();
    release.get_future().wait();
    // The activity is moved out before the lambda's locals are destroyed, so it is already counted
    // when hold lets go of the gate and the waiting install looks.
    activity_after_start = std::move(activity);
  });
  held.wait();
  // The async policy is needed: a deferred task would not run until get(), and wait_for would
  // report deferred, not timeout.
  auto install = std::async(std::launch::async, [&] { return gate.begin_update_install(); });
  EXPECT_EQ(install.wait_for(50ms), std::future_status::timeout) << "the install must wait for the start";
  release.set_value();
  start.join();
  auto r = install.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), FINISH);
  EXPECT_FALSE(gate.installing());
}

TEST_F(Gate, ACaptureDuringAnInstallIsRefusedOnEveryThread) {
  std::mutex kept_mu;
  // A start that wrongly got through would park its activity here, beyond the end of its task, so
  // that active() at the end still shows it.
  std::vector<platform::ActivityHold> kept;  // had any start got the gate
  ASSERT_TRUE(gate.begin_update_install().has_value());
  std::vector<std::future<std::string>> starts;
  for (int i = 0; i < 8; ++i) {
    starts.push_back(std::async(std::launch::async, [&] {
      auto r = gate.begin_capture();
      if (r) {
        auto activity = gate.hold_activity();
        std::lock_guard lock(kept_mu);
        kept.push_back(std::move(activity));
        return std::string("started");
      }
      return r.error();
    }));
  }
  // get() waits for each start, so active() is read only after all eight have finished.
  for (auto& s : starts) EXPECT_EQ(s.get(), UPDATING);
  EXPECT_FALSE(gate.active());
}

TEST_F(Gate, AnExceptionWhileHeldBreaksTheGateForGood) {
  try {
    auto hold = gate.begin_capture();
    ASSERT_TRUE(hold.has_value());
    // hold is still in scope here, so its destructor runs during unwinding, and that is what marks
    // the gate broken. From then on even ending an install reports BROKEN.
    throw std::runtime_error("start failed abnormally");
  } catch (const std::runtime_error&) {
  }
  auto capture = gate.begin_capture();
  ASSERT_FALSE(capture.has_value());
  EXPECT_EQ(capture.error(), BROKEN);
  EXPECT_EQ(gate.begin_update_install().error(), BROKEN);
  EXPECT_EQ(gate.end_update_install().error(), BROKEN);
}

TEST_F(Gate, AReleasedHoldDoesNotBreakTheGateDuringUnwinding) {
  // A hold released before an exception is thrown (or one moved from) leaves the gate usable.
  try {
    { auto hold = gate.begin_capture(); }
    // The inner scope has already destroyed its hold, so none is unwound by this throw.
    throw std::runtime_error("later failure");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(gate.begin_capture().has_value());
}

// The last argument names the calling window: overlay is refused before the flag changes, main is
// let through. As the process-wide gate outlives the test, the install must be ended and both
// holds released before it returns.
TEST_F(Gate, CommandsFromAnotherWindowLeaveTheFlagAlone) {
  auto r = lib::call("begin_update_install", lib::json::object(), {"overlay"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "This action is not available from this window.");
  EXPECT_FALSE(platform::update_installing());

  ASSERT_TRUE(lib::call("begin_update_install", lib::json::object(), {"main"}).has_value());
  EXPECT_TRUE(platform::update_installing());
  EXPECT_EQ(platform::begin_capture().error(), UPDATING);
  ASSERT_TRUE(lib::call("end_update_install", lib::json::object(), {"main"}).has_value());
  EXPECT_FALSE(platform::update_installing());

  EXPECT_EQ(lib::call("get_capture_activity", lib::json::object(), {"main"}).value(), lib::json(false));
  // Two holds show that the command reports whether any activity remains: true at two and at one,
  // false only at zero.
  auto a = platform::hold_activity(), b = platform::hold_activity();
  EXPECT_EQ(lib::call("get_capture_activity", lib::json::object(), {"main"}).value(), lib::json(true));
  a.release();
  EXPECT_EQ(lib::call("get_capture_activity", lib::json::object(), {"main"}).value(), lib::json(true));
  b.release();
  EXPECT_EQ(lib::call("get_capture_activity", lib::json::object(), {"main"}).value(), lib::json(false));
}

}  // namespace
