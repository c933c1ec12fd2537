// One program per user: a second claim in the same folder hands over to the first and does not run.

#include <glib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "shell/single_instance.hpp"
#include "core/timing.hpp"

namespace {

using Role = shell::SingleInstance::Role;

TEST(SingleInstance, ASecondStartAsksTheFirstToShowAndStepsAside) {
  auto dir = std::filesystem::temp_directory_path() / "zdv-single";
  std::filesystem::remove_all(dir);
  std::atomic<int> shown{0};
  Role role;
  std::string note;
  auto first = shell::SingleInstance::claim(dir, [&] { ++shown; }, role, note);
  ASSERT_TRUE(first);
  EXPECT_EQ(role, Role::primary);
  EXPECT_TRUE(note.empty()) << note;
  EXPECT_EQ(std::filesystem::status(dir / "instance.sock").permissions() & std::filesystem::perms::others_all,
            std::filesystem::perms::none);

  std::atomic<bool> done{false};
  std::thread server([&] {
    while (!done) {
      first->poll();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  Role second_role;
  auto second = shell::SingleInstance::claim(dir, [] {}, second_role, note);
  EXPECT_FALSE(second);
  EXPECT_EQ(second_role, Role::secondary);
  EXPECT_TRUE(note.empty()) << note;
  done = true;
  server.join();
  EXPECT_EQ(shown.load(), 1);

  // once the first is gone (a crash leaves its socket behind), the next start runs
  first.reset();
  auto third = shell::SingleInstance::claim(dir, [] {}, role, note);
  ASSERT_TRUE(third);
  EXPECT_EQ(role, Role::primary);
  third.reset();
  std::filesystem::remove_all(dir);
}

// A local peer that connects and then sends nothing (or only part of a request).
int connect_to(const std::filesystem::path& sock) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True once the other end has closed (nothing else ever arrives on an idle peer).
bool closed_by_server(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) != 1) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

struct ClockGuard {
  timing::ManualClock clock;
  ClockGuard() { timing::install(&clock); }
  ~ClockGuard() { timing::install(nullptr); }
};

// Idle local connections once held the main thread for half a second each, so forty of them froze the
// window and a second start for twenty seconds. Served on the main loop now: the second start is answered
// while every idle connection is still open (the clock stands still, so none has run out), and they are
// closed once their time limit has passed.
TEST(SingleInstance, IdleConnectionsDoNotDelayASecondStartAndAreClosedInTime) {
  ClockGuard time;
  auto dir = std::filesystem::temp_directory_path() / "zdv-single-idle";
  std::filesystem::remove_all(dir);
  std::vector<int> idle;
  std::atomic<int> shown{0};
  std::atomic<int> open_when_shown{-1};
  Role role;
  std::string note;
  auto first = shell::SingleInstance::claim(
      dir,
      [&] {
        int open = 0;
        for (int fd : idle) open += !closed_by_server(fd);
        open_when_shown = open;
        ++shown;
      },
      role, note);
  ASSERT_TRUE(first);
  first->attach();

  std::atomic<bool> done{false};
  std::thread loop([&] {
    while (!done) {
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (int i = 0; i < 40; ++i) idle.push_back(connect_to(dir / "instance.sock"));
  // one more peer sends half a request and stops: it must not be taken for a show request
  int partial = connect_to(dir / "instance.sock");
  ASSERT_EQ(::send(partial, "sh", 2, MSG_NOSIGNAL), 2);
  Role second_role;
  auto second = shell::SingleInstance::claim(dir, [] {}, second_role, note);
  done = true;
  loop.join();
  EXPECT_FALSE(second);
  EXPECT_EQ(second_role, Role::secondary);
  EXPECT_TRUE(note.empty()) << note;
  EXPECT_EQ(shown.load(), 1);
  EXPECT_EQ(open_when_shown.load(), 40);
  for (int fd : idle) EXPECT_GE(fd, 0);
  EXPECT_EQ(first->waiting(), 41u);

  // not before their limit, then each is closed by the loop's sweep
  time.clock.advance(shell::SingleInstance::IDLE_LIMIT - std::chrono::milliseconds(1));
  for (int i = 0; i < 3; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(first->waiting(), 41u);
  time.clock.advance(std::chrono::milliseconds(1));
  for (int i = 0; i < 100 && first->waiting() > 0; ++i) g_main_context_iteration(nullptr, TRUE);
  EXPECT_EQ(first->waiting(), 0u);
  int closed = 0;
  for (int fd : idle) closed += closed_by_server(fd);
  EXPECT_EQ(closed, 40);
  EXPECT_TRUE(closed_by_server(partial));
  EXPECT_EQ(shown.load(), 1);
  for (int fd : idle) ::close(fd);
  ::close(partial);
  first.reset();
  std::filesystem::remove_all(dir);
}

// A request that arrives in pieces is still one request; anything but "show" is closed unanswered.
TEST(SingleInstance, RequestsAreReadWhateverWayTheirBytesArrive) {
  ClockGuard time;
  auto dir = std::filesystem::temp_directory_path() / "zdv-single-pieces";
  std::filesystem::remove_all(dir);
  int shown = 0;
  Role role;
  std::string note;
  auto first = shell::SingleInstance::claim(dir, [&] { ++shown; }, role, note);
  ASSERT_TRUE(first);
  struct Case {
    std::vector<std::string> pieces;
    bool close_after;
    bool served;
  };
  const Case cases[] = {
      {{"sh", "ow\n"}, false, true},
      {{"show"}, true, true},  // no newline, then the peer closes its side
      {{"hide\n"}, false, false},
      {{"", ""}, true, false},  // nothing at all, then closed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pieces.front() + "|" + c.pieces.back());
    int fd = connect_to(dir / "instance.sock");
    ASSERT_GE(fd, 0);
    int served = 0;
    for (const auto& piece : c.pieces) {
      if (!piece.empty()) {
        ASSERT_EQ(::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL), ssize_t(piece.size()));
      }
      served += first->poll();
    }
    if (c.close_after) ::shutdown(fd, SHUT_WR);
    served += first->poll();
    EXPECT_EQ(served, c.served ? 1 : 0);
    EXPECT_EQ(first->waiting(), 0u);
    char ack[8] = {};
    ssize_t n = ::recv(fd, ack, sizeof ack, 0);
    EXPECT_EQ(std::string(ack, n > 0 ? size_t(n) : 0), c.served ? "ok\n" : "");
    ::close(fd);
  }
  EXPECT_EQ(shown, 2);
  first.reset();
  std::filesystem::remove_all(dir);
}

TEST(SingleInstance, AFolderThatCannotBeMadeRunsAlone) {
  auto file = std::filesystem::temp_directory_path() / "zdv-single-file";
  { std::FILE* f = std::fopen(file.c_str(), "w"); std::fclose(f); }
  Role role;
  std::string note;
  auto r = shell::SingleInstance::claim(file / "sub", [] {}, role, note);
  EXPECT_FALSE(r);
  EXPECT_EQ(role, Role::alone);
  EXPECT_FALSE(note.empty());
  std::filesystem::remove(file);
}

}  // namespace
