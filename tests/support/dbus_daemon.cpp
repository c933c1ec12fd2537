/*
 * Starts a dbus-daemon child process, learns its address through a pipe, and opens client
 * connections to it. start must succeed before connect can be used, since it alone fills in the
 * address. The process id decides whether the destructor has a child to end.
 */
#include "support/dbus_daemon.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace testing_support {

std::expected<std::unique_ptr<DbusDaemon>, std::string> DbusDaemon::start() {
  int out[2];
  // Close-on-exec keeps both pipe ends out of the child; only the duplicate made on descriptor 1
  // survives there.
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t io;
  posix_spawn_file_actions_init(&io);
  posix_spawn_file_actions_adddup2(&io, out[1], 1);
  // --nofork keeps the daemon under the spawned process id, which the destructor signals.
  std::string program = "dbus-daemon", session = "--session", nofork = "--nofork", print = "--print-address=1";
  char* argv[] = {program.data(), session.data(), nofork.data(), print.data(), nullptr};
  std::unique_ptr<DbusDaemon> d(new DbusDaemon);
  const int spawned = ::posix_spawnp(&d->pid_, program.c_str(), &io, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&io);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    // Zero tells the destructor that there is no child to signal or wait for.
    d->pid_ = 0;
    return std::unexpected(std::string("dbus-daemon cannot be started: ") + std::strerror(spawned));
  }
  // Reads up to the line break, or to end of file if the daemon exits silently; the latter works
  // because the parent's write end is already closed.
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') d->address_ += c;
  ::close(out[0]);
  if (d->address_.empty()) return std::unexpected(std::string("dbus-daemon gave no address"));
  return d;
}

std::expected<GDBusConnection*, std::string> DbusDaemon::connect() const {
  GError* error = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!c) {
    std::string why = error ? error->message : "no connection";
    if (error) g_error_free(error);
    return std::unexpected(why);
  }
  g_dbus_connection_set_exit_on_close(c, FALSE);
  return c;
}

DbusDaemon::~DbusDaemon() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace testing_support
