// The sign-in catcher's /code and /error handlers, as any local process reaches them: through its
// loopback server. The first byte shapes the request: bits 0-1 the path (/code, /error, /cb, elsewhere),
// bit 2 the catcher's own token in its header, bit 3 the catcher's own origin, bit 4 POST (else GET),
// bit 5 a Content-Length one short of the body, bit 6 a wrong token header before the right one, bit 7
// "Origin: null" before the right origin; the rest of the input is the body.
// A delivery is answered 200 only with the page's token, from the catcher's origin, once per catcher, and
// each 200 sends exactly one event; every request is answered within 20 s. After a delivery the next
// input gets a new catcher (a new port and token), as a new sign-in would.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "google/oauth_loopback.hpp"
#include "quiet_shell.hpp"
#include "shell/shell.hpp"
#include "support/os_memory.hpp"

namespace {

fuzz_support::QuietShell SHELL;

struct Catcher {
  std::uint16_t port = 0;
  std::string token;
  std::string origin;
  bool delivered = false;
  std::chrono::steady_clock::time_point started;
};
std::optional<Catcher> CATCHER;

[[noreturn]] void fail(const char* why) {
  std::fprintf(stderr, "oauth_catcher_fuzz: %s\n", why);
  std::abort();
}

// Whether the answer's head has come and as much body as its Content-Length names.
bool complete(std::string_view answer) {
  const auto head_end = answer.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return false;
  std::string head(answer.substr(0, head_end));
  for (char& c : head) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  const auto at = head.find("\r\ncontent-length:");
  if (at == std::string::npos) return false;
  const std::size_t length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
  return answer.size() - head_end - 4 >= length;
}

// One request on a new connection; the answer read to its end. Our side is closed by a reset, so a run
// of a few hundred thousand requests leaves no connections waiting.
std::string round_trip(std::uint16_t port, std::string_view request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("no socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("cannot connect to the catcher");
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may answer and close before reading it all
    sent += static_cast<std::size_t>(n);
  }
  // No half-close: the server drops a request whose sender has shut its side. The answer ends where its
  // Content-Length says, or with the connection.
  std::string answer;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
    if (left.count() <= 0) fail("the catcher did not answer within 20 s");
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
    if (complete(answer)) break;
  }
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
  return answer;
}

int status_of(std::string_view answer) {
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return 0;
  return std::atoi(std::string(answer.substr(9, 3)).c_str());
}

// A catcher gives up after WAIT_LIMIT (with an event of its own): one is replaced well before that.
Catcher& catcher() {
  if (CATCHER && !CATCHER->delivered && std::chrono::steady_clock::now() - CATCHER->started < oauth_loopback::WAIT_LIMIT / 2)
    return *CATCHER;
  auto handle = oauth_loopback::start_oauth_loopback();
  if (!handle) fail("the catcher did not start");
  Catcher c;
  c.started = std::chrono::steady_clock::now();
  c.port = handle->port;
  c.origin = "http://127.0.0.1:" + std::to_string(c.port);
  const std::string page = round_trip(c.port, "GET /cb?code=x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  constexpr std::string_view MARK = "var TOKEN = \"";
  const auto at = page.find(MARK);
  if (at == std::string::npos) {
    std::fprintf(stderr, "%.400s\n", page.c_str());
    fail("the landing page carries no token");
  }
  const auto end = page.find('"', at + MARK.size());
  c.token = page.substr(at + MARK.size(), end - at - MARK.size());
  CATCHER = std::move(c);
  return *CATCHER;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  shell::install(&SHELL);
  os::install_memory_backend();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t form = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  Catcher& c = catcher();
  static constexpr std::string_view PATHS[] = {"/code", "/error", "/cb", "/elsewhere"};
  // the first value of a header is the one that counts
  const bool own = (form & 0x04) && (form & 0x08) && !(form & 0x40) && !(form & 0x80);
  std::string request = (form & 0x10) ? "POST " : "GET ";
  request += PATHS[form & 0x03];
  request += " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain;charset=UTF-8\r\n";
  if (form & 0x40) request += std::string(oauth_loopback::TOKEN_HEADER) + ": " + std::string(c.token.size(), 'A') + "\r\n";
  if (form & 0x04) request += std::string(oauth_loopback::TOKEN_HEADER) + ": " + c.token + "\r\n";
  if (form & 0x80) request += "Origin: null\r\n";
  if (form & 0x08) request += "Origin: " + c.origin + "\r\n";
  const std::size_t length = (form & 0x20) && !rest.empty() ? rest.size() - 1 : rest.size();
  request += "Content-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
  request += rest;
  const long events_before = SHELL.events.load();
  const std::string answer = round_trip(c.port, request);
  const int status = status_of(answer);
  const bool delivery = status == 200 && SHELL.events.load() != events_before;
  if (delivery) {
    if (!own) fail("a delivery without the page's token and origin was taken");
    if (c.delivered) fail("a second delivery was taken");
    if (SHELL.events.load() != events_before + 1) fail("a delivery sent more than one event");
    c.delivered = true;
  } else if (SHELL.events.load() != events_before) {
    fail("an event without a delivery");
  }
  return 0;
}
