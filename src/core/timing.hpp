#pragma once
// The one source of "now" and of waiting, so that timers of minutes (an auto-stop, a watchdog, a refresh)
// run in milliseconds under test. Production code asks timing::clock(); tests install a ManualClock.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stop_token>
#include <utility>

namespace timing {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() = 0;
  virtual std::chrono::steady_clock::time_point steady_now() = 0;
  // Waits for d, or less when stop is requested; answers false when stopped early.
  virtual bool sleep_for(std::chrono::steady_clock::duration d, std::stop_token stop = {}) = 0;
  // Waits until steady_now() reaches t, or less when stop is requested; answers false when stopped early.
  // A manual clock takes t as it is, so a test that moves the clock meanwhile never pushes t further.
  virtual bool sleep_until(std::chrono::steady_clock::time_point t, std::stop_token stop = {}) {
    return sleep_for(t - steady_now(), std::move(stop));
  }
};

Clock& clock();
// Installs a clock (not owned); nullptr restores the system clock.
void install(Clock* c);

// A clock that moves only when told. Sleepers wake when advance() passes their deadline.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point start = std::chrono::system_clock::time_point{});
  std::chrono::system_clock::time_point now() override;
  std::chrono::steady_clock::time_point steady_now() override;
  bool sleep_for(std::chrono::steady_clock::duration d, std::stop_token stop = {}) override;
  bool sleep_until(std::chrono::steady_clock::time_point t, std::stop_token stop = {}) override;

  void advance(std::chrono::steady_clock::duration d);
  void set_now(std::chrono::system_clock::time_point t);
  // Sleepers whose deadline has not been reached: one that advance() has woken no longer counts, even
  // before its thread runs, so a test that advances while anyone sleeps never overshoots a deadline.
  int sleepers();

 private:
  bool sleep_locked(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::duration deadline,
                    std::stop_token stop);
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::chrono::system_clock::time_point wall_;
  std::chrono::steady_clock::duration elapsed_{};
  std::multiset<std::chrono::steady_clock::duration> deadlines_;
};

}  // namespace timing
