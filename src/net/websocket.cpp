// The program's side of the WebSocket client: the address and the handshake's headers are checked here,
// before the network library is opened for the connection itself.

#include "net/websocket.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "core/text.hpp"
#include "net/library.hpp"
#include "net/url.hpp"
#include "testing_hooks.hpp"

namespace net {

namespace {

// Certificates the tests make and trust, besides the system's.
std::mutex TRUST_MU;
// Guarded by TRUST_MU. Each TrustedCertificate constructed adds an entry, even for a PEM already
// listed, and open() works on a copy, so a change reaches later openings only.
std::vector<std::string> EXTRA_TRUST;

}  // namespace

namespace ws_testing {
TrustedCertificate::TrustedCertificate(std::string pem) : pem_(std::move(pem)) {
  std::lock_guard lock(TRUST_MU);
  EXTRA_TRUST.push_back(pem_);
}
TrustedCertificate::~TrustedCertificate() {
  std::lock_guard lock(TRUST_MU);
  // Erases a single match: when two objects hold the same PEM, the one still alive keeps its
  // entry.
  if (auto it = std::find(EXTRA_TRUST.begin(), EXTRA_TRUST.end(), pem_); it != EXTRA_TRUST.end()) EXTRA_TRUST.erase(it);
}
}  // namespace ws_testing

bool is_loopback_host(std::string_view host) {
  const std::string h = text::ascii_lower(host);
  if (h == "localhost") return true;
  unsigned char addr[16];
  if (::inet_pton(AF_INET, h.c_str(), addr) == 1) return addr[0] == 127;
  static constexpr unsigned char V6_LOOPBACK[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // Comparing bytes accepts every spelling of ::1, such as 0:0:0:0:0:0:0:1, but not
  // ::ffff:127.0.0.1.
  return ::inet_pton(AF_INET6, h.c_str(), addr) == 1 && std::equal(addr, addr + 16, V6_LOOPBACK);
}

std::expected<WsUrl, std::string> parse_ws_url(std::string_view url) {
  // What a WebSocket address must look like here, stricter than a browser's reading: written plainly,
  // with a host right after "://", no user name, a port from 1 to 65535, no fragment.
  const auto scheme_end = url.find("://");
  const std::string scheme = text::ascii_lower(url.substr(0, scheme_end));
  if (scheme_end == std::string_view::npos || (scheme != "ws" && scheme != "wss")) {
    return std::unexpected("the URL must begin with ws:// or wss://");
  }
  for (char c : url) {
    // Without the cast, a signed char would make UTF-8 bytes negative and refuse them here as
    // blanks.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::unexpected("the URL holds a blank or a control character");
  }
  std::string_view authority = url.substr(scheme_end + 3);
  // A backslash ends the authority too, as browsers read it for these schemes; otherwise the host
  // checked here could differ from the one parse_url finds.
  authority = authority.substr(0, authority.find_first_of("/\\?#"));
  if (authority.find('@') != std::string_view::npos) return std::unexpected("the URL must not carry a user name");
  std::string_view port;
  if (authority.starts_with('[')) {
    // The bracket is looked for before any colon, since the address has its own: "[::1]:8080"
    // splits into "[::1]" and "8080".
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected("the URL's IPv6 host is not closed");
    if (close + 1 < authority.size() && authority[close + 1] != ':') return std::unexpected("the URL's host is malformed");
    if (close + 1 < authority.size()) port = authority.substr(close + 2);
    authority = authority.substr(0, close + 1);
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    port = authority.substr(colon + 1);
    authority = authority.substr(0, colon);
    if (port.empty()) return std::unexpected("the URL's port is not a number from 1 to 65535");
  }
  if (authority.empty()) return std::unexpected("the URL has no host");
  // The length and digit tests must come before std::stoi, which then sees 99999 at most and
  // cannot throw. "65536" and "0" are refused, "00080" passes.
  if (!port.empty() && (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
                        std::stoi(std::string(port)) == 0 || std::stoi(std::string(port)) > 65535)) {
    return std::unexpected("the URL's port is not a number from 1 to 65535");
  }
  if (url.find('#') != std::string_view::npos) return std::unexpected("the URL must not carry a fragment");

  // The values are the one URL reader's: the same host as every other check of an address sees.
  auto parsed = parse_url(url);
  if (!parsed) return std::unexpected("the URL's host is malformed");
  WsUrl out;
  out.tls = parsed->scheme == "wss";
  out.host = parsed->host;
  if (out.host.size() >= 2 && out.host.front() == '[') out.host = out.host.substr(1, out.host.size() - 2);
  out.port_given = parsed->port.has_value();
  out.port = parsed->port ? std::to_string(*parsed->port) : out.tls ? "443" : "80";
  out.target = parsed->path;
  if (parsed->query) out.target += "?" + *parsed->query;
  return out;
}

// Every check of the address and headers comes before library(), so a refused call never loads the
// network library.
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
    // Only an IPv6 host contains a colon; it gets back the brackets parse_ws_url removed, as in
    // "[::1]:8443".
    host_header = url->host.find(':') != std::string::npos ? "[" + url->host + "]" : url->host;
    if (url->port_given) host_header += ":" + url->port;
  }
  if (header_is_unsafe(host_header)) return std::unexpected("the Host value is not allowed");

  auto lib = library();
  if (!lib) return std::unexpected(lib.error());
  std::vector<std::string> trust;
  {
    // Copied so that the lock is not held while the connection opens, which may take as long as
    // open_limit.
    std::lock_guard lock(TRUST_MU);
    trust = EXTRA_TRUST;
  }
  return (*lib)->open_websocket(options, *url, host_header, trust);
}

}  // namespace net
