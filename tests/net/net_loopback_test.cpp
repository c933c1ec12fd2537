// The loopback server's room for connections, against hostile peers on real sockets: connections that
// send a request line and stall, or nothing at all, must not push out a real request, whether it has not
// been read yet or has not even been sent.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <cstddef>
#include <deque>
#include <functional>
#include <iterator>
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

// The threads of this process, by their ids.
std::vector<int> threads() {
  std::vector<int> out;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') out.push_back(std::stoi(e->d_name));
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The CPU time a thread of this process has used, read through a descriptor opened beforehand (none may
// be left to open one when it is read).
class ThreadCpu {
 public:
  explicit ThreadCpu(int tid) : fd_(::open(("/proc/self/task/" + std::to_string(tid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~ThreadCpu() { ::close(fd_); }
  ThreadCpu(const ThreadCpu&) = delete;
  ThreadCpu& operator=(const ThreadCpu&) = delete;
  std::chrono::milliseconds used() const {
    char buf[1024];
    const auto n = ::pread(fd_, buf, sizeof buf - 1, 0);
    if (n <= 0) return std::chrono::milliseconds::max();
    buf[n] = '\0';
    // after the name in parentheses: the state, then ten fields, then the user and system time in ticks
    const char* p = std::strrchr(buf, ')');
    long long utime = 0, stime = 0;
    if (!p || std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lld %lld", &utime, &stime) != 2)
      return std::chrono::milliseconds::max();
    return std::chrono::milliseconds((utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK));
  }

 private:
  int fd_;
};

// Uses up the process's descriptors but `spare`: the limit lowered to 1024 for the while (or kept, when
// lower) and the rest taken. Gives both back when it goes.
class UsedUp {
 public:
  explicit UsedUp(std::size_t spare) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 1024);
    ::setrlimit(RLIMIT_NOFILE, &low);
    const int base = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (base >= 0) taken_.push_back(base);
    for (int fd; base >= 0 && (fd = ::fcntl(base, F_DUPFD_CLOEXEC, 0)) >= 0;) taken_.push_back(fd);
    for (; spare > 0 && !taken_.empty(); --spare) {
      ::close(taken_.back());
      taken_.pop_back();
    }
  }
  ~UsedUp() {
    for (int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  UsedUp(const UsedUp&) = delete;
  UsedUp& operator=(const UsedUp&) = delete;
  // No descriptor is left: one more cannot be had.
  bool full() const {
    const int fd = ::fcntl(taken_.empty() ? 0 : taken_.front(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return errno == EMFILE;
    ::close(fd);
    return false;
  }

 private:
  rlimit saved_{};
  std::vector<int> taken_;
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
    const auto before = threads();
    start();
    const auto after = threads();
    std::vector<int> started;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(started));
    ASSERT_EQ(started.size(), 1u) << "the serving thread is not told apart";
    serving_thread_ = started.front();
  }
  void TearDown() override {
    release();
    if (server_) server_->stop();
  }
  virtual void start() { server_->start(); }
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
  int serving_thread_ = 0;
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

// With the process's descriptors used up, a callback that comes waits in the kernel's queue without the
// serving thread spinning on it: over a second (a measurement: what is bounded is the thread's CPU time) it
// uses under a fifth of it. Once descriptors are free again, the callback is answered.
TEST_F(Room, UsedUpDescriptorsDoNotBusyTheServerAndTheCallbackIsAnsweredOnceOneIsFree) {
  const ThreadCpu cpu(serving_thread_);
  RawClient browser(port());
  ASSERT_TRUE(browser.connected());
  auto used_up = std::make_unique<UsedUp>(0);
  ASSERT_TRUE(used_up->full());
  ASSERT_TRUE(browser.send(CALLBACK));
  const auto from = cpu.used();
  const auto since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - since < 1s && cpu.used() - from < 200ms)
    std::this_thread::sleep_for(10ms);
  const auto used = cpu.used() - from;
  const auto over = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
  used_up.reset();
  EXPECT_LT(used, 200ms) << "the serving thread was busy for " << used.count() << " ms of " << over.count();
  EXPECT_TRUE(browser.answer().starts_with("HTTP/1.1 200 OK"));
}

// With exactly as many descriptors spare as there is room for connections, and all of them taken (the
// oldest by a request that stalls, the rest by connections that sent no request line), a callback still
// gets in: the oldest idle one makes room at once, before anyone's time is up (the stalled request, the
// first whose time would be up, is still there), and the rest stay.
TEST_F(Room, WithDescriptorsForTheRoomOnlyAnIdleConnectionStillMakesRoom) {
  RawClient staller(port());
  ASSERT_TRUE(staller.connected());
  std::vector<std::unique_ptr<RawClient>> idle;
  for (std::size_t i = 1; i < net::LOOPBACK_CONNECTION_LIMIT; ++i) {
    idle.push_back(std::make_unique<RawClient>(port()));
    ASSERT_TRUE(idle.back()->connected());
  }
  RawClient browser(port());
  ASSERT_TRUE(browser.connected());
  UsedUp used_up(net::LOOPBACK_CONNECTION_LIMIT);
  ASSERT_TRUE(staller.send(STALL));
  for (auto& c : idle) ASSERT_TRUE(c->send("G"));  // a byte, no request line: handed over, and idle
  ASSERT_TRUE(testing_support::eventually([&] { return used_up.full(); }, 20s)) << "the connections were not taken";
  ASSERT_TRUE(browser.send(CALLBACK));
  const std::string answer = browser.answer();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer.substr(0, 60);
  EXPECT_FALSE(staller.ended()) << "the callback was let in only once the oldest connection's time was up";
  const auto ended = std::count_if(idle.begin(), idle.end(), [](const auto& c) { return c->ended(); });
  EXPECT_EQ(ended, 1) << "idle connections that ended";
}

// Holds each accept4 of the threads that run() starts (the server's, here) while a check of the test's
// runs, then lets it go on: a seccomp filter on a thread of the watch's own, which runs the calls, and whose
// user notifications another thread of its own, without the filter, answers. The filter goes with the
// threads that carry it.
class AcceptWatch {
 public:
  using Check = std::function<void()>;
  explicit AcceptWatch(Check check) : check_(std::move(check)) {
    runner_ = std::jthread([this](std::stop_token stop) { serve(stop); });
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return ready_; });
    }
    // started here, without the filter: the check may accept
    if (notices_ >= 0 && (stop_ = ::eventfd(0, EFD_CLOEXEC)) >= 0) watcher_ = std::jthread([this] { watch(); });
  }
  ~AcceptWatch() {
    runner_.request_stop();
    runner_.join();
    const std::uint64_t one = 1;
    if (stop_ >= 0) (void)!::write(stop_, &one, sizeof one);
    if (watcher_.joinable()) watcher_.join();
    if (notices_ >= 0) ::close(notices_);
    if (stop_ >= 0) ::close(stop_);
  }
  AcceptWatch(const AcceptWatch&) = delete;
  AcceptWatch& operator=(const AcceptWatch&) = delete;
  bool watching() const { return watcher_.joinable(); }
  // Runs `call` on the watched thread, and waits for it.
  void run(std::function<void()> call) {
    std::unique_lock lock(mu_);
    job_ = std::move(call);
    changed_.notify_all();
    changed_.wait(lock, [&] { return !job_; });
  }

 private:
  void serve(std::stop_token stop) {
#if defined(__x86_64__)
    constexpr std::uint32_t ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr std::uint32_t ARCH = AUDIT_ARCH_AARCH64;
#endif
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ARCH, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_accept4, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0) {
      notices_ = static_cast<int>(
          ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog));
    }
    std::unique_lock lock(mu_);
    ready_ = true;
    changed_.notify_all();
    while (changed_.wait(lock, stop, [&] { return job_ != nullptr; })) {
      job_();
      job_ = nullptr;
      changed_.notify_all();
    }
  }
  void watch() {
    for (;;) {
      pollfd p[2] = {{notices_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
      if (p[1].revents || (p[0].revents & (POLLHUP | POLLERR))) return;  // stopped, or the threads are gone
      if (!(p[0].revents & POLLIN)) continue;
      seccomp_notif notice{};
      if (::ioctl(notices_, SECCOMP_IOCTL_NOTIF_RECV, &notice) != 0) continue;
      check_();
      seccomp_notif_resp answer{};
      answer.id = notice.id;
      answer.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
      ::ioctl(notices_, SECCOMP_IOCTL_NOTIF_SEND, &answer);
    }
  }

  Check check_;
  std::mutex mu_;
  std::condition_variable_any changed_;
  bool ready_ = false;
  std::function<void()> job_;
  int notices_ = -1;
  int stop_ = -1;
  std::jthread watcher_;
  std::jthread runner_;
};

// The loopback server, started under an AcceptWatch whose check the test sets.
class WatchedRoom : public Room {
 protected:
  void SetUp() override {
    watch_ = std::make_unique<AcceptWatch>([this] {
      std::lock_guard lock(check_mu_);
      if (check_) check_();
    });
    Room::SetUp();
  }
  void start() override {
    watch_->run([this] { server_->start(); });
  }
  void TearDown() override {
    Room::TearDown();
    watch_.reset();
  }
  void set_check(AcceptWatch::Check check) {
    std::lock_guard lock(check_mu_);
    check_ = std::move(check);
  }
  std::unique_ptr<AcceptWatch> watch_;
  std::mutex check_mu_;
  AcceptWatch::Check check_;
};

int local_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) return -1;
  return ntohs(a.sin_port);
}
int peer_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) return -1;
  return ntohs(a.sin_port);
}

// At the limit, with no descriptor left, a connection is pushed out only for one that was accepted. Here
// the connection queued goes from the queue (the test takes it) while the server's accept is held after the
// server saw it queued: the accept finds nothing, and every connection the server held is still there.
// A callback after it still gets in, and only one idle connection makes room for it.
TEST_F(WatchedRoom, AConnectionIsPushedOutOnlyForOneAccepted) {
  ASSERT_TRUE(watch_->watching()) << "no seccomp user notification here";
  RawClient staller(port());
  ASSERT_TRUE(staller.connected());
  std::vector<std::unique_ptr<RawClient>> idle;
  for (std::size_t i = 1; i < net::LOOPBACK_CONNECTION_LIMIT; ++i) {
    idle.push_back(std::make_unique<RawClient>(port()));
    ASSERT_TRUE(idle.back()->connected());
  }
  RawClient goer(port());  // queued, and gone before the server takes it
  RawClient browser(port());
  ASSERT_TRUE(goer.connected() && browser.connected());
  UsedUp used_up(net::LOOPBACK_CONNECTION_LIMIT);
  ASSERT_TRUE(staller.send(STALL));
  for (auto& c : idle) ASSERT_TRUE(c->send("G"));
  ASSERT_TRUE(testing_support::eventually([&] { return used_up.full(); }, 20s)) << "the connections were not taken";
  // the server's descriptors, found without opening one: its listener, and its connections with their peers
  int listener = -1;
  std::vector<std::pair<int, int>> held;
  for (int fd = 0; fd < 1024; ++fd) {
    if (local_port(fd) != port()) continue;
    int listening = 0;
    socklen_t len = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening) listener = fd;
    else if (peer_port(fd) > 0) held.emplace_back(fd, peer_port(fd));
  }
  ASSERT_GE(listener, 0);
  ASSERT_EQ(held.size(), net::LOOPBACK_CONNECTION_LIMIT);
  std::atomic<bool> taken{false};
  std::atomic<int> still_held{-1};
  struct Unset {  // before what the check holds goes
    std::function<void()> unset;
    ~Unset() { unset(); }
  } unset{[this] { set_check({}); }};
  set_check([&] {
    if (taken) return;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // no descriptor for it either: the server's accept fails too
    ::close(fd);
    still_held = static_cast<int>(
        std::count_if(held.begin(), held.end(), [](const auto& h) { return peer_port(h.first) == h.second; }));
    taken = true;
  });
  ASSERT_TRUE(goer.send(CALLBACK));
  ASSERT_TRUE(testing_support::eventually([&] { return taken.load(); }, 20s)) << "the queued connection was not taken";
  set_check({});
  EXPECT_EQ(still_held, static_cast<int>(net::LOOPBACK_CONNECTION_LIMIT))
      << "connections were pushed out for one that was not accepted";
  ASSERT_TRUE(browser.send(CALLBACK));
  const std::string answer = browser.answer();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer.substr(0, 60);
  EXPECT_FALSE(staller.ended());
  const auto ended = std::count_if(idle.begin(), idle.end(), [](const auto& c) { return c->ended(); });
  EXPECT_EQ(ended, 1) << "idle connections that ended";
}

}  // namespace
