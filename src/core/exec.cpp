#include "core/exec.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

namespace exec {
namespace {

using namespace std::chrono_literals;

// Both queues live for the whole process (never destroyed), so a job still posting at exit never touches
// a destroyed object; their threads are joined by shutdown(), which exit() runs (the app leaves with _Exit).
struct Serial {
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<std::function<void()>> jobs;
  std::jthread thread;  // started by the first post
  std::atomic<int> unfinished{0};  // queued or under way

  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mu);
      unfinished.fetch_add(1);
      jobs.push_back(std::move(job));
      if (!thread.joinable()) thread = std::jthread([this](std::stop_token stop) { work(stop); });
    }
    cv.notify_one();
  }

  void work(std::stop_token stop) {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu);
        if (!cv.wait(lock, stop, [&] { return !jobs.empty(); })) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      job();
      unfinished.fetch_sub(1);
    }
  }

  void shutdown() {
    std::jthread t;
    {
      std::lock_guard lock(mu);
      t = std::move(thread);
      unfinished.fetch_sub(static_cast<int>(jobs.size()));
      jobs.clear();
    }
    t.request_stop();  // wakes it if it waits; a job under way finishes first
    if (t.joinable()) t.join();
  }
};

struct Pool {
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<std::function<void()>> jobs;
  int idle = 0;
  std::uint64_t next_id = 0;
  std::stop_source stop;
  std::map<std::uint64_t, std::jthread> workers;
  std::vector<std::jthread> retired;  // returned (or returning) by themselves: the next post joins them

  void post(std::function<void()> job) {
    std::vector<std::jthread> done;
    bool spawned = false;
    {
      std::lock_guard lock(mu);
      jobs.push_back(std::move(job));
      done.swap(retired);
      if (idle < static_cast<int>(jobs.size())) {
        const auto id = next_id++;
        // the worker's first step takes the lock, so it finds itself in the table
        workers.emplace(id, std::jthread([this, id, token = stop.get_token()] { work(id, token); }));
        spawned = true;
      }
    }
    if (!spawned) cv.notify_one();
    for (auto& t : done) t.join();
  }

  void work(std::uint64_t id, std::stop_token token) {
    std::unique_lock lock(mu);
    for (;;) {
      ++idle;
      bool got = cv.wait_for(lock, token, 10s, [&] { return !jobs.empty(); });
      --idle;
      if (!got) {
        if (token.stop_requested()) return;  // shutdown joins it
        // idle workers retire; the next burst starts new ones
        auto self = workers.find(id);
        retired.push_back(std::move(self->second));
        workers.erase(self);
        return;
      }
      auto job = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  void shutdown() {
    std::vector<std::jthread> all;
    {
      std::lock_guard lock(mu);
      stop.request_stop();
      jobs.clear();
      for (auto& [id, t] : workers) all.push_back(std::move(t));
      workers.clear();
      for (auto& t : retired) all.push_back(std::move(t));
      retired.clear();
      stop = std::stop_source();  // a later post starts afresh
    }
    cv.notify_all();
    for (auto& t : all) t.join();
  }

  int threads() {
    std::lock_guard lock(mu);
    return static_cast<int>(workers.size() + retired.size());
  }
};

Serial& serial() {
  static auto* s = new Serial;
  return *s;
}

Pool& pool() {
  static auto* p = new Pool;
  return *p;
}

// The owner that joins the command threads when the process ends through exit() (tests).
struct JoinAtExit {
  ~JoinAtExit() { shutdown(); }
} join_at_exit;

}  // namespace

void post_serial(std::function<void()> job) { serial().post(std::move(job)); }

void post_pool(std::function<void()> job) { pool().post(std::move(job)); }

bool serial_busy() { return serial().unfinished.load() > 0; }

void shutdown() {
  serial().shutdown();
  pool().shutdown();
}

int pool_threads() { return pool().threads(); }

}  // namespace exec
