#pragma once
// One microphone recorder: the device choice, the stream, the recording's samples and the auto-stop. The
// dictation holds one now (audio::DICTATION); the session microphone track and the meeting capture will
// hold their own. What a recording means to its user (events, texts, the capture gate's start lock) stays
// with that user: the recorder takes a log tag and hooks for the stream's failure and the auto-stop.
//
// One recording at a time lives in the recorder's slot. A start opens the device through os::backend().mic
// (after the one microphone guard, macos::require_microphone) and appends every buffer, mixed down to mono,
// to a sample store reserved for the longest recording (the audio thread never reallocates). A take lets
// the microphone run for a short tail, releases it and hands the samples over. While a recording starts or
// runs, the recorder holds an activity hold on the capture gate (platform::hold_activity). Every wait goes
// through timing::clock(); the auto-stop through the timer service.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "os/os.hpp"
#include "core/platform.hpp"
#include "core/timers.hpp"
#include "core/waking_flag.hpp"

namespace recorder {

inline constexpr std::string_view TOO_SHORT = "too short";

// ---- the data path (the audio thread's work, open for tests and benchmarks) ------------------------

struct Signal {
  float peak = 0;  // largest absolute sample (NaN samples do not count)
  float rms = 0;
};

// The samples of one recording, shared by the stream's data callback and the slot.
struct RecordingState {
  RecordingState(std::uint32_t rate, std::uint16_t channels, std::size_t capacity);
  std::mutex mu;
  std::vector<float> samples;  // mono, at `rate`; never grows past the capacity reserved at start
  std::uint32_t rate;
  std::uint16_t channels;
  // The measure of the samples, kept as they arrive (the same sums, in the same order, as a measure over
  // the whole store), so the stop need not read them all once more.
  float peak = 0;
  double sum_squares = 0;
  Signal captured() const;
};

// Mixes one buffer of interleaved frames down to mono (the mean of a frame's channels; a trailing
// partial frame is ignored), appends it while there is room and answers the buffer's RMS level (capped
// at 1; 0 for an empty buffer). The caller holds state.mu.
float append_block(RecordingState& state, std::span<const float> interleaved);

// ---- the recorder -------------------------------------------------------------------------------------

struct Limits {
  // The recording releases the microphone this long after its start (the samples wait for the take).
  std::chrono::seconds auto_stop_after{120};
  // False: no auto-stop (a recording written out as it comes, which runs as long as its user wants).
  bool auto_stop = true;
  // Names the stream in the start's failures: "Failed to build {label}input stream: …",
  // "Failed to start {label}stream: …" ("session mic " for the meeting's microphone track).
  std::string stream_label;
  // The sample store holds this much at the device's rate: the rest after auto_stop_after is room for a
  // late timer.
  std::chrono::seconds capacity{125};
};

// Receives every block of interleaved frames on the audio thread, in place of the recording's store.
using Sink = std::function<void(std::span<const float> interleaved)>;

// What the user of a recording hears of it; any may be empty.
struct Hooks {
  // The stream failed (the facility's text); the recording stays in the slot.
  std::function<void(const std::string& error)> on_stream_error;
  // The recording reached its limit and the microphone has been released (on the timer service's thread).
  std::function<void()> on_auto_stop;
  // A recording written out as it comes rather than kept: called once the device and its format are
  // known and before the stream is built (its failure ends the start with that text); what it answers
  // receives every block, and the store stays empty (a take then answers TOO_SHORT: end such a
  // recording with abort()).
  std::function<std::expected<Sink, std::string>(const os::AudioFormat& format)> make_sink;
};

// A taken recording: the mono samples at `rate` and their measure.
struct Take {
  std::vector<float> samples;
  std::uint32_t rate = 0;
  Signal captured;
};

class Recorder {
 public:
  // Log lines start with `tag` ("[audio]").
  explicit Recorder(std::string tag, Limits limits = {});
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // How long a take lets the microphone run on after the end of a recording: the last word's end.
  static constexpr std::chrono::milliseconds TAIL{160};
  // How much longer a take waits, past the TAIL, for a starved sound server to hand on what was said
  // before the stop.
  static constexpr std::chrono::milliseconds CATCH_UP{500};

  // True from the moment a start begins until its recording is taken or thrown away, or the start fails.
  // Its rise wakes whoever waits for it (the level meter).
  WakingFlag recording;
  // RMS level (0..1) of the latest microphone block; 0 when no microphone is open.
  std::atomic<float> level{0.0f};
  // Raised by one at every successful start; the auto-stop acts only for the generation it was made for.
  std::atomic<std::uint64_t> generation{0};

  // Opens the default microphone (or the input device at that position) and starts recording; blocks
  // while the device opens. Its first step raises `recording` and takes the activity hold, so the caller
  // calls it while it holds the capture gate's start lock (an install waiting for that lock then sees the
  // activity). A failure clears `recording`.
  //
  // `owner` names whom the recording is for (a dictation press; 0: nobody in particular). A recording
  // still in the slot for another owner is ended where it is and kept for its own take (until that
  // owner's take or abort: the user of owners lets go of the ones it never takes); an ownerless one, or
  // the same owner's, is replaced. A start on the default input never waits for a stream to open when
  // one is at hand: the stream still running for the tail of the recording before (whose samples end
  // here), else the stream readied ahead; only without either does it open the device. Starts run one
  // at a time; none holds mu_ through a round trip to the sound server.
  std::expected<void, std::string> start(std::optional<std::uint64_t> device_index, Hooks hooks,
                                         std::uint64_t owner = 0);
  // Opens the default input ahead of a start, corked (no sample leaves the sound server), and keeps it
  // ready; from then on every take or abort readies the next one on the task pool. A sound server
  // whose source runs idle at a long latency only takes a new stream's low latency at its next wake-up,
  // up to two seconds on, and the audio of that stretch never reaches the stream: the first words of a
  // dictation were lost that way. A start on the default input runs the ready stream first, before its
  // checks (its source already runs at the stream's latency), so its first samples come within a
  // fragment or two of the call, however long the checks take on a busy machine. After a take's tail the
  // stream that ran keeps running, unattached, until the next ready one is there; a start on another
  // input (or with a sink) closes it once its tail is over.
  // The readying opens the device off the lock, and a start never waits for it: a start that comes
  // meanwhile takes the stream at hand or opens its own, and the readied stream, landing after it, is
  // closed at once. For that moment one stream more than the recording's is open.
  void prepare();
  // Closes the stream readied ahead and readies no more.
  void stand_down();
  // Throws the owner's recording away: in the slot, being started (the start then installs nothing) or
  // ended and waiting for its take. Owner 0: the one in the slot or being started, whoever's; recordings
  // ended for their owners are left to them. Answers whether there was one.
  // Clears `recording` and `level` when it threw one away or none records.
  bool abort(std::uint64_t owner = 0);
  // Throws away every recording: the slot's, a start's under way and every ended one (for tests).
  void forget_all();
  // Whether the owner's recording is in the slot, is being started, or was ended and waits for its take.
  bool holds(std::uint64_t owner);
  // Ends the recording and answers its samples, or TOO_SHORT: the owner's (0: the one in the slot). Waits for a start still under way (up to 25 looks 50 ms apart) and lets the microphone run
  // for the TAIL, without keeping a start waiting meanwhile: a start within the tail takes the stream over.
  // Should the recording then hold less than the time from its start to the stop (a busy machine's
  // sound server hands samples on late), it waits up to CATCH_UP more for them.
  std::expected<Take, std::string> take(std::uint64_t owner = 0);

 private:
  // What the stream's callbacks reach: the recording they fill (none between recordings), the sink, the
  // failure hook. A start switches it to its own recording under `mu`.
  struct Feed {
    std::mutex mu;
    std::shared_ptr<RecordingState> state;
    Sink sink;
    std::function<void(const std::string&)> on_error;
    // the stream reported a failure (its device went away): it serves no later recording
    bool failed = false;
  };
  struct Active {
    std::shared_ptr<RecordingState> state;
    std::shared_ptr<Feed> feed;
    std::unique_ptr<os::InputStream> stream;  // empty once the auto-stop has released the microphone
    std::uint64_t gen = 0;
    timers::Handle auto_stop;
    std::uint64_t owner = 0;
    std::string device_id;
    os::AudioFormat format;
    std::chrono::steady_clock::time_point began;  // when the start installed it
  };
  // A stream opened ahead and not started, or one still running after a recording (`running`), whose
  // feed the next start points at its own recording.
  struct Ready {
    std::string device_id;
    os::AudioFormat format;
    std::shared_ptr<RecordingState> state;
    std::shared_ptr<Feed> feed;
    std::unique_ptr<os::InputStream> stream;
    bool running = false;
  };
  // A recording ended by a newer start, waiting for its owner's take.
  struct Ended {
    std::uint64_t owner = 0;
    std::shared_ptr<RecordingState> state;
    std::shared_ptr<Feed> feed;
  };
  // Opens the device's stream; its callbacks fill `state` and report through `*on_error`.
  std::expected<Ready, std::string> open(const os::InputDevice& device, const os::AudioFormat& format);
  // Under mu_: the slot's recording leaves it; its stream keeps running as the ready one (for the tail).
  Active end_locked();
  void ready_ahead();
  void prepare_later();
  void log(std::string_view line) const;
  void set_recording(bool on);
  void auto_stop(std::uint64_t gen, const std::function<void()>& on_auto_stop);
  static void release(Active& rec);

  const std::string tag_;
  const Limits limits_;
  std::mutex start_mu_;  // one start at a time; held through its round trips, which only starts wait for
  std::mutex mu_;  // the slot, the ready stream, the ended recordings; never held through a wait or a round trip
  bool start_aborted_ = false;  // under mu_: the start under way was thrown away
  std::optional<Active> slot_;
  std::optional<Ready> ready_;      // under mu_
  std::vector<Ended> ended_;        // under mu_, oldest first
  std::atomic<std::uint64_t> starting_{0};  // the owner of a start under way
  std::atomic<bool> in_start_{false};       // a start is under way (whoever's)
  std::atomic<bool> keep_ready_{false};  // prepare() was called: every take or abort readies the next
  std::mutex activity_mu_;  // `recording` and its activity hold change together
  platform::ActivityHold activity_;
};

}  // namespace recorder
