/*
 * Runs jobs on detached threads fed from two separate queues, each guarded by its own mutex and
 * condition variable. One queue has a single worker, which takes jobs from the front and finishes
 * each before the next. The other starts a worker whenever queued jobs outnumber the waiting ones.
 * Both release the lock before running a job, so a job may itself post more.
 */
#include "exec.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace exec {
namespace {

using namespace std::chrono_literals;

// Both queues live for the whole process (never destroyed), so a worker still running at exit never
// touches a destroyed object.
struct Serial {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;

  Serial() {
    std::thread([this] {
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return !jobs.empty(); });
          job = std::move(jobs.front());
          jobs.pop_front();
        }
        job();
      }
    }).detach();
  }
};

struct Pool {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  int idle = 0;

  void post(std::function<void()> job) {
    bool spawn = false;
    {
      std::lock_guard lock(mu);
      jobs.push_back(std::move(job));
      // The count includes the job just pushed, and a notified worker stays idle until it wakes.
      // With one idle worker and one untaken job, a second push compares 1 < 2 and starts a
      // thread.
      spawn = idle < static_cast<int>(jobs.size());
    }
    if (spawn) {
      std::thread([this] { work(); }).detach();
    } else {
      cv.notify_one();
    }
  }

  void work() {
    std::unique_lock lock(mu);
    for (;;) {
      ++idle;
      bool got = cv.wait_for(lock, 10s, [&] { return !jobs.empty(); });
      --idle;
      if (!got) return;  // idle workers retire; the next burst starts new ones
      auto job = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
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

}  // namespace

void post_serial(std::function<void()> job) {
  auto& s = serial();
  {
    std::lock_guard lock(s.mu);
    s.jobs.push_back(std::move(job));
  }
  s.cv.notify_one();
}

void post_pool(std::function<void()> job) { pool().post(std::move(job)); }

}  // namespace exec
