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

#include "paths.hpp"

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

int SingleInstance::poll() {
  int served = 0;
  if (listen_fd_ < 0) return 0;
  for (;;) {
    int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) break;
    char buf[16] = {};
    pollfd p{c, POLLIN, 0};
    ssize_t n = ::poll(&p, 1, 500) == 1 ? ::recv(c, buf, sizeof buf - 1, 0) : -1;
    if (n > 0 && std::string_view(buf, static_cast<size_t>(n)).starts_with("show")) {
      (void)::send(c, "ok\n", 3, MSG_NOSIGNAL);
      ++served;
      if (on_show_) on_show_();
    }
    ::close(c);
  }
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
}

}  // namespace shell
