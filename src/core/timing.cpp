#include "core/timing.hpp"

#include <atomic>
#include <iterator>
#include <optional>
#include <thread>

namespace timing {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point steady_now() override { return std::chrono::steady_clock::now(); }
  bool sleep_for(std::chrono::steady_clock::duration d, std::stop_token stop) override {
    if (!stop.stop_possible()) {
      std::this_thread::sleep_for(d);
      return true;
    }
    // The thread's own, kept: a sleep is its thread's alone, and a fresh waiter costs an allocation each
    // time (the polling loops sleep 50 times a second).
    thread_local std::mutex mu;
    thread_local std::condition_variable_any cv;
    std::unique_lock lock(mu);
    return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
  }
};

SystemClock system_clock;
std::atomic<Clock*> current{&system_clock};

}  // namespace

Clock& clock() { return *current.load(std::memory_order_acquire); }
void install(Clock* c) { current.store(c ? c : &system_clock, std::memory_order_release); }

ManualClock::ManualClock(std::chrono::system_clock::time_point start) : wall_(start) {}

std::chrono::system_clock::time_point ManualClock::now() {
  std::lock_guard lock(mu_);
  return wall_;
}

std::chrono::steady_clock::time_point ManualClock::steady_now() {
  std::lock_guard lock(mu_);
  return std::chrono::steady_clock::time_point(elapsed_);
}

bool ManualClock::sleep_for(std::chrono::steady_clock::duration d, std::stop_token stop) {
  std::unique_lock lock(mu_);
  return sleep_locked(lock, elapsed_ + d, std::move(stop));
}

bool ManualClock::sleep_until(std::chrono::steady_clock::time_point t, std::stop_token stop) {
  std::unique_lock lock(mu_);
  return sleep_locked(lock, t.time_since_epoch(), std::move(stop));
}

bool ManualClock::sleep_locked(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::duration deadline,
                               std::stop_token stop) {
  // A stop ends the sleep at once: like one that advance() has woken, it no longer counts as a sleeper,
  // even before this thread runs again. So the stop's hook is in place before the sleeper counts; it takes
  // mu_, so it is set up and taken down with mu_ released.
  std::optional<std::multiset<std::chrono::steady_clock::duration>::iterator> mine;
  auto uncount = [&] {
    if (mine) deadlines_.erase(*mine);
    mine.reset();
  };
  lock.unlock();
  bool reached = false;
  {
    std::stop_callback stopped(stop, [&] {
      std::lock_guard guard(mu_);
      uncount();
    });
    lock.lock();
    if (!stop.stop_requested()) {
      mine = deadlines_.insert(deadline);
      cv_.notify_all();
      reached = cv_.wait(lock, stop, [&] { return elapsed_ >= deadline; });
      uncount();
    }
    lock.unlock();  // the hook may be running on the stopping thread, and it takes mu_
  }
  lock.lock();
  return reached;
}

void ManualClock::advance(std::chrono::steady_clock::duration d) {
  {
    std::lock_guard lock(mu_);
    elapsed_ += d;
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }
  cv_.notify_all();
}

void ManualClock::set_now(std::chrono::system_clock::time_point t) {
  std::lock_guard lock(mu_);
  wall_ = t;
}

int ManualClock::sleepers() {
  std::lock_guard lock(mu_);
  return static_cast<int>(std::distance(deadlines_.upper_bound(elapsed_), deadlines_.end()));
}

}  // namespace timing
