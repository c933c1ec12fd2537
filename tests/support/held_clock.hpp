#pragma once
// The system clock, with a time a test can hold still. While held, now() and steady_now() stay where they
// were and no deadline on the injectable clock passes, but sleeps still take their real time, so polling
// loops go on turning and a stop or a wake-up still ends a wait. It takes a deadline that a busy machine
// can miss out of a test that is about something else; everything else runs for real.
//
//   testing_support::UseHeldClock time;   // installed while it lives
//   time.clock.hold();  … what must not race the deadline …  time.clock.release();

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "core/timing.hpp"

namespace testing_support {

class HeldClock final : public timing::Clock {
 public:
  // One for the test program, never destroyed: a thread still asleep on it when a test puts the system
  // clock back finishes that sleep on it.
  static HeldClock& program() {
    static auto* clock = new HeldClock();
    return *clock;
  }

  void hold() {
    std::lock_guard lock(mu_);
    held_.emplace(std::chrono::system_clock::now(), std::chrono::steady_clock::now());
  }
  void release() {
    std::lock_guard lock(mu_);
    held_.reset();
  }

  std::chrono::system_clock::time_point now() override {
    std::lock_guard lock(mu_);
    return held_ ? held_->first : std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point steady_now() override {
    std::lock_guard lock(mu_);
    return held_ ? held_->second : std::chrono::steady_clock::now();
  }
  bool sleep_for(std::chrono::steady_clock::duration d, std::stop_token stop = {}) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
  }
  // In short real sleeps, so that a release lets the deadline pass.
  bool sleep_until(std::chrono::steady_clock::time_point t, std::stop_token stop = {}) override {
    for (auto left = t - steady_now(); left > left.zero(); left = t - steady_now()) {
      if (!sleep_for(std::min<std::chrono::steady_clock::duration>(left, SLICE), stop)) return false;
    }
    return !stop.stop_requested();
  }

 private:
  HeldClock() = default;
  static constexpr std::chrono::milliseconds SLICE{10};
  std::mutex mu_;
  std::optional<std::pair<std::chrono::system_clock::time_point, std::chrono::steady_clock::time_point>> held_;
};

// The held clock installed while this lives; on the way out (an assertion's early return too) time runs
// again and the system clock is back.
struct UseHeldClock {
  HeldClock& clock = HeldClock::program();
  UseHeldClock() { timing::install(&clock); }
  ~UseHeldClock() {
    clock.release();
    timing::install(nullptr);
  }
  UseHeldClock(const UseHeldClock&) = delete;
  UseHeldClock& operator=(const UseHeldClock&) = delete;
};

}  // namespace testing_support
