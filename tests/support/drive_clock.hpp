#pragma once
// Runs work that sleeps on the injectable clock, without the wait: the work runs on another thread and
// the manual clock is moved on by `step` whenever somebody sleeps on it, until the work returns.
// And the timer service on a manual clock: move the clock on, then wait until every timer due has run.

#include <chrono>
#include <future>
#include <thread>
#include <utility>

#include "core/timers.hpp"
#include "core/timing.hpp"

namespace testing_support {

template <class F>
auto drive_clock(timing::ManualClock& clock, F f, std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  auto fut = std::async(std::launch::async, std::move(f));
  while (fut.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    if (clock.sleepers() > 0) clock.advance(step);
  }
  return fut.get();
}

// Waits until the timer service has run every timer due by the clock's now.
inline void settle_timers(timers::Service& service = timers::service()) {
  while (!service.settled()) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// Moves the clock on by d and waits until every timer due by then has run.
inline void advance_timers(timing::ManualClock& clock, std::chrono::steady_clock::duration d,
                           timers::Service& service = timers::service()) {
  clock.advance(d);
  settle_timers(service);
}

// Runs every timer still waiting, each at its own time: the clock moves to the next deadline, again and
// again, until none is left.
inline void drain_timers(timing::ManualClock& clock, timers::Service& service = timers::service()) {
  while (auto next = service.next_due_in()) {
    advance_timers(clock, *next > std::chrono::steady_clock::duration::zero() ? *next
                                                                                : std::chrono::steady_clock::duration::zero(),
                   service);
  }
}

}  // namespace testing_support
