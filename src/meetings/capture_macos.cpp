#include "meetings/capture_macos.hpp"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "core/debug_log.hpp"
#include "os/os.hpp"
#include "core/pcm.hpp"
#include "core/timing.hpp"
#include "core/wav.hpp"

namespace capture_macos {
namespace {

using namespace std::chrono_literals;
using Unexpected = std::unexpected<std::string>;

constexpr std::uint32_t RATE = 16000;
constexpr std::size_t MAX_FRAMES = 80'000;  // 5 s in one buffer
constexpr auto POLL = 100ms;           // a stop is seen within this
constexpr auto STARTUP_WAIT = 10s;     // for each source's first buffer
constexpr auto MIC_LOOK = 10ms;
// Buffers of a source's wake-up burst come back to back; in steady flow one comes every 20 ms.
constexpr auto BURST_GAP = 5ms;
constexpr auto BURST_LIMIT = 3s;  // a source that never pauses for BURST_GAP is taken as it is

double seconds(std::uint64_t samples) { return static_cast<double>(samples) / RATE; }

}  // namespace

// ---- the ready channel ------------------------------------------------------------------------------

bool ReadyChannel::send(Ready value) {
  std::lock_guard lock(mu_);
  if (receiver_gone_ || taken_) return false;
  value_ = std::move(value);
  taken_ = true;
  wake_.request_stop();
  return true;
}

void ReadyChannel::close_sender() {
  std::lock_guard lock(mu_);
  sender_gone_ = true;
  wake_.request_stop();
}

void ReadyChannel::close_receiver() {
  std::lock_guard lock(mu_);
  receiver_gone_ = true;
}

std::optional<Ready> ReadyChannel::wait_for(std::chrono::steady_clock::duration limit) {
  const auto deadline = timing::clock().steady_now() + limit;
  std::stop_token token;
  {
    std::lock_guard lock(mu_);
    token = wake_.get_token();
  }
  // a send (or the sender's end) requests the stop, which ends the sleep early
  timing::clock().sleep_until(deadline, token);
  std::lock_guard lock(mu_);
  return std::exchange(value_, std::nullopt);
}

// ---- the sample channel and the failure slot ----------------------------------------------------------

SampleChannel::Offer SampleChannel::offer(Message message) {
  std::lock_guard lock(mu_);
  if (closed_) return Offer::closed;
  if (queue_.size() >= CAPACITY) return Offer::full;
  queue_.push_back(std::move(message));
  if (waiter_) waiter_->request_stop();
  return Offer::taken;
}

std::optional<Message> SampleChannel::poll(std::chrono::steady_clock::duration limit) {
  std::stop_token token;
  {
    std::lock_guard lock(mu_);
    if (!queue_.empty()) {
      Message m = std::move(queue_.front());
      queue_.pop_front();
      return m;
    }
    waiter_.emplace();  // an offer meanwhile wakes the wait below
    token = waiter_->get_token();
  }
  timing::clock().sleep_for(limit, token);
  std::lock_guard lock(mu_);
  waiter_.reset();
  if (queue_.empty()) return std::nullopt;
  Message m = std::move(queue_.front());
  queue_.pop_front();
  return m;
}

bool SampleChannel::wait(std::chrono::steady_clock::duration limit) {
  std::stop_token token;
  {
    std::lock_guard lock(mu_);
    if (!queue_.empty()) return true;
    waiter_.emplace();
    token = waiter_->get_token();
  }
  timing::clock().sleep_for(limit, token);
  std::lock_guard lock(mu_);
  waiter_.reset();
  return !queue_.empty();
}

void SampleChannel::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  queue_.clear();
}

void FailureSlot::put(std::string reason) {
  std::lock_guard lock(mu_);
  reason_ = std::move(reason);
}

std::optional<std::string> FailureSlot::take() {
  std::lock_guard lock(mu_);
  return std::exchange(reason_, std::nullopt);
}

// ---- the callback's work --------------------------------------------------------------------------------

std::vector<std::int16_t> copy_samples(std::span<const float> samples) {
  std::vector<std::int16_t> out(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) out[i] = wav::to_i16(samples[i]);
  return out;
}

void receive(std::span<const float> frames, SampleChannel& channel, FailureSlot& failure) {
  Message message = frames.size() > MAX_FRAMES ? Message(std::string("Unexpected system audio buffer size"))
                                               : Message(copy_samples(frames));
  switch (channel.offer(std::move(message))) {
    case SampleChannel::Offer::taken: return;
    case SampleChannel::Offer::full:
      failure.put("Audio processing could not keep up: the sample channel is full");
      return;
    case SampleChannel::Offer::closed:
      failure.put("Audio processing could not keep up: the sample channel is closed");
      return;
  }
}

// ---- the capture loop ---------------------------------------------------------------------------------

namespace {

// The recording steps, once the stream runs; their outcome is the capture's provisional result.
std::expected<double, std::string> record(const StopFlag& stop, const sample_buffer::Shared& buffer,
                                          ReadyChannel& ready, SampleChannel& channel, FailureSlot& failure,
                                          wav::FileWriter& file, MicrophoneTrack& mic, std::atomic<float>& level,
                                          std::unique_ptr<os::InputStream>& stream) {
  // The stream is started once its first buffer is there (and the burst that may follow it has come).
  for (const auto until = timing::clock().steady_now() + STARTUP_WAIT; !channel.wait(POLL);) {
    if (auto reason = failure.take()) return Unexpected(std::move(*reason));
    if (stop->load(std::memory_order_acquire)) return Unexpected("Capture cancelled");
    if (timing::clock().steady_now() >= until) return Unexpected("System audio startup timed out");
  }
  for (const auto until = timing::clock().steady_now() + BURST_LIMIT;
       channel.poll(BURST_GAP) && timing::clock().steady_now() < until;) {
  }
  if (stop->load(std::memory_order_acquire)) return Unexpected("Capture cancelled");
  if (auto started = mic.start(); !started) return Unexpected(started.error());
  for (const auto until = timing::clock().steady_now() + STARTUP_WAIT; !mic.heard();) {
    if (auto health = mic.health(); !health) return Unexpected(health.error());
    if (stop->load(std::memory_order_acquire)) return Unexpected("Capture cancelled");
    if (timing::clock().steady_now() >= until) return Unexpected("Microphone startup timed out");
    timing::clock().sleep_for(MIC_LOOK);
  }
  // Both tracks begin now: what the sources handed over while they woke (seconds of what they rendered
  // before the streams were there, in one burst) is dropped.
  timing::clock().sleep_for(BURST_GAP);
  mic.drop_backlog();
  while (channel.poll(std::chrono::steady_clock::duration::zero())) {
  }
  if (!ready.send({})) return Unexpected("Capture startup cancelled");
  if (stop->load(std::memory_order_acquire)) return 0.0;

  std::uint64_t recorded = 0;
  // One message: its samples into the file and the buffer, or the error it carries.
  const auto take = [&](Message& message) -> std::expected<void, std::string> {
    if (auto* text = std::get_if<std::string>(&message)) return Unexpected(std::move(*text));
    const auto& samples = std::get<std::vector<std::int16_t>>(message);
    level.store(pcm::rms(samples), std::memory_order_relaxed);
    if (auto ok = file.write(std::span<const std::int16_t>(samples)); !ok)
      return Unexpected(fmt::format("Audio file write failed: {}", ok.error()));
    buffer->append(samples);
    buffer->track_holds(file.samples_flushed());
    recorded += samples.size();
    return {};
  };
  for (;;) {
    if (auto health = mic.health(); !health) return Unexpected(health.error());
    if (auto reason = failure.take()) return Unexpected(std::move(*reason));
    if (auto message = channel.poll(POLL)) {
      if (auto ok = take(*message); !ok) return Unexpected(std::move(ok.error()));
    }
    if (stop->load(std::memory_order_acquire)) break;
  }
  // The stop keeps the end: what the stream handed over up to its release (what was queued, and the
  // piece it held back) goes into the recording too.
  stream.reset();
  while (auto message = channel.poll(std::chrono::steady_clock::duration::zero())) {
    if (!std::holds_alternative<std::vector<std::int16_t>>(*message)) break;
    if (auto ok = take(*message); !ok) return Unexpected(std::move(ok.error()));
  }
  return seconds(recorded);
}

}  // namespace

Outcome capture_loop(std::optional<std::uint64_t> device_index, const std::filesystem::path& wav_path,
                     const StopFlag& stop, const sample_buffer::Shared& buffer, ReadyChannel& ready,
                     MicrophoneTrack& mic, std::atomic<float>& level) {
  // Index 0 (or none) is the one output this platform offers: the system audio.
  if (device_index && *device_index != 0) return {Unexpected("Choose System audio"), std::nullopt};
  if (stop->load(std::memory_order_acquire)) return {Unexpected("Capture cancelled"), std::nullopt};

  // What the callback shares; it may outlive this call by the stream's release, so it is held jointly.
  struct Shared {
    SampleChannel channel;
    FailureSlot failure;
  };
  auto shared = std::make_shared<Shared>();
  auto opened = os::backend().system_audio.open(
      os::AudioFormat{RATE, 1, "F32"},
      [shared](std::span<const float> frames) { receive(frames, shared->channel, shared->failure); },
      [shared](const std::string& error) { shared->failure.put(fmt::format("System audio capture stopped: {}", error)); });
  if (!opened) return {Unexpected(fmt::format("Cannot access system audio: {}", opened.error())), std::nullopt};
  std::unique_ptr<os::InputStream> stream = std::move(*opened);

  auto file = wav::FileWriter::create(wav_path, {.channels = 1, .rate = RATE});
  if (!file) return {Unexpected(file.error()), std::nullopt};
  // Without the track to read back from, the buffer keeps every sample in memory, as it can.
  if (auto kept = buffer->attach_track(wav_path, wav::HEADER_BYTES); !kept)
    debug_log::log(fmt::format("[meeting] The capture keeps all its audio in memory: {}", kept.error()));

  std::expected<double, std::string> result;
  if (auto started = stream->start(); !started) {
    result = Unexpected(fmt::format("System audio could not start: {}", started.error()));
  } else {
    result = record(stop, buffer, ready, shared->channel, shared->failure, *file, mic, level, stream);
  }

  stream.reset();  // once released, no callback runs any more
  shared->channel.close();
  const std::uint64_t in_file = file->samples_written();
  if (auto ok = file->finish(); !ok) {
    return {Unexpected(fmt::format("Audio file finalization failed: {}", ok.error())), std::nullopt};
  }
  return {std::move(result), in_file};
}

}  // namespace capture_macos
