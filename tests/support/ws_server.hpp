#pragma once
// The one loopback WebSocket server of the tests, the benchmarks and the stand-in (Beast, server side).
// It listens on 127.0.0.1, plain or TLS with a certificate made by make_certificate(), and runs a handler
// of the caller's on a thread of its own for each connection; everything is joined when it is destroyed.
//
//   WsServer server([](WsConn& c) {
//     auto req = c.read_upgrade();          // TLS handshake and the HTTP upgrade request
//     if (!req || req->header("Authorization") != "Token k") return c.refuse(401);
//     c.accept();
//     while (auto m = c.read()) { ... c.send_text("{…}"); }
//   });
//
// A handler that never calls read_upgrade() and waits in hang() is a peer that takes the TCP connection
// and never answers the handshake.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testing_support {

// A self-signed certificate and its private key, both PEM. `names` go into subjectAltName: host names
// as DNS entries, dotted addresses as IP entries.
struct Certificate {
  std::string cert_pem;
  std::string key_pem;
};
Certificate make_certificate(const std::vector<std::string>& names);

struct UpgradeRequest {
  std::string target;                                        // path and query
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::optional<std::string> header(std::string_view name) const;  // case-insensitive, first one
};

struct WsFrame {
  bool text = false;
  bool close = false;  // the peer's close frame (data empty)
  int close_code = 0;  // its status code; 0 when it carried none
  std::string data;
};

class WsConn {
 public:
  virtual ~WsConn() = default;
  // TLS (when the server has a certificate) and the HTTP request; nullopt when either fails.
  virtual std::optional<UpgradeRequest> read_upgrade() = 0;
  virtual bool accept() = 0;
  // Answers the upgrade request with this HTTP status and ends the connection.
  virtual void refuse(int status) = 0;
  // The next message; nullopt once the connection has failed or ended (a close frame is returned once,
  // also when the client ended the connection before our answer to it went out).
  virtual std::optional<WsFrame> read() = 0;
  virtual bool send_text(const std::string& text) = 0;
  virtual bool send_binary(const std::string& bytes) = 0;
  virtual void close() = 0;  // a close frame, then the end
  virtual void drop() = 0;   // ends the TCP connection without a close frame
  virtual void hang() = 0;   // waits, saying nothing, until the server stops
  // Bytes straight onto the connection (through TLS when there is one): frames the server side would
  // never make. False once the connection has ended.
  virtual bool send_raw(const std::string& bytes) = 0;
  // Bytes straight off the connection (through TLS when there is one), as they come; empty once it has
  // ended. The client's frames as it sent them, masked.
  virtual std::string read_raw() = 0;
  // Takes every byte that comes and answers nothing (no pong, no close), until the connection ends.
  virtual void drain() = 0;
  // True once the server is stopping.
  virtual bool stopping() const = 0;
  // The pongs read() has come across so far.
  virtual int pongs() const = 0;

  // For serve_beside: reads every message on this thread until the connection ends, handing each to
  // `on_message` (a close frame too), while the sends that queue_send queues from other threads go out
  // between the reads' bytes.
  virtual void read_all(const std::function<void(WsFrame)>& on_message) = 0;
  // From any thread while read_all runs: the message goes out after those queued before it. False once the
  // connection has ended.
  virtual bool queue_send(std::string data, bool text) = 0;
  // From any thread while read_all runs: the connection ends (no close frame), and with it read_all.
  virtual void queue_end() = 0;
};

// Serves an accepted connection as a real service does while it works: this thread reads the peer's
// messages as they come, and with them answers its pings at once, while `work` runs on a thread of its own
// with a connection whose read() takes those messages in order and whose sends go out beside the
// reading. A handler that takes long over a message (a recogniser) so never leaves a peer's keep-alive
// unanswered. The connection `work` gets reads, sends, closes (an end without a close frame) and tells
// stopping() once the reading has ended; it has no upgrade or raw bytes. `work` ending ends the
// connection; returns once both have ended.
void serve_beside(WsConn& c, const std::function<void(WsConn&)>& work);

// What a hostile peer does once the connection is open (after whatever the test did first), until the
// connection or the server ends: never_reads takes nothing more and says nothing; never_answers takes
// every byte and answers nothing, not even our close; trickles sends an endless text message a byte
// every 20 ms and reads nothing.
enum class Hostile { never_reads, never_answers, trickles };
void behave(WsConn& c, Hostile how);

class WsServer {
 public:
  using Handler = std::function<void(WsConn&)>;
  // port 0: the system chooses. Throws when it cannot listen.
  explicit WsServer(Handler handler, std::optional<Certificate> tls = std::nullopt, int port = 0);
  ~WsServer();  // stops accepting, ends every connection, joins every thread
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  int port() const;
  // "ws://127.0.0.1:<port><path>" (wss:// with TLS; the host given in place of 127.0.0.1 when asked).
  std::string url(std::string_view path = "", std::string_view host = "127.0.0.1") const;
  int connections() const;  // accepted so far

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing_support
