#pragma once
// Voice activity on the interviewer's track of a running meeting capture: every tick the samples the
// capture's shared buffer gained since the last tick are one chunk; a loud chunk opens (or keeps open) an
// utterance, and 64,000 quiet samples after the last loud one end it. No threads of its own and no
// network: run() sleeps on the injectable clock, so tests drive minutes of audio in milliseconds.
//
//   voice_activity::Detector d;
//   d.push(chunk, listener);   // listener.audio(chunk), then speech_started / utterance_ended
//
// Within one tick the listener always hears the chunk's audio first and the marker after it, so a live
// recogniser gets the first loud chunk before the start marker and the last quiet one before the end.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stop_token>
#include <vector>

#include "core/pcm.hpp"
#include "meetings/sample_buffer.hpp"

namespace voice_activity {

inline constexpr std::chrono::milliseconds TICK{100};
inline constexpr float SPEECH_RMS = 0.012f;           // strictly above: speech
inline constexpr std::size_t END_QUIET_SAMPLES = 64'000;  // 4 s at 16 kHz
inline constexpr std::uint64_t LOG_EVERY_TICKS = 50;

// The level compared with SPEECH_RMS: the shared audio unit's (s / 32768).
using pcm::rms;

// Who hears what the detector finds.
class Listener {
 public:
  virtual ~Listener() = default;
  // Every chunk, loud or quiet, in or out of an utterance.
  virtual void audio(std::span<const std::int16_t> chunk) = 0;
  // The first loud chunk of an utterance (after its audio()).
  virtual void speech_started(float rms) = 0;
  // The utterance, its first loud chunk to its last quiet one (at least END_QUIET_SAMPLES of quiet at
  // its end), after the last chunk's audio().
  virtual void utterance_ended(std::vector<std::int16_t> samples) = 0;
};

class Detector {
 public:
  // One tick's chunk.
  void push(std::span<const std::int16_t> chunk, Listener& to);
  bool in_utterance() const { return open_; }
  std::size_t quiet_samples() const { return quiet_; }
  // What push() last measured.
  float last_rms() const { return last_rms_; }

 private:
  std::vector<std::int16_t> utterance_;
  bool open_ = false;
  std::size_t quiet_ = 0;
  float last_rms_ = 0;
};

// The loop of one interview: sleeps a tick on the injectable clock, reads what the buffer gained since
// the last tick (from position 0 on, so the first tick reads everything gathered before) and pushes it,
// until stop is requested (a sleep wakes at once then; an open utterance is dropped). Every 50th tick a
// diagnostic line goes to the log. Once running it allocates nothing per tick but the utterance's growth.
// A buffer whose track cannot be read back ends the loop, with a line in the log.
void run(const sample_buffer::SampleBuffer& buffer, std::stop_token stop, Listener& to);

}  // namespace voice_activity
