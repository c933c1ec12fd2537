#pragma once
// Meeting transcription and summary through the service.

#include <atomic>
#include <cstdint>

namespace meeting_transcription {

// Meeting transcriptions in flight.
inline std::atomic<std::uint64_t> PROCESSING{0};

}  // namespace meeting_transcription
