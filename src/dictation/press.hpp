#pragma once
// One press of the dictation shortcut, from the key going down to the paste of its text, as one record:
// its window, its recording's take, the recording kept when its transcription failed, and its paste.
// The record is known by the press number (the push-to-talk generation at the press; "recording-started"
// and "recording-stopped" carry it as {"press": N}, and every command that acts for a press takes it).
//
// This file is the one owner of what a press keeps and for how long: one table, one cap (KEPT), and one
// `end(press)` for the paste's end, an abort and a bail. The recorder (audio), the foreground (macos) and
// the recordings folder (config) are the mechanisms it calls.
//
// What the program brings forward for a paste is never a press's window: while a paste has another
// window in front, a new press records the window the user was in, and the paste gives the focus back
// to that window when it is done.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/recorder.hpp"
#include "os/os.hpp"

namespace press {

using Number = std::uint64_t;

// The presses kept, newest last: beginning one more pushes the oldest out (its recording, its take and a
// failed recording nobody asked for go with it).
inline constexpr std::size_t KEPT = 16;
// How long a stop waits for the take its release began.
inline constexpr std::chrono::seconds TAKE_LIMIT{5};
// How long a window brought forward may take to come to the front, and the pause once it is there.
inline constexpr std::chrono::seconds ACTIVATION_LIMIT{2};
inline constexpr std::chrono::milliseconds SETTLE{100};

inline constexpr std::string_view NO_WINDOW = "No window was in front when the dictation began.";
inline constexpr std::string_view WINDOW_FORGOTTEN =
    "This dictation is too old: its window is no longer remembered after many newer dictations.";
inline constexpr std::string_view NOT_IN_FRONT =
    "The window that was in front when the dictation began did not come back to the front.";
inline constexpr std::string_view RECORDING_DROPPED =
    "This dictation's recording was let go after many newer dictations. Please dictate it again.";
inline constexpr std::string_view NOT_TAKEN_IN_TIME =
    "This dictation's recording could not be finished in time. Please dictate it again.";

// ---- the press's window ---------------------------------------------------------------------------

// At the press, on the main thread: the record begins with the window in front (the user's, while a
// paste has brought another one forward), or that none was.
void begin(Number press);
// The window in front at the press; nothing when none was; WINDOW_FORGOTTEN once the press was pushed out.
std::expected<std::optional<os::AppInfo>, std::string> window(Number press);
// Brings the press's window to the front (the activation on the main thread) and answers once it is in
// front (then SETTLE): NO_WINDOW, WINDOW_FORGOTTEN, the window gone, NOT_IN_FRONT. Any thread but the main.
std::expected<void, std::string> bring_forward(Number press);

// For a paste (any thread but the main one): the press's window is brought to the front when another one
// is; the window the user was in is remembered, and the focus goes back to it when this ends (unless the
// user moved on meanwhile), and waits until it is there (up to ACTIVATION_LIMIT). While it lives a new
// press that meets this window in front, or none, records the user's window.
class Forward {
 public:
  static std::expected<Forward, std::string> bring(Number press);
  Forward(Forward&& other) noexcept;
  Forward& operator=(Forward&&) = delete;
  Forward(const Forward&) = delete;
  ~Forward();

 private:
  Forward() = default;
  bool active_ = false;
};

// ---- the press's recording ---------------------------------------------------------------------------

// Starts the press's recording (the capture gate, the recorder: audio::start_recording_blocking).
std::expected<void, std::string> start_recording(Number press, std::optional<std::uint64_t> device_index);
// At the release (any thread but the main one): the press's recording is taken now, tail included, and
// kept for its stop. Nothing when the press has no recording (yet): its stop takes it.
void take_at_release(Number press);
// The press's recording for its stop: the take its release made (waited for up to TAKE_LIMIT:
// NOT_TAKEN_IN_TIME), else one made here; RECORDING_DROPPED once the press was pushed out; the recorder's
// TOO_SHORT when it holds nothing for the press.
std::expected<recorder::Take, std::string> take(Number press);

// ---- a failed dictation's recording -----------------------------------------------------------------

// The recording kept because the press's transcription failed: held with the press for its "Try again".
void keep_failed(Number press, std::string path);
// Hands that recording out, once; nothing when there is none. From then on the page owns the file.
std::optional<std::string> take_failed(Number press);

// ---- the end --------------------------------------------------------------------------------------

// The press is over (its paste ended, it was aborted or it bailed): a recording still held for it and
// its take go. Its window stays known (for Redo) and a failed recording stays (for "Try again") until
// the press is pushed out. Answers whether a recording or a take was dropped.
bool end(Number press);

}  // namespace press
