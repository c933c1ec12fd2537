#pragma once
// The back end's one timer service: work to run once after a delay, on one owned thread that waits on the
// injectable clock (timing::clock()), so a two-minute watchdog runs in microseconds under a ManualClock.
//
// after() answers a handle; cancelling it before the work fires means the work never runs, cancelling it
// afterwards is harmless. Cancelling never waits for work that is running (the work may be waiting for
// the canceller's own lock). Work runs one at a time on the service's thread, in deadline order (the order
// of after() for equal deadlines), so it should be short: anything long goes through a Session.
// Destroying a service drops what is still waiting and joins its thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

namespace timers {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

namespace detail {
struct Core;
}

// Cancels the one timer it was made for. A default handle (or one whose service is gone) does nothing.
class Handle {
 public:
  Handle() = default;
  // True when the timer was still waiting: its work will never run.
  bool cancel();

 private:
  friend class Service;
  Handle(std::weak_ptr<detail::Core> core, std::pair<TimePoint, std::uint64_t> key)
      : core_(std::move(core)), key_(key) {}
  std::weak_ptr<detail::Core> core_;
  std::pair<TimePoint, std::uint64_t> key_{};
};

class Service {
 public:
  Service();
  ~Service();  // stop()
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Runs fn once, `delay` after now by timing::clock().
  Handle after(Duration delay, std::function<void()> fn);

  // Timers waiting: neither fired nor cancelled.
  std::size_t pending();
  // How long until the earliest waiting timer is due, by the clock (zero or less when it is due already).
  std::optional<Duration> next_due_in();
  // True when no timer due by the clock's now is waiting or running. Tests move a manual clock on, then
  // wait for this before they look.
  bool settled();
  // Drops the timers still waiting and joins the thread (a timer's work under way finishes first). Nothing
  // runs afterwards: the end of the program.
  void stop();

 private:
  void loop(std::stop_token stop);
  std::shared_ptr<detail::Core> core_;
  std::jthread thread_;
};

// The process-wide service. It is a function-local static: the end of the process destroys it, which
// joins its thread.
Service& service();
inline Handle after(Duration delay, std::function<void()> fn) { return service().after(delay, std::move(fn)); }

}  // namespace timers
