#pragma once
// A loopback peer playing the live interview engine's far side: it takes the WebSocket upgrade, keeps the
// request and every message it receives (parsed), answers the set-up message with setupComplete unless
// told not to, and answers each message with whatever the test's rule says: text frames, binary frames,
// a close, a dropped connection. A silent peer takes the TCP connection and never answers the handshake.
//
//   EnginePeer peer({.on_message = [](const json& m) {
//     return is_activity_end(m) ? Replies{PeerReply::text(turn_complete())} : Replies{};
//   }});

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/ws_server.hpp"

namespace testing_support {

struct PeerReply {
  enum class Kind { text, binary, close, drop } kind;
  std::string data;
  static PeerReply text(std::string t) { return {Kind::text, std::move(t)}; }
  static PeerReply binary(std::string b) { return {Kind::binary, std::move(b)}; }
  static PeerReply close() { return {Kind::close, {}}; }
  static PeerReply drop() { return {Kind::drop, {}}; }
};
using Replies = std::vector<PeerReply>;

// Server messages.
std::string setup_complete();
std::string transcription(const std::string& fragment);
std::string turn_complete();
std::string generation_complete();

// What a received message is.
bool is_setup(const nlohmann::json& m);
bool is_activity_start(const nlohmann::json& m);
bool is_activity_end(const nlohmann::json& m);
// The decoded PCM of an audio message ("" for any other message).
std::string audio_of(const nlohmann::json& m);

struct EngineConnection {
  UpgradeRequest request;
  std::vector<nlohmann::json> received;  // every text or binary message, parsed, in order
  bool client_closed = false;            // the client sent a close frame
  int close_code = -1;                   // its status code (0: none); -1 before it came
  bool ended = false;
};

struct EnginePeerOptions {
  bool silent = false;          // never answers the handshake
  bool complete_setup = true;   // answers the set-up message with setupComplete
  // Asked for every message received (the set-up message too, after the automatic answer).
  std::function<Replies(const nlohmann::json& message)> on_message;
};

class EnginePeer {
 public:
  explicit EnginePeer(EnginePeerOptions options = {});
  // The origin ("ws://127.0.0.1:<port>"), which the engine's address is made from.
  std::string origin() const;
  std::vector<EngineConnection> connections() const;
  // Waits (real time, at most `limit`) until `done` holds; answers whether it did.
  bool wait_until(const std::function<bool(const std::vector<EngineConnection>&)>& done,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) const;

 private:
  void serve(WsConn& c);
  EnginePeerOptions options_;
  mutable std::mutex mu_;
  std::vector<EngineConnection> connections_;
  WsServer server_;  // last: its threads are joined before the rest goes
};

}  // namespace testing_support
