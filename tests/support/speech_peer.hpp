#pragma once
// A loopback peer standing in for the streaming speech service (or its relay): it checks the upgrade
// request (path and query, the headers asked for), counts and keeps the audio it receives, and plays a
// script per connection: wait for so many audio bytes or for a text message, send a text or a ping, let
// time pass on the injectable clock, close, drop the connection. After its script a connection keeps
// reading until the client ends it.
//
//   SpeechPeer peer({.headers = {{"Authorization", "Token k"}},
//                    .scripts = {{PeerStep::bytes(32000), PeerStep::send(result), PeerStep::close()}}});
//   ... stream to peer.url("/v1/listen") ...
//   peer.wait_until([](auto& conns) { return conns.size() == 1 && conns[0].ended; });

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/ws_server.hpp"

namespace testing_support {

struct PeerStep {
  enum class Kind { bytes, text, send, close, drop, silence, ping, pause } kind;
  std::size_t count = 0;  // bytes: wait until this many audio bytes have come on this connection
  std::string text;       // text: wait for this text message; send: the text to send
  std::chrono::milliseconds pause{0};  // pause: how far the injectable clock must move on (reading nothing)
  static PeerStep bytes(std::size_t n) { return {Kind::bytes, n, {}}; }
  static PeerStep text_message(std::string t) { return {Kind::text, 0, std::move(t)}; }
  static PeerStep send(std::string t) { return {Kind::send, 0, std::move(t)}; }
  static PeerStep close() { return {Kind::close, 0, {}}; }
  static PeerStep drop() { return {Kind::drop, 0, {}}; }
  static PeerStep silence() { return {Kind::silence, 0, {}}; }  // takes TCP, never answers the handshake
  static PeerStep ping() { return {Kind::ping, 0, {}}; }  // a ping without payload
  static PeerStep wait(std::chrono::milliseconds d) { return {Kind::pause, 0, {}, d}; }
};

struct PeerConnection {
  std::string target;
  UpgradeRequest request;
  bool refused = false;                // the upgrade did not match: answered 401
  std::string audio;                   // every binary byte, in order
  std::vector<std::size_t> frames;     // size of each binary message
  std::vector<std::string> texts;      // text messages, in order
  std::vector<std::string> sequence;   // "binary:<n>", "text:<t>", "close" in arrival order
  int pings = 0;                       // sent
  int pauses = 0;                      // pause steps begun, their end fixed on the injectable clock
  bool client_closed = false;          // the client sent a close frame
  bool ended = false;                  // the connection is over
  std::chrono::steady_clock::time_point accepted_at;  // on the injectable clock
};

struct SpeechPeerOptions {
  std::optional<Certificate> tls;
  std::string path = "/v1/listen";
  std::optional<std::string> query;  // the exact query expected after "?" (nothing: not checked)
  // Headers that must be there with these values; and names that must not be there.
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> absent;
  // One script per connection; connections past the last take the last one.
  std::vector<std::vector<PeerStep>> scripts;
};

class SpeechPeer {
 public:
  explicit SpeechPeer(SpeechPeerOptions options);
  std::string url(std::string_view path = "", std::string_view host = "127.0.0.1") const;
  int port() const;
  std::vector<PeerConnection> connections() const;
  // Waits (real time, at most `limit`) until `done` holds for the connections; answers whether it did.
  bool wait_until(const std::function<bool(const std::vector<PeerConnection>&)>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

 private:
  void serve(WsConn& c);
  SpeechPeerOptions options_;
  mutable std::mutex mu_;
  std::vector<PeerConnection> connections_;
  WsServer server_;  // last: its threads are joined before the rest goes
};

}  // namespace testing_support
