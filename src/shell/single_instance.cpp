#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <glib-unix.h>

#include "core/paths.hpp"
#include "core/timing.hpp"

namespace shell {
namespace {

constexpr const char* SHOW = "show\n";

bool fill_address(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const auto& s = path.native();
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

// Asks the running instance to show itself; true once it has acknowledged.
bool ask_to_show(const std::filesystem::path& socket_path) {
  sockaddr_un addr;
  if (!fill_address(socket_path, addr)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::send(fd, SHOW, std::strlen(SHOW), MSG_NOSIGNAL) == static_cast<ssize_t>(std::strlen(SHOW));
  if (ok) {
    pollfd p{fd, POLLIN, 0};
    char ack[8];
    ok = ::poll(&p, 1, 2000) == 1 && ::recv(fd, ack, sizeof ack, 0) > 0;
  }
  ::close(fd);
  return ok;
}

enum class Request { incomplete, show, other };

// Reads what has arrived without waiting. A request is complete at its newline, at 15 bytes, or when the
// peer closes; it is a show request when it starts with "show".
Request read_request(int fd, std::string& got) {
  constexpr std::size_t kMax = 15;
  for (;;) {
    char buf[16];
    ssize_t n = ::recv(fd, buf, kMax - got.size(), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Request::incomplete : Request::other;
    got.append(buf, static_cast<size_t>(n));
    if (n == 0 || got.size() >= kMax || got.find('\n') != std::string::npos)
      return got.starts_with("show") ? Request::show : Request::other;
  }
}

}  // namespace

std::unique_ptr<SingleInstance> SingleInstance::claim(const std::filesystem::path& dir, std::function<void()> on_show,
                                                      Role& role, std::string& note) {
  role = Role::alone;
  if (auto ok = paths::ensure_private_dir(dir); !ok) {
    note = "the application folder cannot be made: " + ok.error();
    return nullptr;
  }
  const auto lock_path = dir / "instance.lock";
  const auto socket_path = dir / "instance.sock";
  sockaddr_un addr;
  if (!fill_address(socket_path, addr)) {
    note = "the application folder's path is too long for a socket";
    return nullptr;
  }
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) {
    note = fmt::format("{}: {}", lock_path.string(), std::strerror(errno));
    return nullptr;
  }
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock_fd);
    // the other instance may still be starting: give it a moment to listen
    for (int attempt = 0; attempt < 40; ++attempt) {
      if (ask_to_show(socket_path)) {
        role = Role::secondary;
        return nullptr;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    role = Role::secondary;
    note = "another instance holds the lock but does not answer";
    return nullptr;
  }

  std::unique_ptr<SingleInstance> self(new SingleInstance());
  self->lock_fd_ = lock_fd;
  self->socket_path_ = socket_path;
  self->on_show_ = std::move(on_show);
  ::unlink(socket_path.c_str());  // left by an instance that did not end cleanly
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    note = fmt::format("{}: {}", socket_path.string(), std::strerror(errno));
    if (fd >= 0) ::close(fd);
    role = Role::primary;  // the lock still keeps a second instance from running
    return self;
  }
  ::chmod(socket_path.c_str(), 0600);
  self->listen_fd_ = fd;
  role = Role::primary;
  return self;
}

SingleInstance::~SingleInstance() { release(); }

void SingleInstance::release() {
  if (source_) {
    g_source_remove(source_);
    source_ = 0;
  }
  if (sweep_) {
    g_source_remove(sweep_);
    sweep_ = 0;
  }
  for (auto& c : conns_) close_conn(c);
  conns_.clear();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    ::unlink(socket_path_.c_str());
  }
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
}

void SingleInstance::close_conn(Conn& c) {
  if (c.source) g_source_remove(c.source);
  c.source = 0;
  if (c.fd >= 0) ::close(c.fd);
  c.fd = -1;
}

// Each waiting connection is read when its bytes arrive; removing a watch from inside its own callback
// (poll() closing that connection) is allowed by GLib.
void SingleInstance::watch(Conn& c) {
  c.source = g_unix_fd_add(
      c.fd, G_IO_IN,
      [](gint, GIOCondition, gpointer self) -> gboolean {
        static_cast<SingleInstance*>(self)->poll();
        return G_SOURCE_CONTINUE;
      },
      this);
}

// A connection that never sends is closed by the next sweep past its deadline; the sweep runs only
// while connections wait.
void SingleInstance::arm_sweep() {
  if (!source_ || sweep_ || conns_.empty()) return;
  sweep_ = g_timeout_add(
      250,
      [](gpointer p) -> gboolean {
        auto* self = static_cast<SingleInstance*>(p);
        self->poll();
        if (!self->conns_.empty()) return G_SOURCE_CONTINUE;
        self->sweep_ = 0;
        return G_SOURCE_REMOVE;
      },
      this);
}

int SingleInstance::poll() {
  if (listen_fd_ < 0) return 0;
  const auto now = timing::clock().steady_now();
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0 && errno == EINTR) continue;
    if (fd < 0) break;
    if (conns_.size() >= MAX_WAITING) {
      close_conn(conns_.front());
      conns_.erase(conns_.begin());
    }
    conns_.push_back({.fd = fd, .deadline = now + IDLE_LIMIT});
    if (source_) watch(conns_.back());
  }
  int served = 0;
  for (auto it = conns_.begin(); it != conns_.end();) {
    const Request r = read_request(it->fd, it->got);
    if (r == Request::incomplete && now < it->deadline) {
      ++it;
      continue;
    }
    if (r == Request::show) {
      (void)::send(it->fd, "ok\n", 3, MSG_NOSIGNAL);
      ++served;
    }
    close_conn(*it);
    it = conns_.erase(it);
  }
  arm_sweep();
  // after the bookkeeping: showing the window may run the main loop's other sources
  for (int i = 0; i < served; ++i)
    if (on_show_) on_show_();
  return served;
}

void SingleInstance::attach() {
  if (listen_fd_ < 0 || source_) return;
  source_ = g_unix_fd_add(
      listen_fd_, G_IO_IN,
      [](gint, GIOCondition, gpointer self) -> gboolean {
        static_cast<SingleInstance*>(self)->poll();
        return G_SOURCE_CONTINUE;
      },
      this);
  for (auto& c : conns_) watch(c);
  arm_sweep();
}

}  // namespace shell
