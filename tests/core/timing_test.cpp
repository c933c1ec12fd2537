/*
 * Checks that a sleep ends either because its deadline is reached or because a stop is requested,
 * and that the result tells which: true for the deadline, false for the stop. The manual clock
 * tests run a sleep on a second thread through std::async, wait until the clock counts it as a
 * sleeper, and only then advance the time or request the stop. The last test covers the
 * process-wide clock, which install() replaces and which null puts back.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/timing.hpp"

namespace {

using namespace std::chrono_literals;

// Spins until n sleeps are registered. Without it the clock could advance before the other thread
// sleeps, and a relative sleep would then count its deadline from the later time.
void wait_for_sleepers(timing::ManualClock& c, int n) {
  while (c.sleepers() < n) std::this_thread::yield();
}

TEST(ManualClock, SleepersWakeOnlyWhenTheirDeadlinePasses) {
  timing::ManualClock clock;
  auto woke = std::async(std::launch::async, [&] { return clock.sleep_for(120s); });
  wait_for_sleepers(clock, 1);
  clock.advance(119s);
  // With 119 of 120 s passed the future must still be pending. The 20 ms are real time, in which a
  // thread woken too early would show itself.
  EXPECT_EQ(woke.wait_for(20ms), std::future_status::timeout);
  clock.advance(1s);
  EXPECT_TRUE(woke.get());
  EXPECT_EQ(clock.steady_now().time_since_epoch(), 120s);
}

TEST(ManualClock, AWokenSleeperNoLongerCountsEvenBeforeItRuns) {
  timing::ManualClock clock;
  auto woke = std::async(std::launch::async, [&] { return clock.sleep_for(50ms); });
  wait_for_sleepers(clock, 1);
  clock.advance(50ms);
  EXPECT_EQ(clock.sleepers(), 0);  // due, whether or not its thread has run yet
  EXPECT_TRUE(woke.get());
}

TEST(ManualClock, AStopEndsTheSleepEarly) {
  timing::ManualClock clock;
  std::stop_source stop;
  auto woke = std::async(std::launch::async, [&] { return clock.sleep_for(1h, stop.get_token()); });
  wait_for_sleepers(clock, 1);
  stop.request_stop();
  EXPECT_EQ(clock.sleepers(), 0);  // stopped, whether or not its thread has run yet
  EXPECT_FALSE(woke.get());
}

TEST(ManualClock, SleepUntilTakesTheDeadlineAsItIs) {
  timing::ManualClock clock;
  const auto t = clock.steady_now() + 100ms;
  clock.advance(60ms);  // moved on before the sleep begins: the deadline stays where it was
  auto woke = std::async(std::launch::async, [&] { return clock.sleep_until(t); });
  wait_for_sleepers(clock, 1);
  clock.advance(40ms);
  EXPECT_TRUE(woke.get());
  EXPECT_TRUE(clock.sleep_until(t));  // already past: at once
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(clock.sleep_until(t + 1h, stop.get_token()));  // stopped before it begins
  EXPECT_EQ(clock.sleepers(), 0);
}

TEST(SystemClock, AStopEndsTheSleepEarly) {
  std::stop_source stop;
  auto woke = std::async(std::launch::async, [&] { return timing::clock().sleep_for(1h, stop.get_token()); });
  // A real pause gives the other thread time to enter the sleep. A stop that went unnoticed would
  // leave get() waiting for the full hour.
  std::this_thread::sleep_for(10ms);
  stop.request_stop();
  EXPECT_FALSE(woke.get());
  EXPECT_TRUE(timing::clock().sleep_for(1ms));
}

TEST(Clock, InstalledClockIsTheOneEveryoneSees) {
  timing::ManualClock clock(std::chrono::system_clock::from_time_t(1000));
  timing::install(&clock);
  EXPECT_EQ(timing::clock().now(), std::chrono::system_clock::from_time_t(1000));
  // clock is a local object, so it must not stay installed when the test ends.
  timing::install(nullptr);
  EXPECT_NE(timing::clock().now(), std::chrono::system_clock::from_time_t(1000));
}

}  // namespace
