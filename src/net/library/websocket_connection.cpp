// The WebSocket connection on Beast, in the network library. Every operation runs on the connection's own
// I/O thread (one io_context, so one implicit strand); the public calls post their work there and wait for
// it. Beast allows one read, one write and one close at a time, which is what the interface promises its
// callers. The address and headers come checked (net/websocket.cpp).

#include "net/library/entry.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "timing.hpp"

namespace net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = beast::error_code;

namespace {

constexpr std::chrono::seconds IDLE_LIMIT{30};

// ---- the connection ------------------------------------------------------------------------------------

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

struct Impl {
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  ssl::context tls{ssl::context::tls_client};
  std::variant<std::monostate, PlainWs, TlsWs> ws;
  tcp::resolver resolver{ioc};
  beast::flat_buffer buffer;  // the reader's alone
  std::mutex write_mu;        // one write (or the close) at a time
  std::atomic<bool> closed{false};
  std::jthread io;

  Impl() {
    io = std::jthread([this] { ioc.run(); });
  }
  ~Impl() {
    // The liveness timer of an open stream would keep the loop running until it fires: the loop is
    // stopped once the socket is ended (nobody waits for an operation any more by now).
    asio::post(ioc, [this] {
      end_socket();
      ioc.stop();
    });
    work.reset();
    io.join();
  }

  beast::tcp_stream& tcp_layer() {
    if (auto* p = std::get_if<PlainWs>(&ws)) return p->next_layer();
    return beast::get_lowest_layer(std::get<TlsWs>(ws));
  }
  void end_socket() {
    resolver.cancel();  // a name still being looked up when the limit comes
    if (std::holds_alternative<std::monostate>(ws)) return;
    error_code ignored;
    tcp_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
    tcp_layer().socket().close(ignored);
  }

  template <class F>
  void with_ws(F&& f) {
    if (auto* p = std::get_if<PlainWs>(&ws)) f(*p);
    else f(std::get<TlsWs>(ws));
  }

  // Runs start(done) on the I/O thread and waits for done(ec); with a limit, gives up after it (on the
  // injectable clock) by ending the socket, which makes the operation complete with an error.
  error_code run(const std::function<void(std::function<void(error_code)>)>& start,
                 std::optional<std::chrono::milliseconds> limit, bool* timed_out = nullptr) {
    auto result = std::make_shared<std::promise<error_code>>();
    auto fut = result->get_future();
    std::stop_source finished;
    asio::post(ioc, [&start, result, finished]() mutable {
      start([result, finished](error_code ec) mutable {
        result->set_value(ec);
        finished.request_stop();
      });
    });
    if (limit) {
      bool elapsed = library_side::host_clock().sleep_for(*limit, finished.get_token());
      if (elapsed && fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        if (timed_out) *timed_out = true;
        asio::post(ioc, [this] { end_socket(); });
      }
    }
    return fut.get();
  }
};

void add_extra_trust(ssl::context& ctx, const std::vector<std::string>& extra_trust) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.native_handle());
  for (const auto& pem : extra_trust) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) continue;
    if (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, cert);
      X509_free(cert);
    }
    BIO_free(bio);
  }
}

// The handshake request: our headers first, in the order given, then the handshake's own in the order
// Sec-WebSocket-Key, Sec-WebSocket-Version, Host, Connection, Upgrade; no User-Agent.
template <class Ws>
void decorate(Ws& ws, const Headers& headers) {
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    std::vector<std::pair<std::string, std::string>> own;
    for (const auto& f : req) own.emplace_back(std::string(f.name_string()), std::string(f.value()));
    req.clear();
    for (const auto& [name, value] : headers) req.insert(name, value);
    for (const char* name : {"Sec-WebSocket-Key", "Sec-WebSocket-Version", "Host", "Connection", "Upgrade"}) {
      for (const auto& [n, v] : own) {
        if (beast::iequals(n, name)) req.insert(n, v);
      }
    }
    for (const auto& [n, v] : own) {
      bool placed = false;
      for (const char* name : {"Sec-WebSocket-Key", "Sec-WebSocket-Version", "Host", "Connection", "Upgrade", "User-Agent"}) {
        placed = placed || beast::iequals(n, name);
      }
      if (!placed) req.insert(n, v);
    }
  }));
}

std::string describe(const error_code& ec) {
  if (ec == websocket::error::closed) return "the connection was closed";
  if (ec == asio::error::eof || ec == beast::http::error::end_of_stream) return "the peer ended the connection";
  if (ec.category() == asio::error::get_ssl_category()) {
    std::string text = ec.message();
    unsigned long reason = ERR_GET_REASON(static_cast<unsigned long>(ec.value()));
    if (reason == SSL_R_CERTIFICATE_VERIFY_FAILED) text = "the server's certificate was not accepted (" + text + ")";
    return fmt::format("TLS: {}", text);
  }
  return ec.message();
}

std::expected<void, std::string> write(Impl& c, std::string_view data, bool text);

class Connection final : public WebSocket {
 public:
  explicit Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::expected<void, std::string> send_text(std::string_view text) override { return write(*impl_, text, true); }
  std::expected<void, std::string> send_binary(std::string_view bytes) override { return write(*impl_, bytes, false); }
  std::expected<WsMessage, std::string> read() override;
  void close(std::chrono::milliseconds limit, bool bare) override;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace

namespace library_side {

std::expected<std::unique_ptr<WebSocket>, std::string> open_websocket(const WsOptions& options, const WsUrl& url,
                                                                      const std::string& host_header,
                                                                      const std::vector<std::string>& extra_trust) {
  auto impl = std::make_unique<Impl>();
  Impl& c = *impl;
  if (url.tls) {
    c.tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                      ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    error_code ignored;
    c.tls.set_default_verify_paths(ignored);
    add_extra_trust(c.tls, extra_trust);
    c.tls.set_verify_mode(ssl::verify_peer);
    c.ws.emplace<TlsWs>(c.ioc, c.tls);
    SSL* ssl_handle = std::get<TlsWs>(c.ws).next_layer().native_handle();
    error_code ip_ec;
    asio::ip::make_address(url.host, ip_ec);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_handle);
    if (!ip_ec) {
      X509_VERIFY_PARAM_set1_ip_asc(param, url.host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl_handle, url.host.c_str());
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, url.host.c_str(), 0);
    }
  } else {
    c.ws.emplace<PlainWs>(c.ioc);
  }
  c.with_ws([&](auto& ws) {
    decorate(ws, options.headers);
    ws.read_message_max(16 * 1024 * 1024);
    ws.auto_fragment(false);
  });

  // resolve → connect → (TLS) → WebSocket handshake, one chain on the I/O thread
  bool timed_out = false;
  std::string step = "connect";
  error_code ec = c.run(
      [&](std::function<void(error_code)> done) {
        c.resolver.async_resolve(url.host, url.port, [&, done](error_code ec, tcp::resolver::results_type found) {
          if (ec) return done(ec);
          c.tcp_layer().async_connect(found, [&, done](error_code ec, const tcp::endpoint&) {
            if (ec) return done(ec);
            c.tcp_layer().socket().set_option(tcp::no_delay(true), ec);
            auto shake = [&, done](error_code ec) {
              if (ec) return done(ec);
              step = "handshake";
              c.with_ws([&](auto& ws) {
                ws.async_handshake(host_header, url.target, [&ws, done](error_code ec) {
                  // Liveness once open: after 15 s without a byte from the peer a ping goes out, and
                  // after 30 s without one the connection ends, so a peer that stopped reading and
                  // answering cannot hold a send or a read for ever.
                  if (!ec) ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), IDLE_LIMIT, true});
                  done(ec);
                });
              });
            };
            if (auto* t = std::get_if<TlsWs>(&c.ws)) {
              step = "TLS";
              t->next_layer().async_handshake(ssl::stream_base::client, shake);
            } else {
              shake({});
            }
          });
        });
      },
      options.open_limit, &timed_out);
  if (timed_out) {
    return std::unexpected(fmt::format("no answer within {} ms ({})", options.open_limit.count(), step));
  }
  if (ec) return std::unexpected(describe(ec));
  return std::unique_ptr<WebSocket>(new Connection(std::move(impl)));
}

}  // namespace library_side

namespace {

std::expected<void, std::string> write(Impl& c, std::string_view data, bool text) {
  std::lock_guard lock(c.write_mu);
  if (c.closed) return std::unexpected("the connection is closed");
  error_code ec = c.run(
      [&](std::function<void(error_code)> done) {
        c.with_ws([&](auto& ws) {
          ws.text(text);
          ws.async_write(asio::buffer(data.data(), data.size()), [done](error_code ec, std::size_t) { done(ec); });
        });
      },
      std::nullopt);
  if (ec) return std::unexpected(describe(ec));
  return {};
}

std::expected<WsMessage, std::string> Connection::read() {
  Impl& c = *impl_;
  WsMessage out;
  bool got_text = false;
  c.buffer.clear();
  error_code ec = c.run(
      [&](std::function<void(error_code)> done) {
        c.with_ws([&](auto& ws) {
          ws.async_read(c.buffer, [&, done](error_code ec, std::size_t) {
            got_text = ws.got_text();
            done(ec);
          });
        });
      },
      std::nullopt);
  if (ec == websocket::error::closed) {
    out.kind = WsKind::close;
    return out;
  }
  if (ec) return std::unexpected(describe(ec));
  out.kind = got_text ? WsKind::text : WsKind::binary;
  out.data = beast::buffers_to_string(c.buffer.data());
  return out;
}

void Connection::close(std::chrono::milliseconds limit, bool bare) {
  Impl& c = *impl_;
  std::lock_guard lock(c.write_mu);
  if (c.closed.exchange(true)) return;
  c.run(
      [&](std::function<void(error_code)> done) {
        c.with_ws([&](auto& ws) {
          if (!ws.is_open()) return done({});
          const websocket::close_reason reason =
              bare ? websocket::close_reason() : websocket::close_reason(websocket::close_code::normal);
          ws.async_close(reason, [done](error_code ec) { done(ec); });
        });
      },
      limit);
  asio::post(c.ioc, [&c] { c.end_socket(); });
}

}  // namespace

}  // namespace net
