#pragma once
// Batch transcription: one finished dictation WAV sent whole to the service's /api/transcribe, with one
// retry for failures that pass (time-outs and network failures, told by their kind; the service's own
// error when it says it timed out or lost its network). All requests go through one shared net::Http
// client, which keeps connections to the service alive between dictations.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/failure.hpp"
#include "net/http.hpp"

namespace transcription {

using failure::SESSION_EXPIRED;  // 401: the page renews the sign-in
inline constexpr std::string_view NETWORK_TIMEOUT = "Network timeout — check your connection";
inline constexpr std::string_view CANNOT_CONNECT = "Could not connect to server — check your connection";
inline constexpr std::size_t MAX_VOCABULARY_TERMS = 96;
inline constexpr std::chrono::seconds RETRY_WAIT{2};

struct TranscribeResult {
  std::string text;
  std::optional<std::string> language;
  std::optional<std::string> audio_path;  // a kept recording (stop_and_transcribe with keep_audio)
};
// {text, language (null when none), audio_path only when there is one}, in this order.
nlohmann::ordered_json to_json(const TranscribeResult& result);

// How long one request to the service API may take: 90 s, unless a test sets another.
struct Settings {
  std::chrono::milliseconds timeout{90000};
};
Settings settings();
void configure(std::optional<Settings> settings);  // nothing: back to the defaults

// Terms trimmed of white space, empty ones dropped, the first 96 joined with ", ".
std::string vocab_prompt(std::span<const std::string> terms);

// A reply of /api/transcribe: the text and language of a 2xx body; SESSION_EXPIRED for 401; for another
// status the body's `error`, else "Server error (<status>)"; "Failed to parse JSON: …", "Response missing
// 'text' field".
std::expected<TranscribeResult, std::string> read_reply(long status, std::string_view body);

// The shared client (made on first use, then kept).
std::expected<net::Http*, std::string> http_client();

// The request, tried a second time after RETRY_WAIT when the first failed by a time-out or a failure of
// the network under way (not a refused connection, a request that could not be made or an answer refused
// for its size), or with a service error whose text contains "timeout", "Network" or "network".
std::expected<TranscribeResult, std::string> post_transcribe(std::span<const std::uint8_t> wav, std::string_view email,
                                                             std::string_view token, std::string_view style,
                                                             bool translate, std::span<const std::string> vocabulary,
                                                             bool voice_commands);

struct DictationOptions {
  std::string email;
  std::string token;
  std::optional<std::string> style;  // default "spoken"
  bool translate = false;
  std::vector<std::string> vocabulary;
  bool voice_commands = false;
  bool keep_audio = false;
  // the press whose recording it is (stop_and_transcribe)
  std::uint64_t press = 0;
};

// Takes the press's recording (press::take), keeps it when asked (a failure to keep it is only logged)
// and transcribes it. When the transcription fails the recording is kept whatever keep_audio says, with
// the press (press::keep_failed), which hands its path out for that press's "Try again".
std::expected<TranscribeResult, std::string> stop_and_transcribe(const DictationOptions& options);

// Transcribes a kept recording again (only a .wav inside the recordings folder). Once it is transcribed
// the file is removed, unless keep_audio is set (its path is then answered); after a failure it stays.
std::expected<TranscribeResult, std::string> transcribe_kept_recording(std::string_view path,
                                                                       const DictationOptions& options);

// Transcribes a WAV handed in whole, as spoken text without vocabulary.
std::expected<TranscribeResult, std::string> transcribe(std::span<const std::uint8_t> wav, std::string_view email,
                                                        std::string_view token);

}  // namespace transcription
