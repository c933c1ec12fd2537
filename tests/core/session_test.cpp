// The owner of an activity's threads: every thread gets the session's stop token, stop() and the
// destructor join them, and a stopped session starts afresh.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

#include "core/session.hpp"
#include "core/timing.hpp"

namespace {

using namespace std::chrono_literals;

// Runs until asked to stop, then takes a little longer: a join that did not wait would miss the end.
auto worker(std::atomic<int>& ended) {
  return [&ended](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    ++ended;
  };
}

TEST(Session, StopAsksEveryThreadToEndAndJoinsThem) {
  Session s;
  std::atomic<int> ended{0};
  EXPECT_FALSE(s.running());
  ASSERT_TRUE(s.spawn(worker(ended)));
  ASSERT_TRUE(s.spawn(worker(ended)));
  EXPECT_TRUE(s.running());
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ended, 0);
  s.stop();
  EXPECT_EQ(ended, 2);  // both had finished when stop() returned
  EXPECT_FALSE(s.running());
  s.stop();  // twice: nothing more
}

TEST(Session, TheDestructorJoins) {
  std::atomic<int> ended{0};
  {
    Session s;
    ASSERT_TRUE(s.spawn(worker(ended)));
  }
  EXPECT_EQ(ended, 1);
}

TEST(Session, AStoppedSessionStartsAfresh) {
  Session s;
  std::atomic<int> ended{0};
  ASSERT_TRUE(s.spawn(worker(ended)));
  s.stop();
  std::atomic<bool> stopped_at_start{true};
  std::latch started(1);
  ASSERT_TRUE(s.spawn([&](std::stop_token stop) {
    stopped_at_start = stop.stop_requested();
    started.count_down();
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
  }));
  started.wait();
  EXPECT_TRUE(s.running());
  s.stop();
  EXPECT_FALSE(stopped_at_start);  // the new thread did not inherit the old request
  EXPECT_EQ(ended, 1);
}

TEST(Session, AThreadSleepingOnTheClockWakesOnStop) {
  timing::ManualClock clock;  // never moved: only the stop can end the sleep
  timing::install(&clock);
  Session s;
  std::atomic<bool> woke_early{false};
  ASSERT_TRUE(s.spawn([&](std::stop_token stop) { woke_early = !timing::clock().sleep_for(1h, stop); }));
  while (clock.sleepers() == 0) std::this_thread::sleep_for(1ms);
  s.stop();
  EXPECT_TRUE(woke_early);
  timing::install(nullptr);
}

TEST(Session, AThreadThatReturnedByItselfStillCountsUntilStop) {
  Session s;
  std::atomic<bool> done{false};
  ASSERT_TRUE(s.spawn([&](std::stop_token) { done = true; }));
  while (!done) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(s.running());  // held until joined
  s.stop();
  EXPECT_FALSE(s.running());
}

}  // namespace
