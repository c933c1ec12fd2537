// The loopback server, in the network library: one thread polls the listening socket and every open
// connection, so a client that trickles, floods or never sends holds neither the others nor stop().
// Each request is answered and its connection closed (browsers open another); nothing of a request
// beyond the limits in loopback.hpp is kept.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <list>
#include <thread>
#include <vector>

#include "net/library/entry.hpp"

namespace net {
namespace {

using Clock = std::chrono::steady_clock;

// How long and how much of the client's last bytes an answered connection reads (and drops), so that
// closing does not reset the connection before a client still sending has read the answer.
constexpr std::chrono::milliseconds DRAIN_LIMIT{1000};
constexpr std::size_t DRAIN_BYTES = 64u << 10;
// How long the listener is left alone after an accept failed for want of a descriptor (or memory): the
// next connection waits in the kernel's queue meanwhile, instead of waking the thread at once for ever.
// One of our own connections that closes ends the pause at once.
constexpr std::chrono::milliseconds ACCEPT_PAUSE{100};

std::string_view reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// LoopbackRequest::header lives in the program, which the library does not link: the same look-up here.
std::string header_of(const LoopbackRequest& req, std::string_view name) {
  for (const auto& [n, v] : req.headers)
    if (same_text(n, name)) return v;
  return {};
}

// The request line and header lines (without the empty line); false when they are not HTTP/1.x.
bool parse_head(std::string_view head, LoopbackRequest& req) {
  auto line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  const auto sp1 = line.find(' ');
  const auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  if (!line.substr(sp2 + 1).starts_with("HTTP/1.") || req.target.empty() || req.target[0] != '/') return false;
  while (line_end != std::string_view::npos) {
    const auto from = line_end + 2;
    line_end = head.find("\r\n", from);
    line = head.substr(from, line_end == std::string_view::npos ? std::string_view::npos : line_end - from);
    if (line.empty()) continue;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  }
  return true;
}

struct Route {
  std::string method;
  std::string path;
  LoopbackHandler handler;
  LoopbackCheck check;
};

struct Connection {
  int fd = -1;
  Clock::time_point deadline;
  std::string in;
  bool request_line = false;  // its first line is in: a request under way, not an idle connection
  bool polled = false;        // it has been in a poll: what it had sent by then has been read
  bool head_read = false;
  LoopbackRequest request;
  const Route* route = nullptr;
  std::size_t body_length = 0;
  std::string out;  // the answer, once there is one
  std::size_t sent = 0;
  bool draining = false;  // answered and shut for writing; what still comes is dropped
  std::size_t drained = 0;
};

class PollServer final : public LoopbackServer {
 public:
  ~PollServer() override {
    stop();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
    if (reserve_fd_ >= 0) ::close(reserve_fd_);
  }

  std::expected<void, std::string> bind() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (listen_fd_ < 0 || wake_fd_ < 0) return std::unexpected("bind failed: " + std::string(std::strerror(errno)));
    keep_reserve();
    // no SO_REUSEPORT: a second listener must never share the port
    int yes = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // The kernel hands a connection over once it has sent something: a browser's comes with its request
    // in it, so it is read before it can be judged idle (accept_all). One that sends nothing is handed
    // over after about as long as a whole request may take.
    const int defer = static_cast<int>(LOOPBACK_REQUEST_LIMIT.count());
    ::setsockopt(listen_fd_, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer, sizeof defer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The backlog also bounds the kernel's queue of deferred connections. Past it the kernel answers with
    // SYN cookies, which skip the deferral: a crowd's silent connections, and a browser's opened ahead of
    // its request among them, then come empty and are pushed out before the request (at 64, a crowd of a
    // few hundred did that). As long as the system allows: the queue costs this process nothing.
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, SOMAXCONN) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return std::unexpected("bind failed: " + std::string(std::strerror(errno)));
    port_ = ntohs(a.sin_port);
    return {};
  }

  void route(std::string_view method, const std::string& path, LoopbackHandler handler, LoopbackCheck check) override {
    routes_.push_back({std::string(method), path, std::move(handler), std::move(check)});
  }

  int port() const override { return port_; }

  void start() override {
    if (thread_.joinable()) return;
    thread_ = std::thread([this] { run(); });
  }

  void stop() override {
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    thread_.join();
  }

 private:
  void run() {
    std::list<Connection> conns;
    std::vector<pollfd> fds;
    for (;;) {
      fds.clear();
      fds.push_back({wake_fd_, POLLIN, 0});
      const bool paused = Clock::now() < accept_paused_until_;
      fds.push_back({paused ? -1 : listen_fd_, POLLIN, 0});  // a negative descriptor is not watched
      auto next = paused ? accept_paused_until_ : Clock::time_point::max();
      for (const auto& c : conns) {
        fds.push_back({c.fd, static_cast<short>(!c.out.empty() && !c.draining ? POLLOUT : POLLIN), 0});
        next = std::min(next, c.deadline);
      }
      int wait = -1;
      if (next != Clock::time_point::max()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
        wait = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
      }
      if (::poll(fds.data(), fds.size(), wait) < 0 && errno != EINTR) break;
      if (fds[0].revents) break;  // stop(): open connections are simply closed
      std::size_t i = 2;
      const auto now = Clock::now();
      for (auto it = conns.begin(); it != conns.end(); ++i) {
        it->polled = true;
        if (fds[i].revents) serve(*it);
        if (it->fd < 0 || now >= it->deadline) {
          if (it->fd >= 0) ::close(it->fd);
          it = conns.erase(it);
          accept_paused_until_ = {};  // a descriptor came free
        } else {
          ++it;
        }
      }
      if ((fds[1].revents & POLLIN) || (fds[1].fd < 0 && Clock::now() >= accept_paused_until_)) accept_all(conns);
    }
    for (auto& c : conns) ::close(c.fd);
  }

  void accept_all(std::list<Connection>& conns) {
    keep_reserve();
    for (;;) {
      // A crowd must not keep a real request out. A connection is judged by what it has sent once it has
      // been read: the oldest that sent no request line makes room, else the oldest of all. One accepted
      // since the last poll has not been read yet (a browser's request may be in it), so while one is
      // there and no idle one can go, the rest wait in the kernel's queue for the next round.
      auto room = conns.end();
      if (conns.size() >= LOOPBACK_CONNECTION_LIMIT) {
        room = std::find_if(conns.begin(), conns.end(), [](const Connection& c) { return c.polled && !c.request_line; });
        if (room == conns.end()) {
          if (std::any_of(conns.begin(), conns.end(), [](const Connection& c) { return !c.polled; })) return;
          room = conns.begin();
        }
      }
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      int error = errno;
      if (fd < 0 && (error == EMFILE || error == ENFILE)) {
        // The kernel wants a descriptor before it looks at its queue: with none, nothing may be waiting.
        if (!queued()) return;
        if (room != conns.end() && reserve_fd_ >= 0) {
          // The reserve's descriptor takes the next connection; the room is made only once one came (it
          // may have gone from the queue meanwhile), and its descriptor becomes the reserve.
          ::close(reserve_fd_);
          reserve_fd_ = -1;
          fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          error = errno;
          if (fd < 0) keep_reserve();
        }
      }
      if (fd < 0) {
        if (error == EINTR || error == ECONNABORTED) continue;
        // Out of descriptors or memory: what is queued waits until one of ours closes, or the pause ends.
        if (error != EAGAIN && error != EWOULDBLOCK) accept_paused_until_ = Clock::now() + ACCEPT_PAUSE;
        return;
      }
      if (room != conns.end()) {
        ::close(room->fd);
        conns.erase(room);
        keep_reserve();
      }
      conns.push_back({.fd = fd, .deadline = Clock::now() + LOOPBACK_REQUEST_LIMIT});
    }
  }

  // A descriptor held back for the moment the process has none left and a connection must make room: the
  // new one is accepted on it before the room is made. Made again whenever it was given up (another thread
  // may have taken the descriptor meanwhile: until one comes free, no room is made without descriptors).
  void keep_reserve() {
    if (reserve_fd_ < 0) reserve_fd_ = ::fcntl(wake_fd_, F_DUPFD_CLOEXEC, 0);
  }

  // A connection waits in the listener's queue.
  bool queued() const {
    pollfd p{listen_fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
  }

  // Reads what is there, answers once the request is whole (or refused), writes what can be written.
  void serve(Connection& c) {
    if (c.draining) {
      char scrap[4096];
      const auto n = ::read(c.fd, scrap, sizeof scrap);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return close(c);
      if (n > 0 && (c.drained += static_cast<std::size_t>(n)) > DRAIN_BYTES) close(c);  // a flood: no more
      return;
    }
    if (!c.out.empty()) return write_out(c);
    char buf[16384];
    const auto n = ::read(c.fd, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return close(c);
    if (n < 0) return;
    const std::string_view got(buf, static_cast<std::size_t>(n));
    c.in.append(got);
    if (!c.request_line) c.request_line = got.find('\n') != std::string_view::npos;
    if (!c.head_read) {
      const auto end = c.in.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (c.in.size() > LOOPBACK_HEAD_LIMIT) return answer(c, plain(431, "request head too large"));
        return;
      }
      if (end + 4 > LOOPBACK_HEAD_LIMIT) return answer(c, plain(431, "request head too large"));
      c.head_read = true;
      if (!parse_head(std::string_view(c.in).substr(0, end), c.request)) return answer(c, plain(400, "bad request"));
      c.in.erase(0, end + 4);
      if (auto refused = head_answer(c)) return answer(c, std::move(*refused));
    }
    if (c.in.size() < c.body_length) return;
    c.in.resize(c.body_length);  // anything after the body is not ours to read
    c.request.body = std::move(c.in);
    LoopbackResponse res;
    try {
      c.route->handler(c.request, res);
    } catch (...) {
      res = plain(500, "internal error");  // the server thread goes on serving the others
    }
    answer(c, std::move(res));
  }

  // The answer to a request that its head already decides (its route, its length, the route's check);
  // nothing when its body is to be read and handled.
  std::optional<LoopbackResponse> head_answer(Connection& c) {
    const std::string_view target = c.request.target;
    const std::string_view path = target.substr(0, target.find('?'));
    const Route* on_path = nullptr;
    for (const auto& r : routes_) {
      if (r.path != path) continue;
      on_path = &r;
      if (r.method == c.request.method) c.route = &r;
    }
    if (!on_path) return plain(404, "not found");
    if (!c.route) {
      LoopbackResponse res = plain(405, "method not allowed");
      res.set_header("Allow", on_path->method);
      return res;
    }
    if (c.route->check) {
      LoopbackResponse res;
      if (!c.route->check(c.request, res)) return res;
    }
    if (!header_of(c.request, "Transfer-Encoding").empty()) return plain(411, "length required");
    if (const std::string length = header_of(c.request, "Content-Length"); !length.empty()) {
      const auto [end, err] = std::from_chars(length.data(), length.data() + length.size(), c.body_length);
      if (err != std::errc() || end != length.data() + length.size()) return plain(400, "bad request");
    }
    if (c.body_length > LOOPBACK_BODY_LIMIT) return plain(413, "request body too large");
    return std::nullopt;
  }

  static LoopbackResponse plain(int status, std::string_view text) {
    LoopbackResponse res;
    res.status = status;
    res.set_content(std::string(text), "text/plain; charset=utf-8");
    return res;
  }

  void answer(Connection& c, LoopbackResponse res) {
    std::string& out = c.out;
    out = "HTTP/1.1 " + std::to_string(res.status) + " " + std::string(reason(res.status)) + "\r\n";
    for (const auto& [name, value] : res.headers) out += name + ": " + value + "\r\n";
    if (!res.content_type.empty()) out += "Content-Type: " + res.content_type + "\r\n";
    out += "Content-Length: " + std::to_string(res.body.size()) + "\r\nConnection: close\r\n\r\n";
    out += res.body;
    c.in = std::string();
    c.deadline = Clock::now() + LOOPBACK_REQUEST_LIMIT;  // a client that does not read gets as long again
    write_out(c);
  }

  void write_out(Connection& c) {
    while (c.sent < c.out.size()) {
      const auto n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      if (n <= 0) return close(c);
      c.sent += static_cast<std::size_t>(n);
    }
    ::shutdown(c.fd, SHUT_WR);
    c.draining = true;
    c.out = std::string();
    c.deadline = std::min(c.deadline, Clock::now() + DRAIN_LIMIT);
  }

  static void close(Connection& c) {
    ::close(c.fd);
    c.fd = -1;
  }

  int listen_fd_ = -1;
  int wake_fd_ = -1;
  int reserve_fd_ = -1;
  int port_ = 0;
  Clock::time_point accept_paused_until_{};  // the serving thread's
  std::vector<Route> routes_;
  std::thread thread_;  // joined by stop()
};

}  // namespace

namespace library_side {

std::expected<std::unique_ptr<LoopbackServer>, std::string> bind_loopback() {
  auto server = std::make_unique<PollServer>();
  if (auto bound = server->bind(); !bound) return std::unexpected(bound.error());
  return server;
}

}  // namespace library_side
}  // namespace net
