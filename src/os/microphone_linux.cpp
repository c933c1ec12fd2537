// The microphone facility on PulseAudio's threaded main loop. Every call into libpulse runs under the
// loop's lock; callbacks run on the loop's thread with the lock held, and the blocking calls here wait on
// the loop's condition, which every callback signals. Every such wait has a limit (Limit): a server that
// takes the connection but never answers is given up on with kSoundServerSilent, never waited for.

#include "os/microphone_linux.hpp"


#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/debug_log.hpp"
#include "os/pulse_linux.hpp"
#include "core/timing.hpp"

namespace os {
namespace {

using Unexpected = std::unexpected<std::string>;

// How long the connection, and each call's operations, may take before the server counts as hung. A
// server that is there answers in milliseconds.
constexpr std::chrono::seconds kConnectLimit{3};
constexpr std::chrono::seconds kOperationLimit{3};
constexpr unsigned SYSTEM_AUDIO_PIECE_MS = 100;

class Pulse;
struct StreamCore;

// The limit of one blocking call: at the deadline (on the injectable clock) its thread marks it expired
// and wakes the waiter, which then gives up. It takes the loop's lock to do so, so it must be made before
// the caller takes that lock and end after the caller has let it go.
class Limit {
 public:
  Limit(Pulse& pulse, std::chrono::steady_clock::duration limit);
  ~Limit() = default;  // the thread is asked to stop and joined
  Limit(const Limit&) = delete;
  Limit& operator=(const Limit&) = delete;
  // Read with the loop's lock held.
  bool expired() const { return expired_.load(); }

 private:
  std::atomic<bool> expired_{false};
  std::jthread thread_;
};

// One connection to the server with its own loop thread.
class Pulse {
 public:
  static std::expected<std::shared_ptr<Pulse>, std::string> connect() {
    if (const auto& library = os::pulse::library(); !library)
      return Unexpected(fmt::format("Could not connect to the sound server: {}", library.error()));
    auto p = std::shared_ptr<Pulse>(new Pulse());
    p->loop_ = os::pulse::lib().threaded_mainloop_new();
    if (!p->loop_) return Unexpected("Could not create the sound server's event loop");
    p->ctx_ = os::pulse::lib().context_new(os::pulse::lib().threaded_mainloop_get_api(p->loop_), "Zandorvine");
    if (!p->ctx_) return Unexpected("Could not create a sound server context");
    os::pulse::lib().context_set_state_callback(
        p->ctx_, [](pa_context*, void* loop) { os::pulse::lib().threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); },
        p->loop_);
    if (os::pulse::lib().context_connect(p->ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return Unexpected(fmt::format("Could not connect to the sound server: {}", p->error_text()));
    if (os::pulse::lib().threaded_mainloop_start(p->loop_) < 0) return Unexpected("Could not start the sound server's event loop");
    p->started_ = true;
    Limit limit(*p, kConnectLimit);
    Lock lock(*p);
    for (;;) {
      const auto state = os::pulse::lib().context_get_state(p->ctx_);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state))
        return Unexpected(fmt::format("Could not connect to the sound server: {}", p->error_text()));
      if (limit.expired()) return Unexpected(std::string(kSoundServerSilent));
      p->wait();
    }
    return p;
  }

  ~Pulse() {
    if (started_) os::pulse::lib().threaded_mainloop_stop(loop_);
    if (ctx_) {
      os::pulse::lib().context_set_state_callback(ctx_, nullptr, nullptr);
      os::pulse::lib().context_disconnect(ctx_);
      os::pulse::lib().context_unref(ctx_);
    }
    if (loop_) os::pulse::lib().threaded_mainloop_free(loop_);
  }

  // Holds the loop's lock; a no-op on the loop's own thread, where callbacks already hold it.
  class Lock {
   public:
    explicit Lock(Pulse& p) : loop_(p.loop_), held_(!os::pulse::lib().threaded_mainloop_in_thread(p.loop_)) {
      if (held_) os::pulse::lib().threaded_mainloop_lock(loop_);
    }
    ~Lock() {
      if (held_) os::pulse::lib().threaded_mainloop_unlock(loop_);
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
    bool held_;
  };

  pa_context* ctx() { return ctx_; }
  pa_threaded_mainloop* loop() { return loop_; }
  // Connected, and no call on it has run out of time (a hung server is connected to afresh).
  bool alive() {
    Lock lock(*this);
    return !silent_ && os::pulse::lib().context_get_state(ctx_) == PA_CONTEXT_READY;
  }
  void wait() { os::pulse::lib().threaded_mainloop_wait(loop_); }
  void signal() { os::pulse::lib().threaded_mainloop_signal(loop_, 0); }
  std::string error_text() { return os::pulse::lib().strerror(os::pulse::lib().context_errno(ctx_)); }

  // Waits (lock held) until the operation is done; false when there was none to wait for. At the limit
  // the operation is cancelled (its callback will not run) and the server counts as silent.
  bool finish(pa_operation* op, const Limit& limit) {
    if (!op) return false;
    while (os::pulse::lib().operation_get_state(op) == PA_OPERATION_RUNNING) {
      if (os::pulse::lib().context_get_state(ctx_) != PA_CONTEXT_READY) break;  // the context's end signals us too
      if (limit.expired()) {
        os::pulse::lib().operation_cancel(op);
        silent_ = true;
        break;
      }
      wait();
    }
    os::pulse::lib().operation_unref(op);
    return true;
  }
  // Lock held: a call ran out of time on this connection (and the next call connects afresh).
  bool silent() const { return silent_; }
  void mark_silent() { silent_ = true; }

 private:
  Pulse() = default;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  bool started_ = false;
  bool silent_ = false;  // under the loop's lock

 public:
  // System audio, under the loop's lock: the stream recording a sink's monitor and that sink, so that a
  // change of the default sink meanwhile is logged (the stream stays on the sink it started with).
  std::weak_ptr<StreamCore> recording;
  std::string recorded_sink;
  std::string announced_default;
  bool subscribed = false;
};

Limit::Limit(Pulse& pulse, std::chrono::steady_clock::duration limit)
    : thread_([this, &pulse, deadline = timing::clock().steady_now() + limit](std::stop_token stop) {
        if (!timing::clock().sleep_until(deadline, stop)) return;
        Pulse::Lock lock(pulse);
        expired_.store(true);
        pulse.signal();
      }) {}

// A connection's last owner may be a stream released on the loop's own thread, which cannot stop its
// loop: that connection ends on a thread of its own. The closer owns those threads: each is joined by the
// next such release once it has finished, the rest when the process ends.
class Closer {
 public:
  Closer() = default;
  Closer(const Closer&) = delete;
  Closer& operator=(const Closer&) = delete;
  ~Closer() {
    std::lock_guard lock(mu_);
    for (auto& e : endings_) e.thread.join();
  }

  void close(std::shared_ptr<Pulse> last) {
    std::lock_guard lock(mu_);
    std::erase_if(endings_, [](Ending& e) {
      if (!e.done->load()) return false;
      e.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    endings_.push_back(Ending{std::thread([last = std::move(last), done]() mutable {
                                last.reset();
                                done->store(true);
                              }),
                              done});
  }

 private:
  struct Ending {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::vector<Ending> endings_;
};

Closer& closer() {
  static Closer c;
  return c;
}

void drop(std::shared_ptr<Pulse>& p) {
  if (!p) return;
  if (p.use_count() == 1 && os::pulse::lib().threaded_mainloop_in_thread(p->loop())) closer().close(std::move(p));
  p.reset();
}

// A facility's own connection, made on first use and again when the server went away.
class Connection {
 public:
  std::expected<std::shared_ptr<Pulse>, std::string> get() {
    std::lock_guard lock(mu_);
    if (pulse_ && pulse_->alive()) return pulse_;
    drop(pulse_);
    auto p = Pulse::connect();
    if (!p) return Unexpected(p.error());
    pulse_ = *p;
    return pulse_;
  }

 private:
  std::mutex mu_;
  std::shared_ptr<Pulse> pulse_;
};

struct Source {
  std::string name;
  std::string description;
  bool monitor = false;
  pa_sample_spec spec{};
};

struct SourceQuery {
  Pulse* pulse;
  std::vector<Source> sources;
};

void collect_source(pa_context*, const pa_source_info* info, int eol, void* user) {
  auto* q = static_cast<SourceQuery*>(user);
  if (eol != 0 || !info) {
    q->pulse->signal();
    return;
  }
  q->sources.push_back(Source{info->name ? info->name : "", info->description ? info->description : "",
                              info->monitor_of_sink != PA_INVALID_INDEX, info->sample_spec});
}

// Lock held.
std::expected<std::vector<Source>, std::string> list_sources(Pulse& p, const Limit& limit) {
  SourceQuery q{&p, {}};
  if (!p.finish(os::pulse::lib().context_get_source_info_list(p.ctx(), collect_source, &q), limit))
    return Unexpected(fmt::format("Could not list the sound server's sources: {}", p.error_text()));
  if (p.silent()) return Unexpected(std::string(kSoundServerSilent));
  if (os::pulse::lib().context_get_state(p.ctx()) != PA_CONTEXT_READY)
    return Unexpected(fmt::format("The sound server went away: {}", p.error_text()));
  return std::move(q.sources);
}

// Lock held; nothing when there is no such source, kSoundServerSilent when the server did not answer.
std::expected<std::optional<Source>, std::string> find_source(Pulse& p, const std::string& name,
                                                              const Limit& limit) {
  SourceQuery q{&p, {}};
  p.finish(os::pulse::lib().context_get_source_info_by_name(p.ctx(), name.c_str(), collect_source, &q), limit);
  if (p.silent()) return Unexpected(std::string(kSoundServerSilent));
  if (q.sources.empty()) return std::optional<Source>();
  return q.sources.front();
}

// Lock held; the server's default source or sink, empty when it names none, kSoundServerSilent when it
// did not answer.
enum class Default { source, sink };
std::expected<std::string, std::string> default_name(Pulse& p, const Limit& limit, Default which) {
  struct Query {
    Pulse* pulse;
    Default which;
    std::string name;
  } q{&p, which, {}};
  p.finish(os::pulse::lib().context_get_server_info(
      p.ctx(),
      [](pa_context*, const pa_server_info* info, void* user) {
        auto* q = static_cast<Query*>(user);
        const char* name = !info ? nullptr : q->which == Default::sink ? info->default_sink_name : info->default_source_name;
        if (name) q->name = name;
        q->pulse->signal();
      },
      &q), limit);
  if (p.silent()) return Unexpected(std::string(kSoundServerSilent));
  return q.name;
}

InputDevice to_device(const Source& s, const std::string& default_name) {
  std::optional<std::string> name;
  if (!s.description.empty()) name = s.description;
  return InputDevice{s.name, std::move(name), s.name == default_name};
}

// The format a stream from this source delivers from: the source's own where we convert it, else float
// converted by the server.
std::string_view delivered_format(pa_sample_format_t f) { return f == PA_SAMPLE_S16NE ? "I16" : "F32"; }

// What one stream shares with its callbacks. The callbacks hold a reference while they run, so a stream
// released from inside its own callback leaves them intact until they return.
struct StreamCore : std::enable_shared_from_this<StreamCore> {
  std::shared_ptr<Pulse> pulse;
  pa_stream* stream = nullptr;
  bool integer = false;  // 16-bit integer samples, converted here
  DataCallback on_data;
  ErrorCallback on_error;
  bool closing = false;
  bool failed = false;
  std::vector<float> scratch;
  // Samples handed over at least this many at a time (0: each fragment as the server sends it, often a
  // few milliseconds); what is held back is handed over at the release, so a recording keeps its end.
  std::size_t piece = 0;
  std::vector<float> pending;

  void deliver(const void* data, std::size_t bytes) {
    std::span<const float> got;
    if (integer) {
      const std::size_t n = bytes / sizeof(std::int16_t);
      if (scratch.size() < n) scratch.resize(n);
      const auto* in = static_cast<const std::int16_t*>(data);
      for (std::size_t i = 0; i < n; ++i) scratch[i] = static_cast<float>(in[i]) / 32768.0f;
      got = std::span<const float>(scratch.data(), n);
    } else {
      got = std::span<const float>(static_cast<const float*>(data), bytes / sizeof(float));
    }
    if (piece == 0) {
      on_data(got);
      return;
    }
    pending.insert(pending.end(), got.begin(), got.end());
    if (pending.size() < piece) return;
    on_data(std::span<const float>(pending));
    pending.clear();  // keeps its room: the audio thread does not allocate again
  }

  // Lock held: hands over every fragment the server has sent so far.
  void read_all(pa_stream* s) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    while (!closing && os::pulse::lib().stream_readable_size(s) > 0) {
      if (os::pulse::lib().stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
      if (data && on_data) deliver(data, bytes);  // no data: a hole in the recording
      if (closing) break;  // released from inside the callback: the stream is gone
      os::pulse::lib().stream_drop(s);
    }
  }

  // Lock held, outside the callbacks, before the release: what has arrived and what is held back go to
  // the callback (a stream handed over as it comes keeps its own end: the dictation's takes a tail).
  void hand_over_rest() {
    if (piece == 0 || !stream || failed || !started_flag || !on_data) return;
    read_all(stream);
    if (!pending.empty()) on_data(std::span<const float>(pending));
    pending.clear();
  }

  static void on_read(pa_stream* s, std::size_t, void* user) {
    auto self = static_cast<StreamCore*>(user)->shared_from_this();
    self->read_all(s);
  }

  static void on_state(pa_stream* s, void* user) {
    auto* raw = static_cast<StreamCore*>(user);
    auto self = raw->shared_from_this();
    self->pulse->signal();
    const auto state = os::pulse::lib().stream_get_state(s);
    if (self->closing || self->failed || (state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED)) return;
    if (os::pulse::lib().stream_get_state(s) == PA_STREAM_UNCONNECTED || !self->started()) return;  // open() reports it
    self->failed = true;
    const int err = os::pulse::lib().context_errno(os::pulse::lib().stream_get_context(s));
    // the server ends a stream that may not move when its source goes away
    const std::string text = err == PA_ERR_KILLED || err == PA_ERR_NOENTITY ? std::string(kDeviceGone) : os::pulse::lib().strerror(err);
    if (self->on_error) self->on_error(text);
  }

  bool started() const { return started_flag; }
  bool started_flag = false;
};

class PulseStream final : public InputStream {
 public:
  explicit PulseStream(std::shared_ptr<StreamCore> core) : core_(std::move(core)) {}

  ~PulseStream() override {
    std::shared_ptr<Pulse> pulse = core_->pulse;
    {
      Pulse::Lock lock(*pulse);
      const bool in_callback = os::pulse::lib().threaded_mainloop_in_thread(pulse->loop());
      if (!in_callback) core_->hand_over_rest();
      core_->closing = true;
      if (core_->stream) {
        os::pulse::lib().stream_set_read_callback(core_->stream, nullptr, nullptr);
        os::pulse::lib().stream_set_state_callback(core_->stream, nullptr, nullptr);
        os::pulse::lib().stream_disconnect(core_->stream);
        os::pulse::lib().stream_unref(core_->stream);
        core_->stream = nullptr;
      }
      // Outside a callback nothing else holds the core: the callbacks, and what they hold, go now.
      if (!in_callback) {
        core_->on_data = nullptr;
        core_->on_error = nullptr;
      }
      core_->pulse.reset();
      core_.reset();
    }
    drop(pulse);
  }

  std::expected<void, std::string> start() override {
    Pulse& p = *core_->pulse;
    Limit limit(p, kOperationLimit);
    Pulse::Lock lock(p);
    if (core_->started_flag) return {};
    if (!core_->stream || os::pulse::lib().stream_get_state(core_->stream) != PA_STREAM_READY)
      return Unexpected(fmt::format("The stream is not ready: {}", p.error_text()));
    struct Done {
      Pulse* pulse;
      int ok = 0;
    } done{&p};
    core_->started_flag = true;
    const bool ran = p.finish(os::pulse::lib().stream_cork(
        core_->stream, 0,
        [](pa_stream*, int success, void* user) {
          auto* d = static_cast<Done*>(user);
          d->ok = success;
          d->pulse->signal();
        },
        &done), limit);
    if (!ran || !done.ok) {
      core_->started_flag = false;
      if (p.silent()) return Unexpected(std::string(kSoundServerSilent));
      return Unexpected(fmt::format("Could not start recording: {}", p.error_text()));
    }
    return {};
  }

  std::shared_ptr<StreamCore> core() const { return core_; }

 private:
  std::shared_ptr<StreamCore> core_;
};

// A record stream on the source named, at the rate and channel count asked for (fragments of about 20 ms,
// handed over in pieces of at least `piece_ms`, or as they come with 0); it never moves elsewhere.
std::expected<std::unique_ptr<InputStream>, std::string> record(const std::shared_ptr<Pulse>& p,
                                                              const std::string& source, const AudioFormat& format,
                                                              DataCallback on_data, ErrorCallback on_error,
                                                              const char* stream_name, unsigned piece_ms) {
  pa_sample_spec spec{};
  spec.format = format.sample_format == "I16" ? PA_SAMPLE_S16NE : PA_SAMPLE_FLOAT32NE;
  spec.rate = format.rate;
  spec.channels = static_cast<std::uint8_t>(std::clamp<unsigned>(format.channels, 1, PA_CHANNELS_MAX));
  if (!os::pulse::lib().sample_spec_valid(&spec))
    return Unexpected(fmt::format("Unsupported stream format: {} Hz, {} channels", format.rate, format.channels));
  pa_channel_map map{};
  os::pulse::lib().channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);

  auto core = std::make_shared<StreamCore>();
  core->pulse = p;
  core->integer = spec.format == PA_SAMPLE_S16NE;
  core->on_data = std::move(on_data);
  core->on_error = std::move(on_error);
  // room for the largest fragments the server sends, so the audio thread does not allocate
  core->scratch.resize(static_cast<std::size_t>(spec.rate) * spec.channels);
  if (piece_ms > 0) {
    core->piece = static_cast<std::size_t>(spec.rate) * spec.channels * piece_ms / 1000;
    core->pending.reserve(core->piece + core->scratch.size());
  }

  Pulse& pl = *p;
  Limit limit(pl, kOperationLimit);
  Pulse::Lock lock(pl);
  core->stream = os::pulse::lib().stream_new(pl.ctx(), stream_name, &spec, &map);
  if (!core->stream) return Unexpected(fmt::format("Could not create a recording stream: {}", pl.error_text()));
  os::pulse::lib().stream_set_state_callback(core->stream, StreamCore::on_state, core.get());
  os::pulse::lib().stream_set_read_callback(core->stream, StreamCore::on_read, core.get());

  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(os::pulse::lib().usec_to_bytes(20 * PA_USEC_PER_MSEC, &spec));
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                    PA_STREAM_DONT_MOVE);
  auto stream = std::make_unique<PulseStream>(core);  // from here on its destructor cleans up
  if (os::pulse::lib().stream_connect_record(core->stream, source.c_str(), &attr, flags) < 0)
    return Unexpected(fmt::format("Could not record from {}: {}", source, pl.error_text()));
  for (;;) {
    const auto state = os::pulse::lib().stream_get_state(core->stream);
    if (state == PA_STREAM_READY) break;
    if (!PA_STREAM_IS_GOOD(state)) {
      const int err = os::pulse::lib().context_errno(pl.ctx());
      if (err == PA_ERR_NOENTITY) return Unexpected(std::string(kDeviceGone));
      return Unexpected(fmt::format("Could not record from {}: {}", source, os::pulse::lib().strerror(err)));
    }
    if (limit.expired()) {
      pl.mark_silent();
      return Unexpected(std::string(kSoundServerSilent));
    }
    pl.wait();
  }
  return stream;
}


// Lock held; the name of the sink's monitor source, empty when there is no such sink.
std::expected<std::string, std::string> monitor_of(Pulse& p, const std::string& sink, const Limit& limit) {
  struct Query {
    Pulse* pulse;
    std::string monitor;
  } q{&p, {}};
  p.finish(os::pulse::lib().context_get_sink_info_by_name(
      p.ctx(), sink.c_str(),
      [](pa_context*, const pa_sink_info* info, int eol, void* user) {
        auto* q = static_cast<Query*>(user);
        if (eol == 0 && info && info->monitor_source_name) q->monitor = info->monitor_source_name;
        if (eol != 0) q->pulse->signal();
      },
      &q), limit);
  if (p.silent()) return Unexpected(std::string(kSoundServerSilent));
  return q.monitor;
}

// On the loop's thread: the server's defaults may have changed. A new default sink while a recording of
// another sink's monitor runs is logged once.
void on_server_event(pa_context* c, pa_subscription_event_type_t type, std::uint32_t, void* user) {
  if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SERVER) return;
  pa_operation* op = os::pulse::lib().context_get_server_info(
      c,
      [](pa_context*, const pa_server_info* info, void* user) {
        auto* p = static_cast<Pulse*>(user);
        if (!info || !info->default_sink_name || p->recording.expired()) return;
        const std::string now = info->default_sink_name;
        if (now == p->announced_default) return;
        p->announced_default = now;
        if (now != p->recorded_sink) {
          debug_log::log(fmt::format("[system_audio] the default output is now {}; the capture goes on recording {}",
                                     now, p->recorded_sink));
        }
      },
      user);
  if (op) os::pulse::lib().operation_unref(op);
}

class PulseSystemAudio final : public SystemAudio {
 public:
  std::expected<std::unique_ptr<InputStream>, std::string> open(const AudioFormat& format, DataCallback on_data,
                                                               ErrorCallback on_error) override {
    auto p = pulse();
    if (!p) return Unexpected(p.error());
    std::string sink, monitor;
    {
      Limit limit(**p, kOperationLimit);
      Pulse::Lock lock(**p);
      auto def = default_name(**p, limit, Default::sink);
      if (!def) return Unexpected(def.error());
      if (def->empty()) return Unexpected("There is no output device to record");
      auto mon = monitor_of(**p, *def, limit);
      if (!mon) return Unexpected(mon.error());
      if (mon->empty()) return Unexpected(fmt::format("The output {} has no monitor to record", *def));
      sink = *def;
      monitor = *mon;
    }
    // The meeting's capture queues each piece for its thread, a fixed number at most (a full queue ends
    // the capture): pieces of 100 ms give that thread some 12 s of slack on a busy machine, where the
    // server's own (about 14 ms from a null sink's monitor) gave under 2 s.
    auto stream = record(*p, monitor, format, std::move(on_data), std::move(on_error), "Meeting system audio",
                         SYSTEM_AUDIO_PIECE_MS);
    if (!stream) return stream;
    Pulse& pl = **p;
    Pulse::Lock lock(pl);
    pl.recording = static_cast<PulseStream&>(**stream).core();
    pl.recorded_sink = sink;
    pl.announced_default = sink;
    if (!pl.subscribed) {
      pl.subscribed = true;
      os::pulse::lib().context_set_subscribe_callback(pl.ctx(), on_server_event, &pl);
      if (auto* op = os::pulse::lib().context_subscribe(pl.ctx(), PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr))
        os::pulse::lib().operation_unref(op);
    }
    return stream;
  }

 private:
  // Its own connection (the default-sink watch is this connection's).
  std::expected<std::shared_ptr<Pulse>, std::string> pulse() { return connection_.get(); }

  Connection connection_;
};

class PulseMicrophone final : public Microphone {
 public:
  std::expected<std::vector<InputDevice>, std::string> devices() override {
    auto p = pulse();
    if (!p) return Unexpected(p.error());
    Limit limit(**p, kOperationLimit);
    Pulse::Lock lock(**p);
    auto sources = list_sources(**p, limit);
    if (!sources) return Unexpected(sources.error());
    const auto def = default_name(**p, limit, Default::source);
    if (!def) return Unexpected(def.error());
    std::vector<InputDevice> out;
    for (const auto& s : *sources) {
      if (!s.monitor) out.push_back(to_device(s, *def));
    }
    return out;
  }

  std::optional<InputDevice> default_device() override {
    auto p = pulse();
    if (!p) return std::nullopt;
    Limit limit(**p, kOperationLimit);
    Pulse::Lock lock(**p);
    const auto def = default_name(**p, limit, Default::source);
    if (!def || def->empty()) return std::nullopt;
    auto s = find_source(**p, *def, limit);
    if (!s || !*s || (*s)->monitor) return std::nullopt;  // a machine without a microphone offers only monitors
    return to_device(**s, *def);
  }

  std::expected<AudioFormat, std::string> default_format(const InputDevice& device) override {
    auto p = pulse();
    if (!p) return Unexpected(p.error());
    Limit limit(**p, kOperationLimit);
    Pulse::Lock lock(**p);
    auto s = find_source(**p, device.id, limit);
    if (!s) return Unexpected(s.error());
    if (!*s) return Unexpected(std::string(kDeviceGone));
    const Source& src = **s;
    return AudioFormat{src.spec.rate, src.spec.channels, std::string(delivered_format(src.spec.format))};
  }

  std::expected<std::unique_ptr<InputStream>, std::string> open(const InputDevice& device, const AudioFormat& format,
                                                               DataCallback on_data, ErrorCallback on_error) override {
    auto p = pulse();
    if (!p) return Unexpected(p.error());
    return record(*p, device.id, format, std::move(on_data), std::move(on_error), "Dictation", 0);
  }

 private:
  std::expected<std::shared_ptr<Pulse>, std::string> pulse() { return connection_.get(); }

  Connection connection_;
};

}  // namespace

std::unique_ptr<SystemAudio> make_pulse_system_audio() {
  (void)closer();
  return std::make_unique<PulseSystemAudio>();
}

std::unique_ptr<Microphone> make_pulse_microphone() {
  // The closer is made first so that it outlives every microphone kept until the process ends.
  (void)closer();
  return std::make_unique<PulseMicrophone>();
}

}  // namespace os
