/*
 * Plays a scripted WebSocket server and records what its clients did. WsServer calls serve on a
 * thread of the connection's own; serve adds a PeerConnection, checks the upgrade request, runs
 * the script and then reads until the connection is over. Test threads look at the records through
 * connections() and wait_until, which work on copies taken under mu_, so they never hold a
 * reference into the growing vector.
 */
#include "support/speech_peer.hpp"

#include <thread>

#include "core/timing.hpp"

namespace testing_support {

// server_ is the last member, so the options, the mutex and the records exist before a first
// connection can call serve.
SpeechPeer::SpeechPeer(SpeechPeerOptions options)
    : options_(std::move(options)), server_([this](WsConn& c) { serve(c); }, options_.tls) {}

std::string SpeechPeer::url(std::string_view path, std::string_view host) const { return server_.url(path, host); }

int SpeechPeer::port() const { return server_.port(); }

std::vector<PeerConnection> SpeechPeer::connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

bool SpeechPeer::wait_until(const std::function<bool(const std::vector<PeerConnection>&)>& done,
                            std::chrono::milliseconds limit) const {
  // Real time on purpose: the limit still runs out while the injectable clock stands still. `done`
  // gets a copy and runs without mu_ held, so a slow predicate does not hold up the connections.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done(connections())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One last look, so a limit of zero still checks once.
  return done(connections());
}

void SpeechPeer::serve(WsConn& c) {
  std::size_t index;
  {
    std::lock_guard lock(mu_);
    index = connections_.size();
    connections_.emplace_back();
    connections_.back().accepted_at = timing::clock().steady_now();
  }
  // Looks the record up by index under the lock each time: another connection's emplace_back may
  // move the vector's elements, so a kept reference could dangle.
  auto with = [&](auto f) {
    std::lock_guard lock(mu_);
    f(connections_[index]);
  };
  const std::vector<PeerStep> none;
  // With two scripts, connections 0, 1 and 2 get scripts 0, 1 and min(2, 1) = 1.
  const auto& script = options_.scripts.empty() ? none
                                                : options_.scripts[std::min(index, options_.scripts.size() - 1)];
  if (!script.empty() && script.front().kind == PeerStep::Kind::silence) {
    c.hang();
    with([](PeerConnection& p) { p.ended = true; });
    return;
  }
  auto req = c.read_upgrade();
  if (!req) {
    with([](PeerConnection& p) { p.ended = true; });
    return;
  }
  bool ok = true;
  // For "/v1/listen?a=1" q is 10: the path is the first 10 characters, the query "a=1". Without a
  // "?" q is npos and substr takes the whole target.
  const auto q = req->target.find('?');
  const std::string path = req->target.substr(0, q);
  if (path != options_.path) ok = false;
  if (options_.query && (q == std::string::npos || req->target.substr(q + 1) != *options_.query)) ok = false;
  for (const auto& [name, value] : options_.headers) {
    // A missing header gives nullopt, which differs from every value, so it refuses the upgrade
    // too.
    if (req->header(name) != value) ok = false;
  }
  for (const auto& name : options_.absent) {
    if (req->header(name)) ok = false;
  }
  // Recorded before the answer goes out, so a test can see the target of a refused request as
  // well.
  with([&](PeerConnection& p) {
    p.target = req->target;
    p.request = *req;
    p.refused = !ok;
  });
  if (!ok) {
    c.refuse(401);
    with([](PeerConnection& p) { p.ended = true; });
    return;
  }
  if (!c.accept()) {
    with([](PeerConnection& p) { p.ended = true; });
    return;
  }

  // one message read and recorded; false once the connection is over
  auto take = [&]() -> bool {
    auto m = c.read();
    if (!m) return false;
    bool more = true;
    with([&](PeerConnection& p) {
      if (m->close) {
        p.client_closed = true;
        p.sequence.push_back("close");
        more = false;
      } else if (m->text) {
        p.texts.push_back(m->data);
        p.sequence.push_back("text:" + m->data);
      } else {
        p.audio += m->data;
        p.frames.push_back(m->data.size());
        p.sequence.push_back("binary:" + std::to_string(m->data.size()));
      }
    });
    return more;
  };
  auto audio_bytes = [&] {
    std::lock_guard lock(mu_);
    return connections_[index].audio.size();
  };
  auto has_text = [&](const std::string& t) {
    std::lock_guard lock(mu_);
    const auto& texts = connections_[index].texts;
    return std::find(texts.begin(), texts.end(), t) != texts.end();
  };

  bool open = true;
  for (const auto& step : script) {
    if (!open) break;
    switch (step.kind) {
      case PeerStep::Kind::bytes:
        while (open && audio_bytes() < step.count) open = take();
        break;
      case PeerStep::Kind::text:
        while (open && !has_text(step.text)) open = take();
        break;
      case PeerStep::Kind::send:
        open = c.send_text(step.text);
        break;
      case PeerStep::Kind::close:
        c.close();
        open = false;
        break;
      case PeerStep::Kind::drop:
        c.drop();
        open = false;
        break;
      case PeerStep::Kind::silence:
        break;
      case PeerStep::Kind::ping:
        // The length is given because the second byte is a NUL, which would end a plain C string.
        // 0x89 is a final ping frame, 0x00 an unmasked payload of length 0.
        open = c.send_raw(std::string("\x89\x00", 2));
        if (open) with([](PeerConnection& p) { ++p.pings; });
        break;
      case PeerStep::Kind::pause: {
        // The end is fixed before the count goes up: a test that has seen `pauses` rise can move
        // the clock on by the step's length and be sure to end the pause.
        const auto until = timing::clock().steady_now() + step.pause;
        with([](PeerConnection& p) { ++p.pauses; });
        while (!c.stopping() && timing::clock().steady_now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        open = !c.stopping();
        break;
      }
    }
  }
  while (open) open = take();
  with([](PeerConnection& p) { p.ended = true; });
}

}  // namespace testing_support
