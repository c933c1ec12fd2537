#pragma once
// One running program per user: the first start holds a lock file and listens on a socket in the
// application folder; a later start finds the lock taken, asks the running one to show its main window,
// and ends. Without this a main window closed (hidden) on a desktop with no tray could never come back.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace shell {

class SingleInstance {
 public:
  enum class Role {
    primary,    // this process runs the program; show requests arrive through on_show
    secondary,  // another process runs it and has been asked to show its main window
    alone,      // the folder cannot be used; this process runs without the guarantee
  };

  // How long a connection may stay without a complete request before it is closed (on timing::clock()).
  static constexpr std::chrono::milliseconds IDLE_LIMIT{2000};
  // Connections waiting for their request at once; a new one beyond this closes the oldest.
  static constexpr std::size_t MAX_WAITING = 64;

  // `dir` holds the lock and the socket. on_show runs on the thread that calls poll() / in the GLib
  // main context once attach() has been called. Nothing here ever waits for a peer: a connection that
  // has not sent its request yet is kept and read when its bytes arrive.
  static std::unique_ptr<SingleInstance> claim(const std::filesystem::path& dir, std::function<void()> on_show,
                                               Role& role, std::string& note);
  ~SingleInstance();

  // Serves show requests from the default GLib main context.
  void attach();
  // Accepts new connections, reads whatever requests have arrived without waiting, answers complete ones
  // and closes connections past IDLE_LIMIT; returns how many show requests were served. attach() calls
  // it from the main loop; tests call it themselves.
  int poll();
  // Connections accepted and still waiting for their request.
  std::size_t waiting() const { return conns_.size(); }
  // Gives the lock and the socket up before the process replaces itself (restart).
  void release();

 private:
  struct Conn {
    int fd = -1;
    unsigned source = 0;  // its watch on the main loop, once attached
    std::chrono::steady_clock::time_point deadline;
    std::string got;
  };
  SingleInstance() = default;
  void watch(Conn& c);
  void close_conn(Conn& c);
  void arm_sweep();

  int lock_fd_ = -1;
  int listen_fd_ = -1;
  unsigned source_ = 0;
  unsigned sweep_ = 0;
  std::vector<Conn> conns_;
  std::filesystem::path socket_path_;
  std::function<void()> on_show_;
};

}  // namespace shell
