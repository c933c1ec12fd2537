// Where command bodies run: the serial thread keeps arrival order, the pool grows while every worker is
// busy, and shutdown() lets the jobs under way finish, joins every thread and leaves the next post working.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "core/exec.hpp"

namespace {

using namespace std::chrono_literals;

TEST(Exec, SerialJobsRunOneAtATimeInArrivalOrder) {
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> inside{0}, most{0};
  std::promise<void> done;
  for (int i = 0; i < 50; ++i) {
    exec::post_serial([&, i] {
      const int now = ++inside;
      most = std::max(most.load(), now);
      {
        std::lock_guard lock(mu);
        order.push_back(i);
      }
      --inside;
      if (i == 49) done.set_value();
    });
  }
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  std::vector<int> expected(50);
  for (int i = 0; i < 50; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  EXPECT_EQ(most, 1);
}

TEST(Exec, ThePoolGrowsWhileEveryWorkerIsBusy) {
  // Eight jobs that each wait for all eight: only a pool with a worker per busy job gets them through.
  std::latch all_in(8);
  std::promise<void> done;
  std::atomic<int> finished{0};
  for (int i = 0; i < 8; ++i) {
    exec::post_pool([&] {
      all_in.arrive_and_wait();
      if (++finished == 8) done.set_value();
    });
  }
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_GE(exec::pool_threads(), 8);
}

TEST(Exec, ShutdownLetsRunningJobsFinishJoinsAndLeavesPostingWorking) {
  std::atomic<bool> serial_ended{false}, pool_ended{false};
  std::latch started(2);
  exec::post_serial([&] {
    started.count_down();
    std::this_thread::sleep_for(30ms);
    serial_ended = true;
  });
  exec::post_pool([&] {
    started.count_down();
    std::this_thread::sleep_for(30ms);
    pool_ended = true;
  });
  started.wait();
  exec::shutdown();
  EXPECT_TRUE(serial_ended);  // joined: both had finished when shutdown returned
  EXPECT_TRUE(pool_ended);
  EXPECT_EQ(exec::pool_threads(), 0);

  std::promise<int> serial_again, pool_again;
  exec::post_serial([&] { serial_again.set_value(1); });
  exec::post_pool([&] { pool_again.set_value(2); });
  EXPECT_EQ(serial_again.get_future().get(), 1);
  EXPECT_EQ(pool_again.get_future().get(), 2);
}

}  // namespace
