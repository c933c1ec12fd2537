#include "meetings/meeting_capture.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "meetings/capture_macos.hpp"
#include "core/debug_log.hpp"
#include "meetings/deepgram_ws.hpp"
#include "meetings/live_transcript.hpp"
#include "core/events.hpp"
#include "core/exec.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"
#include "meetings/session_mic.hpp"
#include "shell/shell.hpp"
#include "core/text.hpp"
#include "core/waking_flag.hpp"
#include "meetings/config_meetings.hpp"

namespace meeting_capture {
namespace {

// Its rise wakes the level meter.
WakingFlag IS_MEETING_CAPTURING;
std::atomic<float> MEETING_VOLUME_LEVEL{0.0f};
std::atomic<void (*)()> INTERVIEW_CAPTURE_FAILED{nullptr};

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Unexpected = std::unexpected<std::string>;
using capture_macos::StopFlag;
using MicResult = std::expected<session_mic::SessionMicResult, session_mic::StopError>;

constexpr auto READY_WAIT = 25s;

void log(std::string_view line) { debug_log::log(fmt::format("[meeting] {}", line)); }

std::string path_text(const fs::path& p) { return text::replace_invalid_per_subpart(p.native()); }

// What the capture thread leaves for whoever joins it.
struct ThreadResult {
  capture_macos::Outcome outcome;
  std::optional<MicResult> mic;  // the microphone track as the thread's failure path stopped it
  bool panicked = false;
};

struct ActiveMeetingCapture {
  std::string meeting_id;
  fs::path wav_path;
  StopFlag stop;
  sample_buffer::Shared buffer;
  std::optional<std::jthread> capture_thread;  // emptied when joined
  std::shared_ptr<ThreadResult> result;
  std::jthread live_stream;  // handed at the stop to the task pool, which joins it

  ActiveMeetingCapture(std::string id, fs::path wav, StopFlag flag, sample_buffer::Shared samples,
                       std::jthread capture, std::shared_ptr<ThreadResult> r)
      : meeting_id(std::move(id)), wav_path(std::move(wav)), stop(std::move(flag)), buffer(std::move(samples)),
        capture_thread(std::move(capture)), result(std::move(r)) {}
  ActiveMeetingCapture(ActiveMeetingCapture&&) = default;
  ActiveMeetingCapture& operator=(ActiveMeetingCapture&&) = default;
  // A capture dropped without a stop (the end of a test program) must not leave its threads waiting
  // for a flag nobody sets while they are joined.
  ~ActiveMeetingCapture() {
    if (stop) stop->store(true, std::memory_order_release);
  }
};

// MEETING_CAPTURE: the slot, and what the stop after a failure or a wake answered, kept for the screen's
// own stop of that capture (the id, and the answer).
std::mutex CAPTURE_MU;
std::optional<ActiveMeetingCapture> MEETING_CAPTURE;
std::optional<std::pair<std::string, std::expected<MeetingCaptureResult, std::string>>> ENDED_AFTER_FAILURE;

void emit_capture_error(const std::string& id, std::string_view code, const std::string& message) {
  nlohmann::json payload;  // keys in ascending order: capture_id, code, message
  payload["capture_id"] = id;
  payload["code"] = code;
  payload["message"] = message;
  shell::emit(events::CAPTURE_ERROR, payload);
}

void tell_interview() {
  if (auto told = INTERVIEW_CAPTURE_FAILED.load()) told();
}

void post(std::function<void()> job) {
  try {
    exec::post_pool(std::move(job));
  } catch (...) {
    log("the task pool takes no more work");
  }
}

std::expected<MeetingCaptureResult, std::string> stop_in_slot(const std::optional<std::string>& capture_id);

// The microphone track the capture loop drives: the session's own.
class SessionMicTrack final : public capture_macos::MicrophoneTrack {
 public:
  std::expected<void, std::string> start() override {
    if (auto started = session_mic::start_session_mic_recording_internal(); !started)
      return Unexpected(started.error());
    return {};
  }
  bool heard() override { return session_mic::heard(); }
  std::expected<void, std::string> health() override { return session_mic::check_health(); }
  void drop_backlog() override { session_mic::drop_backlog(); }
};

// The live transcript's thread: the stream watches the same stop flag, and the thread's stop token ends a
// request, an opening or a pause under way. Its failure costs only the live transcript; the recording
// goes on.
void live_stream(std::stop_token interrupt, const std::string& meeting_id, const sample_buffer::Shared& buffer,
                 const StopFlag& stop, const std::string& email, const std::string& token) {
  if (auto streamed = deepgram_ws::run_deepgram_stream(meeting_id, buffer, stop, email, token, interrupt); !streamed)
    debug_log::log(fmt::format("[meeting] Deepgram stream error (non-critical): {}", streamed.error()));
}

// The stop never waits for the live stream (it may still be closing with a peer that does not answer):
// the task pool joins it. Were the pool gone, the stop joins it itself.
void retire_stream(std::jthread stream) {
  if (!stream.joinable()) return;
  stream.request_stop();
  auto owned = std::make_shared<std::jthread>(std::move(stream));
  try {
    exec::post_pool([owned] { owned->join(); });
  } catch (...) {
    log("the task pool takes no more work; the live stream is joined by the stop");
    owned->join();
  }
}

void capture_thread(std::string meeting_id, std::optional<std::uint64_t> device_index, fs::path wav_path,
                    StopFlag stop, sample_buffer::Shared buffer, std::shared_ptr<capture_macos::ReadyChannel> ready,
                    std::shared_ptr<ThreadResult> result, platform::ActivityHold) {
  try {
    SessionMicTrack mic;
    result->outcome = capture_macos::capture_loop(device_index, wav_path, stop, buffer, *ready, mic, MEETING_VOLUME_LEVEL);
  } catch (const std::exception& e) {
    log(fmt::format("the capture thread failed: {}", e.what()));
    result->panicked = true;
    result->outcome.result = Unexpected("Capture thread panicked");
  } catch (...) {
    result->panicked = true;
    result->outcome.result = Unexpected("Capture thread panicked");
  }
  stop->store(true, std::memory_order_release);
  IS_MEETING_CAPTURING.store(false, std::memory_order_release);
  MEETING_VOLUME_LEVEL.store(0.0f, std::memory_order_relaxed);
  if (!result->outcome.result) {
    const std::string error = result->outcome.result.error();
    ready->send(Unexpected(error));  // nobody may listen any more
    tell_interview();
    if (session_mic::is_session_mic_recording())
      result->mic = session_mic::stop_session_mic_recording_internal();
    emit_capture_error(meeting_id, "system_audio_failed", error);
    // The capture cannot stop itself (stopping joins this thread): the pool does, and keeps the answer
    // for the screen's own stop of this capture.
    post([id = meeting_id] {
      std::lock_guard lock(CAPTURE_MU);
      auto answer = stop_in_slot(id);
      if (answer || answer.error() != ALREADY_ENDED) ENDED_AFTER_FAILURE.emplace(id, std::move(answer));
    });
  }
  ready->close_sender();
}

// The stop, with CAPTURE_MU held.
std::expected<MeetingCaptureResult, std::string> stop_in_slot(const std::optional<std::string>& capture_id) {
  if (capture_id) {
    if (!MEETING_CAPTURE || MEETING_CAPTURE->meeting_id != *capture_id) return Unexpected(std::string(ALREADY_ENDED));
  } else if (!MEETING_CAPTURE) {
    return Unexpected("No active meeting capture");
  }
  ActiveMeetingCapture capture = std::move(*MEETING_CAPTURE);
  MEETING_CAPTURE.reset();
  capture.stop->store(true, std::memory_order_release);
  retire_stream(std::move(capture.live_stream));

  std::optional<MicResult> mic;
  if (session_mic::is_session_mic_recording())
    mic = session_mic::stop_session_mic_recording_internal();

  if (!capture.capture_thread) return Unexpected("Capture thread already joined");
  capture.capture_thread->join();
  capture.capture_thread.reset();
  IS_MEETING_CAPTURING.store(false, std::memory_order_release);
  MEETING_VOLUME_LEVEL.store(0.0f, std::memory_order_relaxed);

  const ThreadResult& r = *capture.result;
  if (r.panicked) return Unexpected("Capture thread panicked");

  // The microphone track as this stop or the capture thread's failure path finished it. A track that
  // could not be finished is left out; the system audio is answered all the same.
  std::optional<fs::path> candidate;
  const MicResult* tracks[] = {mic ? &*mic : nullptr, r.mic ? &*r.mic : nullptr};
  for (const MicResult* m : tracks) {
    if (!m) continue;
    if (*m) {
      candidate = (*m)->wav_path;
      break;
    }
    if (m->error().kind != session_mic::StopError::Kind::not_recording)
      log(fmt::format("The microphone track could not be finished ({}); answering the system audio without it",
                      m->error().message));
  }

  MeetingCaptureResult out{capture.meeting_id, capture.wav_path, 0.0, std::move(candidate)};
  if (!r.outcome.result) {
    // A capture that failed while it ran: what it recorded up to the failure is finished on disk.
    const std::uint64_t samples = r.outcome.samples_in_file.value_or(0);
    if (samples == 0) return Unexpected(r.outcome.result.error());
    out.duration_secs = static_cast<double>(samples) / 16000.0;
    log(fmt::format("Capture failed ({}); answering what was recorded: {:.1f}s, wav={}", r.outcome.result.error(),
                    out.duration_secs, capture.wav_path.string()));
    return out;
  }
  out.duration_secs = *r.outcome.result;
  log(fmt::format("Capture stopped: {:.1f}s, wav={}", out.duration_secs, capture.wav_path.string()));
  return out;
}

}  // namespace

nlohmann::ordered_json to_json(const MeetingCaptureResult& result) {
  nlohmann::ordered_json j;
  j["meeting_id"] = result.meeting_id;
  j["wav_path"] = path_text(result.wav_path);
  j["duration_secs"] = result.duration_secs;
  j["candidate_wav_path"] = result.candidate_wav_path ? nlohmann::ordered_json(path_text(*result.candidate_wav_path))
                                                      : nlohmann::ordered_json(nullptr);
  return j;
}

nlohmann::ordered_json to_json(const std::vector<OutputDevice>& devices) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& d : devices) {
    nlohmann::ordered_json j;
    j["name"] = d.name;
    j["index"] = d.index;
    list.push_back(std::move(j));
  }
  return list;
}

std::expected<std::string, std::string> start_capture(std::optional<std::uint64_t> device_index,
                                                      const std::string& email, const std::string& token) {
  auto gate = platform::begin_capture();
  if (!gate) return Unexpected(gate.error());
  log(fmt::format("start_meeting_capture called, device_index={}",
                  device_index ? fmt::format("Some({})", *device_index) : std::string("None")));

  std::lock_guard lock(CAPTURE_MU);
  if (MEETING_CAPTURE) return Unexpected("Meeting capture already in progress");
  ENDED_AFTER_FAILURE.reset();
  live_transcript::clear_transcript();

  const std::string id = paths::random_uuid();
  auto dir = session_mic::meetings_dir();
  if (!dir) return Unexpected(dir.error());
  const fs::path wav_path = *dir / (id + ".wav");
  log(fmt::format("meeting_id={}, wav_path={}", id, wav_path.string()));

  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto buffer = std::make_shared<sample_buffer::SampleBuffer>();
  IS_MEETING_CAPTURING.store(true, std::memory_order_release);
  auto ready = std::make_shared<capture_macos::ReadyChannel>();
  auto result = std::make_shared<ThreadResult>();

  std::jthread thread;
  try {
    thread = std::jthread(capture_thread, id, device_index, wav_path, stop, buffer, ready, result,
                          platform::hold_activity());
  } catch (const std::system_error& e) {
    IS_MEETING_CAPTURING.store(false, std::memory_order_release);
    return Unexpected(fmt::format("Could not start the capture thread: {}", e.what()));
  }

  const auto got = ready->wait_for(READY_WAIT);
  if (got && *got && !stop->load(std::memory_order_acquire)) {
    ActiveMeetingCapture capture(id, wav_path, stop, buffer, std::move(thread), result);
    try {
      capture.live_stream = std::jthread(live_stream, id, buffer, stop, email, token);
    } catch (const std::system_error& e) {
      log(fmt::format("The live stream's thread could not start: {}", e.what()));  // the recording goes on
    }
    MEETING_CAPTURE.emplace(std::move(capture));
    ready->close_receiver();
    return id;
  }
  // The receiver stays open until the start returns: a capture thread that gets ready only now sends
  // it, sees the stop flag and ends without an error of its own.
  struct CloseAtReturn {
    capture_macos::ReadyChannel& ready;
    ~CloseAtReturn() { ready.close_receiver(); }
  } close_at_return{*ready};
  if (got && *got) {  // ready, but the capture ended in the meantime
    thread.join();
    (void)session_mic::stop_session_mic_recording_internal();
    return Unexpected("Audio capture stopped during startup. Please retry.");
  }
  stop->store(true, std::memory_order_release);
  thread.join();
  (void)session_mic::stop_session_mic_recording_internal();
  IS_MEETING_CAPTURING.store(false, std::memory_order_release);
  std::error_code ec;
  fs::remove(wav_path, ec);
  if (got) return Unexpected(got->error());
  return Unexpected("Audio capture startup timed out");
}

std::expected<MeetingCaptureResult, std::string> stop_capture_matching(const std::optional<std::string>& capture_id) {
  log("stop_meeting_capture called");
  std::lock_guard lock(CAPTURE_MU);
  if (capture_id && ENDED_AFTER_FAILURE && ENDED_AFTER_FAILURE->first == *capture_id &&
      (!MEETING_CAPTURE || MEETING_CAPTURE->meeting_id != *capture_id)) {
    auto answer = std::move(ENDED_AFTER_FAILURE->second);
    ENDED_AFTER_FAILURE.reset();
    return answer;
  }
  return stop_in_slot(capture_id);
}

std::expected<void, std::string> verify_capture_ready(const std::string& capture_id) {
  std::lock_guard lock(CAPTURE_MU);
  if (MEETING_CAPTURE && MEETING_CAPTURE->meeting_id == capture_id &&
      !MEETING_CAPTURE->stop->load(std::memory_order_acquire)) {
    return session_mic::check_health();
  }
  return Unexpected(std::string(STOPPED_DURING_STARTUP));
}

std::vector<OutputDevice> list_output_devices() { return {OutputDevice{"System audio", 0}}; }

sample_buffer::Shared get_sample_buffer() {
  std::lock_guard lock(CAPTURE_MU);
  return MEETING_CAPTURE ? MEETING_CAPTURE->buffer : nullptr;
}

std::optional<std::string> current_capture_id() {
  std::lock_guard lock(CAPTURE_MU);
  if (!MEETING_CAPTURE) return std::nullopt;
  return MEETING_CAPTURE->meeting_id;
}

void recover_after_wake() {
  post([] {
    std::optional<std::string> id = current_capture_id();
    if (!id) return;
    tell_interview();
    {
      // As after a failure: the answer waits for the screen's own stop of this capture, so the
      // recording on disk can still be processed.
      std::lock_guard lock(CAPTURE_MU);
      auto answer = stop_in_slot(*id);
      if (answer || answer.error() != ALREADY_ENDED) ENDED_AFTER_FAILURE.emplace(*id, std::move(answer));
    }
    emit_capture_error(*id, "system_woke", std::string(WOKE_MESSAGE));
  });
}

bool is_meeting_capturing() { return IS_MEETING_CAPTURING.load(std::memory_order_acquire); }
bool wait_capturing(std::stop_token stop) { return IS_MEETING_CAPTURING.wait_raised(stop); }
float meeting_volume_level() { return MEETING_VOLUME_LEVEL.load(std::memory_order_relaxed); }
void set_interview_capture_failed(void (*told)()) { INTERVIEW_CAPTURE_FAILED.store(told); }

void pretend_capturing(bool capturing) { IS_MEETING_CAPTURING.store(capturing, std::memory_order_release); }
int capturing_waiters() { return IS_MEETING_CAPTURING.waiters(); }

}  // namespace meeting_capture
