#include "core/session.hpp"

#include <system_error>
#include <utility>

Session::~Session() { stop(); }

std::expected<void, std::string> Session::spawn(std::function<void(std::stop_token)> fn) {
  std::lock_guard lock(mu_);
  try {
    threads_.emplace_back([fn = std::move(fn), token = stop_.get_token()] { fn(token); });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

void Session::stop() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    stop_.request_stop();
    threads = std::exchange(threads_, {});
    stop_ = std::stop_source();  // the next spawn starts afresh
  }
  for (auto& t : threads) t.join();  // outside the lock: a thread of this session may spawn meanwhile
}

bool Session::running() {
  std::lock_guard lock(mu_);
  return !threads_.empty();
}
