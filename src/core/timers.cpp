#include "core/timers.hpp"

#include <exception>

#include "core/debug_log.hpp"
#include "core/timing.hpp"

namespace timers {

namespace detail {
struct Core {
  std::mutex mu;
  std::condition_variable_any cv;  // the thread waits here while nothing is waiting
  std::map<std::pair<TimePoint, std::uint64_t>, std::function<void()>> waiting;
  std::uint64_t next_id = 0;
  bool running = false;              // a timer's work is under way on the thread
  std::stop_source wake;             // ends the thread's current sleep on the clock (a new timer came)
};
}  // namespace detail

bool Handle::cancel() {
  auto core = core_.lock();
  if (!core) return false;
  std::function<void()> dropped;  // destroyed outside the lock: it may hold anything
  {
    std::lock_guard lock(core->mu);
    auto it = core->waiting.find(key_);
    if (it == core->waiting.end()) return false;
    // the thread may sleep toward this one: have it look again (and stop counting as a sleeper)
    if (it == core->waiting.begin()) core->wake.request_stop();
    dropped = std::move(it->second);
    core->waiting.erase(it);
  }
  return true;
}

Service::Service() : core_(std::make_shared<detail::Core>()) {
  thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
}

Service::~Service() { stop(); }

void Service::stop() {
  thread_.request_stop();
  decltype(core_->waiting) dropped;  // destroyed outside the lock: the work may hold anything
  {
    std::lock_guard lock(core_->mu);
    core_->wake.request_stop();
    dropped.swap(core_->waiting);
  }
  core_->cv.notify_all();
  if (thread_.joinable()) thread_.join();
}

Handle Service::after(Duration delay, std::function<void()> fn) {
  const TimePoint due = timing::clock().steady_now() + delay;
  std::pair<TimePoint, std::uint64_t> key;
  {
    std::lock_guard lock(core_->mu);
    key = {due, core_->next_id++};
    core_->waiting.emplace(key, std::move(fn));
    // the thread sleeps toward a later deadline, or none: have it look again
    core_->wake.request_stop();
  }
  core_->cv.notify_all();
  return Handle(core_, key);
}

std::size_t Service::pending() {
  std::lock_guard lock(core_->mu);
  return core_->waiting.size();
}

std::optional<Duration> Service::next_due_in() {
  std::lock_guard lock(core_->mu);
  if (core_->waiting.empty()) return std::nullopt;
  return core_->waiting.begin()->first.first - timing::clock().steady_now();
}

bool Service::settled() {
  std::lock_guard lock(core_->mu);
  if (core_->running) return false;
  return core_->waiting.empty() || core_->waiting.begin()->first.first > timing::clock().steady_now();
}

void Service::loop(std::stop_token stop) {
  auto& core = *core_;
  std::unique_lock lock(core.mu);
  while (!stop.stop_requested()) {
    if (core.waiting.empty()) {
      core.cv.wait(lock, stop, [&] { return !core.waiting.empty(); });
      continue;
    }
    auto first = core.waiting.begin();
    const TimePoint due = first->first.first;
    if (due > timing::clock().steady_now()) {
      core.wake = std::stop_source();
      auto woken = core.wake.get_token();
      lock.unlock();
      // the clock is asked afresh every time round: a test may have installed another one meanwhile
      timing::clock().sleep_until(due, woken);
      lock.lock();
      continue;
    }
    auto fn = std::move(first->second);
    core.waiting.erase(first);
    core.running = true;
    lock.unlock();
    try {
      fn();
    } catch (const std::exception& e) {
      debug_log::log(std::string("[timers] a timer's work failed: ") + e.what());
    } catch (...) {
      debug_log::log("[timers] a timer's work failed");
    }
    fn = nullptr;
    lock.lock();
    core.running = false;
  }
}

Service& service() {
  static Service s;
  return s;
}

}  // namespace timers
