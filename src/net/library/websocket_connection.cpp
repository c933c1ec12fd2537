// The WebSocket connection on Beast, in the network library. The stream is touched under the connection's
// lock only: the stream's executor runs every handler under it (on the connection's own I/O thread), and a
// public call takes it to start its operation on the caller's own thread, so a frame goes out at once,
// without a wake-up of the I/O thread first; the caller then waits for the completion. Beast allows one
// read, one write and one close at a time (the close may run beside the write), which is what the interface
// promises its callers. The address and headers come checked (net/websocket.cpp).

#include "net/library/entry.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "core/timing.hpp"

namespace net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = beast::error_code;

namespace {

// A peer silent this long is dropped (Beast's liveness, real time). Anything the peer sends keeps it:
// its pings, the answers to ours, as a service with nothing to say sends. A read waits for a message for as
// long as the caller lets it (its close ends the wait); what is held to limits is a flood of pings and a
// message that has begun.
constexpr std::chrono::seconds IDLE_LIMIT{30};
// Bytes a second a message under way must bring, over each IDLE_LIMIT from its first frame (an empty one
// too). Crumbs sent to look alive are far below it; the live services' messages are a few kilobytes that
// come at once, and any link that carries the audio we send them (32 KB a second) brings a larger one far
// faster.
constexpr std::size_t LEAST_RATE = 4096;
// A flood: more than FLOOD_FRAMES pings and pongs from the peer within any FLOOD_WINDOW (the injectable
// clock, a window that slides: a burst across the edge of a fixed one would pass twice the count),
// whatever reads they fall in. Keep-alives come every 20 to 30 s (common servers ping every 20 or 25 s) and
// Beast asks for a pong after 15 s of silence: one a second on average is twenty times the fastest of them,
// and the count leaves room for a burst. A ping carries at most 125 bytes, so the count bounds their bytes
// too (under 4 KB a window); each is answered, which is what a flood costs us.
constexpr std::chrono::seconds FLOOD_WINDOW{30};
constexpr int FLOOD_FRAMES = 30;
constexpr std::size_t MESSAGE_MAX = 16 * 1024 * 1024;
// The heads of one message's data frames, counted where the frames are followed (in the bytes TLS hands
// up, so what its records take is no part of it). Beast counts no bytes of empty frames against its
// message limit: a peer that sends them for ever is bounded in time by LEAST_RATE, and in bytes here.
constexpr std::size_t FRAMING_ALLOWANCE = 256 * 1024;
// Beast masks a message into a buffer of this size and writes it a buffer at a time, each after the
// previous one's completion on the I/O thread: the program's frames (32,000 bytes at most) fit in one.
constexpr std::size_t WRITE_BUFFER = 64 * 1024;
constexpr std::string_view FLOOD = "the peer flooded the connection with pings or pongs while a message was awaited";

// ---- the connection ------------------------------------------------------------------------------------

struct Impl;

// Follows the peer's frames in the bytes Beast reads, after the handshake's answer: Beast says nothing of a
// data frame without payload, and such frames alone must begin a message all the same, and it says nothing
// of how many bytes their heads take.
class Frames {
 public:
  // Calls on_data for each data frame whose head has come whole, once it is counted.
  template <class F>
  void feed(const unsigned char* p, std::size_t n, F&& on_data) {
    while (n > 0) {
      if (answer_end_ < 4) {  // the answer to the upgrade ends with an empty line, and has no body
        const unsigned char ch = *p++;
        --n;
        answer_end_ = ch == "\r\n\r\n"[answer_end_] ? answer_end_ + 1 : ch == '\r' ? 1 : 0;
        continue;
      }
      if (left_ > 0) {
        const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(left_, n));
        left_ -= k;
        p += k;
        n -= k;
        continue;
      }
      head_[have_++] = *p++;
      --n;
      if (have_ < 2) continue;
      const unsigned short_length = head_[1] & 0x7f;
      const std::size_t extended = short_length == 126 ? 2 : short_length == 127 ? 8 : 0;
      if (have_ < 2 + extended + ((head_[1] & 0x80) ? 4 : 0)) continue;
      std::uint64_t length = short_length;
      if (extended > 0) {
        length = 0;
        for (std::size_t i = 0; i < extended; ++i) length = length << 8 | head_[2 + i];
      }
      const std::size_t head_bytes = have_;
      have_ = 0;
      left_ = length;
      left_of_data_ = is_data();
      if (left_of_data_) {
        if (!open_) message_heads_ = 0;  // this frame begins a message
        message_heads_ += head_bytes;
        open_ = (head_[0] & 0x80) == 0;
        on_data();
      }
    }
  }
  // A message has begun in what came so far and has not ended.
  bool under_way() const { return open_ || (left_ > 0 && left_of_data_) || (have_ > 0 && is_data()); }
  // The bytes of the heads of the last message's data frames so far.
  std::size_t message_heads() const { return message_heads_; }

 private:
  bool is_data() const { return (head_[0] & 0x08) == 0; }  // opcodes 8 to 15 are control frames
  int answer_end_ = 0;           // of the "\r\n\r\n" that ends the handshake's answer
  unsigned char head_[14] = {};  // the frame head under way
  std::size_t have_ = 0;
  std::uint64_t left_ = 0;  // of the payload under way
  bool left_of_data_ = false;
  bool open_ = false;  // the last data frame did not end its message
  std::size_t message_heads_ = 0;
};

// The executor of everything on the connection (the sockets, the resolver, Beast's timers, and so every
// handler, which Asio runs through its handler's executor): what it runs, it runs under the connection's
// lock, at once (the lock is recursive: a handler may complete another); asked not to block, it posts to
// the I/O thread, which takes the lock there.
class Locked {
 public:
  explicit Locked(Impl* c, bool never = false) : c_(c), never_(never) {}
  asio::execution_context& query(asio::execution::context_t) const noexcept;
  asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
    return never_ ? asio::execution::blocking_t(asio::execution::blocking.never)
                  : asio::execution::blocking_t(asio::execution::blocking.possibly);
  }
  Locked require(asio::execution::blocking_t::never_t) const { return Locked(c_, true); }
  Locked require(asio::execution::blocking_t::possibly_t) const { return Locked(c_, false); }
  template <class F>
  void execute(F&& f) const;
  friend bool operator==(const Locked& a, const Locked& b) noexcept { return a.c_ == b.c_ && a.never_ == b.never_; }
  friend bool operator!=(const Locked& a, const Locked& b) noexcept { return !(a == b); }

 private:
  Impl* c_;
  bool never_;
};

using Socket = beast::tcp_stream;

// The layer under Beast: hands what the layer below read on to the connection's frame follower, then up.
template <class Next>
class Tapped {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;
  template <class... Args>
  explicit Tapped(Args&&... args) : next_(std::forward<Args>(args)...) {}
  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() { return next_.get_executor(); }
  Impl* owner = nullptr;

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    auto ex = asio::get_associated_executor(handler, next_.get_executor());
    next_.async_read_some(buffers, asio::bind_executor(ex, [this, buffers, h = std::forward<Handler>(handler)](
                                                              error_code ec, std::size_t n) mutable {
                            follow(buffers, n);
                            std::move(h)(ec, n);
                          }));
  }
  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    next_.async_write_some(buffers, std::forward<Handler>(handler));
  }

 private:
  template <class Buffers>
  void follow(const Buffers& buffers, std::size_t n);
  Next next_;
};

using PlainWs = websocket::stream<Tapped<Socket>>;
using TlsWs = websocket::stream<Tapped<beast::ssl_stream<Socket>>>;

// Beast's teardown after a close or a failed connection waits for the peer to end the TCP connection (and,
// over TLS, for its close_notify): a peer that never does held a failing read for good. Ours ends the
// socket at once. Found by argument-dependent lookup through our own layer, so only our streams use it.
void end_now(Socket& s) {
  error_code ignored;
  s.socket().shutdown(tcp::socket::shutdown_both, ignored);
  s.socket().close(ignored);
}
template <class Next, class Handler>
void async_teardown(beast::role_type, Tapped<Next>& s, Handler&& handler) {
  end_now(beast::get_lowest_layer(s));
  asio::post(s.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), error_code{}));
}

struct Impl {
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::recursive_mutex mu;  // the stream's, and all below but what says otherwise
  ssl::context tls{ssl::context::tls_client};
  std::variant<std::monostate, PlainWs, TlsWs> ws;
  tcp::resolver resolver{asio::any_io_executor(locked())};
  beast::flat_buffer buffer;  // the reader's alone
  // the reader's alone: why reading ended (a close or a failure); Beast must not be asked again, it
  // asserts on a read after a failed one
  std::optional<std::string> read_over;
  std::mutex write_mu;        // one write at a time
  std::atomic<bool> writing{false};
  std::atomic<bool> closed{false};
  std::chrono::milliseconds write_limit{10000};
  std::condition_variable_any wrote;  // a write's completion, under mu
  Frames frames;  // the peer's, as far as they have been read
  // a read is under way; the frame heads of a message it read went past their allowance
  bool reading = false;
  bool read_overran = false;
  // the read under way: whether its message has begun, the current span of the idle limit (from the
  // message's first frame, then each time the message kept the rate over one) and the message's bytes at
  // its start, and whether the message was held past the limit without the rate
  bool message_begun = false;
  std::chrono::steady_clock::time_point span_at;
  std::size_t span_bytes = 0;
  bool idled_out = false;
  std::condition_variable_any read_event;  // the message begun, or the read's end, under mu
  // when the peer's last FLOOD_FRAMES pings and pongs came (a ring; `keep_alive_next` is the oldest once
  // it is full), and whether they passed the flood bound
  std::array<std::chrono::steady_clock::time_point, FLOOD_FRAMES> keep_alives{};
  int keep_alives_seen = 0;  // up to FLOOD_FRAMES
  int keep_alive_next = 0;
  bool flooded = false;
  // the socket was ended: an opening whose name was looked up meanwhile connects no further
  bool ended = false;
  std::jthread io;

  Impl() {
    io = std::jthread([this] { ioc.run(); });
  }
  ~Impl() {
    // The liveness timer of an open stream would keep the loop running until it fires: the loop is
    // stopped once the socket is ended (nobody waits for an operation any more by now).
    asio::post(locked(), [this] {
      end_socket();
      ioc.stop();
    });
    work.reset();
    io.join();
  }

  Locked locked() { return Locked(this); }

  Socket& tcp_layer() {
    if (auto* p = std::get_if<PlainWs>(&ws)) return beast::get_lowest_layer(*p);
    return beast::get_lowest_layer(std::get<TlsWs>(ws));
  }
  void end_socket() {
    ended = true;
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

  // Runs start(done) under the lock on this thread and waits for done(ec); with a limit, gives up after it
  // (on the injectable clock), or as soon as `stop` is requested, by ending the socket, which makes the
  // operation complete with an error.
  enum class GaveUp { no, limit, stopped };
  error_code run(const std::function<void(std::function<void(error_code)>)>& start,
                 std::optional<std::chrono::milliseconds> limit, GaveUp* gave_up = nullptr,
                 std::stop_token stop = {}) {
    auto result = std::make_shared<std::promise<error_code>>();
    auto fut = result->get_future();
    std::stop_source wake;
    {
      std::lock_guard hold(mu);
      start([result, wake](error_code ec) mutable {
        result->set_value(ec);
        wake.request_stop();
      });
    }
    if (limit) {
      std::stop_callback on_stop(stop, [&wake] { wake.request_stop(); });
      bool elapsed = library_side::host_clock().sleep_for(*limit, wake.get_token());
      if (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready && (elapsed || stop.stop_requested())) {
        if (gave_up) *gave_up = elapsed ? GaveUp::limit : GaveUp::stopped;
        asio::post(locked(), [this] { end_socket(); });
      }
    }
    return fut.get();
  }

  // A ping or a pong from the peer, while a read is under way: one more than FLOOD_FRAMES within
  // FLOOD_WINDOW of the oldest of the last FLOOD_FRAMES is a flood.
  void on_keep_alive() {
    if (!reading || flooded) return;
    const auto now = library_side::host_clock().steady_now();
    auto& oldest = keep_alives[static_cast<std::size_t>(keep_alive_next)];
    if (keep_alives_seen == FLOOD_FRAMES && now < oldest + FLOOD_WINDOW) {
      flooded = true;
      asio::post(locked(), [this] { end_socket(); });
      return;
    }
    oldest = now;
    keep_alive_next = (keep_alive_next + 1) % FLOOD_FRAMES;
    keep_alives_seen = std::min(keep_alives_seen + 1, FLOOD_FRAMES);
  }
  // A data frame's head has come: it may begin the message, and its heads may pass their allowance.
  void on_data_frame() {
    begin_message();
    if (reading && !read_overran && frames.message_heads() > FRAMING_ALLOWANCE) {
      read_overran = true;
      asio::post(locked(), [this] { end_socket(); });
    }
  }
  // A data frame's head has come: the message under way has begun, and its span with it.
  void begin_message() {
    if (!reading || message_begun) return;
    message_begun = true;
    span_at = library_side::host_clock().steady_now();
    span_bytes = buffer.size();
    read_event.notify_all();
  }

  // Waits for the read's end (`lock` is given up meanwhile). Once its message has begun, a span of the
  // idle limit that ends without the read's end, and without LEAST_RATE of the message, ends the
  // connection.
  void await_read(std::unique_lock<std::recursive_mutex>& lock, const bool& done, std::stop_token ended) {
    read_event.wait(lock, [&] { return done || message_begun; });
    while (!done) {
      const auto now = library_side::host_clock().steady_now();
      if (now < span_at + IDLE_LIMIT) {
        const auto deadline = span_at + IDLE_LIMIT;
        lock.unlock();
        library_side::host_clock().sleep_until(deadline, ended);
        lock.lock();
      } else if (buffer.size() - span_bytes >= LEAST_RATE * IDLE_LIMIT.count()) {
        span_at = now;
        span_bytes = buffer.size();
      } else {
        idled_out = true;
        end_socket();
        read_event.wait(lock, [&] { return done; });
      }
    }
  }
};

asio::execution_context& Locked::query(asio::execution::context_t) const noexcept { return c_->ioc; }

template <class F>
void Locked::execute(F&& f) const {
  if (!never_) {
    std::lock_guard hold(c_->mu);
    f();
    return;
  }
  asio::post(c_->ioc.get_executor(), [c = c_, f = std::decay_t<F>(std::forward<F>(f))]() mutable {
    std::lock_guard hold(c->mu);
    f();
  });
}

template <class Next>
template <class Buffers>
void Tapped<Next>::follow(const Buffers& buffers, std::size_t n) {
  for (auto it = asio::buffer_sequence_begin(buffers); n > 0 && it != asio::buffer_sequence_end(buffers); ++it) {
    const asio::const_buffer b(*it);
    const std::size_t k = std::min(n, b.size());
    owner->frames.feed(static_cast<const unsigned char*>(b.data()), k, [this] { owner->on_data_frame(); });
    n -= k;
  }
}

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
  if (ec == websocket::error::bad_frame_payload) return "the peer sent a text message that is not valid UTF-8";
  if (ec == websocket::error::message_too_big) return "the peer sent a message over 16 MB";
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
    c.ws.emplace<TlsWs>(asio::any_io_executor(c.locked()), c.tls);
    SSL* ssl_handle = std::get<TlsWs>(c.ws).next_layer().next_layer().native_handle();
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
    c.ws.emplace<PlainWs>(asio::any_io_executor(c.locked()));
  }
  c.with_ws([&](auto& ws) { ws.next_layer().owner = &c; });
  c.write_limit = options.write_limit;
  c.with_ws([&](auto& ws) {
    decorate(ws, options.headers);
    ws.read_message_max(MESSAGE_MAX);
    ws.write_buffer_bytes(WRITE_BUFFER);
    ws.auto_fragment(false);
    ws.control_callback([&c](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close) c.on_keep_alive();
    });
  });

  // resolve → connect → (TLS) → WebSocket handshake, one chain on the I/O thread
  Impl::GaveUp gave_up = Impl::GaveUp::no;
  std::string step = "connect";
  error_code ec = c.run(
      [&](std::function<void(error_code)> done) {
        c.resolver.async_resolve(url.host, url.port, [&, done](error_code ec, tcp::resolver::results_type found) {
          if (!ec && c.ended) ec = asio::error::operation_aborted;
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
              t->next_layer().next_layer().async_handshake(ssl::stream_base::client, shake);
            } else {
              shake({});
            }
          });
        });
      },
      options.open_limit, &gave_up, options.stop);
  if (gave_up == Impl::GaveUp::stopped) return std::unexpected(fmt::format("stopped while opening ({})", step));
  if (gave_up == Impl::GaveUp::limit) {
    return std::unexpected(fmt::format("no answer within {} ms ({})", options.open_limit.count(), step));
  }
  if (ec) return std::unexpected(describe(ec));
  return std::unique_ptr<WebSocket>(new Connection(std::move(impl)));
}

}  // namespace library_side

namespace {

// A write's completion: runs under the lock and wakes the writer.
struct Wrote {
  Impl* c;
  bool* done;
  error_code* ec;
  void operator()(error_code e, std::size_t) const {
    *ec = e;
    *done = true;
    c->wrote.notify_all();
  }
};

std::expected<void, std::string> write(Impl& c, std::string_view data, bool text) {
  std::lock_guard one(c.write_mu);
  if (c.closed) return std::unexpected("the connection is closed");
  c.writing = true;
  bool done = false;
  bool timed_out = false;
  error_code ec;
  // The limit is real time, like the HTTP client's: it guards the network, it is no timer of the program.
  const auto deadline = std::chrono::steady_clock::now() + c.write_limit;
  {
    std::unique_lock lock(c.mu);
    // The frame's bytes go out from here when the socket takes them; only the completion comes from the
    // I/O thread.
    c.with_ws([&](auto& ws) {
      ws.text(text);
      ws.async_write(asio::buffer(data.data(), data.size()), Wrote{&c, &done, &ec});
    });
    if (!c.wrote.wait_until(lock, deadline, [&] { return done; })) {
      // Ending the socket cancels its operations: the write completes with an error as soon as the I/O
      // thread gets the lock, which this wait gives up.
      timed_out = true;
      c.end_socket();
      c.wrote.wait(lock, [&] { return done; });
    }
  }
  c.writing = false;
  // Past the limit the socket is ended, even when the bytes were taken just before it: the send fails.
  if (timed_out) return std::unexpected(fmt::format("the peer took no data for {} ms", c.write_limit.count()));
  if (!ec) return {};
  if (c.closed) return std::unexpected("the connection was closed");
  return std::unexpected(describe(ec));
}

std::expected<WsMessage, std::string> Connection::read() {
  Impl& c = *impl_;
  if (c.read_over) return std::unexpected(*c.read_over);
  WsMessage out;
  bool got_text = false;
  bool overran = false;
  bool done = false;
  error_code ec;
  std::stop_source ended;
  {
    std::unique_lock lock(c.mu);
    c.buffer.clear();
    c.reading = true;
    // a message whose first frames came with the last one's end has begun already
    c.message_begun = c.frames.under_way();
    c.span_at = library_side::host_clock().steady_now();
    c.span_bytes = 0;
    c.idled_out = false;
    c.with_ws([&](auto& ws) {
      ws.async_read(c.buffer, [&](error_code e, std::size_t) {
        got_text = ws.got_text();
        c.reading = false;
        overran = c.read_overran;
        ec = e;
        done = true;
        ended.request_stop();
        c.read_event.notify_all();
      });
    });
    c.await_read(lock, done, ended.get_token());
  }
  if (ec == websocket::error::closed) {
    c.read_over = "the connection was closed";
    out.kind = WsKind::close;
    return out;
  }
  // Why the connection was ended while the read was under way. A message that came whole all the same
  // (with the frame that ended it, in the same bytes) is handed out: the next read ends.
  if (c.flooded) {
    c.read_over = std::string(FLOOD);
  } else if (c.idled_out) {
    c.read_over = fmt::format("the peer sent its message at less than {} KB a second for {} s", LEAST_RATE / 1024,
                              IDLE_LIMIT.count());
  } else if (overran) {
    c.read_over = fmt::format("the peer sent over {} KB of frame heads without ending its message",
                              FRAMING_ALLOWANCE / 1024);
  } else if (ec) {
    c.read_over = describe(ec);
  }
  if (ec) return std::unexpected(*c.read_over);
  out.kind = got_text ? WsKind::text : WsKind::binary;
  out.data = beast::buffers_to_string(c.buffer.data());
  return out;
}

void Connection::close(std::chrono::milliseconds limit, bool bare) {
  Impl& c = *impl_;
  // A close after the first ends the connection at once, and so the first one's wait for the peer's
  // answer: the stop of a session whose own close waits on a peer that never answers.
  if (c.closed.exchange(true)) {
    asio::post(c.locked(), [&c] { c.end_socket(); });
    return;
  }
  // A send under way when the close comes is stuck on a peer that does not read (the program's own
  // closes come after their sends): it ends with the connection, at once, rather than being waited for.
  if (c.writing) {
    asio::post(c.locked(), [&c] { c.end_socket(); });
    return;
  }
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
  asio::post(c.locked(), [&c] { c.end_socket(); });
}

}  // namespace

}  // namespace net
