#pragma once
// The live transcription stream of a meeting capture: the capture's system audio goes to the streaming
// speech service over a WebSocket, straight to its endpoint or through the service API's relay, and its
// results become the live transcript (live_transcript.*).
//
// The capture's live-stream thread calls run_deepgram_stream once per capture; it returns when the
// capture's stop flag is set or the stream has failed for good (the caller only logs the outcome). Each
// connection runs two threads of its own, the audio sender and the result reader, and joins them.
//
//   connection: credential request → relay or direct request → open (10 s limit) → sender + reader
//               → the first to end stops the other → close → outcome
//   stop:       the sender's Finalize and close (200 ms for the answer); a connection not ended 300 ms
//               after the stop is ended at once
//   stream:     up to three connections; only a metered relay's drop is tried again, 2 s later
//
// The stop flag is looked at before each step, and `interrupt` (requested with the flag) ends at once a
// credential request, an opening or the pause that is under way, so a stop never waits on the network.
// Any step that ends once the stream is stopped counts as a stop: success.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "meetings/live_transcript.hpp"
#include "meetings/sample_buffer.hpp"

namespace deepgram_ws {

// The live transcript, as the rest of the system knows it.
using live_transcript::clear_transcript;
using live_transcript::process_results;
using live_transcript::transcript_snapshot;
using live_transcript::TranscriptChunk;

inline constexpr std::string_view REPLAY_SUPPORTED = "Meeting stream disconnected; replay supported";
inline constexpr std::string_view DISCONNECTED = "Meeting stream disconnected";
inline constexpr std::string_view LISTEN_QUERY =
    "?encoding=linear16&sample_rate=16000&channels=1&diarize=true&model=nova-3&language=multi"
    "&interim_results=true&utterance_end_ms=1000&smart_format=true&punctuate=true";
inline constexpr std::string_view KEEP_ALIVE = R"({"type":"KeepAlive"})";
inline constexpr std::string_view FINALIZE = R"({"type":"Finalize"})";
inline constexpr std::size_t MAX_FRAME_BYTES = 32000;  // one second of 16 kHz 16-bit audio
// The sender reads at most ten whole frames at a time: a replay of hours after a reconnection goes out in
// the frames one read would make, without all of it in memory at once.
inline constexpr std::size_t READ_PIECE_SAMPLES = 10 * MAX_FRAME_BYTES / 2;
inline constexpr std::chrono::milliseconds SEND_CYCLE{250};
inline constexpr std::chrono::seconds KEEP_ALIVE_AFTER{5};
inline constexpr std::chrono::seconds RETRY_PAUSE{2};
inline constexpr int MAX_CONNECTIONS = 3;
inline constexpr std::chrono::seconds OPEN_LIMIT{10};
// The close's wait for the peer's answer (injectable clock), and how long a stop lets the sender end the
// stream (Finalize, the close, that wait) before the connection is ended (real time): a stop never waits
// longer on a peer that does not read or answer.
inline constexpr std::chrono::milliseconds CLOSE_WAIT{200};
inline constexpr std::chrono::milliseconds STOP_GRACE{300};

// Where the direct stream goes: the application description's streaming speech origin. (The credential
// and the relay come from the service API, service_client's origin.)
struct Settings {
  std::string live_speech;
};
Settings settings();
void configure(std::optional<Settings> settings);  // nothing: back to the description's

// The credential of one connection (the key is a secret: it goes into the Authorization header only).
struct DeepgramCreds {
  std::string mode;       // "proxy" for the relay; anything else is the direct endpoint
  std::string key;        // direct only
  std::string auth_type;  // direct only: "bearer" gives the Bearer scheme, anything else Token
  std::optional<std::string> proxy_url;
  bool capture_metered = false;  // relay only: a dropped connection may be made again
};

// The credential reply's body (a successful status): mode, key, auth_type, proxy_url, capture_metered;
// a value of another JSON type counts as absent, a key given twice is refused.
std::expected<DeepgramCreds, std::string> read_key_reply(std::string_view body);

// GET /api/meeting/deepgram-key with the caller's identity (10 s limit, or until `interrupt`).
std::expected<DeepgramCreds, std::string> fetch_deepgram_key(const std::string& email, const std::string& token,
                                                             std::stop_token interrupt = {});

// The relay receives the user's e-mail and token: it is used only at a wss:// address on the service
// API's own host (`service_origin`), or, when the service API itself is on loopback, at a loopback address.
std::expected<void, std::string> check_relay_url(std::string_view url, std::string_view service_origin);

// Why one connection ended before the stop: a metered relay's connection that dropped may be made again
// (the relay replays); every other failure ends the stream.
struct ConnectionError {
  enum class Kind { failed, replay_supported } kind;
  std::string message;  // for the capture's error and the log
};
std::expected<void, ConnectionError> run_deepgram_connection(const std::string& meeting_id, sample_buffer::Shared buffer,
                                                             std::shared_ptr<std::atomic<bool>> stop,
                                                             const std::string& email, const std::string& token,
                                                             std::stop_token interrupt = {});

std::expected<void, std::string> run_deepgram_stream(const std::string& meeting_id, sample_buffer::Shared buffer,
                                                     std::shared_ptr<std::atomic<bool>> stop, const std::string& email,
                                                     const std::string& token, std::stop_token interrupt = {});

}  // namespace deepgram_ws
