/*
 * Records dictation from a microphone and turns the take into a 16 kHz mono 16-bit WAV. One slot
 * under RECORDING_MU holds the current take: a start fills it, a stop or an abort empties it, and
 * the device callback appends to a RecordingState it shares with the slot. The stop lets the tail
 * arrive, closes the stream, waits for the callback's share of the state to go and hands the
 * samples to finish_recording, which measures, filters, resamples and encodes them. IS_RECORDING
 * rises before the slot is filled, so a stop can tell a start under way from no recording at all.
 */
#include "audio.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stop_token>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "debug_log.hpp"
#include "events.hpp"
#include "macos.hpp"
#include "os/os.hpp"
#include "platform.hpp"
#include "shell/shell.hpp"
#include "timing.hpp"
#include "wav.hpp"

namespace audio {
namespace {

using namespace std::chrono_literals;
using Status = std::expected<void, std::string>;

struct ActiveRecording {
  // Shared with the data callback inside the stream; the stop takes the samples only once its own
  // reference is the last.
  std::shared_ptr<RecordingState> state;
  std::unique_ptr<os::InputStream> stream;  // empty once the auto-stop has released the microphone
  // The value of RECORDING_GEN set by this start; an auto-stop timer acts on the slot only when
  // its number matches.
  std::uint64_t gen = 0;
  std::stop_source timer;  // ends this recording's auto-stop timer early once the recording is gone
};

// Guards RECORDING. A start holds it while it opens the device, so others find the slot either
// empty or completely filled.
std::mutex RECORDING_MU;
std::optional<ActiveRecording> RECORDING;

void log(std::string_view line) { debug_log::log(line); }

// Releases a recording taken out of the slot: its timer ends, its stream stops the device.
void release(ActiveRecording& rec) {
  rec.timer.request_stop();
  rec.stream.reset();
}

// Runs on a detached thread and gets its arguments by value, so it can outlive the slot entry it
// was started for.
void auto_stop(std::uint64_t gen, std::stop_token stop) {
  // Woken early only when the recording has left the slot: nothing is left to do then.
  if (!timing::clock().sleep_for(AUTO_STOP_AFTER, stop)) return;
  // A first look without the lock: a take that has ended or been replaced needs no event. The
  // generation is compared again under the lock, because the slot may change in between.
  if (!IS_RECORDING.load() || RECORDING_GEN.load() != gen) return;
  log(fmt::format("[audio] Auto-stop: {}s limit reached (gen={})", AUTO_STOP_AFTER.count(), gen));
  {
    // A recording nobody stops must not keep the microphone open and the store growing: release the
    // device here; the samples stay in the slot for the stop the page makes on the event.
    std::lock_guard slot(RECORDING_MU);
    if (RECORDING && RECORDING->gen == gen && RECORDING->stream) {
      RECORDING->stream.reset();
      VOLUME_LEVEL.store(0.0f);
      log("[audio] Auto-stop: microphone released; the samples wait for the stop");
    }
  }
  // Sent after the slot lock is released, so a stop made in answer to the event does not have to
  // wait for this thread.
  shell::emit(events::RECORDING_STOPPED, nullptr);
}

nlohmann::json capture_error(const std::string& facility_text) {
  return {{"capture_id", "dictation"},
          {"code", "microphone_failed"},
          {"message", fmt::format("{}{}", CAPTURE_FAILED_PREFIX, facility_text)}};
}

std::string some_or_none(const std::optional<std::uint64_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

// The match is exact, capitals included. A format outside these three ends the start before a
// stream is built.
bool converts(std::string_view sample_format) {
  return sample_format == "I16" || sample_format == "U16" || sample_format == "F32";
}

}  // namespace

// The index is the device's place in the full system list, the same number
// start_recording_blocking takes back.
nlohmann::ordered_json to_json(const AudioDevice& device) {
  nlohmann::ordered_json j;
  j["name"] = device.name;
  j["index"] = device.index;
  return j;
}

// ---- data path ------------------------------------------------------------------------------------

RecordingState::RecordingState(std::uint32_t rate_, std::uint16_t channels_, std::size_t capacity)
    : rate(rate_), channels(channels_) {
  // Reserved once for the whole take. append_block treats the capacity as its limit, so the device
  // callback does not allocate for samples.
  samples.reserve(capacity);
}

// Uses the totals append_block keeps, so the stop need not scan the take again. The empty case
// returns early to avoid dividing by zero.
Signal RecordingState::captured() const {
  if (samples.empty()) return {};
  return {peak, static_cast<float>(std::sqrt(sum_squares / static_cast<double>(samples.size())))};
}

// Averages each frame to mono, stores what fits and returns the block's RMS for the volume meter.
// Stereo input 0.2, 0.4, 0.6, 0.0 makes the mono samples 0.3 and 0.3 and a level of 0.3. The
// caller holds state.mu.
float append_block(RecordingState& state, std::span<const float> interleaved) {
  const std::size_t c = std::max<std::size_t>(state.channels, 1);
  // The division drops an incomplete last frame: 7 stereo values make 3 frames.
  const std::size_t frames = interleaved.size() / c;
  const float divisor = static_cast<float>(c);
  const std::size_t room = state.samples.capacity() - state.samples.size();
  const float* x = interleaved.data();
  double sum = 0.0;
  float peak = state.peak;
  double total = state.sum_squares;
  for (std::size_t f = 0; f < frames; ++f) {
    float acc = 0.0f;
    for (std::size_t ch = 0; ch < c; ++ch) acc += x[ch];
    x += c;
    const float mono = acc / divisor;
    const double square = static_cast<double>(mono) * static_cast<double>(mono);
    if (f < room) {  // within the reserve: never reallocates
      state.samples.push_back(mono);
      const float m = std::fabs(mono);
      if (m > peak) peak = m;  // false for NaN
      total += square;
    }
    // Counts frames beyond the reserve too, so the meter keeps moving when the store is full; peak
    // and total cover only stored samples.
    sum += square;
  }
  state.peak = peak;
  state.sum_squares = total;
  if (frames == 0) return 0.0f;
  return std::min(static_cast<float>(std::sqrt(sum / static_cast<double>(frames))), 1.0f);
}

// ---- recorder -------------------------------------------------------------------------------------

std::expected<void, std::string> start_recording_blocking(std::optional<std::uint64_t> device_index) {
  // Asked first: a refusal returns with no flag set and the slot untouched.
  auto gate = platform::begin_capture();
  if (!gate) return std::unexpected(gate.error());

  log(fmt::format("[audio] start_recording called, device_index={}", some_or_none(device_index)));
  // Set before the lock is taken, so that a stop arriving now waits for this start instead of
  // reporting a short recording.
  IS_RECORDING.store(true);

  std::unique_lock slot(RECORDING_MU);
  if (RECORDING) {
    log("[audio] start_recording: stale stream detected, cleaning up before starting fresh");
    release(*RECORDING);
    VOLUME_LEVEL.store(0.0f);
    RECORDING.reset();
  }

  // Common way out of a failed start. Clearing the flag lets a waiting stop give up; logged is
  // false where no error line is to be written.
  auto fail = [](std::string text, bool logged = true) -> Status {
    IS_RECORDING.store(false);
    if (logged) log("[audio] ERROR: " + text);
    return std::unexpected(std::move(text));
  };

  if (auto ok = macos::require_microphone(); !ok) return fail(ok.error(), false);

  os::Microphone& mic = os::backend().mic;
  os::InputDevice device;
  if (!device_index) {
    auto d = mic.default_device();
    if (!d) return fail("No default input device found");
    device = std::move(*d);
  } else {
    auto list = mic.devices();
    if (!list) return fail(fmt::format("Failed to list devices: {}", list.error()));
    // Valid numbers end one below the size: with two devices, 0 and 1 pass and 2 is refused.
    if (*device_index >= list->size()) return fail(fmt::format("No input device at index {}", *device_index));
    device = std::move((*list)[*device_index]);
  }
  const std::string name = device.name.value_or("unknown");

  auto format = mic.default_format(device);
  if (!format) return fail(fmt::format("Failed to get default input config for '{}': {}", name, format.error()));
  log(fmt::format("[audio] Device='{}' rate={} ch={} fmt={}", name, format->rate, format->channels,
                  format->sample_format));
  if (!converts(format->sample_format))
    return fail(fmt::format("Unsupported sample format: {}", format->sample_format), false);

  // One float per frame, since append_block stores mono; the channel count therefore does not
  // enter the size.
  const std::size_t capacity = static_cast<std::size_t>(format->rate) * STORE_CAPACITY.count();
  auto state = std::make_shared<RecordingState>(format->rate, format->channels, capacity);

  // The lambda owns a reference to the state, which the stop later waits to see released. It locks
  // state->mu and not RECORDING_MU, so blocks still arrive while a stop holds the slot.
  auto on_data = [state](std::span<const float> block) {
    std::lock_guard lock(state->mu);
    VOLUME_LEVEL.store(append_block(*state, block), std::memory_order_relaxed);
  };
  auto on_error = [](const std::string& error) { shell::emit(events::CAPTURE_ERROR, capture_error(error)); };

  auto stream = mic.open(device, *format, std::move(on_data), std::move(on_error));
  if (!stream) return fail(fmt::format("Failed to build input stream: {}", stream.error()));
  if (auto ok = (*stream)->start(); !ok) {
    auto answer = fail(fmt::format("Failed to start stream: {}", ok.error()));
    stream->reset();
    return answer;
  }

  log("[audio] Recording started successfully");
  // fetch_add returns the old value: from 4, both the counter and gen become 5.
  const std::uint64_t gen = RECORDING_GEN.fetch_add(1) + 1;
  // Set again, because a stop or abort that held the slot while this start waited may have cleared
  // it.
  IS_RECORDING.store(true);
  RECORDING.emplace(ActiveRecording{std::move(state), std::move(*stream), gen, std::stop_source{}});
  try {
    std::thread(auto_stop, gen, RECORDING->timer.get_token()).detach();
  } catch (const std::exception& e) {
    // The recording runs all the same; only its time limit is missing.
    log(fmt::format("[audio] could not start the auto-stop timer: {}", e.what()));
  }
  return {};
}

// Throws the take away, samples included. A second call finds the slot empty, logs that and
// succeeds as well.
std::expected<void, std::string> abort_recording() {
  log("[audio] abort_recording called");
  std::optional<ActiveRecording> rec;
  {
    std::lock_guard slot(RECORDING_MU);
    IS_RECORDING.store(false);
    VOLUME_LEVEL.store(0.0f);
    rec = std::exchange(RECORDING, std::nullopt);
    if (rec) {
      // Done under the lock, so a waiting start opens its device only after this stream is closed.
      release(*rec);
      log("[audio] abort_recording: stream dropped");
    } else {
      log("[audio] abort_recording: no active stream (already cleaned up)");
    }
  }
  return {};
}

// Tests access by building a stream on the default device. No device gives NO_MICROPHONE; a failed
// format query or open gives MICROPHONE_BLOCKED.
std::expected<void, std::string> check_mic_permission() {
  if (auto ok = macos::require_microphone(); !ok) return ok;
  os::Microphone& mic = os::backend().mic;
  auto device = mic.default_device();
  if (!device) return std::unexpected(std::string(NO_MICROPHONE));
  auto format = mic.default_format(*device);
  if (!format) return std::unexpected(std::string(MICROPHONE_BLOCKED));
  os::AudioFormat probe{format->rate, format->channels, "F32"};
  auto stream = mic.open(*device, probe, [](std::span<const float>) {}, [](const std::string&) {});
  if (!stream) return std::unexpected(std::string(MICROPHONE_BLOCKED));
  return {};  // built, never started; released here
}

std::expected<std::vector<AudioDevice>, std::string> list_audio_devices() {
  if (auto ok = macos::require_microphone(); !ok) return std::unexpected(ok.error());
  auto list = os::backend().mic.devices();
  if (!list) return std::unexpected(fmt::format("Failed to list input devices: {}", list.error()));
  std::vector<AudioDevice> out;
  for (std::size_t i = 0; i < list->size(); ++i) {
    // The place in the full list is kept: for devices A, nameless, C the answer holds A with 0 and
    // C with 2.
    const auto& d = (*list)[i];
    if (d.name) out.push_back({*d.name, static_cast<std::uint32_t>(i)});  // a nameless one keeps its number
  }
  return out;
}

// ---- stop and finishing -------------------------------------------------------------------------

std::expected<std::vector<std::uint8_t>, std::string> stop_recording_internal() {
  log("[audio] stop_recording_internal called");
  auto too_short = [] {
    log("[audio] ERROR: Recording too short — no audio data captured");
    return std::unexpected(std::string(TOO_SHORT));
  };

  std::unique_lock<std::mutex> slot;
  std::optional<ActiveRecording> rec;
  // Covers the gap between a start raising the flag and taking the lock. The 25th look gives up
  // without sleeping, so the sleeps add up to 24 times 50 ms, or 1.2 s; waiting for the lock
  // itself comes on top.
  for (int look = 1;; ++look) {
    std::unique_lock lock(RECORDING_MU);
    if (RECORDING) {
      rec = std::exchange(RECORDING, std::nullopt);
      slot = std::move(lock);  // held to the end: a start or abort meanwhile waits for this stop
      break;
    }
    if (!IS_RECORDING.load()) {
      log(fmt::format("[audio] stop_recording: no active recording found after {} attempts", look));
      return too_short();
    }
    lock.unlock();  // a start is under way: let it fill the slot
    if (look == 25) return too_short();
    timing::clock().sleep_for(50ms);
  }

  // Lowered before the tail wait, so an auto-stop timer that fires from now on returns without
  // sending its event.
  IS_RECORDING.store(false, std::memory_order_release);
  VOLUME_LEVEL.store(0.0f);
  rec->timer.request_stop();

  timing::clock().sleep_for(160ms);  // the tail: the stream still runs and appends
  // Destroying the stream should also drop the callback's reference to the state. After an
  // auto-stop the pointer is already empty and this does nothing.
  rec->stream.reset();

  std::shared_ptr<RecordingState> state = std::move(rec->state);
  for (int check = 0; state.use_count() > 1; ++check) {
    // Gives up after 20 sleeps of 10 ms, about 200 ms, and the samples are lost with the state.
    if (check == 20) return std::unexpected(std::string(NOT_FINALIZED));
    timing::clock().sleep_for(10ms);
  }
  std::vector<float> samples;
  std::uint32_t rate = 0;
  Signal captured;
  {
    std::lock_guard lock(state->mu);
    // Must come before the move below, since the RMS divides by the number of samples still in the
    // state.
    captured = state->captured();
    samples = std::move(state->samples);
    rate = state->rate;
  }
  return finish_recording(std::move(samples), rate, captured);
}

Signal measure(std::span<const float> samples) {
  float peak = 0.0f;
  double sum = 0.0;
  for (float x : samples) {
    const float a = std::fabs(x);
    if (a > peak) peak = a;  // false for NaN
    sum += static_cast<double>(x) * static_cast<double>(x);
  }
  if (samples.empty()) return {};
  return {peak, static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())))};
}

// The constant is 2π times 80, which puts the cutoff near 80 Hz. At 48000 Hz the coefficient is
// about 0.9895, at 16000 Hz about 0.9686.
float highpass_coefficient(std::uint32_t rate) {
  constexpr float two_pi_80 = 502.65485f;
  return 1.0f + (-two_pi_80 / static_cast<float>(rate));
}

Signal highpass(std::span<float> samples, std::uint32_t rate) {
  if (samples.empty()) return {};
  const float a = highpass_coefficient(rate);
  // Starting from the first sample makes the first output 0. A steady 0.5 then gives 0, 0, 0;
  // starting from 0 would give a jump of 0.5 that fades slowly.
  float x_prev = samples[0];
  float y = 0.0f;
  float peak = 0.0f;
  double sum = 0.0;
  for (float& s : samples) {
    const float x = s;
    y = a * y + (x - x_prev);
    s = y;
    x_prev = x;
    // the measure of the output rides along: independent work that fills the filter's latency
    const float m = std::fabs(y);
    if (m > peak) peak = m;
    sum += static_cast<double>(y) * static_cast<double>(y);
  }
  return {peak, static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())))};
}

std::size_t resampled_count(std::size_t n, std::uint32_t rate) {
  if (rate == 0) return 0;  // no rate, no time: nothing to resample (and no division by zero)
  if (rate == 16000) return n;
  const double ratio = static_cast<double>(rate) / 16000.0;
  // The fraction is cut off: 1000 samples at 44100 Hz give 362.8, so 362.
  return static_cast<std::size_t>(static_cast<double>(n) / ratio);
}

std::vector<float> resample_16k(std::span<const float> samples, std::uint32_t rate, std::size_t extra) {
  std::vector<float> out;
  const std::size_t n = samples.size();
  const std::size_t m = resampled_count(n, rate);
  out.reserve(m + extra);
  if (rate == 16000) {
    out.assign(samples.begin(), samples.end());
    return out;
  }
  const double ratio = static_cast<double>(rate) / 16000.0;
  out.resize(m);
  const float* x = samples.data();
  for (std::size_t i = 0; i < m; ++i) {
    // Linear interpolation: at 44100 Hz sample 2 lies at 5.5125, so it takes 0.4875 of x[5] and
    // 0.5125 of x[6].
    const double p = ratio * static_cast<double>(i);
    const auto j = static_cast<std::size_t>(p);
    if (j + 1 < n) {
      const double f = p - static_cast<double>(j);
      out[i] = static_cast<float>((1.0 - f) * x[j] + f * x[j + 1]);
    } else {
      // No right neighbour is left, so the last input is repeated. This happens when upsampling: 4
      // samples at 8000 Hz make 8, and the last lies at 3.5.
      out[i] = x[std::min(j, n - 1)];
    }
  }
  return out;
}

namespace {

// Low byte first, as WAV data requires, whatever the byte order of the machine.
void put16(std::uint8_t* p, std::int16_t v) {
  const auto u = static_cast<std::uint16_t>(v);
  p[0] = static_cast<std::uint8_t>(u);
  p[1] = static_cast<std::uint8_t>(u >> 8);
}

// The high-pass (in place, measuring its output), the resampling and the 16-bit conversion in one pass,
// into a WAV of the resampled samples plus the zeros. Each resampled sample is written as soon as the
// filtered inputs it needs exist; the arithmetic is that of highpass() and resample_16k(), step for step.
std::vector<std::uint8_t> filter_resample_write(std::span<float> x, std::uint32_t rate, Signal& after) {
  const std::size_t n = x.size();
  const std::size_t m = resampled_count(n, rate);
  std::vector<std::uint8_t> out(wav::HEADER_BYTES + 2 * (m + SILENCE_SAMPLES));  // the zeros come with it
  const auto h = wav::header({.channels = 1, .rate = 16000}, static_cast<std::uint32_t>(2 * (m + SILENCE_SAMPLES)));
  std::copy(h.begin(), h.end(), out.begin());
  std::uint8_t* dst = out.data() + wav::HEADER_BYTES;

  const float a = highpass_coefficient(rate);
  // Needs at least one sample; finish_recording has already turned an empty take away.
  float x_prev = x[0];
  float y = 0.0f;
  float peak = 0.0f;
  double sum = 0.0;
  // Must run once for each k in rising order, because y and x_prev carry over from the sample
  // before.
  auto filter = [&](std::size_t k) {
    const float in = x[k];
    y = a * y + (in - x_prev);
    x[k] = y;
    x_prev = in;
    const float mag = std::fabs(y);
    if (mag > peak) peak = mag;
    sum += static_cast<double>(y) * static_cast<double>(y);
  };

  if (rate == 16000) {
    for (std::size_t k = 0; k < n; ++k) {
      filter(k);
      put16(dst, wav::to_i16(y));
      dst += 2;
    }
  } else {
    const double ratio = static_cast<double>(rate) / 16000.0;
    std::size_t i = 0;     // the next resampled sample
    std::size_t j = 0;     // its first input
    double f = 0.0;        // and where it lies between that input and the next
    std::size_t need = 0;  // the last filtered input it needs
    auto aim = [&] {
      const double p = ratio * static_cast<double>(i);
      j = static_cast<std::size_t>(p);
      f = p - static_cast<double>(j);
      // At 48000 Hz sample 1 lies at input 3 and needs input 4 as its right neighbour, so it is
      // written once k reaches 4.
      need = j + 1 < n ? j + 1 : std::min(j, n - 1);
    };
    if (m > 0) aim();
    for (std::size_t k = 0; k < n; ++k) {
      filter(k);
      // A loop, because one input can complete several outputs: at 8000 Hz samples 0 and 1 both
      // wait for input 1. With need <= k, each input read here is already filtered.
      while (i < m && need <= k) {
        const float v = j + 1 < n ? static_cast<float>((1.0 - f) * x[j] + f * x[j + 1]) : x[need];
        put16(dst, wav::to_i16(v));
        dst += 2;
        if (++i < m) aim();
      }
    }
  }
  after = {peak, static_cast<float>(std::sqrt(sum / static_cast<double>(n)))};
  return out;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> finish_recording(std::vector<float> samples, std::uint32_t rate,
                                                                      std::optional<Signal> captured) {
  const std::size_t n = samples.size();
  log(fmt::format("[audio] Recording stopped: {:.1f}s of audio, {} samples @ {}Hz",
                  static_cast<double>(n) / static_cast<double>(rate), n, rate));
  const Signal before = captured ? *captured : measure(samples);
  log(fmt::format("[audio] Captured signal: peak={:.6f} rms={:.6f}", before.peak, before.rms));
  // Refuses only a peak of exactly zero; a very quiet take goes on.
  if (n == 0 || before.peak == 0.0f) return std::unexpected(std::string(NO_SIGNAL));

  Signal after;
  // Overwrites samples with the filtered signal, so the captured level has to be measured before
  // this.
  std::vector<std::uint8_t> bytes = filter_resample_write(samples, rate, after);
  log(fmt::format("[audio] After DC removal: peak={:.6f} rms={:.6f}", after.peak, after.rms));
  return bytes;
}

}  // namespace audio
