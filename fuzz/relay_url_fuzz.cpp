// The relay address of the live stream's credential reply, which receives the user's e-mail and token.
// The first byte picks the service API the program is configured with; the rest is the address. An
// address the check accepts must reach the service's own host over wss://, or, for a service on loopback,
// a loopback host: read by the WebSocket client's own parser and by the URL rules browsers use, both.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "meetings/deepgram_ws.hpp"
#include "net/websocket.hpp"
#include "net/url.hpp"

namespace {

struct Service {
  std::string_view api;
  std::string_view host;  // lower case, no brackets
  bool loopback;
};

constexpr Service SERVICES[] = {
    {"https://api.example.com", "api.example.com", false},
    {"https://API.Example.com:8443/base", "api.example.com", false},
    {"http://127.0.0.1:8787", "127.0.0.1", true},
    {"http://localhost:9", "localhost", true},
    {"http://[::1]:8080", "::1", true},
    {"https://10.1.2.3", "10.1.2.3", false},
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

std::string unbracketed(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

// Where a connection to `host` goes is on the service's side of the rule.
bool allowed(const Service& s, const std::string& host, bool tls) {
  if (s.loopback) return net::is_loopback_host(host);
  return tls && host == s.host;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Service& service = SERVICES[data[0] % std::size(SERVICES)];
  const std::string_view url(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (!deepgram_ws::check_relay_url(url, service.api)) return 0;

  auto ours = net::parse_ws_url(url);
  if (!ours || !allowed(service, lower(ours->host), ours->tls)) std::abort();
  auto browser = net::parse_url(url);
  if (!browser || (browser->scheme != "wss" && browser->scheme != "ws")) std::abort();
  if (!allowed(service, unbracketed(browser->host), browser->scheme == "wss")) std::abort();
  if (!browser->username.empty() || !browser->password.empty()) std::abort();
  return 0;
}
