/*
 * Runs the dictation microphone through one shared recorder and turns what it captured into a mono
 * 16 kHz WAV. A start passes the platform's capture gate, and the press number given there later
 * names the recording to abort or take. Finishing measures the raw samples, refuses a silent take,
 * then filters, resamples and converts in a single pass. The device functions ask the system
 * directly and leave the recorder alone.
 */
#include "dictation/audio.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "core/debug_log.hpp"
#include "core/events.hpp"
#include "core/macos.hpp"
#include "os/os.hpp"
#include "core/platform.hpp"
#include "core/timing.hpp"
#include "shell/shell.hpp"
#include "core/wav.hpp"
#include "testing_hooks.hpp"

namespace audio {
namespace {

// Dictation's recorder; its log lines start with "[audio]".
recorder::Recorder DICTATION{"[audio]", {.auto_stop_after = AUTO_STOP_AFTER, .capacity = STORE_CAPACITY}};

void log(std::string_view line) { debug_log::log(line); }

nlohmann::json capture_error(const std::string& facility_text) {
  return {{"capture_id", "dictation"},
          {"code", "microphone_failed"},
          {"message", fmt::format("{}{}", CAPTURE_FAILED_PREFIX, facility_text)}};
}

std::string some_or_none(const std::optional<std::uint64_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

}  // namespace

bool is_recording() { return DICTATION.recording.load(); }
bool wait_recording(std::stop_token stop) { return DICTATION.recording.wait_raised(stop); }
float volume_level() { return DICTATION.level.load(); }
std::uint64_t recording_generation() { return DICTATION.generation.load(); }
void prepare() { DICTATION.prepare(); }
void stand_down() { DICTATION.stand_down(); }

void pretend_recording(bool recording) { DICTATION.recording.store(recording); }
void reset_level() { DICTATION.level.store(0.0f); }
int recording_waiters() { return DICTATION.recording.waiters(); }
void forget_recordings() { DICTATION.forget_all(); }

nlohmann::ordered_json to_json(const AudioDevice& device) {
  nlohmann::ordered_json j;
  j["name"] = device.name;
  j["index"] = device.index;
  return j;
}

// ---- the dictation recording ----------------------------------------------------------------------

std::expected<void, std::string> start_recording_blocking(std::optional<std::uint64_t> device_index,
                                                          std::uint64_t press) {
  // Must stay a named local: it lives until the return, so the recorder starts while the gate is
  // still held.
  auto gate = platform::begin_capture();
  if (!gate) return std::unexpected(gate.error());

  log(fmt::format("[audio] start_recording called, device_index={}, press={}", some_or_none(device_index), press));
  // Under the gate's start lock: the recorder raises its `recording` and takes its activity hold first.
  return DICTATION.start(
      device_index,
      {.on_stream_error = [](const std::string& error) { shell::emit(events::CAPTURE_ERROR, capture_error(error)); },
       .on_auto_stop =
           [press] {
             // The press is captured by value because this callback can run after
             // start_recording_blocking has returned.
             shell::emit(events::RECORDING_STOPPED, nlohmann::json{{"press", press}, {"limit", true}});
           }},
      press);
}

bool abort_recording(std::uint64_t press) {
  log(fmt::format("[audio] abort_recording called, press={}", press));
  const bool dropped = DICTATION.abort(press);
  log(dropped ? "[audio] abort_recording: stream dropped"
              : "[audio] abort_recording: no active stream (already cleaned up)");
  return dropped;
}

bool holds(std::uint64_t press) { return DICTATION.holds(press); }

std::expected<recorder::Take, std::string> take_recording(std::uint64_t press) {
  log(fmt::format("[audio] taking the recording of press {}", press));
  return DICTATION.take(press);
}

std::expected<void, std::string> check_mic_permission() {
  if (auto ok = macos::require_microphone(); !ok) return ok;
  os::Microphone& mic = os::backend().mic;
  auto device = mic.default_device();
  if (!device) return std::unexpected(std::string(NO_MICROPHONE));
  auto format = mic.default_format(*device);
  if (!format) return std::unexpected(std::string(MICROPHONE_BLOCKED));
  // The device's own rate and channel count are kept and only the sample type is fixed, so a
  // refusal is not caused by an unusual rate. A failed open is reported as a blocked microphone,
  // just like a missing default format.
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
  // The index counts places in the system's full list, not in the answer: for the devices A,
  // nameless, C the answer holds A with 0 and C with 2.
  for (std::size_t i = 0; i < list->size(); ++i) {
    const auto& d = (*list)[i];
    if (d.name) out.push_back({*d.name, static_cast<std::uint32_t>(i)});  // a nameless one keeps its number
  }
  return out;
}

// ---- stop and finishing -------------------------------------------------------------------------

std::expected<std::vector<std::uint8_t>, std::string> stop_recording_internal() {
  log("[audio] stop_recording_internal called");
  auto taken = DICTATION.take();
  if (!taken) return std::unexpected(taken.error());
  // The signal measured during capture goes along, which lets finish_recording skip its own scan
  // of the samples.
  return finish_recording(std::move(taken->samples), taken->rate, taken->captured);
}

// Peak is the largest magnitude and rms the root of the mean square: 0.6 and -0.8 give 0.8 and
// about 0.707. The sum is a double so that small squares still count late in a long recording. A
// NaN sample leaves the peak alone but makes the rms NaN.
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

// The first-order form of exp(-2π·80/rate), for a cutoff near 80 Hz: about 0.9686 at 16000 Hz and
// 0.9895 at 48000 Hz. The rate must not be 0.
float highpass_coefficient(std::uint32_t rate) {
  constexpr float two_pi_80 = 502.65485f;
  return 1.0f + (-two_pi_80 / static_cast<float>(rate));
}

Signal highpass(std::span<float> samples, std::uint32_t rate) {
  if (samples.empty()) return {};
  const float a = highpass_coefficient(rate);
  // Starting from the first sample makes the first output 0, so a constant offset vanishes without
  // a click: 0.5, 0.5, 0.5 becomes 0, 0, 0. Starting from 0 would let 0.5 through and decay
  // slowly.
  float x_prev = samples[0];
  float y = 0.0f;
  float peak = 0.0f;
  double sum = 0.0;
  for (float& s : samples) {
    // Saved before the slot is overwritten, since the next step subtracts the unfiltered input.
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

namespace {

// Low byte first, as WAV wants it: -2 is 0xFFFE and is stored as FE FF.
void put16(std::uint8_t* p, std::int16_t v) {
  const auto u = static_cast<std::uint16_t>(v);
  p[0] = static_cast<std::uint8_t>(u);
  p[1] = static_cast<std::uint8_t>(u >> 8);
}

// The high-pass (in place, measuring its output), the resampling and the 16-bit conversion in one pass,
// into a WAV of the resampled samples plus the zeros. Each resampled sample is written as soon as the
// filtered inputs it needs exist; the arithmetic is that of highpass() and pcm::resample_16k(), step for step.
std::vector<std::uint8_t> filter_resample_write(std::span<float> x, std::uint32_t rate, Signal& after) {
  const std::size_t n = x.size();
  const std::size_t m = resampled_count(n, rate);
  // The vector starts out zeroed and the loops below write just m samples, so the last
  // SILENCE_SAMPLES remain as silence. With the count known beforehand, the header gets its final
  // lengths at once.
  std::vector<std::uint8_t> out(wav::HEADER_BYTES + 2 * (m + SILENCE_SAMPLES));  // the zeros come with it
  const auto h = wav::header({.channels = 1, .rate = 16000}, static_cast<std::uint32_t>(2 * (m + SILENCE_SAMPLES)));
  std::copy(h.begin(), h.end(), out.begin());
  std::uint8_t* dst = out.data() + wav::HEADER_BYTES;

  const float a = highpass_coefficient(rate);
  float x_prev = x[0];
  float y = 0.0f;
  float peak = 0.0f;
  double sum = 0.0;
  // Call once for each k, in rising order: y and x_prev carry over from the sample before.
  auto filter = [&](std::size_t k) {
    const float in = x[k];
    y = a * y + (in - x_prev);
    x[k] = y;
    x_prev = in;
    const float mag = std::fabs(y);
    if (mag > peak) peak = mag;
    sum += static_cast<double>(y) * static_cast<double>(y);
  };

  // The rates already match, so each filtered sample is converted as it is, without interpolation.
  if (rate == 16000) {
    for (std::size_t k = 0; k < n; ++k) {
      filter(k);
      put16(dst, wav::to_i16(y));
      dst += 2;
    }
  } else {
    const double ratio = static_cast<double>(rate) / pcm::RATE;
    std::size_t i = 0;             // the next resampled sample
    pcm::Position at{0, 0.0};      // where it lies
    std::size_t need = 0;          // the last filtered input it needs
    auto aim = [&] {
      at = pcm::position(i, ratio);
      // Interpolation uses the input at the index and its right neighbour. Past the end, the need
      // is held at the last input: with n = 10, index 3 needs 4, while 9 and 12 both need 9.
      // Without that limit the final outputs would never become ready and would stay zero.
      need = at.index + 1 < n ? at.index + 1 : std::min(at.index, n - 1);
    };
    if (m > 0) aim();
    for (std::size_t k = 0; k < n; ++k) {
      filter(k);
      // A loop, not a single test: below 16000 Hz one new input can complete several outputs, and
      // above it some inputs complete none. Inputs after k are still unfiltered, so an output must
      // not be computed before its need is reached.
      while (i < m && need <= k) {
        put16(dst, wav::to_i16(pcm::between(x.data(), n, at.index, at.fraction)));
        dst += 2;
        // No position is computed after the last output; the same holds for the guard on m before
        // the loop.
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
  // This has to come before the filter, which overwrites the samples in place.
  const Signal before = captured ? *captured : measure(samples);
  log(fmt::format("[audio] Captured signal: peak={:.6f} rms={:.6f}", before.peak, before.rms));
  // Only an exact zero peak counts as no signal, so a very quiet take still passes. The length is
  // tested by itself because the peak may come from the caller.
  if (n == 0 || before.peak == 0.0f) return std::unexpected(std::string(NO_SIGNAL));

  Signal after;
  std::vector<std::uint8_t> bytes = filter_resample_write(samples, rate, after);
  log(fmt::format("[audio] After DC removal: peak={:.6f} rms={:.6f}", after.peak, after.rms));
  return bytes;
}

}  // namespace audio
