#pragma once
// The one WebSocket client of the program (the live transcript and the interview engine). The
// connection itself (Beast over OpenSSL) lives in the network library, opened on the first open(): the
// start loads no TLS library. This is all the rest of the program sees.
//
//   auto ws = net::WebSocket::open({.url = "wss://host/v1/listen?x=1", .headers = {{"Authorization", "…"}}});
//   ws.value()->send_binary(bytes);             // one writer at a time (sends are serialised inside)
//   auto m = ws.value()->read();                // one reader; blocks until a message, the close or an error
//   ws.value()->close();                        // close frame, a short wait for the answer, then the end
//
// One reader thread and one writer thread may use a connection at once; close() from a third thread
// ends a waiting read, and a send under way at once. TLS checks the peer's certificate and that it names
// the URL's host. A plain ws:// address is refused unless its host is the loopback interface. Once open,
// a keep-alive timer ticks every 15 s (real time): a tick pings the peer, unless its ping of the tick
// before is still unanswered, with nothing at all come since; then the connection is dropped and its
// pending send and read fail. A peer that answers pings lives however quiet it is; one that does not is
// dropped 15 to 30 s after its last byte (a peer that pings every 25 s itself but never answers ours was
// dropped after 45 s). Anything the peer sends, its own pings among them (answered), is a sign of life: a
// read waits for a message for as long as its caller lets it (close() ends the wait). It fails on a flood,
// more than 30 pings and pongs from the peer within 30 s (injectable clock), and on a message that has
// begun (with any data frame, an empty one too) but does not come at 4 KB a second or more over each
// 30 s from its first frame. A send the peer does not take within the write limit
// ends the connection. A message that breaks the protocol (a text that is not UTF-8, one that never ends)
// fails the read at once, without waiting for the peer to answer our close.

#include <chrono>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "net/http.hpp"

namespace net {

enum class WsKind { text, binary, close };

struct WsMessage {
  WsKind kind = WsKind::text;
  std::string data;  // empty for a close
};

struct WsOptions {
  std::string url;  // wss://host[:port][/path][?query], or ws:// to a loopback host
  Headers headers;  // added to the handshake request, in this order
  // The Host value; empty: the URL's host, with its port when the URL names one.
  std::string host_header;
  // Connecting, the TLS handshake and the WebSocket handshake together, on the injectable clock. A peer
  // that takes the connection and never answers is given up on after this long.
  std::chrono::milliseconds open_limit{10000};
  // Requested while opening: the opening ends at once ("stopped while opening (<step>)").
  std::stop_token stop;
  // A send the peer has not taken within this long fails ("the peer took no data for N ms") and ends the
  // connection. Real time, like the HTTP client's limits.
  std::chrono::milliseconds write_limit{10000};
};

// A WebSocket address taken apart: checked by the client's own rules, its parts read by net::parse_url.
struct WsUrl {
  bool tls = false;
  std::string host;    // as the URL reader gives it (lower case, IPv4 forms normalised), IPv6 without brackets
  std::string port;    // the default one (443, 80) when the URL names none or names that one
  bool port_given = false;  // a port other than the default was named
  std::string target;  // path (dot segments resolved) and query, "/" at least
};
std::expected<WsUrl, std::string> parse_ws_url(std::string_view url);

// 127.0.0.0/8, ::1 and "localhost".
bool is_loopback_host(std::string_view host);

class WebSocket {
 public:
  // Connects and shakes hands. Errors: the URL's fault, "no answer within N ms (<step>)", "stopped while
  // opening (<step>)", the network library's failure to load, or the text of the resolver, the socket,
  // TLS or the handshake.
  static std::expected<std::unique_ptr<WebSocket>, std::string> open(const WsOptions& options);
  virtual ~WebSocket() = default;
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  virtual std::expected<void, std::string> send_text(std::string_view text) = 0;
  virtual std::expected<void, std::string> send_binary(std::string_view bytes) = 0;

  // The next text or binary message; a close frame from the peer gives WsKind::close. Pings are answered
  // inside. After a close or an error every further read fails at once.
  virtual std::expected<WsMessage, std::string> read() = 0;

  // Sends a close frame, waits up to `limit` (injectable clock) for the peer's, then ends the connection.
  // Errors are ignored; a read waiting meanwhile returns. Safe to call more than once: a later call ends
  // the connection at once, and with it an earlier one's wait for the peer's answer. The frame carries
  // the status "normal closure", or with `bare` no status and no reason at all. With a send under way
  // (stuck on a peer that does not read) it sends nothing and ends the connection at once; that send fails.
  virtual void close(std::chrono::milliseconds limit = std::chrono::milliseconds(2000), bool bare = false) = 0;

 protected:
  WebSocket() = default;
};

}  // namespace net
