// The program's side of the WebSocket client: the address and the handshake's headers are checked here,
// before the network library is opened for the connection itself.

#include "net/websocket.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "net/library.hpp"

namespace net {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Certificates the tests make and trust, besides the system's.
std::mutex TRUST_MU;
std::vector<std::string> EXTRA_TRUST;

}  // namespace

namespace ws_testing {
void trust_certificate_pem(std::string pem) {
  std::lock_guard lock(TRUST_MU);
  EXTRA_TRUST.push_back(std::move(pem));
}
}  // namespace ws_testing

bool is_loopback_host(std::string_view host) {
  const std::string h = lower(host);
  if (h == "localhost") return true;
  unsigned char addr[16];
  if (::inet_pton(AF_INET, h.c_str(), addr) == 1) return addr[0] == 127;
  static constexpr unsigned char V6_LOOPBACK[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ::inet_pton(AF_INET6, h.c_str(), addr) == 1 && std::equal(addr, addr + 16, V6_LOOPBACK);
}

std::expected<WsUrl, std::string> parse_ws_url(std::string_view url) {
  WsUrl out;
  std::string scheme = lower(url.substr(0, url.find("://")));
  if (url.find("://") == std::string_view::npos || (scheme != "ws" && scheme != "wss")) {
    return std::unexpected("the URL must begin with ws:// or wss://");
  }
  out.tls = scheme == "wss";
  std::string_view rest = url.substr(scheme.size() + 3);
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::unexpected("the URL holds a blank or a control character");
  }
  auto path_at = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, path_at);
  out.target = path_at == std::string_view::npos ? "/" : std::string(rest.substr(path_at));
  if (out.target.front() == '?') out.target.insert(0, "/");
  if (authority.find('@') != std::string_view::npos) return std::unexpected("the URL must not carry a user name");
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected("the URL's IPv6 host is not closed");
    out.host = std::string(authority.substr(1, close - 1));
    authority.remove_prefix(close + 1);
    if (!authority.empty() && authority.front() != ':') return std::unexpected("the URL's host is malformed");
  } else {
    auto colon = authority.find(':');
    out.host = std::string(authority.substr(0, colon));
    authority.remove_prefix(colon == std::string_view::npos ? authority.size() : colon);
  }
  if (out.host.empty()) return std::unexpected("the URL has no host");
  if (!authority.empty()) {
    std::string_view port = authority.substr(1);
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(std::string(port)) == 0 || std::stoi(std::string(port)) > 65535) {
      return std::unexpected("the URL's port is not a number from 1 to 65535");
    }
    out.port = std::string(port);
    out.port_given = true;
  } else {
    out.port = out.tls ? "443" : "80";
  }
  return out;
}

std::expected<std::unique_ptr<WebSocket>, std::string> WebSocket::open(const WsOptions& options) {
  auto url = parse_ws_url(options.url);
  if (!url) return std::unexpected(url.error());
  if (!url->tls && !is_loopback_host(url->host)) {
    return std::unexpected("a plain ws:// address is allowed only to the loopback interface; use wss://");
  }
  for (const auto& [name, value] : options.headers) {
    if (!is_token(name) || header_is_unsafe(value)) return std::unexpected(fmt::format("header {} is not allowed", name));
  }
  std::string host_header = options.host_header;
  if (host_header.empty()) {
    host_header = url->host.find(':') != std::string::npos ? "[" + url->host + "]" : url->host;
    if (url->port_given) host_header += ":" + url->port;
  }
  if (header_is_unsafe(host_header)) return std::unexpected("the Host value is not allowed");

  auto lib = library();
  if (!lib) return std::unexpected(lib.error());
  std::vector<std::string> trust;
  {
    std::lock_guard lock(TRUST_MU);
    trust = EXTRA_TRUST;
  }
  return (*lib)->open_websocket(options, *url, host_header, trust);
}

}  // namespace net
