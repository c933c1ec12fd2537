#pragma once
// Meeting capture: system audio (<meeting id>.wav and the shared 16 kHz sample buffer, capture_macos) and
// the microphone track (candidate-<uuid>.wav, session_mic), as one capture in the process-wide slot.
//
// A capture owns its threads: the capture thread (system audio), joined at its stop, and the live-stream
// thread, which the stop tells to end (flag and stop token) and hands to the task pool to join, so that
// a stop never waits on the network. The stop after a failure and the wake
// recovery run on the task pool (owned and joined by exec). Lock order: the capture gate (start only),
// then MEETING_CAPTURE, then the microphone track's locks; the capture thread never takes MEETING_CAPTURE.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "meetings/sample_buffer.hpp"

namespace meeting_capture {

// True while a meeting capture starts or runs (IS_MEETING_CAPTURING).
bool is_meeting_capturing();
// Waits until a capture starts (true, at once while one runs) or stop is requested (false): the level
// meter sleeps on it while nothing records.
bool wait_capturing(std::stop_token stop);
// RMS level of the latest system-audio buffer (pcm::rms, not capped); 0 when no capture runs
// (MEETING_VOLUME_LEVEL, which the capture loop is handed).
float meeting_volume_level();

// Set by start-up to interview coaching's: told (on the thread that notices) when the capture it rides on
// fails or a wake stops it (INTERVIEW_CAPTURE_FAILED). Until it is set there is nobody to tell.
void set_interview_capture_failed(void (*told)());

inline constexpr std::string_view ALREADY_ENDED = "This capture has already ended";
inline constexpr std::string_view STOPPED_DURING_STARTUP =
    "Audio capture stopped during startup. Check your devices and permissions, then retry.";
inline constexpr std::string_view WOKE_MESSAGE =
    "The computer woke from sleep. This capture has stopped; start a new session when your audio devices are ready.";

struct MeetingCaptureResult {
  std::string meeting_id;
  std::filesystem::path wav_path;
  double duration_secs = 0;                              // samples of system audio / 16000
  std::optional<std::filesystem::path> candidate_wav_path;  // the microphone track, when it is whole
};
// {"meeting_id", "wav_path", "duration_secs", "candidate_wav_path" (null when absent)} in this order.
nlohmann::ordered_json to_json(const MeetingCaptureResult& result);

struct OutputDevice {
  std::string name;
  std::uint64_t index = 0;
};
nlohmann::ordered_json to_json(const std::vector<OutputDevice>& devices);

// Starts a capture under the capture gate and waits (at most 25 s) until it records; answers its id.
std::expected<std::string, std::string> start_capture(std::optional<std::uint64_t> device_index,
                                                      const std::string& email, const std::string& token);
// Stops the running capture (the one with that id, when given) and answers what it recorded. A capture
// that failed while it ran answers, once, what it recorded up to the failure, when it recorded anything.
std::expected<MeetingCaptureResult, std::string> stop_capture_matching(const std::optional<std::string>& capture_id);
// Success while that capture runs and its microphone track is healthy.
std::expected<void, std::string> verify_capture_ready(const std::string& capture_id);
// The one output this platform records: the system audio.
std::vector<OutputDevice> list_output_devices();
// The running capture's shared sample buffer; null when none is in the slot.
sample_buffer::Shared get_sample_buffer();
// The running capture's id, when one is in the slot.
std::optional<std::string> current_capture_id();
// After a wake: a running capture is stopped on the task pool and reported with "system_woke". Returns
// at once. Installed as the shortcut recovery's MEETING_WAKE_RECOVERY.
void recover_after_wake();

}  // namespace meeting_capture
