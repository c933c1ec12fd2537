#pragma once
// Dictation microphone recorder.

#include <atomic>

namespace audio {

// True while a dictation recording starts or runs.
inline std::atomic<bool> IS_RECORDING{false};
// RMS level (0..1) of the latest microphone block.
inline std::atomic<float> VOLUME_LEVEL{0.0f};

}  // namespace audio
