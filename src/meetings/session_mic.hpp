#pragma once
// The meeting's microphone track: the default input's first channel, resampled on the fly to 16 kHz and
// written as 16-bit samples to candidate-<uuid>.wav in the meetings folder, beside the system audio of
// the meeting capture. One track at a time. It runs on a recorder::Recorder of its own whose blocks go
// straight to the file (no store, no auto-stop); the recorder holds the capture activity while it runs.
//
// The track never ends a capture itself: the stream's failures and the writer's are recorded in its state
// and surface through check_health(), which the capture thread asks on every pass.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/wav.hpp"

namespace session_mic {

// A track records (IS_SESSION_MIC_RECORDING, written under the track slot's lock).
bool is_session_mic_recording();

struct SessionMicResult {
  std::filesystem::path wav_path;
  double duration_secs = 0;  // samples written / 16000
};
// {"wav_path", "duration_secs"} in this order.
nlohmann::ordered_json to_json(const SessionMicResult& result);

// What the input callback and the module share, behind the track's own lock.
struct SessionMicState {
  std::optional<wav::FileWriter> writer;  // present from the start until the stop takes it
  std::optional<std::string> error;       // the latest failure; never cleared while the track lives
  double position = 0;                    // of the next output sample, in input samples from the next buffer
  std::uint64_t samples_written = 0;      // at 16 kHz
  std::uint32_t input_rate = 0;
  std::uint16_t channels = 0;
  bool integer = false;                   // the device delivers 16-bit signed samples
  bool heard = false;                     // a buffer has arrived
  std::vector<std::int16_t> scratch;      // one buffer's output, reused (the audio thread does not allocate)
};

// Starts the track (no capture gate: the capture thread holds what it needs); answers the file's path.
std::expected<std::string, std::string> start_session_mic_recording_internal();
// Why a stop answered no track: none was recording, or its file could not be finished.
struct StopError {
  enum class Kind { not_recording, not_finished } kind;
  std::string message;  // for the page and the log
};
// Stops the track and finishes its file. A failure recorded meanwhile is not reported here: the file
// (up to the failure) is finished and answered all the same.
std::expected<SessionMicResult, StopError> stop_session_mic_recording_internal();
// Success, or the failure the track has recorded; success when no track records.
std::expected<void, std::string> check_health();
// The running track's device has delivered its first buffer (sound flows); false when no track records.
bool heard();
// Starts the running track's file afresh, dropping what it holds: a source that wakes from idle hands
// over, in one burst, up to seconds of what it rendered before the stream was there; the meeting
// capture drops that when it gets ready, so that both tracks begin together.
void drop_backlog();
// <application folder>/meetings, created (private) if missing.
std::expected<std::filesystem::path, std::string> meetings_dir();

// One buffer of one channel resampled to 16 kHz (pcm::resample_block_16k, the position carried into the
// next buffer) and written; a failed write records its error and keeps the position where it was.
void write_resampled(std::span<const float> samples, SessionMicState& state);
// The first sample of each frame of `channels` samples (a trailing partial frame is ignored).
std::vector<float> first_channel_f32(std::span<const float> interleaved, std::uint16_t channels);

// Command bodies (the window check has run). The start takes the capture gate for its length.
std::expected<std::string, std::string> start_session_mic_recording();
std::expected<SessionMicResult, std::string> stop_session_mic_recording();

}  // namespace session_mic
