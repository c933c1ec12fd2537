/*
 * Builds the JSON messages of the engine's side and plays that side of each WebSocket connection.
 * The server runs serve() for a connection, which adds one EngineConnection record and fills it in
 * as the exchange goes on; tests read copies of the records through connections() or poll them
 * with wait_until(). mu_ guards the records and is free while the socket is used and while the
 * test's rule runs, so a slow client or rule does not block a test that is looking.
 */
#include "support/interview_peer.hpp"

#include <thread>

#include "support/service_standin.hpp"

namespace testing_support {

using nlohmann::json;

std::string setup_complete() { return json{{"setupComplete", json::object()}}.dump(); }
std::string transcription(const std::string& fragment) {
  return json{{"serverContent", {{"inputTranscription", {{"text", fragment}}}}}}.dump();
}
std::string turn_complete() { return json{{"serverContent", {{"turnComplete", true}}}}.dump(); }
std::string generation_complete() { return json{{"serverContent", {{"generationComplete", true}}}}.dump(); }

namespace {
// Gives a pointer into `m`, good only as long as `m` lives, or null when the key is absent or its
// value is not an object.
const json* realtime(const json& m) {
  auto it = m.find("realtime_input");
  return it != m.end() && it->is_object() ? &*it : nullptr;
}

}  // namespace

bool is_setup(const json& m) { return m.contains("setup"); }
bool is_activity_start(const json& m) {
  auto r = realtime(m);
  return r && r->contains("activityStart");
}
bool is_activity_end(const json& m) {
  auto r = realtime(m);
  return r && r->contains("activityEnd");
}
std::string audio_of(const json& m) {
  auto r = realtime(m);
  if (!r || !r->contains("audio")) return "";
  return decode_base64(r->at("audio").value("data", ""));
}

EnginePeer::EnginePeer(EnginePeerOptions options)
    : options_(std::move(options)), server_([this](WsConn& c) { serve(c); }) {}

std::string EnginePeer::origin() const { return server_.url(); }

std::vector<EngineConnection> EnginePeer::connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

bool EnginePeer::wait_until(const std::function<bool(const std::vector<EngineConnection>&)>& done,
                            std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done(connections())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One last look after the deadline, so a state reached during the final sleep still counts and a
  // limit of zero still tests once.
  return done(connections());
}

void EnginePeer::serve(WsConn& c) {
  std::size_t index;
  {
    std::lock_guard lock(mu_);
    // The record is found by index because another connection's emplace_back may move the vector's
    // storage and leave a reference dangling.
    index = connections_.size();
    connections_.emplace_back();
  }
  auto with = [&](auto f) {
    std::lock_guard lock(mu_);
    f(connections_[index]);
  };
  if (options_.silent) {
    c.hang();
    return with([](EngineConnection& p) { p.ended = true; });
  }
  auto req = c.read_upgrade();
  if (!req || !c.accept()) return with([](EngineConnection& p) { p.ended = true; });
  with([&](EngineConnection& p) { p.request = *req; });

  bool open = true;
  while (open) {
    auto m = c.read();
    if (!m) break;
    if (m->close) {
      with([&](EngineConnection& p) {
        p.client_closed = true;
        p.close_code = m->close_code;
      });
      break;
    }
    // With exceptions off, bad JSON gives a discarded value; it is recorded like any other
    // message, and the is_ tests answer false for it.
    json message = json::parse(m->data, nullptr, false);
    with([&](EngineConnection& p) { p.received.push_back(message); });
    Replies replies;
    if (options_.complete_setup && is_setup(message)) replies.push_back(PeerReply::text(setup_complete()));
    if (options_.on_message) {
      for (auto& r : options_.on_message(message)) replies.push_back(std::move(r));
    }
    for (const auto& r : replies) {
      switch (r.kind) {
        case PeerReply::Kind::text:
          open = c.send_text(r.data);
          break;
        case PeerReply::Kind::binary:
          open = c.send_binary(r.data);
          break;
        case PeerReply::Kind::close:
          c.close();
          open = false;
          break;
        case PeerReply::Kind::drop:
          c.drop();
          open = false;
          break;
      }
      // A failed send, a close or a drop also ends the outer loop, and the replies behind it are
      // not sent.
      if (!open) break;
    }
  }
  with([](EngineConnection& p) { p.ended = true; });
}

}  // namespace testing_support
