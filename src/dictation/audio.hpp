#pragma once
// Dictation's recording and the finishing of it into the 16 kHz mono WAV that the transcription service
// takes.
//
// The recording itself is the process-wide recorder DICTATION (in audio.cpp; recorder.hpp: device, stream,
// samples, auto-stop, the activity hold). This module adds what dictation means by it: the capture gate's
// start lock around a start, its events ("capture-error", "recording-stopped"), its texts, and the
// finishing: the no-signal check, a first-order 80 Hz high-pass, linear resampling to 16 kHz, a quarter
// second of silence, 16-bit WAV bytes. Every wait goes through timing::clock().

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/pcm.hpp"
#include "core/recorder.hpp"

namespace audio {

inline constexpr std::chrono::seconds AUTO_STOP_AFTER{120};
// The sample store holds this much at the device's rate: the auto-stop releases the microphone after
// AUTO_STOP_AFTER, the rest is room for a late timer.
inline constexpr std::chrono::seconds STORE_CAPACITY{125};

// True from the moment a start begins until its recording is taken by a stop or an abort, or the start
// fails (`recording` of the recorder `DICTATION` in audio.cpp).
bool is_recording();
// Waits until a recording starts (true, at once while one runs) or stop is requested (false): the level
// meter sleeps on it while nothing records.
bool wait_recording(std::stop_token stop);
// RMS level (0..1) of the latest microphone block (the recorder's `level`).
float volume_level();
// Raised by one at every successful start; an auto-stop acts only for the generation it was made for
// (the recorder's `generation`).
std::uint64_t recording_generation();
// Readies the default input ahead of a dictation, and stops doing so (recorder::Recorder::prepare).
void prepare();
void stand_down();

inline constexpr std::string_view TOO_SHORT = recorder::TOO_SHORT;
inline constexpr std::string_view NO_SIGNAL = "no-signal";
inline constexpr std::string_view NO_MICROPHONE = "No microphone found. Please connect a microphone and try again.";
inline constexpr std::string_view MICROPHONE_BLOCKED =
    "Microphone access is blocked. Open Settings → Permissions in Zandorvine.";
inline constexpr std::string_view CAPTURE_FAILED_PREFIX =
    "Microphone capture stopped. Reconnect the device or review its permission, then retry: ";

// One input device of list_audio_devices: its name and its position among the input devices (the index
// start_recording takes).
struct AudioDevice {
  std::string name;
  std::uint32_t index = 0;
  bool operator==(const AudioDevice&) const = default;
};
nlohmann::ordered_json to_json(const AudioDevice& device);

// ---- the dictation recording ----------------------------------------------------------------------

// Opens the default microphone (or the input device at that position) and starts recording the press's
// recording (the dictation shortcut's press it is for); blocks while the device opens. Emits
// "capture-error" later if the stream fails, and "recording-stopped" with the press when the recording
// reaches AUTO_STOP_AFTER (releasing the microphone then; the samples wait for the stop). A newer press's
// start ends an older press's recording and keeps it for its take (press.cpp keeps the presses and
// lets go of theirs: the recorder keeps what it is told to).
std::expected<void, std::string> start_recording_blocking(std::optional<std::uint64_t> device_index,
                                                          std::uint64_t press);
// Throws the press's recording away; answers whether there was one.
bool abort_recording(std::uint64_t press);
// Whether the press's recording is being started, runs, or was ended and waits for its take.
bool holds(std::uint64_t press);
// Ends the press's recording and answers its samples (tail included), or TOO_SHORT. Waits for a start
// still under way (up to 25 looks 50 ms apart) and keeps the microphone for a 160 ms tail.
std::expected<recorder::Take, std::string> take_recording(std::uint64_t press);
// Succeeds when the default microphone can be opened (built, never started).
std::expected<void, std::string> check_mic_permission();
std::expected<std::vector<AudioDevice>, std::string> list_audio_devices();
// Ends the recording in the recorder's slot, whoever's, and answers its WAV bytes, or TOO_SHORT, NO_SIGNAL.
std::expected<std::vector<std::uint8_t>, std::string> stop_recording_internal();

// The data path lives with the recorder; finishing speaks of the same measure.
using recorder::append_block;
using recorder::RecordingState;
using recorder::Signal;

// ---- finishing (pure steps, in the order the stop runs them) ------------------------------------

Signal measure(std::span<const float> samples);
// 1 + (-2π·80 / rate) in single precision.
float highpass_coefficient(std::uint32_t rate);
// y = a·y + (x − x_prev) in place, starting from y = 0 and x_prev = the first sample; answers the
// measure of the output, taken in the same pass.
Signal highpass(std::span<float> samples, std::uint32_t rate);
// Linear resampling to 16 kHz: the shared audio unit's.
using pcm::resample_16k;
using pcm::resampled_count;
inline constexpr std::size_t SILENCE_SAMPLES = 4000;
// The whole finishing of a stopped recording, with its log lines: NO_SIGNAL for no samples or all zeros,
// else the WAV bytes (16 kHz, mono, 16-bit, SILENCE_SAMPLES zeros appended). The filter, the resampling
// and the 16-bit conversion run as one pass, writing straight into the WAV; the result is the same as
// highpass, then resample_16k, then the zeros, then wav::MemoryWriter. `captured` is the measure of the
// samples when the caller already has it (RecordingState::captured).
std::expected<std::vector<std::uint8_t>, std::string> finish_recording(std::vector<float> samples, std::uint32_t rate,
                                                                      std::optional<Signal> captured = std::nullopt);

}  // namespace audio
