#pragma once
// Meeting capture: system audio plus a microphone track.

#include <atomic>

namespace meeting_capture {

// True while a meeting capture starts or runs.
inline std::atomic<bool> IS_MEETING_CAPTURING{false};
// Level (0..1) of the captured system audio.
inline std::atomic<float> MEETING_VOLUME_LEVEL{0.0f};

}  // namespace meeting_capture
