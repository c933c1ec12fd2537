#pragma once
// The owner of a group of threads that end together: the level meters and the start-up work (app/lib.cpp).
// Meeting captures and interviews keep and join their own threads (meeting_capture, interview_session).
// Every thread spawned here gets the session's stop token; stop() asks them all to end and joins them, and
// so does the destructor. Nothing is detached.
//
// stop() must not be called from one of the session's own threads (it would wait for itself).

#include <expected>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

class Session {
 public:
  Session() = default;
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs fn(stop token) on a new thread this session owns; answers why when no thread can be started.
  // A spawn after stop() starts the session afresh.
  std::expected<void, std::string> spawn(std::function<void(std::stop_token)> fn);
  // Asks every thread to end and waits until they have.
  void stop();
  // True while threads spawned since the last stop() are held (whether or not they have returned yet).
  bool running();

 private:
  std::mutex mu_;
  std::stop_source stop_;
  std::vector<std::jthread> threads_;
};
