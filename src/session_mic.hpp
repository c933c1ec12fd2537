#pragma once
// The meeting's microphone track.

#include <atomic>

namespace session_mic {

inline std::atomic<bool> IS_SESSION_MIC_RECORDING{false};

}  // namespace session_mic
