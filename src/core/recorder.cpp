#include "core/recorder.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "core/debug_log.hpp"
#include "core/exec.hpp"
#include "core/macos.hpp"
#include "core/timing.hpp"

namespace recorder {

using namespace std::chrono_literals;

// ---- data path ------------------------------------------------------------------------------------

RecordingState::RecordingState(std::uint32_t rate_, std::uint16_t channels_, std::size_t capacity)
    : rate(rate_), channels(channels_) {
  samples.reserve(capacity);
}

Signal RecordingState::captured() const {
  if (samples.empty()) return {};
  return {peak, static_cast<float>(std::sqrt(sum_squares / static_cast<double>(samples.size())))};
}

float append_block(RecordingState& state, std::span<const float> interleaved) {
  const std::size_t c = std::max<std::size_t>(state.channels, 1);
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
    sum += square;
  }
  state.peak = peak;
  state.sum_squares = total;
  if (frames == 0) return 0.0f;
  return std::min(static_cast<float>(std::sqrt(sum / static_cast<double>(frames))), 1.0f);
}

// ---- the recorder -------------------------------------------------------------------------------------

namespace {

bool converts(std::string_view sample_format) {
  return sample_format == "I16" || sample_format == "U16" || sample_format == "F32";
}

}  // namespace

Recorder::Recorder(std::string tag, Limits limits) : tag_(std::move(tag)), limits_(limits) {}

Recorder::~Recorder() {
  // the auto-stop must not find a recorder that is gone
  std::lock_guard lock(mu_);
  if (slot_) release(*slot_);
  ready_.reset();
}

void Recorder::log(std::string_view line) const { debug_log::log(fmt::format("{} {}", tag_, line)); }

void Recorder::set_recording(bool on) {
  std::lock_guard lock(activity_mu_);
  recording.store(on);
  if (on && !activity_) activity_ = platform::hold_activity();
  if (!on) activity_.release();
}

// Releases a recording taken out of the slot: its auto-stop is cancelled, its stream stops the device.
void Recorder::release(Active& rec) {
  rec.auto_stop.cancel();
  rec.stream.reset();
}

void Recorder::auto_stop(std::uint64_t gen, const std::function<void()>& on_auto_stop) {
  if (!recording.load() || generation.load() != gen) return;
  log(fmt::format("Auto-stop: {}s limit reached (gen={})", limits_.auto_stop_after.count(), gen));
  {
    // A recording nobody stops must not keep the microphone open and the store growing: release the
    // device here; the samples stay in the slot for the take its user makes on the hook.
    std::unique_ptr<os::InputStream> gone;
    {
      std::lock_guard lock(mu_);
      if (slot_ && slot_->gen == gen && slot_->stream) {
        gone = std::move(slot_->stream);
        level.store(0.0f);
      }
    }
    if (gone) {
      gone.reset();
      log("Auto-stop: microphone released; the samples wait for the stop");
    }
  }
  if (on_auto_stop) on_auto_stop();
}

std::expected<void, std::string> Recorder::start(std::optional<std::uint64_t> device_index, Hooks hooks,
                                                  std::uint64_t owner) {
  // One start at a time. mu_ is taken only for the moves between the slot, the ready stream and the
  // ended recordings: every round trip to the sound server below runs without it, so a take or an abort
  // of another recording never waits for this start's device.
  std::lock_guard one(start_mu_);
  {
    std::lock_guard lock(mu_);
    start_aborted_ = false;
    starting_.store(owner);
    in_start_.store(true);
  }
  set_recording(true);
  auto done_starting = [this, owner] {
    in_start_.store(false);
    auto mine = owner;
    starting_.compare_exchange_strong(mine, 0);
  };
  auto fail = [this, &done_starting](std::string text, bool logged = true) -> std::expected<void, std::string> {
    done_starting();
    set_recording(false);
    if (logged) log("ERROR: " + text);
    return std::unexpected(std::move(text));
  };

  // A start on the default input takes the stream at hand before anything else: the user is speaking
  // already, and each check below is a round trip to the sound server (the permission probe a whole new
  // connection), which a busy machine stretches to a good part of a second. The stream still running for
  // the tail of the recording before is taken over at once (that recording's samples end here); a stream
  // readied ahead is started. Should a check then refuse, or find another device or format, what it
  // recorded goes with it.
  std::optional<Ready> ready;
  std::optional<Ready> dead;  // closed after the lock
  std::optional<Active> stale;
  bool running = false;
  std::string_view path = "opened a new stream";
  {
    std::lock_guard lock(mu_);
    if (slot_ && slot_->owner != 0 && slot_->owner != owner) {
      // another press's recording that nobody has taken yet: it ends here, and waits for its own take
      // (its user lets go of what it never takes)
      Active older = end_locked();
      ended_.push_back({older.owner, std::move(older.state), std::move(older.feed)});
      log(fmt::format("start: the recording of press {} ends here and waits for its take", older.owner));
    } else if (slot_) {
      log("start_recording: stale stream detected, cleaning up before starting fresh");
      stale = std::exchange(slot_, std::nullopt);
      level.store(0.0f);
    }
    ready = std::exchange(ready_, std::nullopt);
    if (ready) {
      // a stream whose device went away under the recording before would record nothing
      std::lock_guard f(ready->feed->mu);
      if (ready->feed->failed) dead = std::exchange(ready, std::nullopt);
    }
    if (ready && ready->running && (device_index || hooks.make_sink)) {
      // not for this start: it runs out a tail still under way, else it goes (below, with whatever else
      // this start finds unfit)
      bool tail = false;
      {
        std::lock_guard f(ready->feed->mu);
        tail = ready->feed->state != nullptr;
      }
      if (tail) ready_ = std::exchange(ready, std::nullopt);
    } else if (ready && ready->running && !device_index && !hooks.make_sink) {
      const auto reserve = static_cast<std::size_t>(ready->format.rate) * limits_.capacity.count();
      auto state = std::make_shared<RecordingState>(ready->format.rate, ready->format.channels, reserve);
      {
        std::lock_guard f(ready->feed->mu);
        ready->feed->state = state;
        ready->feed->on_error = hooks.on_stream_error;
      }
      ready->state = std::move(state);
      running = true;
      path = "running stream";
    }
  }
  if (stale) release(*stale);  // off the lock: closing a stream is a round trip too
  stale.reset();

  if (ready && !running && !device_index && !hooks.make_sink) {
    const auto reserve = static_cast<std::size_t>(ready->format.rate) * limits_.capacity.count();
    {
      std::lock_guard data(ready->state->mu);  // no sample arrives before the start below
      ready->state->samples.reserve(reserve);
    }
    {
      std::lock_guard f(ready->feed->mu);
      ready->feed->on_error = hooks.on_stream_error;
    }
    auto ok = ready->stream->start();
    running = ok.has_value();
    path = "readied stream";
    if (!running) {
      log(fmt::format("The stream readied ahead did not start ({}); opening the device afresh", ok.error()));
      ready.reset();
      path = "opened a new stream";
    }
  }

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
    if (*device_index >= list->size()) return fail(fmt::format("No input device at index {}", *device_index));
    device = std::move((*list)[*device_index]);
  }
  const std::string name = device.name.value_or("unknown");

  auto format = mic.default_format(device);
  if (!format) return fail(fmt::format("Failed to get default input config for '{}': {}", name, format.error()));
  log(fmt::format("Device='{}' rate={} ch={} fmt={}", name, format->rate, format->channels, format->sample_format));
  if (!converts(format->sample_format))
    return fail(fmt::format("Unsupported sample format: {}", format->sample_format), false);

  Sink sink;
  if (hooks.make_sink) {
    auto made = hooks.make_sink(*format);
    if (!made) return fail(made.error(), false);
    sink = std::move(*made);
  }
  const std::size_t capacity =
      sink ? 0 : static_cast<std::size_t>(format->rate) * limits_.capacity.count();
  // The stream at hand serves a start on the same default input and format; any other start leaves it
  // unused, and it goes.
  if (ready && (sink || device_index || ready->device_id != device.id || ready->format != *format)) {
    ready.reset();
    running = false;
    path = "opened a new stream";
  }
  while (!running) {
    const bool fresh = !ready;
    if (fresh) {
      auto opened = open(device, *format);
      if (!opened) return fail(fmt::format("Failed to build {}input stream: {}", limits_.stream_label, opened.error()));
      ready = std::move(*opened);
    }
    {
      std::lock_guard data(ready->state->mu);  // no sample arrives before the start below
      ready->state->samples.reserve(capacity);
    }
    {
      std::lock_guard f(ready->feed->mu);
      ready->feed->on_error = hooks.on_stream_error;
      ready->feed->sink = sink;
    }
    auto ok = ready->stream->start();
    if (ok) {
      running = true;
      break;
    }
    ready->stream.reset();
    if (fresh) return fail(fmt::format("Failed to start {}stream: {}", limits_.stream_label, ok.error()));
    log(fmt::format("The stream readied ahead did not start ({}); opening the device afresh", ok.error()));
    ready.reset();
  }

  log(fmt::format("Recording started successfully ({})", path));
  std::lock_guard lock(mu_);
  if (start_aborted_) {
    // thrown away while the device opened: the stream goes (closed as `ready` goes, after the lock)
    log("start: the recording was thrown away while it started");
    done_starting();
    return {};
  }
  const std::uint64_t gen = generation.fetch_add(1) + 1;
  set_recording(true);  // another owner's abort while the device opened may have cleared it
  done_starting();
  slot_.emplace(Active{std::move(ready->state), std::move(ready->feed), std::move(ready->stream), gen, {}, owner,
                       std::move(ready->device_id), ready->format, timing::clock().steady_now()});
  if (limits_.auto_stop) {
    slot_->auto_stop = timers::after(limits_.auto_stop_after,
                                     [this, gen, on_auto_stop = std::move(hooks.on_auto_stop)] {
                                       auto_stop(gen, on_auto_stop);
                                     });
  }
  return {};
}

std::expected<Recorder::Ready, std::string> Recorder::open(const os::InputDevice& device,
                                                         const os::AudioFormat& format) {
  auto state = std::make_shared<RecordingState>(format.rate, format.channels, 0);  // reserved at the start
  auto feed = std::make_shared<Feed>();
  feed->state = state;
  auto on_data = [this, feed](std::span<const float> block) {
    std::lock_guard f(feed->mu);
    if (feed->sink) {  // set before the start; nothing is delivered earlier
      feed->sink(block);
      return;
    }
    if (!feed->state) return;  // between recordings
    std::lock_guard lock(feed->state->mu);
    level.store(append_block(*feed->state, block), std::memory_order_relaxed);
  };
  // the facility reports nothing before the start, which sets the hook first
  auto report = [feed](const std::string& error) {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard f(feed->mu);
      feed->failed = true;
      hook = feed->on_error;
    }
    if (hook) hook(error);
  };
  auto stream = os::backend().mic.open(device, format, std::move(on_data), std::move(report));
  if (!stream) return std::unexpected(stream.error());
  return Ready{device.id, format, std::move(state), std::move(feed), std::move(*stream), false};
}

Recorder::Active Recorder::end_locked() {
  Active rec = std::move(*slot_);
  slot_.reset();
  rec.auto_stop.cancel();
  if (rec.stream) {
    // whatever was ready goes: the running stream serves the next start sooner, and ends this one's tail
    ready_ = Ready{rec.device_id, rec.format, nullptr, rec.feed, std::move(rec.stream), true};
  }
  return rec;
}

void Recorder::prepare() {
  keep_ready_.store(true);
  ready_ahead();
}

// The device opens outside mu_ (round trips to the sound server), so a start may come meanwhile. It does
// not wait for this readying: it takes the stream at hand or opens its own, and the one readied here,
// landing after it, is closed at once. For that moment two streams are open; a start never waits on
// another thread's round trips while the user speaks.
void Recorder::ready_ahead() {
  if (!keep_ready_.load()) return;  // stood down meanwhile
  {
    std::lock_guard lock(mu_);
    if ((ready_ && !ready_->running) || slot_) return;
  }
  if (!macos::require_microphone()) return;
  os::Microphone& mic = os::backend().mic;
  auto device = mic.default_device();
  if (!device) return;
  auto format = mic.default_format(*device);
  if (!format || !converts(format->sample_format)) return;
  auto opened = open(*device, *format);
  if (!opened) {
    log(fmt::format("Could not ready the microphone ahead: {}", opened.error()));
    return;
  }
  std::optional<Ready> gone;
  std::lock_guard lock(mu_);
  if (slot_ || in_start_.load() || !keep_ready_.load()) return;
  if (ready_) {
    if (!ready_->running) return;
    std::lock_guard f(ready_->feed->mu);
    if (ready_->feed->state) return;  // still a recording's tail
  }
  // a stream left running after a tail gives way to the corked one
  gone = std::exchange(ready_, std::move(*opened));
}

void Recorder::stand_down() {
  keep_ready_.store(false);
  std::optional<Ready> gone;
  std::lock_guard lock(mu_);
  gone = std::exchange(ready_, std::nullopt);  // closed after the lock: declared before it
}

void Recorder::prepare_later() {
  if (!keep_ready_.load()) return;
  try {
    exec::post_pool([this] { ready_ahead(); });
  } catch (...) {
    // a pool that takes no more work: the next start opens the device itself
  }
}

bool Recorder::abort(std::uint64_t owner) {
  std::optional<Active> rec;
  bool ended = false;
  bool started = false;
  {
    std::lock_guard lock(mu_);
    if (owner != 0)
      ended = std::erase_if(ended_, [owner](const Ended& e) { return e.owner == owner; }) > 0;
    if (slot_ && (owner == 0 || slot_->owner == owner)) rec = std::exchange(slot_, std::nullopt);
    const auto starting = starting_.load();
    if (in_start_.load() && (owner == 0 || starting == owner)) {
      start_aborted_ = true;  // the start under way installs nothing
      started = true;
    }
    // another press's recording keeps recording
    if (owner == 0 || rec || starting == owner || (!slot_ && starting == 0)) {
      set_recording(false);
      level.store(0.0f);
    }
  }
  if (rec) release(*rec);  // off the lock: closing the stream is a round trip
  prepare_later();
  return rec.has_value() || ended || started;
}

void Recorder::forget_all() {
  std::optional<Ready> ready;
  {
    std::lock_guard lock(mu_);
    ended_.clear();
    if (!keep_ready_.load()) ready = std::exchange(ready_, std::nullopt);
  }
  (void)abort();
}

bool Recorder::holds(std::uint64_t owner) {
  std::lock_guard lock(mu_);
  if (slot_ && slot_->owner == owner) return true;
  if (std::any_of(ended_.begin(), ended_.end(), [owner](const Ended& e) { return e.owner == owner; })) return true;
  return starting_.load() == owner;
}

std::expected<Take, std::string> Recorder::take(std::uint64_t owner) {
  auto too_short = [this] {
    log("ERROR: Recording too short — no audio data captured");
    return std::unexpected(std::string(TOO_SHORT));
  };

  std::shared_ptr<RecordingState> state;
  std::shared_ptr<Feed> feed;  // the stream's, while it runs on for the tail
  std::chrono::steady_clock::duration lasted{};  // from the start to the stop, for a take from the slot
  for (int look = 1;; ++look) {
    std::unique_lock lock(mu_);
    if (owner != 0) {
      auto it = std::find_if(ended_.begin(), ended_.end(), [owner](const Ended& e) { return e.owner == owner; });
      if (it != ended_.end()) {  // ended by a newer start: its samples end there
        state = std::move(it->state);
        feed = std::move(it->feed);
        ended_.erase(it);
        std::unique_ptr<os::InputStream> stop;
        {
          std::lock_guard f(feed->mu);
          if (feed->state == state) feed->state.reset();
        }
        // its stream, left running for a tail beside a start on another input, has no more use
        if (ready_ && ready_->running && ready_->feed == feed && !keep_ready_.load()) {
          stop = std::move(ready_->stream);
          ready_.reset();
        }
        lock.unlock();
        stop.reset();
        feed.reset();
        break;
      }
    }
    if (slot_ && (owner == 0 || slot_->owner == owner)) {
      Active rec = end_locked();
      set_recording(false);
      level.store(0.0f);
      state = std::move(rec.state);
      lasted = timing::clock().steady_now() - rec.began;
      if (ready_ && ready_->running && ready_->feed == rec.feed) feed = std::move(rec.feed);
      break;
    }
    const bool starting = owner == 0 ? recording.load() : starting_.load() == owner;
    if (!starting) {
      log(fmt::format("stop_recording: no active recording found after {} attempts", look));
      return too_short();
    }
    lock.unlock();  // a start is under way: let it fill the slot
    if (look == 25) return too_short();
    timing::clock().sleep_for(50ms);
  }

  if (feed) {
    // The tail: the stream still runs and appends, unless a start takes it over meanwhile; nothing waits
    // for the tail to end.
    timing::clock().sleep_for(TAIL);
    const auto due = static_cast<std::size_t>(std::chrono::duration<double>(lasted).count() * state->rate);
    for (auto waited = 0ms; waited < CATCH_UP; waited += 20ms) {
      {
        std::lock_guard data(state->mu);
        if (state->samples.size() >= std::min(due, state->samples.capacity())) break;
      }
      {
        std::lock_guard f(feed->mu);
        if (feed->state != state || feed->failed || feed->sink) break;  // taken over, gone, or not stored
      }
      timing::clock().sleep_for(20ms);
    }
    std::unique_ptr<os::InputStream> stop;
    {
      std::lock_guard lock(mu_);
      {
        std::lock_guard f(feed->mu);
        if (feed->state == state) feed->state.reset();
      }
      if (ready_ && ready_->running && ready_->feed == feed && !keep_ready_.load()) {
        stop = std::move(ready_->stream);
        ready_.reset();
      }
    }
    stop.reset();
  }

  Take out;
  {
    std::lock_guard lock(state->mu);
    out.captured = state->captured();
    out.samples = std::move(state->samples);
    out.rate = state->rate;
  }
  prepare_later();
  return out;
}

}  // namespace recorder
