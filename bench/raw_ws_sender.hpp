#pragma once
// The floor of a WebSocket send, for the live senders' benchmarks: a bare TCP socket that asks for the
// upgrade by hand and writes each frame with one send() on the calling thread (masked with a zero key,
// which leaves the payload as it is). No library, no thread of its own: what any sender pays at least.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace bench {

class RawWsSender {
 public:
  // Connects to 127.0.0.1:port and asks for the upgrade of `target`; ok() says whether the peer agreed.
  RawWsSender(int port, std::string_view target) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) return;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::string request = "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (!write_all(request)) return;
    std::string head;
    char c;
    while (head.size() < 8192 && !head.ends_with("\r\n\r\n") && ::recv(fd_, &c, 1, 0) == 1) head += c;
    ok_ = head.starts_with("HTTP/1.1 101");
  }
  ~RawWsSender() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawWsSender(const RawWsSender&) = delete;
  RawWsSender& operator=(const RawWsSender&) = delete;

  bool ok() const { return ok_; }

  // One whole frame in one send().
  bool send(std::string_view payload, bool text) {
    frame_.clear();
    frame_ += static_cast<char>(0x80 | (text ? 1 : 2));
    const std::uint64_t n = payload.size();
    if (n < 126) {
      frame_ += static_cast<char>(0x80 | n);
    } else if (n < 65536) {
      frame_ += static_cast<char>(0x80 | 126);
      for (int shift : {8, 0}) frame_ += static_cast<char>((n >> shift) & 0xff);
    } else {
      frame_ += static_cast<char>(0x80 | 127);
      for (int shift = 56; shift >= 0; shift -= 8) frame_ += static_cast<char>((n >> shift) & 0xff);
    }
    frame_.append(4, '\0');
    frame_ += payload;
    return write_all(frame_);
  }

 private:
  bool write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  int fd_ = -1;
  bool ok_ = false;
  std::string frame_;
};

}  // namespace bench
