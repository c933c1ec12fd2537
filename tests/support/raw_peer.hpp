#pragma once
// A peer on 127.0.0.1 that reads one request's head as it arrives on the wire (so the order of its
// headers can be checked) and answers 200 {"text":"ok"} without reading the body.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class RawPeer {
 public:
  RawPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      char buf[4096];
      while (head_.find("\r\n\r\n") == std::string::npos) {
        auto n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head_.append(buf, static_cast<std::size_t>(n));
      }
      const std::string body = R"({"text":"ok"})";
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      (void)!::write(c, reply.data(), reply.size());
      ::close(c);
    });
  }
  ~RawPeer() {
    thread_.join();
    ::close(fd_);
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Header names in the order they were sent.
  std::vector<std::string> names() {
    thread_.join();
    thread_ = std::thread([] {});
    std::vector<std::string> out;
    std::size_t at = head_.find("\r\n") + 2;
    while (at < head_.size()) {
      auto end = head_.find("\r\n", at);
      if (end == at || end == std::string::npos) break;
      out.push_back(head_.substr(at, head_.find(':', at) - at));
      at = end + 2;
    }
    return out;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string head_;
};

}  // namespace testing_support
