#pragma once
// One running program per user: the first start holds a lock file and listens on a socket in the
// application folder; a later start finds the lock taken, asks the running one to show its main window,
// and ends. Without this a main window closed (hidden) on a desktop with no tray could never come back.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace shell {

class SingleInstance {
 public:
  enum class Role {
    primary,    // this process runs the program; show requests arrive through on_show
    secondary,  // another process runs it and has been asked to show its main window
    alone,      // the folder cannot be used; this process runs without the guarantee
  };

  // `dir` holds the lock and the socket. on_show runs on the thread that calls poll() / in the GLib
  // main context once attach() has been called.
  static std::unique_ptr<SingleInstance> claim(const std::filesystem::path& dir, std::function<void()> on_show,
                                               Role& role, std::string& note);
  ~SingleInstance();

  // Serves show requests from the default GLib main context.
  void attach();
  // Answers pending show requests now (tests); returns how many were served.
  int poll();
  // Gives the lock and the socket up before the process replaces itself (restart).
  void release();

 private:
  SingleInstance() = default;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  unsigned source_ = 0;
  std::filesystem::path socket_path_;
  std::function<void()> on_show_;
};

}  // namespace shell
