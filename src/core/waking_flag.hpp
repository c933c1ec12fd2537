#pragma once
// A flag that a thread can wait on: every store wakes the waiters, so a reader that acts only while it is
// raised sleeps for as long as it stays down instead of looking at it again and again. Reads cost what an
// atomic's do; a store takes a mutex (it changes seldom).

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>

class WakingFlag {
 public:
  bool load(std::memory_order order = std::memory_order_seq_cst) const noexcept { return on_.load(order); }
  operator bool() const noexcept { return load(); }
  void store(bool on, std::memory_order order = std::memory_order_seq_cst) {
    {
      std::lock_guard lock(mu_);  // a waiter between its look and its sleep holds it: no rise is missed
      on_.store(on, order);
    }
    if (on) cv_.notify_all();
  }
  WakingFlag& operator=(bool on) {
    store(on);
    return *this;
  }
  // Waits until the flag is raised; answers false, at once, when stop is requested.
  bool wait_raised(std::stop_token stop) {
    std::unique_lock lock(mu_);
    ++waiters_;
    const bool raised = cv_.wait(lock, stop, [&] { return on_.load(std::memory_order_acquire); });
    --waiters_;
    return raised && !stop.stop_requested();
  }
  // Threads waiting for a rise now.
  int waiters() {
    std::lock_guard lock(mu_);
    return waiters_;
  }

 private:
  std::atomic<bool> on_{false};
  std::mutex mu_;
  std::condition_variable_any cv_;
  int waiters_ = 0;
};
