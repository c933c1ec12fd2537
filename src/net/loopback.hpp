#pragma once
// The one loopback HTTP server of the program: bound to 127.0.0.1 on a port the system picks, serving on
// a thread it owns. The sign-in catcher and the calendar callback both stand on it. It lives in the
// network library (cpp-httplib underneath), which is opened on the first bind(): nothing of it is loaded
// at start.
//
//   auto server = net::LoopbackServer::bind();          // "bind failed: <why>" when no port can be had
//   (*server)->route("GET", "/cb", handler);            // before start()
//   (*server)->start();
//   ... (*server)->port() ...
//   (*server)->stop();                                  // no new connections; open requests finish; joins

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "net/http.hpp"

namespace net {

struct LoopbackRequest {
  std::string method;
  std::string target;  // path and query, as the request line gave them
  Headers headers;     // as received
  std::string body;
  // The first value of the header (the name compared without case); empty when there is none.
  std::string header(std::string_view name) const;
};

struct LoopbackResponse {
  int status = 200;
  Headers headers;
  std::string body;
  std::string content_type;
  void set_header(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
  void set_content(std::string text, std::string type) {
    body = std::move(text);
    content_type = std::move(type);
  }
};

// Called on one of the server's threads.
using LoopbackHandler = std::function<void(const LoopbackRequest&, LoopbackResponse&)>;

class LoopbackServer {
 public:
  static std::expected<std::unique_ptr<LoopbackServer>, std::string> bind();
  virtual ~LoopbackServer() = default;  // implementations stop()
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Before start(): `handler` answers `method` ("GET", "POST", …) on exactly `path`; the other methods on
  // that path are answered 405 with an Allow header. Any other path is 404.
  virtual void route(std::string_view method, const std::string& path, LoopbackHandler handler) = 0;
  virtual int port() const = 0;
  // "http://127.0.0.1:<port>"
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port()); }
  virtual void start() = 0;
  // Stops accepting; a request already being answered is finished first. Joins the serving thread.
  // Safe to call more than once, but not from one of the server's own handlers.
  virtual void stop() = 0;

 protected:
  LoopbackServer() = default;
};

}  // namespace net
