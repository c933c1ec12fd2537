/*
 * Runs Xvfb as a child process, learns its display number through a pipe and, when asked, puts
 * openbox on that display. The XServer object holds both process ids and its destructor ends them,
 * so an error return after a successful spawn also cleans up. The order in start() matters:
 * DISPLAY is set only once Xvfb has reported its number, and before openbox is spawned, because
 * openbox gets this process's environment and finds its screen there.
 */
#include "support/x_server.hpp"
#include "support/eventually.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

extern char** environ;

namespace testing_support {
namespace {

using namespace std::chrono_literals;

// Gives 0 when the program cannot be spawned, a value end() ignores. The pointers handed to
// posix_spawnp point into this function's own copy of argv, which outlives the call.
int spawn(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  posix_spawn_file_actions_adddup2(&actions, devnull, 1);
  posix_spawn_file_actions_adddup2(&actions, devnull, 2);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(devnull);
  return rc == 0 ? pid : 0;
}

// Waits about two seconds (200 polls of 10 ms) after SIGTERM before it turns to SIGKILL. The
// waitpid calls also reap the child, so no zombie is left.
void end(int pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// The window manager announces itself on the root window once it manages the screen.
bool wm_running(const std::string& display) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return false;
  // True asks only for an existing atom, so None means that no client has created it on this
  // server yet.
  Atom check = XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", True);
  bool found = false;
  if (check != None) {
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), check, 0, 1, False, AnyPropertyType, &type, &format, &n,
                           &after, &data) == Success &&
        data) {
      found = n > 0;
      XFree(data);
    }
  }
  XCloseDisplay(dpy);
  return found;
}

}  // namespace

std::expected<std::unique_ptr<XServer>, std::string> XServer::start(XServerOptions options) {
  if (std::system("command -v Xvfb >/dev/null 2>&1") != 0) return std::unexpected(std::string("Xvfb is not installed"));
  int fds[2];
  if (::pipe(fds) != 0) return std::unexpected(std::string("pipe failed"));
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  std::unique_ptr<XServer> x(new XServer());
  // Xvfb must inherit the write end, whose number it gets as an argument; only the read end is
  // close-on-exec.
  x->server_pid_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", options.screen, "-nolisten",
                          "tcp", "-noreset"});
  ::close(fds[1]);
  if (!x->server_pid_) {
    ::close(fds[0]);
    return std::unexpected(std::string("Xvfb could not be started"));
  }
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::poll(&p, 1, 200) <= 0) continue;
    char c;
    const auto n = ::read(fds[0], &c, 1);
    // The parent's write end is closed by now, so a dying Xvfb gives n == 0 here instead of a 20 s
    // wait. The bytes '9', '9', '\n' become display ":99".
    if (n <= 0 || c == '\n') break;
    number += c;
  }
  ::close(fds[0]);
  if (number.empty()) return std::unexpected(std::string("Xvfb did not report its display"));
  x->display_ = ":" + number;
  ::setenv("DISPLAY", x->display_.c_str(), 1);
  if (options.window_manager) {
    x->wm_pid_ = spawn({"openbox", "--sm-disable"});
    if (!x->wm_pid_) return std::unexpected(std::string("openbox could not be started"));
    (void)testing_support::eventually([&] { return wm_running(x->display_); });
    if (!wm_running(x->display_)) return std::unexpected(std::string("openbox did not take the screen"));
  }
  return x;
}

XServer::~XServer() {
  // The window manager goes first, while its display still exists.
  end(wm_pid_);
  end(server_pid_);
}

}  // namespace testing_support
