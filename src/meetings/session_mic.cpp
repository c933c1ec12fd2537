/*
 * Records the microphone into a mono WAV file of its own, one recording at a time. Starting hands
 * the recorder a hook that creates the file once the device's format is known and returns the
 * sink; the sink reduces each block to its first channel, resamples it and writes it. Stopping
 * empties the slot, releases the stream and only then finishes the file. SLOT_MU guards which
 * recording is active and each track's own mutex guards its state; where both are needed, SLOT_MU
 * comes first.
 */
#include "meetings/session_mic.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "core/debug_log.hpp"
#include "core/paths.hpp"
#include "core/pcm.hpp"
#include "core/platform.hpp"
#include "core/recorder.hpp"
#include "core/text.hpp"
#include "meetings/config_meetings.hpp"

namespace session_mic {
namespace {

// Follows SLOT, so is_session_mic_recording can answer without waiting for SLOT_MU, which start
// and stop hold while the device opens or closes.
std::atomic<bool> IS_SESSION_MIC_RECORDING{false};

using Unexpected = std::unexpected<std::string>;

constexpr std::uint32_t OUT_RATE = pcm::RATE;

void log(std::string_view line) { debug_log::log(fmt::format("[session_mic] {}", line)); }

// Shared by the slot and the sink, so it lives as long as either still uses it.
struct Track {
  std::mutex mu;  // the state's lock, taken after SLOT_MU
  SessionMicState state;
  std::vector<float> first;  // one buffer's first channel, reused
};

struct Active {
  std::filesystem::path wav_path;
  std::shared_ptr<Track> track;
};

std::mutex SLOT_MU;  // SESSION_MIC
std::optional<Active> SLOT;

// The track's own recorder: blocks go to the file as they come, and nothing stops it but its user.
recorder::Recorder& mic() {
  static recorder::Recorder r("[session_mic]", recorder::Limits{.auto_stop = false, .stream_label = "session mic "});
  return r;
}

}  // namespace

nlohmann::ordered_json to_json(const SessionMicResult& result) {
  nlohmann::ordered_json j;
  // A path may hold bytes that are not UTF-8, which the JSON library by default refuses to
  // serialise.
  j["wav_path"] = text::replace_invalid_per_subpart(result.wav_path.native());
  j["duration_secs"] = result.duration_secs;
  return j;
}

std::vector<float> first_channel_f32(std::span<const float> interleaved, std::uint16_t channels) {
  // A channel count of 0 is taken as 1, which keeps the division valid and the loop moving. An
  // incomplete last frame is dropped: 7 values in 2 channels give 3 samples.
  const std::size_t c = std::max<std::size_t>(channels, 1);
  std::vector<float> out;
  out.reserve(interleaved.size() / c);
  for (std::size_t i = 0; i + c <= interleaved.size(); i += c) out.push_back(interleaved[i]);
  return out;
}

// The caller holds the track's lock. The position carries over from block to block, so resampling
// continues across their borders instead of starting anew with each one.
void write_resampled(std::span<const float> x, SessionMicState& state) {
  if (x.empty()) return;
  const double next = pcm::resample_block_16k(x, state.input_rate, state.position, state.scratch);
  const auto& out = state.scratch;
  // Without a writer the samples are still counted and the position still moves, but nothing
  // reaches a file.
  if (state.writer) {
    if (auto ok = state.writer->write(std::span<const std::int16_t>(out)); !ok) {
      state.error = fmt::format("Microphone recording could not be saved: {}", ok.error());
      return;  // the position stays where it was
    }
  }
  state.samples_written += out.size();
  state.position = next;
}

std::expected<std::filesystem::path, std::string> meetings_dir() {
  auto app = paths::app_folder();
  if (!app) return Unexpected("Could not determine AppData directory");
  auto dir = *app / "meetings";
  if (auto ok = paths::ensure_private_dir(dir); !ok)
    return Unexpected(fmt::format("Failed to create meetings directory: {}", ok.error()));
  return dir;
}

std::expected<std::string, std::string> start_session_mic_recording_internal() {
  log("start_session_mic_recording called");
  // Held through the whole start, device opening included, so a second caller waits and then finds
  // the slot taken.
  std::lock_guard slot_lock(SLOT_MU);
  if (SLOT) return Unexpected("Session microphone recording already in progress");

  auto track = std::make_shared<Track>();
  std::filesystem::path path;
  // make_sink uses the local path and track by reference, so it must run before mic().start
  // returns. The sink it returns outlives this function and therefore holds its own pointer to the
  // track.
  recorder::Hooks hooks;
  // Once the device's format is known: the folder and the file, then every block into the file.
  hooks.make_sink = [&](const os::AudioFormat& format) -> std::expected<recorder::Sink, std::string> {
    auto dir = meetings_dir();
    if (!dir) return Unexpected(dir.error());
    path = *dir / fmt::format("candidate-{}.wav", paths::random_uuid());
    auto writer = wav::FileWriter::create(path, {.channels = 1, .rate = OUT_RATE});
    if (!writer) return Unexpected(fmt::format("Failed to create candidate WAV file: {}", writer.error()));
    {
      std::lock_guard lock(track->mu);
      SessionMicState& s = track->state;
      s.writer.emplace(std::move(*writer));
      s.input_rate = format.rate;
      s.channels = format.channels;
      s.integer = format.sample_format == "I16";
      // the largest buffer the facility hands over is about a second
      s.scratch.reserve(OUT_RATE * 2);
      track->first.reserve(static_cast<std::size_t>(format.rate) * 2);
    }
    return [t = track](std::span<const float> block) {
      std::lock_guard lock(t->mu);
      SessionMicState& s = t->state;
      // Set by a block whatever its level: it tells that the device delivers, not that anyone
      // speaks.
      s.heard = true;
      // Mono float blocks skip the copy. For integer input, a sample of 16384 arrives as 0.5 and
      // is rescaled to 16384 / 32767.
      if (s.channels > 1 || s.integer) {
        const std::size_t c = std::max<std::size_t>(s.channels, 1);
        t->first.clear();
        for (std::size_t i = 0; i + c <= block.size(); i += c) {
          // 16-bit samples arrive as s / 32768, exactly; this track takes s / 32767, so a 16 kHz device
          // is copied sample for sample
          t->first.push_back(s.integer ? block[i] * 32768.0f / 32767.0f : block[i]);
        }
        write_resampled(t->first, s);
      } else {
        write_resampled(block, s);
      }
    };
  };
  // The weak pointer keeps this hook from holding the track alive; an error that arrives after the
  // track is gone is ignored.
  hooks.on_stream_error = [t = std::weak_ptr<Track>(track)](const std::string& error) {
    auto track = t.lock();
    if (!track) return;
    std::lock_guard lock(track->mu);
    track->state.error =
        fmt::format("Microphone disconnected or permission was revoked. Check Settings and retry: {}", error);
  };
  // On failure the slot stays empty and the flag false, so another start can be tried.
  if (auto ok = mic().start(std::nullopt, std::move(hooks)); !ok) return Unexpected(ok.error());

  IS_SESSION_MIC_RECORDING.store(true, std::memory_order_release);
  SLOT.emplace(Active{path, std::move(track)});
  log(fmt::format("Recording started: {}", path.string()));
  return path.string();
}

std::expected<SessionMicResult, StopError> stop_session_mic_recording_internal() {
  log("stop_session_mic_recording called");
  std::lock_guard slot_lock(SLOT_MU);
  if (!SLOT) return std::unexpected(StopError{StopError::Kind::not_recording, "No active session microphone recording"});
  // The slot is emptied before anything can fail, so a file that cannot be finished does not block
  // the next recording. SLOT_MU stays held, so no new start reaches the recorder before it is
  // released. The track's lock is not held during the abort, because a sink still running needs
  // it.
  Active active = std::move(*SLOT);
  SLOT.reset();
  IS_SESSION_MIC_RECORDING.store(false, std::memory_order_release);
  mic().abort();  // the stream is released: no callback runs any more

  std::optional<wav::FileWriter> writer;
  std::uint64_t written = 0;
  {
    std::lock_guard lock(active.track->mu);
    // Moving out of an optional leaves it engaged, so the exchange is what truly empties the
    // track's writer.
    writer = std::exchange(active.track->state.writer, std::nullopt);
    written = active.track->state.samples_written;
  }
  if (writer) {
    if (auto ok = writer->finish(); !ok)
      return std::unexpected(
          StopError{StopError::Kind::not_finished, fmt::format("Failed to finalize candidate WAV: {}", ok.error())});
  }
  // The length comes from samples written, not from the clock: 48,000 samples at 16 kHz are 3
  // seconds, and audio discarded by drop_backlog does not count.
  const double secs = static_cast<double>(written) / OUT_RATE;
  log(fmt::format("Recording stopped: {:.1f}s, wav={}", secs, active.wav_path.string()));
  return SessionMicResult{active.wav_path, secs};
}

// No recording counts as healthy. Nothing here clears an error once set, so it is reported until
// the recording stops, even if later blocks are written.
std::expected<void, std::string> check_health() {
  std::lock_guard slot_lock(SLOT_MU);
  if (!SLOT) return {};
  std::lock_guard lock(SLOT->track->mu);
  if (SLOT->track->state.error) return Unexpected(*SLOT->track->state.error);
  return {};
}

bool heard() {
  std::lock_guard slot_lock(SLOT_MU);
  if (!SLOT) return false;
  std::lock_guard lock(SLOT->track->mu);
  return SLOT->track->state.heard;
}

// Starts the same file again from sample 0 while the device keeps running. The track's lock makes
// the sink wait, so no block falls between the old writer and the new one. The path stays the one
// start returned, and the heard flag and any earlier error are kept.
void drop_backlog() {
  std::lock_guard slot_lock(SLOT_MU);
  if (!SLOT) return;
  std::lock_guard lock(SLOT->track->mu);
  SessionMicState& s = SLOT->track->state;
  if (!s.writer) return;
  s.writer.reset();  // closed before the file is made afresh
  auto writer = wav::FileWriter::create(SLOT->wav_path, {.channels = 1, .rate = OUT_RATE});
  if (!writer) {
    // The writer is left empty, so later blocks reach no file, and check_health reports why.
    s.error = fmt::format("Failed to create candidate WAV file: {}", writer.error());
    return;
  }
  s.writer.emplace(std::move(*writer));
  s.samples_written = 0;
  s.position = 0;
}

std::expected<std::string, std::string> start_session_mic_recording() {
  // The gate object lives until the return, by which time a successful start has set the recording
  // flag. The internal start takes no gate itself.
  auto gate = platform::begin_capture();
  if (!gate) return Unexpected(gate.error());
  return start_session_mic_recording_internal();
}

std::expected<SessionMicResult, std::string> stop_session_mic_recording() {
  auto stopped = stop_session_mic_recording_internal();
  // Only the message is passed on; the kind of failure is available from the internal stop alone.
  if (!stopped) return Unexpected(std::move(stopped.error().message));
  return *stopped;
}

bool is_session_mic_recording() { return IS_SESSION_MIC_RECORDING.load(std::memory_order_acquire); }

}  // namespace session_mic
