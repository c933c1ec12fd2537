#pragma once
// The one loopback HTTP server of the program (cpp-httplib): bound to 127.0.0.1 on a port the system
// picks, serving on a thread it owns. The sign-in catcher and the calendar callback both stand on it.
//
//   auto server = net::LoopbackServer::bind();          // "bind failed: <why>" when no port can be had
//   (*server)->routes().Get("/cb", handler);            // before start()
//   (*server)->start();
//   ... (*server)->port() ...
//   (*server)->stop();                                  // no new connections; open requests finish; joins

#include <atomic>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <httplib.h>

namespace net {

class LoopbackServer {
 public:
  static std::expected<std::unique_ptr<LoopbackServer>, std::string> bind();
  ~LoopbackServer();  // stop()
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& routes() { return server_; }
  // Answers 405 to every other method on `path` (register the allowed one through routes()).
  void only(const std::string& path, std::string_view method);
  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string origin() const;
  void start();
  // Stops accepting; a request already being answered is finished first. Joins the serving thread.
  // Safe to call more than once, but not from one of the server's own handlers.
  void stop();

 private:
  LoopbackServer() = default;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;  // joined by stop()
  std::atomic<bool> finished_{false};
};

}  // namespace net
