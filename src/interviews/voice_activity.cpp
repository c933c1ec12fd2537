#include "interviews/voice_activity.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/debug_log.hpp"
#include "core/timing.hpp"

namespace voice_activity {

void Detector::push(std::span<const std::int16_t> chunk, Listener& to) {
  last_rms_ = rms(chunk);
  to.audio(chunk);
  if (last_rms_ > SPEECH_RMS) {
    if (!open_) {
      open_ = true;
      // room for a short question and its trailing quiet at once: one allocation per utterance, not
      // one every few ticks while it grows
      utterance_.reserve(2 * END_QUIET_SAMPLES);
      to.speech_started(last_rms_);
    }
    utterance_.insert(utterance_.end(), chunk.begin(), chunk.end());
    quiet_ = 0;
    return;
  }
  if (!open_) return;  // quiet outside an utterance is not kept
  utterance_.insert(utterance_.end(), chunk.begin(), chunk.end());
  quiet_ += chunk.size();
  if (quiet_ < END_QUIET_SAMPLES) return;
  std::vector<std::int16_t> done = std::move(utterance_);
  utterance_ = {};
  open_ = false;
  quiet_ = 0;
  to.utterance_ended(std::move(done));
}

void run(const sample_buffer::SampleBuffer& buffer, std::stop_token stop, Listener& to) {
  auto& clock = timing::clock();
  Detector detector;
  std::vector<std::int16_t> chunk;
  chunk.reserve(4096);  // a tick of 16 kHz is 1,600 samples; a backlog grows it once
  std::size_t position = 0;
  std::uint64_t tick = 0;
  while (!stop.stop_requested()) {
    if (!clock.sleep_for(TICK, stop)) return;
    ++tick;
    const bool log_tick = tick % LOG_EVERY_TICKS == 0;
    chunk.clear();
    const auto read = buffer.read_from(position, chunk);
    if (!read) {
      debug_log::log(fmt::format("[interview] VAD cannot read the capture's audio: {}", read.error()));
      return;
    }
    const std::size_t end = *read;
    if (chunk.empty()) {
      if (log_tick) {
        debug_log::log(fmt::format("[interview] VAD tick={} buf_len={} cursor={} (no new samples)", tick,
                                   buffer.size(), position));
      }
      continue;
    }
    position = end;
    const bool was_open = detector.in_utterance();
    if (log_tick) {
      debug_log::log(fmt::format("[interview] VAD tick={} new={} rms={:.4f} in_utterance={}", tick, chunk.size(),
                                 rms(chunk), was_open));
    }
    detector.push(chunk, to);
  }
}

}  // namespace voice_activity
