#pragma once
// A hostile HTTP peer on 127.0.0.1 for one connection: it reads the request's head, writes a fixed
// answer head and then whatever `more` gives, again and again, until the client stops reading or
// `limit` bytes have gone out (the limit is only reached when the client under test fails to stop).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace testing_support {

class HostilePeer {
 public:
  HostilePeer(std::string head, std::function<std::string_view()> more, std::size_t limit = 64u << 20)
      : head_(std::move(head)), more_(std::move(more)), limit_(limit) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HostilePeer() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes an accept that no client came to
    thread_.join();
    ::close(fd_);
  }
  std::string url(std::string_view path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  // What went out after the head, so far.
  std::size_t written() const { return written_.load(); }

 private:
  void serve() {
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const auto n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    if (send_all(c, head_)) {
      while (written_ < limit_) {
        const std::string_view chunk = more_();
        if (chunk.empty() || !send_all(c, chunk)) break;
        written_ += chunk.size();
      }
    }
    ::close(c);
  }
  static bool send_all(int c, std::string_view bytes) {
    while (!bytes.empty()) {
      const auto n = ::send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  std::string head_;
  std::function<std::string_view()> more_;
  std::size_t limit_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<std::size_t> written_{0};
  std::thread thread_;
};

}  // namespace testing_support
