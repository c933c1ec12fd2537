#pragma once
// System-audio capture: the body of a meeting capture's capture thread. What the computer plays comes
// from the platform's system-audio facility (os::SystemAudio: on Linux the monitor of the default sink)
// at 16 kHz mono; every sample goes to <meeting id>.wav and to the capture's shared sample buffer. The
// module keeps the name the rest of the system knows it by; the os:: layer says how this platform does it.
//
// The facility's callback never waits: it offers each buffer to a bounded channel (128 messages) that the
// capture thread polls every 100 ms, and a full channel ends the capture with a message rather than
// dropping audio silently.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "meetings/sample_buffer.hpp"

namespace capture_macos {

using StopFlag = std::shared_ptr<std::atomic<bool>>;
using Ready = std::expected<void, std::string>;

// The starter's one-shot ready channel: the capture thread sends success or an error text (and may send
// a late error nobody reads). Waits go through the injectable clock.
class ReadyChannel {
 public:
  // False when the receiver is gone (the value is dropped) or a value was sent already.
  bool send(Ready value);
  // The sender will send nothing more (its thread went away).
  void close_sender();
  // The starter no longer listens.
  void close_receiver();
  // The value, or nothing when the time ran out or the sender went away without one.
  std::optional<Ready> wait_for(std::chrono::steady_clock::duration limit);

 private:
  std::mutex mu_;
  std::optional<Ready> value_;
  bool taken_ = false;  // the first value has been sent
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
  std::stop_source wake_;
};

// One message per buffer of the facility: its samples, or an error text.
using Message = std::variant<std::vector<std::int16_t>, std::string>;

// The bounded sample channel between the facility's callback and the capture thread.
class SampleChannel {
 public:
  static constexpr std::size_t CAPACITY = 128;
  enum class Offer { taken, full, closed };
  // Never waits.
  Offer offer(Message message);
  // The next message, waiting at most `limit` (on the injectable clock); nothing when none came.
  std::optional<Message> poll(std::chrono::steady_clock::duration limit);
  // Waits at most `limit` until a message is there, and leaves it there; answers whether one is.
  bool wait(std::chrono::steady_clock::duration limit);
  // The receiving side is gone: later offers are refused as closed.
  void close();

 private:
  std::mutex mu_;
  std::deque<Message> queue_;
  bool closed_ = false;
  std::optional<std::stop_source> waiter_;
};

// The latest reason why the stream can no longer be trusted; a later one replaces one not yet taken.
class FailureSlot {
 public:
  void put(std::string reason);
  std::optional<std::string> take();

 private:
  std::mutex mu_;
  std::optional<std::string> reason_;
};

// Float to 16-bit: clamped to [-1, 1], times 32767, truncated toward zero.
std::vector<std::int16_t> copy_samples(std::span<const float> samples);

// What the facility's callback makes of one buffer of mono float frames: the samples, or an error text
// for a buffer over 80,000 frames. Offered to the channel; a refusal goes into the failure slot.
void receive(std::span<const float> frames, SampleChannel& channel, FailureSlot& failure);

// What a capture loop ended with.
struct Outcome {
  // Seconds of system audio (samples recorded / 16000), or why the capture ended.
  std::expected<double, std::string> result;
  // Samples in <meeting id>.wav once it was finished whole; nothing when the file was never made or
  // could not be finished. Kept for an error too: what was recorded up to a failure is still there.
  std::optional<std::uint64_t> samples_in_file;
};

// The meeting's microphone track as the capture loop drives it: started once the system audio flows,
// waited for until it has heard its first buffer, asked for its health on every pass.
class MicrophoneTrack {
 public:
  virtual ~MicrophoneTrack() = default;
  virtual std::expected<void, std::string> start() = 0;
  // Its device has delivered its first buffer.
  virtual bool heard() = 0;
  // Success, or the failure the track has recorded.
  virtual std::expected<void, std::string> health() = 0;
  // Starts its file afresh, dropping what the device handed over while it woke.
  virtual void drop_backlog() = 0;
};

// Records the system audio until the stop flag is set or something fails: opens and starts the stream,
// creates the file (which the buffer reads its older samples back from), starts the microphone track,
// sends success on `ready`, then polls; the level of each buffer goes to `level`. Ready waits (at
// most 10 s each) until both sources have delivered their first buffer: a sound server's source that ran
// idle takes a new stream's short latency only at its next wake-up, up to two seconds on, and what
// sounds before that never reaches the stream; so the capture is ready once sound flows, not before.
// What a source hands over while it wakes (seconds rendered before the stream was there, in one burst)
// is dropped, from both tracks: they begin together, when ready is sent. Stops the stream
// and finishes the file for every outcome reached after the stream was started. The microphone track
// it started is stopped by its caller.
Outcome capture_loop(std::optional<std::uint64_t> device_index, const std::filesystem::path& wav_path,
                     const StopFlag& stop, const sample_buffer::Shared& buffer, ReadyChannel& ready,
                     MicrophoneTrack& mic, std::atomic<float>& level);

}  // namespace capture_macos
