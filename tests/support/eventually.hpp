#pragma once
// Polls a condition until it holds or the limit passes, for tests that wait on other threads; answers
// the last look. The limit is only ever reached when the test fails, so it is generous: a sanitizer build
// on a busy two-core machine passes, and a hang still fails in bounded time.

#include <chrono>
#include <thread>

namespace testing_support {

template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
    if (pred()) return true;
  }
  return pred();
}

}  // namespace testing_support
