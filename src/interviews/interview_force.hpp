#pragma once
// The forced answer: the last ten seconds of the interviewer answered at once, from the copilot's button or
// the answer shortcut.
#include <cstddef>
#include <expected>
#include <string>

namespace interview_assist {

inline constexpr std::size_t FORCE_SAMPLES = 160'000;    // the last ten seconds of the interviewer
inline constexpr std::size_t FORCE_MIN_SAMPLES = 8'000;  // half a second

// Answers the last ten seconds at once (the copilot's button, the answer shortcut): checks that an
// interview and its capture run and that half a second has been heard, then hands the audio to a worker on
// the task pool and returns. The worker takes a new answer number (superseding any answer in flight) and
// the answer slot, uses the live engine's text so far or transcribes the audio, and answers it with the
// pending question. A question queued meanwhile is answered after it, whether it succeeded or failed.
// Errors: "No active interview session", "No active capture", "Not enough audio captured yet".
std::expected<void, std::string> do_force_interview_answer();

}  // namespace interview_assist
