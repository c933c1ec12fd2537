#pragma once
// The live transcription engine of an interview: the interviewer's audio goes over one WebSocket session
// to a hosted speech model that is used only as a recogniser, with the utterances marked by hand, and one
// finished text per utterance comes back to the interview.
//
//   auto engine = LiveEngine::start(email, token, session_id);   // token request, connect, set-up (≤ 20 s)
//   Feed feed = engine.value()->feed();                           // for the voice-activity thread
//   feed.audio(bytes); feed.activity_start(); ... feed.activity_end();
//   engine.value()->take_transcript(1200ms);                      // the utterance's text, untrimmed
//   engine.value()->snapshot(400ms);                              // the text heard so far, trimmed
//   engine.value()->stop();                                       // Stop, then the worker is joined
//                                                                  // (the connection ended 300 ms on)
//
// The worker thread belongs to the handle and is always joined: by stop(), by the destructor, or by a
// start that gives up (set-up not complete within 20 s on the injectable clock), which ends the worker
// before it returns. Inside, the worker owns one reader thread of the socket and joins it too.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/json_read.hpp"
#include "core/text.hpp"
#include "meetings/live_transcript.hpp"

namespace interview_engine {

using namespace std::chrono_literals;

inline constexpr std::size_t SLICE_BYTES = 3200;  // 100 ms of 16 kHz 16-bit mono
inline constexpr std::chrono::milliseconds FLUSH_AFTER{350};
inline constexpr std::chrono::milliseconds LOOP_PAUSE{20};
// The most transcript text one utterance may bring, as for a result of a meeting's live transcript; a
// peer that sends more ends the session with TRANSCRIPT_TOO_LONG.
inline constexpr std::size_t TRANSCRIPT_LIMIT = live_transcript::TEXT_LIMIT;
inline constexpr std::string_view TRANSCRIPT_TOO_LONG = "the transcript of one utterance passed 256 KB";
inline constexpr std::chrono::seconds SETUP_LIMIT{20};
inline constexpr std::chrono::seconds TOKEN_LIMIT{15};
inline constexpr std::chrono::seconds OPEN_LIMIT{10};  // below SETUP_LIMIT, so a give-up never waits on it
inline constexpr std::string_view TOKEN_PATH = "/api/interview/gemini-live-token";
inline constexpr std::string_view SOCKET_PATH =
    "/ws/google.ai.generativelanguage.v1alpha.GenerativeService.BidiGenerateContentConstrained";
inline constexpr std::string_view DEFAULT_MODEL = "models/gemini-3.1-flash-live-preview";
inline constexpr std::string_view INSTRUCTION =
    "You are a silent transcription service. Do not answer questions. Reply only with: ok.";
inline constexpr std::string_view ACTIVITY_START = R"({"realtime_input":{"activityStart":{}}})";
inline constexpr std::string_view ACTIVITY_END = R"({"realtime_input":{"activityEnd":{}}})";

// Where the engine's session goes: the application description's live interview origin (its token comes
// from the service API, service_client's origin).
struct Settings {
  std::string live_interview;
  // How long a stop lets the worker end by itself (its queued sends, the close and the answer's wait)
  // before it ends the connection: a guard against a peer that does not read or answer.
  std::chrono::milliseconds stop_grace{300};
};
Settings settings();
void configure(std::optional<Settings> settings);  // nothing: back to the description's

// ---- messages -------------------------------------------------------------------------------------------

// The set-up message (compact JSON, keys in ascending byte order).
std::string setup_message(std::string_view model);
// One audio message for a slice, written into `out` (whose storage is reused from call to call).
void audio_message(std::string& out, std::string_view slice);
using text::append_base64;

// What the reader makes of a server message.
struct Ev {
  enum Kind { SetupComplete, Transcript, TurnComplete, GenerationComplete, Closed } kind;
  std::string text;  // Transcript: the fragment as received; Closed: why
  bool operator==(const Ev&) const = default;
};
// Turns one parsed server message into its events, in this order: set-up complete, the input
// transcription fragment (a string of at least one byte, untrimmed), turn complete, generation complete.
void handle_value(json_read::Value message, std::vector<Ev>& out);

// The token reply (a successful status): the token and the model, both trimmed; the model falls back to
// DEFAULT_MODEL. Errors: "gemini token parse error: …", "gemini token missing in response".
struct TokenReply {
  std::string token;
  std::string model;
};
std::expected<TokenReply, std::string> read_token_reply(std::string_view body);

// ---- the engine -----------------------------------------------------------------------------------------

struct Channels;  // the command, transcript and set-up channels the handle and the worker share

// A sender of commands to the worker. Copies feed the same worker, and may outlive it: a send answers
// false once the worker has ended. The worker's life is the handle's, not the feeds'.
class Feed {
 public:
  explicit Feed(std::shared_ptr<Channels> channels);

  bool audio(std::string_view pcm);  // 16 kHz mono s16le; sent in slices of SLICE_BYTES
  bool activity_start();             // empties the text, cancels a pending flush, marks the start
  bool activity_end();               // marks the end; the text is flushed on turn complete or 350 ms later
  bool stop();

 private:
  friend class LiveEngine;
  std::shared_ptr<Channels> channels_;
};

class LiveEngine {
 public:
  // Errors: "gemini token request failed: …", "gemini token error: <status>", "gemini token parse
  // error: …", "gemini token missing in response", "failed to spawn gemini-live thread: …",
  // "ws request build failed: …", "auth header parse failed: …", "ws connect failed: …",
  // "setup send failed: …", "ws closed before setupComplete: …", "reader ended before setupComplete",
  // "gemini-live setup timed out". No worker is left running after any of them.
  static std::expected<std::unique_ptr<LiveEngine>, std::string> start(const std::string& email,
                                                                       const std::string& token,
                                                                       const std::string& session_id);
  ~LiveEngine();  // stop()
  LiveEngine(const LiveEngine&) = delete;
  LiveEngine& operator=(const LiveEngine&) = delete;

  Feed feed() const { return feed_; }
  // The next finished text (untrimmed, possibly empty), oldest first; none when none came within `limit`
  // (injectable clock) or the worker has ended with nothing left. A late one waits for the next caller.
  std::optional<std::string> take_transcript(std::chrono::milliseconds limit);
  // The text of utterance `utterance` (the n-th activity_end() of this engine's feeds is utterance n):
  // texts of earlier utterances still waiting came too late for their takers and are dropped; none when
  // a later utterance's text is next (this one's was never flushed) or nothing came within `limit`.
  std::optional<std::string> take_transcript_for(std::uint64_t utterance, std::chrono::milliseconds limit);
  // The text heard so far, trimmed; none when the worker gives no answer within `limit`.
  std::optional<std::string> snapshot(std::chrono::milliseconds limit);
  // Sends Stop and joins the worker; unflushed text is discarded. The session's close waits 200 ms for
  // the peer's answer; a worker still running 300 ms after the Stop (real time) is stuck in a send the
  // peer does not take, or still waits for that answer: its connection is ended at once. Safe to call more
  // than once.
  void stop();

 private:
  LiveEngine(Feed feed, std::jthread worker);
  std::optional<std::string> take(std::optional<std::uint64_t> utterance, std::chrono::milliseconds limit);
  Feed feed_;
  std::jthread worker_;
};

}  // namespace interview_engine
