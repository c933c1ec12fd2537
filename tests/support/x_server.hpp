#pragma once
// A private X server for tests: Xvfb on a free display number (1280 × 1024 × 24), optionally with the
// openbox window manager, and DISPLAY pointing at it for this process and its children. Ended (by its
// process id) when the object goes away.
//
//   auto x = testing_support::XServer::start({.window_manager = true});
//   if (!x) GTEST_SKIP() << x.error();   // only when Xvfb is not installed

#include <expected>
#include <memory>
#include <string>

namespace testing_support {

struct XServerOptions {
  bool window_manager = false;
  std::string screen = "1280x1024x24";  // Xvfb's -screen 0 value
};

class XServer {
 public:
  static std::expected<std::unique_ptr<XServer>, std::string> start(XServerOptions options = {});
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  const std::string& display() const { return display_; }

 private:
  XServer() = default;
  std::string display_;
  int server_pid_ = 0;
  int wm_pid_ = 0;
};

}  // namespace testing_support
