// The loopback server's room for connections, against hostile peers on real sockets: connections that
// send a request line and stall, or nothing at all, must not push out a real request, whether it has not
// been read yet or has not even been sent.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>

#include "net/loopback.hpp"
#include "support/eventually.hpp"
#include "support/raw_client.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::RawClient;

const std::string STALL = "GET /cb HTTP/1.1\r\n";  // a request line, and then nothing more
const std::string CALLBACK = "GET /cb?code=c HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// Threads that keep opening connections to the server, each holding its newest `held` open and sending
// `sends` on every one (nothing at all when empty); stopped and joined when it goes.
class Crowd {
 public:
  Crowd(int port, int threads, std::size_t held, std::string sends) : sends_(std::move(sends)) {
    for (int t = 0; t < threads; ++t) {
      threads_.emplace_back([this, port, held](std::stop_token st) {
        std::deque<std::unique_ptr<RawClient>> open;
        while (!st.stop_requested()) {
          auto c = std::make_unique<RawClient>(port);
          if (c->connected() && (sends_.empty() || c->send(sends_))) ++opened_;
          open.push_back(std::move(c));
          if (open.size() > held) open.pop_front();
        }
      });
    }
  }
  int opened() const { return opened_; }

 private:
  std::string sends_;
  std::atomic<int> opened_{0};
  std::vector<std::jthread> threads_;  // last: stopped and joined before the rest goes
};

// A server with the callback route and one that holds the serving thread until the test lets it go.
class Room : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bound = net::LoopbackServer::bind();
    ASSERT_TRUE(bound) << bound.error();
    server_ = std::move(*bound);
    server_->route("GET", "/cb", [](const net::LoopbackRequest&, net::LoopbackResponse& res) {
      res.set_content("ok", "text/plain");
    });
    server_->route("GET", "/hold", [this](const net::LoopbackRequest&, net::LoopbackResponse& res) {
      std::unique_lock lock(mu_);
      holding_ = true;
      held_.notify_all();
      held_.wait_for(lock, 60s, [&] { return released_; });
      res.set_content("held", "text/plain");
    });
    server_->start();
  }
  void TearDown() override {
    release();
    if (server_) server_->stop();
  }
  int port() const { return server_->port(); }
  bool holding() {
    std::unique_lock lock(mu_);
    return held_.wait_for(lock, 60s, [&] { return holding_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    held_.notify_all();
  }

  // Fills every place but one with connections that sent a request line and stalled, and the last with
  // a request whose handler holds the server (the stalled ones, older, are read by then); answers them.
  std::vector<std::unique_ptr<RawClient>> fill(RawClient& holder) {
    std::vector<std::unique_ptr<RawClient>> stalled;
    for (std::size_t i = 0; i + 1 < net::LOOPBACK_CONNECTION_LIMIT; ++i) {
      stalled.push_back(std::make_unique<RawClient>(port()));
      EXPECT_TRUE(stalled.back()->connected() && stalled.back()->send(STALL));
    }
    EXPECT_TRUE(holder.send("GET /hold HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_TRUE(holding());
    return stalled;
  }

  std::unique_ptr<net::LoopbackServer> server_;
  std::mutex mu_;
  std::condition_variable held_;
  bool holding_ = false;
  bool released_ = false;
};

// The server is full of stalled requests and busy while a real request and a staller come, so both are
// accepted together: the staller must not make room by pushing out the real request, which has been
// sent but not yet read.
TEST_F(Room, ARequestNotYetReadIsNotPushedOutByStalledOnes) {
  RawClient holder(port());
  const auto stalled = fill(holder);
  RawClient real(port());
  ASSERT_TRUE(real.connected() && real.send(CALLBACK));
  std::vector<std::unique_ptr<RawClient>> later;
  for (int i = 0; i < 4; ++i) {
    later.push_back(std::make_unique<RawClient>(port()));
    ASSERT_TRUE(later.back()->connected() && later.back()->send(STALL));
  }
  release();
  EXPECT_TRUE(holder.answer().starts_with("HTTP/1.1 200 OK"));
  const std::string answer = real.answer();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << "the real request was pushed out: " << answer.substr(0, 60);
}

// A browser's request comes a moment after its connection: a staller that comes in between, and a
// request after it that is answered (so the staller has been taken in), must not push the browser's
// connection out as idle before its request could come.
TEST_F(Room, AConnectionIsNotJudgedIdleBeforeItsRequestCouldCome) {
  RawClient holder(port());
  const auto stalled = fill(holder);
  release();
  EXPECT_TRUE(holder.answer().starts_with("HTTP/1.1 200 OK"));
  RawClient real(port());
  ASSERT_TRUE(real.connected());
  RawClient staller(port());
  ASSERT_TRUE(staller.connected() && staller.send(STALL));
  RawClient probe(port());
  ASSERT_TRUE(probe.send(CALLBACK));
  ASSERT_TRUE(probe.answer().starts_with("HTTP/1.1 200 OK"));
  real.send(CALLBACK);  // fails only once the connection has been pushed out
  const std::string answer = real.answer();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << "the connection was pushed out: " << answer.substr(0, 60);
}

// Peers that keep opening connections, each sending a request line and stalling (or nothing at all),
// while a browser's callbacks come one after another: every callback is answered.
TEST_F(Room, EveryCallbackIsAnsweredWhileStalledConnectionsChurn) {
  struct Case {
    const char* what;
    std::string sends;
  };
  const std::vector<Case> cases = {{"request lines", STALL}, {"nothing", ""}};
  for (const auto& k : cases) {
    Crowd crowd(port(), 2, 2 * net::LOOPBACK_CONNECTION_LIMIT, k.sends);
    ASSERT_TRUE(testing_support::eventually([&] { return crowd.opened() > static_cast<int>(4 * net::LOOPBACK_CONNECTION_LIMIT); }))
        << k.what;
    constexpr int CALLBACKS = 40;
    int answered = 0;
    for (int i = 0; i < CALLBACKS; ++i) {
      httplib::Client browser("127.0.0.1", port());
      browser.set_connection_timeout(20, 0);
      browser.set_read_timeout(20, 0);
      auto res = browser.Get("/cb?code=" + std::to_string(i));
      if (res && res->status == 200 && res->body == "ok") ++answered;
    }
    EXPECT_EQ(answered, CALLBACKS) << k.what;
  }
}

// A browser may open a connection ahead and send its request on it a while later, here among a crowd of
// connections that send nothing at all. The kernel holds such connections back only as far as its queue
// for them goes (past it they come at once, empty, and are soon pushed out as idle): the browser's must
// still be there when its request comes.
TEST_F(Room, APreConnectedCallbackIsAnsweredInACrowdThatSendsNothing) {
  constexpr int THREADS = 4;
  constexpr std::size_t HELD = 100;
  Crowd crowd(port(), THREADS, HELD, "");
  ASSERT_TRUE(testing_support::eventually([&] { return crowd.opened() > static_cast<int>(2 * THREADS * HELD); }));
  constexpr int CALLBACKS = 40;
  int answered = 0;
  for (; answered < CALLBACKS; ++answered) {
    RawClient browser(port());
    std::this_thread::sleep_for(50ms);  // the browser's pause between its connection and its request
    if (!browser.connected() || !browser.send(CALLBACK) || !browser.answer().starts_with("HTTP/1.1 200 OK")) break;
  }
  EXPECT_EQ(answered, CALLBACKS) << "answered in a row before one that was not";
}

}  // namespace
