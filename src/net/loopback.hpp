#pragma once
// The one loopback HTTP server of the program: bound to 127.0.0.1 on a port the system picks, serving on
// a thread it owns. The sign-in catcher and the calendar callback both stand on it. It lives in the
// network library, which is opened on the first bind(): nothing of it is loaded at start.
//
// Any local process can reach it, so it holds little for anyone: a request head of LOOPBACK_HEAD_LIMIT
// (431), a body of LOOPBACK_BODY_LIMIT (413, refused from its declared length before it is read), a
// whole request within LOOPBACK_REQUEST_LIMIT of its connection (then the connection is closed), at
// most LOOPBACK_CONNECTION_LIMIT connections (the oldest that has sent no request line makes room, the
// oldest of all only when every one has; one not read yet is never judged, and one that has sent nothing
// is not taken from the kernel for about LOOPBACK_REQUEST_LIMIT, the kernel holding as many such as the
// system's largest listen backlog, thousands). One answer per connection. With the process's descriptors
// used up, a connection that must make room does so once the new one was accepted on a descriptor kept in
// reserve for it, and otherwise what is queued waits in the kernel's queue: the listener is looked at
// again after 100 ms, or as soon as one of the server's own connections closes.
//
//   auto server = net::LoopbackServer::bind();          // "bind failed: <why>" when no port can be had
//   (*server)->route("GET", "/cb", handler);            // before start()
//   (*server)->start();
//   ... (*server)->port() ...
//   (*server)->stop();                                  // closes every connection at once; joins

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "net/http.hpp"

namespace net {

inline constexpr std::size_t LOOPBACK_HEAD_LIMIT = 16u << 10;
inline constexpr std::size_t LOOPBACK_BODY_LIMIT = 64u << 10;
inline constexpr std::chrono::seconds LOOPBACK_REQUEST_LIMIT{5};
inline constexpr std::size_t LOOPBACK_CONNECTION_LIMIT = 32;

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

// Called on the server's thread; keep it short: the other connections wait meanwhile.
using LoopbackHandler = std::function<void(const LoopbackRequest&, LoopbackResponse&)>;
// Looks at a request's head (its body still unread and empty): false answers the response it filled
// and reads nothing more of the request.
using LoopbackCheck = std::function<bool(const LoopbackRequest& head, LoopbackResponse& res)>;

class LoopbackServer {
 public:
  static std::expected<std::unique_ptr<LoopbackServer>, std::string> bind();
  virtual ~LoopbackServer() = default;  // implementations stop()
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Before start(): `handler` answers `method` ("GET", "POST", …) on exactly `path`, once `check` (when
  // given) let the head pass; the other methods on that path are answered 405 with an Allow header. Any
  // other path is 404.
  virtual void route(std::string_view method, const std::string& path, LoopbackHandler handler,
                     LoopbackCheck check = {}) = 0;
  virtual int port() const = 0;
  // "http://127.0.0.1:<port>"
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port()); }
  virtual void start() = 0;
  // Closes the listener and every connection (a handler running now finishes first; no client is waited
  // for) and joins the serving thread. Safe to call more than once, but not from a handler.
  virtual void stop() = 0;

 protected:
  LoopbackServer() = default;
};

}  // namespace net
