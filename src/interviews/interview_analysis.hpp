#pragma once
// The analysis of a finished interview: both recorded tracks transcribed by the service in chunks, the
// segments merged in time order, the service's analysis of them.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace interview_assist {

inline constexpr std::uint32_t CHUNK_SECONDS = 600;
inline constexpr std::chrono::seconds ANALYSIS_LIMIT{180};

struct AnalyzeSegment {
  std::string speaker;
  std::string text;
  double start = 0;
  bool operator==(const AnalyzeSegment&) const = default;
};
// A chunk reply: {"segments": [segment, …]}, each segment an object with speaker, text and start (other
// keys ignored, a key twice refused) or an array of the three in that order.
std::expected<std::vector<AnalyzeSegment>, std::string> read_track_reply(std::string_view body);
// The analyze reply (401 already handled): a 2xx body's JSON as it is; otherwise "analysis error <status>:
// <its `error`, else unknown error>"; "analysis parse error: …" for a body that is not JSON.
std::expected<nlohmann::json, std::string> read_analysis_reply(long status, std::string_view body);

// One track, mixed down to mono and read from disk one chunk (`chunk_seconds` of it) at a time, each
// chunk POSTed to /api/interview/transcribe-track with its offset in whole seconds; the segments of all
// replies in order. The first failing chunk fails the whole track.
std::expected<std::vector<AnalyzeSegment>, std::string> transcribe_track_chunked(
    const std::filesystem::path& path, std::string_view speaker, std::string_view email, std::string_view token,
    std::string_view session_id, std::uint32_t chunk_seconds = CHUNK_SECONDS);

struct AnalyzeRequest {
  std::string interviewer_wav_path;  // "" (or blanks): no such track
  std::string candidate_wav_path;
  std::string role;
  std::string job_description;
  std::string about_me;
  std::string resume;
  std::string mode;
  std::string email;
  std::string token;
  std::string session_id;
};
// Both tracks transcribed (interviewer first), the segments merged by start (stable: at equal starts
// the interviewer's first), then POST /api/interview/analyze; its JSON reply as it is. A track path is
// taken only when the meeting library accepts it (a recording the pipeline names, really inside the
// meetings folder once links are followed).
std::expected<nlohmann::json, std::string> analyze_interview_session(const AnalyzeRequest& request,
                                                                    std::uint32_t chunk_seconds = CHUNK_SECONDS);

}  // namespace interview_assist
