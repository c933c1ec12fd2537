// The timer service on a manual clock: a service of the test's own (and the process-wide one), work that
// runs once at its time, in deadline order, a cancel before and after the fire, and the join on the end.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"
#include "support/drive_clock.hpp"
#include "core/timers.hpp"
#include "core/timing.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::advance_timers;
using testing_support::drain_timers;

class Timers : public ::testing::Test {
 protected:
  void SetUp() override { timing::install(&clock); }
  void TearDown() override {
    service.stop();
    timing::install(nullptr);
  }
  // Work that writes its name into the record.
  std::function<void()> note(std::string name) {
    return [this, name] {
      std::lock_guard lock(mu);
      fired.push_back(name);
    };
  }
  std::vector<std::string> record() {
    std::lock_guard lock(mu);
    return fired;
  }

  timing::ManualClock clock;
  timers::Service service;
  std::mutex mu;
  std::vector<std::string> fired;
};

TEST_F(Timers, EachFiresOnceAtItsTimeInDeadlineOrder) {
  service.after(300ms, note("c"));
  service.after(100ms, note("a"));
  service.after(200ms, note("b1"));
  service.after(200ms, note("b2"));  // the same deadline: the order of after()
  EXPECT_EQ(service.pending(), 4u);
  EXPECT_EQ(service.next_due_in(), std::optional<timers::Duration>(100ms));

  advance_timers(clock, 99ms, service);
  EXPECT_TRUE(record().empty());
  advance_timers(clock, 1ms, service);
  EXPECT_EQ(record(), (std::vector<std::string>{"a"}));
  advance_timers(clock, 250ms, service);  // two deadlines passed at once: both, in order
  EXPECT_EQ(record(), (std::vector<std::string>{"a", "b1", "b2", "c"}));
  EXPECT_EQ(service.pending(), 0u);
  EXPECT_EQ(service.next_due_in(), std::nullopt);
  advance_timers(clock, 1h, service);
  EXPECT_EQ(record().size(), 4u);
}

TEST_F(Timers, ALaterTimerDoesNotHoldBackAnEarlierOne) {
  service.after(10min, note("late"));
  // the service's thread sleeps toward ten minutes; a shorter timer must wake it
  (void)testing_support::eventually([&] { return clock.sleepers() != 0; });
  service.after(1s, note("early"));
  advance_timers(clock, 1s, service);
  EXPECT_EQ(record(), (std::vector<std::string>{"early"}));
  drain_timers(clock, service);
  EXPECT_EQ(record(), (std::vector<std::string>{"early", "late"}));
}

TEST_F(Timers, CancelBeforeTheFireMeansNeverAndAfterItIsHarmless) {
  auto first = service.after(100ms, note("first"));
  auto second = service.after(100ms, note("second"));
  EXPECT_TRUE(first.cancel());
  EXPECT_FALSE(first.cancel());  // twice: nothing more
  EXPECT_EQ(service.pending(), 1u);
  advance_timers(clock, 100ms, service);
  EXPECT_EQ(record(), (std::vector<std::string>{"second"}));
  EXPECT_FALSE(second.cancel());  // after the fire
  drain_timers(clock, service);
  EXPECT_EQ(record(), (std::vector<std::string>{"second"}));
  timers::Handle none;
  EXPECT_FALSE(none.cancel());
}

TEST_F(Timers, CancelNeverWaitsForWorkUnderWay) {
  std::promise<void> let_go;
  auto gate = let_go.get_future().share();
  std::atomic<bool> started{false};
  auto running = service.after(1s, [&] {
    started = true;
    gate.wait();
  });
  clock.advance(1s);
  while (!started) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(service.settled());
  EXPECT_FALSE(running.cancel());  // returns at once: the work is under way, not waiting
  let_go.set_value();
  testing_support::settle_timers(service);
}

TEST_F(Timers, WorkThatThrowsLeavesTheServiceRunning) {
  service.after(1s, [] { throw std::runtime_error("broken"); });
  service.after(2s, note("after"));
  drain_timers(clock, service);
  EXPECT_EQ(record(), (std::vector<std::string>{"after"}));
}

TEST_F(Timers, StopDropsWhatWaitsAndJoins) {
  std::atomic<bool> ran{false};
  service.after(1s, [&] { ran = true; });
  service.stop();
  EXPECT_EQ(service.pending(), 0u);
  clock.advance(2s);
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(ran);
}

TEST(TimersEnd, DestroyingAServiceDropsItsTimersAndItsHandlesStayHarmless) {
  timing::ManualClock clock;
  timing::install(&clock);
  std::atomic<bool> ran{false};
  timers::Handle handle;
  {
    timers::Service service;
    handle = service.after(1s, [&] { ran = true; });
    (void)testing_support::eventually([&] { return clock.sleepers() != 0; });
  }  // joined here, though its thread slept toward the deadline
  EXPECT_FALSE(handle.cancel());
  clock.advance(1s);
  EXPECT_FALSE(ran);
  timing::install(nullptr);
}

TEST(TimersProcessWide, OneServiceForEveryone) {
  timing::ManualClock clock;
  timing::install(&clock);
  EXPECT_EQ(&timers::service(), &timers::service());
  std::atomic<int> ran{0};
  timers::after(5s, [&] { ++ran; });
  auto cancelled = timers::after(5s, [&] { ran += 10; });
  cancelled.cancel();
  drain_timers(clock);
  EXPECT_EQ(ran, 1);
  timing::install(nullptr);
}

TEST(TimersRealClock, FiresWithoutAnyoneMovingTheClock) {
  std::promise<void> done;
  timers::Service service;
  service.after(5ms, [&] { done.set_value(); });
  EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
