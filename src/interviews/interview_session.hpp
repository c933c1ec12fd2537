#pragma once
// The start and stop of an interview on a running meeting capture, and its end when that capture fails.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace interview_assist {

inline constexpr std::string_view STATE_UNAVAILABLE = "Interview state unavailable";
inline constexpr std::string_view NOT_AUTHORIZED = "Start a new authorized interview session";
inline constexpr std::string_view ALREADY_ACTIVE = "An interview is already active";
inline constexpr std::string_view NO_CAPTURE = "Meeting capture is not active";
inline constexpr std::string_view MIC_NOT_READY = "Meeting microphone is not ready. Restart the capture.";
inline constexpr std::string_view CAPTURE_GONE = "Capture stopped during interview startup";
inline constexpr std::string_view ALREADY_ENDED = "This interview has already ended";

struct InterviewStopResult {
  std::string session_id;                                    // "" when none was running
  std::optional<std::filesystem::path> candidate_wav_path;   // the microphone track the stop finished
  std::optional<double> candidate_duration_secs;
};
// {"session_id", "candidate_wav_path", "candidate_duration_secs"} in this order, nulls where absent.
nlohmann::ordered_json to_json(const InterviewStopResult& result);

// Starts an interview on the running meeting capture: its live engine (unless the settings ask for the
// "current" engine; a failing engine start only falls back) and its voice-activity thread.
std::expected<void, std::string> start_session_inner(const std::string& job_description, const std::string& email,
                                                     const std::string& session_id);
// True from the end of a successful start until the interview ends (stop or capture failure).
bool is_interview_active();

// Ends the running interview (the one on that capture, when an id is given: else ALREADY_ENDED).
std::expected<InterviewStopResult, std::string> stop_session_inner(const std::optional<std::string>& capture_id);
// The ending itself; the caller holds the lock that serialises start and stop (SESSION_LIFECYCLE). Joins
// the voice-activity thread and the live engine's worker, finishes the microphone track.
InterviewStopResult stop_session_unlocked();
// The capture the interview rides on has failed: the interview is ended on the task pool (no event; the
// capture's own tells the page). Returns at once; nothing when no interview runs.
void capture_failed();

}  // namespace interview_assist
