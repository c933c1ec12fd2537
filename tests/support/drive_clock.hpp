#pragma once
// Runs work that sleeps on the injectable clock, without the wait: the work runs on another thread and
// the manual clock is moved on by `step` whenever somebody sleeps on it, until the work returns.

#include <chrono>
#include <future>
#include <utility>

#include "timing.hpp"

namespace testing_support {

template <class F>
auto drive_clock(timing::ManualClock& clock, F f, std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  auto fut = std::async(std::launch::async, std::move(f));
  while (fut.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    if (clock.sleepers() > 0) clock.advance(step);
  }
  return fut.get();
}

}  // namespace testing_support
