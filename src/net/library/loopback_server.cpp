// The loopback server on cpp-httplib, in the network library.

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include <httplib.h>

#include "net/library/entry.hpp"

namespace net {
namespace {

class HttplibServer final : public LoopbackServer {
 public:
  ~HttplibServer() override { stop(); }

  std::expected<void, std::string> bind() {
    // cpp-httplib would add SO_REUSEPORT, which lets a second listener share the port: only SO_REUSEADDR.
    server_.set_socket_options([](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // A browser keeps a connection open after its answer; the server must not wait long for it at the end.
    server_.set_keep_alive_timeout(1);
    server_.set_read_timeout(10, 0);
    server_.set_write_timeout(10, 0);
    // a handful of threads is plenty for one browser
    server_.new_task_queue = [] { return new httplib::ThreadPool(4); };
    errno = 0;
    const int port = server_.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
      const int err = errno;
      return std::unexpected("bind failed: " + std::string(err ? std::strerror(err) : "no port could be bound"));
    }
    port_ = port;
    return {};
  }

  void route(std::string_view method, const std::string& path, LoopbackHandler handler) override {
    auto serve = [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
      LoopbackRequest in{.method = req.method, .target = req.target, .headers = {}, .body = req.body};
      for (const auto& [name, value] : req.headers) in.headers.emplace_back(name, value);
      LoopbackResponse out;
      handler(in, out);
      res.status = out.status;
      for (const auto& [name, value] : out.headers) res.set_header(name, value);
      if (!out.content_type.empty() || !out.body.empty()) res.set_content(std::move(out.body), out.content_type);
    };
    const std::string allowed(method);
    auto refuse = [allowed](const httplib::Request&, httplib::Response& res) {
      res.status = 405;
      res.set_header("Allow", allowed);
    };
    server_.Get(path, method == "GET" ? httplib::Server::Handler(serve) : refuse);
    server_.Post(path, method == "POST" ? httplib::Server::Handler(serve) : refuse);
    server_.Put(path, method == "PUT" ? httplib::Server::Handler(serve) : refuse);
    server_.Patch(path, method == "PATCH" ? httplib::Server::Handler(serve) : refuse);
    server_.Delete(path, method == "DELETE" ? httplib::Server::Handler(serve) : refuse);
  }

  int port() const override { return port_; }

  void start() override {
    if (thread_.joinable()) return;
    thread_ = std::thread([this] {
      server_.listen_after_bind();
      finished_ = true;
    });
  }

  void stop() override {
    if (!thread_.joinable()) return;
    // a stop before the loop runs would be lost: wait until it runs (it starts at once) or has ended
    while (!server_.is_running() && !finished_) std::this_thread::yield();
    server_.stop();
    thread_.join();
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;  // joined by stop()
  std::atomic<bool> finished_{false};
};

}  // namespace

namespace library_side {

std::expected<std::unique_ptr<LoopbackServer>, std::string> bind_loopback() {
  auto server = std::make_unique<HttplibServer>();
  if (auto bound = server->bind(); !bound) return std::unexpected(bound.error());
  return server;
}

}  // namespace library_side
}  // namespace net
