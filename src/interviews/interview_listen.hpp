#pragma once
// Listening to the interviewer: the voice-activity thread of a running interview and the utterance workers,
// the per-utterance transcription, the phantom-phrase filter.
#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "meetings/sample_buffer.hpp"

namespace interview_assist {

inline constexpr std::chrono::seconds TRANSCRIBE_LIMIT{15};

// 16 kHz mono 16-bit WAV bytes of the samples, unchanged.
std::expected<std::vector<std::uint8_t>, std::string> encode_wav(std::span<const std::int16_t> samples);
// POST /api/transcribe of the service API (spoken style, no translation, no interview session header;
// 15 s, a new client, no retry): the text trimmed (possibly empty; "" when the reply has no text
// string). Errors: "transcription request failed: …", session_expired (401), "transcription error:
// <status>", "transcription parse error: …".
std::expected<std::string, failure::Failure> transcribe_utterance(std::span<const std::uint8_t> wav,
                                                                  std::string_view email, std::string_view token);
// True for the phrases speech recognisers make up from silence or music, and for an empty text.
bool is_whisper_hallucination(std::string_view text);
// The voice-activity loop of one interview (voice_activity::run) until stop: feeds the live engine and
// hands each finished utterance to a worker on the task pool. The profile is read once, at its start.
void vad_thread(const sample_buffer::Shared& buffer, std::stop_token stop, std::string job_description,
                std::string email, std::string session_id);

}  // namespace interview_assist
