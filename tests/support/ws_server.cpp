/*
 * Runs a loopback WebSocket server, plain or over TLS, whose connections are each handled by a
 * blocking handler on a thread of their own. The acceptor thread hands a socket to Impl::serve,
 * which wraps it in a Conn and calls the handler; the handler reads the upgrade, accepts or
 * refuses it, and then exchanges messages. serve_beside splits one connection between a reading
 * thread and a working thread, with Beside passing frames one way and the connection's io_context
 * taking sends the other way. The destructor shuts the sockets down to wake blocked calls, then
 * joins the threads.
 */
#include "support/ws_server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <stdexcept>

namespace testing_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// ---- certificates ---------------------------------------------------------------------------------------

Certificate make_certificate(const std::vector<std::string>& names) {
  // Builds a self-signed P-256 certificate for the given names and returns it with its key as PEM
  // text. The first name becomes the CN; all of them go into the subject alternative names.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) throw std::runtime_error("cannot make a key");
  X509* cert = X509_new();
  // Versions count from zero: 2 means X.509 v3, which the extensions below need.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from an hour ago until a day from now, so a clock slightly behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  const std::string cn = names.empty() ? "test" : names.front();
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // A subject of its own: the client's trust lasts for the process, and among trusted certificates of one
  // subject it checks a server's against the first (a test run again would be refused).
  unsigned char nonce[8];
  RAND_bytes(nonce, sizeof nonce);
  std::string unit;
  for (unsigned char b : nonce) {
    // High half first: the byte 0xa7 gives "a7", so the 8 random bytes become 16 characters.
    unit += "0123456789abcdef"[b >> 4];
    unit += "0123456789abcdef"[b & 15];
  }
  X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(unit.c_str()), -1, -1, 0);
  // Issuer equals subject, as a self-signed certificate needs. The name is copied here, so CN and
  // OU have to be in it already.
  X509_set_issuer_name(cert, name);
  std::string alt;
  for (const auto& n : names) {
    boost::system::error_code ec;
    asio::ip::make_address(n, ec);
    alt += (alt.empty() ? "" : ",") + std::string(ec ? "DNS:" : "IP:") + n;
  }
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, alt}, std::pair{NID_basic_constraints, std::string("critical,CA:TRUE")}}) {
    // Without names there is no alternative name to write, and that extension is left out.
    if (value.empty()) continue;
    if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str())) {
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
  }
  // Signed last, because the signature covers every field and extension set above.
  X509_sign(cert, key, EVP_sha256());
  auto pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // Copied out before BIO_free, since `data` points into the BIO's own memory.
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
  };
  Certificate out;
  out.cert_pem = pem([&](BIO* b) { PEM_write_bio_X509(b, cert); });
  out.key_pem = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// Header names compare without regard to case, and the first match wins. The casts keep
// std::tolower defined for bytes above 127, which may be negative as char.
std::optional<std::string> UpgradeRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return v;
    }
  }
  return std::nullopt;
}

// ---- the server --------------------------------------------------------------------------------------

namespace {

// One connection, driven synchronously by its handler's thread (read_all: asynchronously, on the
// connection's own io_context, run by that same thread).
template <class Next>
class Conn final : public WsConn {
 public:
  Conn(asio::io_context& ioc, tcp::socket sock, ssl::context* tls, std::atomic<bool>& stopping)
      : stopping_(stopping), ioc_(ioc), ws_(make(std::move(sock), tls)) {
    // Beast calls this from within a running read, so pongs are counted, and a close frame
    // noticed, only while somebody reads.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) close_came_ = true;
      if (kind == websocket::frame_type::pong) ++pongs_;
    });
  }

  // Has to come before accept, which answers the request_ stored here. Over TLS the handshake is
  // made first; a failure in either step gives nullopt.
  std::optional<UpgradeRequest> read_upgrade() override {
    beast::error_code ec;
    if constexpr (!std::is_same_v<Next, tcp::socket>) {
      ws_.next_layer().handshake(ssl::stream_base::server, ec);
      if (ec) return std::nullopt;
    }
    http::read(ws_.next_layer(), buffer_, request_, ec);
    if (ec) return std::nullopt;
    UpgradeRequest out;
    out.target = std::string(request_.target());
    for (const auto& f : request_) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    return out;
  }
  bool accept() override {
    beast::error_code ec;
    ws_.accept(request_, ec);
    return !ec;
  }
  void refuse(int status) override {
    // 11 is Beast's way of writing HTTP/1.1.
    http::response<http::string_body> res{static_cast<http::status>(status), 11};
    res.set(http::field::connection, "close");
    res.body() = "refused";
    res.prepare_payload();
    beast::error_code ec;
    http::write(ws_.next_layer(), res, ec);
    drop();
  }
  std::optional<WsFrame> read() override {
    if (done_) return std::nullopt;
    beast::flat_buffer buf;
    beast::error_code ec;
    ws_.read(buf, ec);
    return frame_of(ec, buf);
  }
  // Calls on_message for each frame on the calling thread and returns once the connection is over.
  // Reading asynchronously lets the same thread carry out the queued sends between reads, so the
  // WebSocket stream is never used by two threads at once.
  void read_all(const std::function<void(WsFrame)>& on_message) override {
    if (done_) return;
    beast::flat_buffer buf;
    // Each completed read starts the next one. `buf` and `next` are locals taken by reference,
    // which holds because run() below does not return while a read is pending.
    std::function<void()> next = [&] {
      ws_.async_read(buf, [&](beast::error_code ec, std::size_t) {
        auto frame = frame_of(ec, buf);
        buf.clear();
        if (frame) on_message(std::move(*frame));
        if (!done_) next();
      });
    };
    // A context that has run out of work stays stopped, and run() would return at once without
    // this. Sends posted before this point are kept and go out when run() starts.
    ioc_.restart();
    next();
    ioc_.run();
    done_ = true;
  }
  // May be called from another thread: the post moves the work to the thread running read_all.
  // True means queued, not sent.
  bool queue_send(std::string data, bool text) override {
    if (done_) return false;
    asio::post(ioc_, [this, data = std::move(data), text]() mutable {
      outbox_.push_back({std::move(data), text});
      // A size of 1 means the outbox was empty and no write is under way. Otherwise the running
      // write's completion goes on to this entry.
      if (outbox_.size() == 1) write_next();
    });
    return true;
  }
  // The shutdown makes the pending read fail, and that ends read_all. Posted so that the socket is
  // touched on the io_context's thread only.
  void queue_end() override {
    asio::post(ioc_, [this] {
      beast::error_code ec;
      beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
    });
  }
  bool send_text(const std::string& text) override { return send(text, true); }
  bool send_binary(const std::string& bytes) override { return send(bytes, false); }
  // Makes the closing handshake if the stream is still open, then ends the TCP connection either
  // way.
  void close() override {
    beast::error_code ec;
    if (ws_.is_open()) ws_.close(websocket::close_code::normal, ec);
    drop();
  }
  // Ends the connection without a close frame. The descriptor is only shut down here and stays
  // open until the stream is destroyed, so its number cannot pass to another socket meanwhile.
  void drop() override {
    beast::error_code ec;
    auto& s = beast::get_lowest_layer(ws_);
    s.shutdown(tcp::socket::shutdown_both, ec);
    done_ = true;
  }
  void hang() override {
    while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  int native() { return beast::get_lowest_layer(ws_).native_handle(); }
  // Writes below the WebSocket layer, so the caller supplies the frame header itself; over TLS the
  // bytes are still encrypted.
  bool send_raw(const std::string& bytes) override {
    beast::error_code ec;
    asio::write(ws_.next_layer(), asio::buffer(bytes), ec);
    return !ec;
  }
  std::string read_raw() override {
    char buf[4096];
    beast::error_code ec;
    const std::size_t n = ws_.next_layer().read_some(asio::buffer(buf), ec);
    return ec ? std::string() : std::string(buf, n);
  }
  // Takes bytes straight from the socket and throws them away, so the client's writes go through
  // but get no answer. The read blocks; it is the server's shutdown of the socket that wakes it at
  // stop.
  void drain() override {
    char buf[4096];
    while (!stopping_ && ::read(native(), buf, sizeof buf) > 0) {
    }
  }
  bool stopping() const override { return stopping_; }
  int pongs() const override { return pongs_; }

 private:
  // The choice is made at compile time because only the TLS stream can be built from a context;
  // each branch would not compile for the other type.
  static websocket::stream<Next> make(tcp::socket sock, ssl::context* tls) {
    if constexpr (std::is_same_v<Next, tcp::socket>) {
      (void)tls;
      return websocket::stream<Next>(std::move(sock));
    } else {
      return websocket::stream<Next>(std::move(sock), *tls);
    }
  }
  bool send(const std::string& data, bool text) {
    beast::error_code ec;
    ws_.text(text);
    ws_.write(asio::buffer(data), ec);
    return !ec;
  }
  // What a read that ended with `ec` holding `buf` hands out; nullopt (and the connection done) on a failure.
  std::optional<WsFrame> frame_of(beast::error_code ec, const beast::flat_buffer& buf) {
    // A client that ends the connection right after its close frame (not waiting for our answer) fails
    // the answer or what follows it: its close frame came all the same.
    if (ec == websocket::error::closed || (ec && close_came_)) {
      done_ = true;
      return WsFrame{.text = false, .close = true, .close_code = static_cast<int>(ws_.reason().code), .data = ""};
    }
    if (ec) {
      done_ = true;
      return std::nullopt;
    }
    // got_text tells the kind of the message just read, so it is asked before another read begins.
    return WsFrame{.text = ws_.got_text(), .close = false, .data = beast::buffers_to_string(buf.data())};
  }
  // The front of the outbox goes out, then the rest in order (one write at a time, beside the read).
  void write_next() {
    ws_.text(outbox_.front().text);
    // The write refers to the front entry's data, so the entry is popped only on completion.
    // Entries added at the back of a deque meanwhile do not move it.
    ws_.async_write(asio::buffer(outbox_.front().data), [this](beast::error_code ec, std::size_t) {
      outbox_.pop_front();
      if (ec) outbox_.clear();  // the read fails too and ends read_all
      if (!outbox_.empty()) write_next();
    });
  }

  struct Outgoing {
    std::string data;
    bool text;
  };

  std::atomic<bool>& stopping_;
  asio::io_context& ioc_;
  websocket::stream<Next> ws_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  // Atomic because queue_send looks at it from the working thread while the reading thread sets
  // it.
  std::atomic<bool> done_ = false;
  bool close_came_ = false;
  int pongs_ = 0;
  std::deque<Outgoing> outbox_;  // read_all's sends, on the io_context's thread only
};

// The connection serve_beside's work sees: its reads come from the reading thread, in order.
class Beside final : public WsConn {
 public:
  explicit Beside(WsConn& c) : c_(c) {}
  // Called by the reading thread: a frame is queued, nullopt marks the end of the connection.
  void push(std::optional<WsFrame> f) {
    {
      std::lock_guard lock(mu_);
      if (f) {
        frames_.push_back(std::move(*f));
      } else {
        ended_ = true;
      }
    }
    cv_.notify_all();
  }
  std::optional<WsFrame> read() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ended_ || !frames_.empty(); });
    // Frames that came before the end are still handed out: with two queued when the connection
    // ends, two reads succeed and the third gives nullopt.
    if (frames_.empty()) return std::nullopt;
    WsFrame f = std::move(frames_.front());
    frames_.pop_front();
    return f;
  }
  bool send_text(const std::string& text) override { return c_.queue_send(text, true); }
  bool send_binary(const std::string& bytes) override { return c_.queue_send(bytes, false); }
  void close() override { c_.queue_end(); }
  void drop() override { c_.queue_end(); }
  // Also true once the connection has ended, so work that polls this stops when its client leaves
  // and not only when the server does.
  bool stopping() const override {
    std::lock_guard lock(mu_);
    return ended_ || c_.stopping();
  }
  int pongs() const override { return c_.pongs(); }
  // the upgrade is done by then, and raw bytes would cross the reading thread's
  std::optional<UpgradeRequest> read_upgrade() override { return std::nullopt; }
  bool accept() override { return false; }
  void refuse(int) override { c_.queue_end(); }
  void hang() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ended_; });
  }
  bool send_raw(const std::string&) override { return false; }
  std::string read_raw() override { return {}; }
  void drain() override { hang(); }
  void read_all(const std::function<void(WsFrame)>&) override {}
  bool queue_send(std::string data, bool text) override { return c_.queue_send(std::move(data), text); }
  void queue_end() override { c_.queue_end(); }

 private:
  WsConn& c_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<WsFrame> frames_;
  bool ended_ = false;
};

}  // namespace

// Runs `work` on a thread of its own while the calling thread reads, so that pings are answered
// and frames collected even while the work is busy. Returns when both are finished.
void serve_beside(WsConn& c, const std::function<void(WsConn&)>& work) {
  Beside beside(c);
  // Declared after `beside`, so its destructor joins the thread before `beside` goes away.
  std::jthread worker([&] {
    work(beside);
    // When the work finishes first, this ends the connection and so lets read_all return.
    c.queue_end();
  });
  c.read_all([&](WsFrame f) { beside.push(std::move(f)); });
  // When the client ends first, this wakes work blocked in read or hang; the join would wait for
  // ever otherwise.
  beside.push(std::nullopt);
}

void behave(WsConn& c, Hostile how) {
  switch (how) {
    case Hostile::never_reads:
      return c.hang();
    case Hostile::never_answers:
      return c.drain();
    case Hostile::trickles: {
      // a final text frame of a million bytes, unmasked, which never comes whole
      std::string head = {'\x81', '\x7f'};
      // The length as eight bytes, highest first: 1,000,000 is 0x0f4240, so five zero bytes, then
      // 0f, 42, 40. At one byte every 20 ms the payload would take over five hours.
      for (int shift = 56; shift >= 0; shift -= 8) head += static_cast<char>((1'000'000ull >> shift) & 0xff);
      if (!c.send_raw(head)) return;
      while (!c.stopping() && c.send_raw("a")) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return;
    }
  }
}

struct WsServer::Impl {
  Handler handler;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::optional<ssl::context> tls;
  std::atomic<bool> stopping{false};
  std::atomic<int> accepted{0};
  std::mutex mu;
  std::vector<int> fds;  // open connections, ended at stop so their blocked reads return
  std::vector<std::jthread> threads;
  std::jthread acceptor_thread;

  void serve(tcp::socket accepted) {
    // the connection's own io_context, so that its asynchronous reads (read_all) run on its own thread
    asio::io_context ioc;
    beast::error_code ec;
    // Takes the descriptor away from the server's io_context, so that the socket can be built anew
    // on this connection's own.
    const int fd = accepted.release(ec);
    if (ec) return;
    tcp::socket sock(ioc, tcp::v4(), fd);
    {
      // The check and the entry share one lock with the destructor: either it finds this fd and
      // shuts it down, or `stopping` is seen here and the socket closes on return.
      std::lock_guard lock(mu);
      if (stopping) return;
      fds.push_back(fd);
    }
    // Called while the Conn still holds the descriptor open. Taken out any later, the number could
    // already belong to another socket, which the destructor would then shut down.
    auto forget = [&] {
      std::lock_guard lock(mu);
      fds.erase(std::remove(fds.begin(), fds.end(), fd), fds.end());
    };
    if (tls) {
      Conn<ssl::stream<tcp::socket>> c(ioc, std::move(sock), &*tls, stopping);
      handler(c);
      forget();
    } else {
      Conn<tcp::socket> c(ioc, std::move(sock), nullptr, stopping);
      handler(c);
      forget();
    }
  }
};

// Listening has begun when this returns, so a client may connect at once. Port 0 lets the system
// choose; a port that cannot be bound, or an unusable certificate, throws.
WsServer::WsServer(Handler handler, std::optional<Certificate> tls, int port) : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.handler = std::move(handler);
  if (tls) {
    s.tls.emplace(ssl::context::tls_server);
    s.tls->use_certificate_chain(asio::buffer(tls->cert_pem));
    s.tls->use_private_key(asio::buffer(tls->key_pem), ssl::context::pem);
  }
  tcp::endpoint at(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  s.acceptor.open(at.protocol());
  s.acceptor.set_option(asio::socket_base::reuse_address(true));
  s.acceptor.bind(at);
  s.acceptor.listen();
  s.acceptor_thread = std::jthread([&s] {
    for (;;) {
      beast::error_code ec;
      tcp::socket sock(s.ioc);
      s.acceptor.accept(sock, ec);
      // Looked at before the error, since at stop the accept is woken by a shutdown and ends this
      // loop; any other failure just tries again.
      if (s.stopping) return;
      if (ec) continue;
      ++s.accepted;
      std::lock_guard lock(s.mu);
      s.threads.emplace_back([&s, sock = std::move(sock)]() mutable { s.serve(std::move(sock)); });
    }
  });
}

WsServer::~WsServer() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    s.stopping = true;
    for (int fd : s.fds) ::shutdown(fd, SHUT_RDWR);
  }
  // wakes the blocked accept
  ::shutdown(s.acceptor.native_handle(), SHUT_RDWR);
  // Joined first, so that no connection thread is added after the list is taken below.
  s.acceptor_thread.join();
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(s.mu);
    // Moved out so that the join happens without `mu`: the connection threads need it in `forget`,
    // and joining under the lock would deadlock.
    threads = std::move(s.threads);
  }
  threads.clear();  // joins
  beast::error_code ec;
  s.acceptor.close(ec);
}

// Asks the bound socket, so it gives the real port also when 0 was requested.
int WsServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string WsServer::url(std::string_view path, std::string_view host) const {
  return std::string(impl_->tls ? "wss://" : "ws://") + std::string(host) + ":" + std::to_string(port()) +
         std::string(path);
}

// Counts the connections ever accepted, including those that have ended.
int WsServer::connections() const { return impl_->accepted.load(); }

}  // namespace testing_support
