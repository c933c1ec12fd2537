#pragma once
// A real HTTP server on 127.0.0.1 with a port of the system's choosing, standing in for a remote service.

#include <atomic>
#include <string>
#include <thread>

#include <httplib.h>

namespace testing_support {

class LoopbackServer {
 public:
  LoopbackServer();
  ~LoopbackServer();  // stops the server and joins its thread

  // Register handlers before start(): server().Post("/api/x", [](const auto& req, auto& res) {...})
  httplib::Server& server() { return server_; }
  void start();
  int port() const { return port_; }
  std::string url(std::string_view path = "") const;
  // Requests that have arrived (counted before they are handled). Keep the pre-routing handler to the server.
  int requests() const { return requests_.load(); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> requests_{0};
};

// A port on 127.0.0.1 where nothing listens (bound, then closed).
int closed_port();

}  // namespace testing_support
