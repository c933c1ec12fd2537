#include "net/loopback.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace net {

std::expected<std::unique_ptr<LoopbackServer>, std::string> LoopbackServer::bind() {
  std::unique_ptr<LoopbackServer> s(new LoopbackServer());
  // cpp-httplib would add SO_REUSEPORT, which lets a second listener share the port: only SO_REUSEADDR.
  s->server_.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // A browser keeps a connection open after its answer; the server must not wait long for it at the end.
  s->server_.set_keep_alive_timeout(1);
  s->server_.set_read_timeout(10, 0);
  s->server_.set_write_timeout(10, 0);
  // a handful of threads is plenty for one browser
  s->server_.new_task_queue = [] { return new httplib::ThreadPool(4); };
  errno = 0;
  const int port = s->server_.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    const int err = errno;
    return std::unexpected("bind failed: " + std::string(err ? std::strerror(err) : "no port could be bound"));
  }
  s->port_ = port;
  return s;
}

LoopbackServer::~LoopbackServer() { stop(); }

void LoopbackServer::only(const std::string& path, std::string_view method) {
  auto refuse = [allowed = std::string(method)](const httplib::Request&, httplib::Response& res) {
    res.status = 405;
    res.set_header("Allow", allowed);
  };
  if (method != "GET") server_.Get(path, refuse);
  if (method != "POST") server_.Post(path, refuse);
  if (method != "PUT") server_.Put(path, refuse);
  if (method != "PATCH") server_.Patch(path, refuse);
  if (method != "DELETE") server_.Delete(path, refuse);
}

std::string LoopbackServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

void LoopbackServer::start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] {
    server_.listen_after_bind();
    finished_ = true;
  });
}

void LoopbackServer::stop() {
  if (!thread_.joinable()) return;
  // a stop before the loop runs would be lost: wait until it runs (it starts at once) or has ended
  while (!server_.is_running() && !finished_) std::this_thread::yield();
  server_.stop();
  thread_.join();
}

}  // namespace net
