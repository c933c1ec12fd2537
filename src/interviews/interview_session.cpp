// The start and stop of an interview on a running meeting capture, and its end when that capture fails.
// All three hold SESSION_LIFECYCLE from first step to last. The interview owns its voice-activity thread
// (joined by the ending) and, through HYBRID_STT, the live engine, which the ending tells to stop and
// hands to the task pool to end and join (its close waits on the peer).

#include "interviews/interview_session.hpp"

#include <thread>

#include <fmt/format.h>

#include "core/config.hpp"
#include "meetings/config_meetings.hpp"
#include "core/debug_log.hpp"
#include "core/events.hpp"
#include "core/exec.hpp"
#include "meetings/meeting_capture.hpp"
#include "meetings/session_mic.hpp"
#include "shell/shell.hpp"
#include "core/text.hpp"
#include "interviews/interview_answers.hpp"
#include "interviews/interview_assist.hpp"
#include "interviews/interview_concepts.hpp"
#include "interviews/interview_listen.hpp"
#include "interviews/interview_questions.hpp"

namespace interview_assist {

namespace {

// Serialises start, stop and the stop after a capture failure; taken before any other interview lock.
std::mutex SESSION_LIFECYCLE;

// True from the end of a successful start until the interview ends (stop or capture failure).
std::atomic<bool> IS_INTERVIEW_ACTIVE{false};

// The running interview's voice-activity thread; the ending joins it after raising the stop flag.
struct ListenerSlot {
  std::mutex mu;
  std::jthread thread;
};
ListenerSlot LISTENER;

void join_listener() {
  std::jthread t;
  {
    std::lock_guard lock(LISTENER.mu);
    t = std::move(LISTENER.thread);
  }
  if (t.joinable()) t.join();
}

bool wants_current_engine(std::string_view engine) {
  return text::ascii_iequals(text::trim(engine), "current");
}

// An engine taken out of HYBRID_STT is told to stop at once and ended on the task pool: its close waits
// on the peer, and nobody holding SESSION_LIFECYCLE waits for a peer. Were the pool gone, it ends here.
void retire_engine(std::unique_ptr<interview_engine::LiveEngine> engine) {
  if (!engine) return;
  (void)engine->feed().stop();
  std::shared_ptr<interview_engine::LiveEngine> owned(std::move(engine));
  try {
    exec::post_pool([owned] { owned->stop(); });
  } catch (const std::exception& e) {
    debug_log::log(fmt::format("[interview] live engine stopped in place: {}", e.what()));
    owned->stop();
  }
}

// Steps 14 to 17 of the start: whatever engine is held is stopped, then a new one started unless the
// settings ask for none. A failing start only falls back to per-utterance transcription.
void replace_engine(const std::string& email, const std::string& session_id) {
  replace_live_engine([&](std::unique_ptr<interview_engine::LiveEngine> old)
                          -> std::unique_ptr<interview_engine::LiveEngine> {
    retire_engine(std::move(old));
    if (wants_current_engine(config::get_interview_engine())) return nullptr;
    auto engine = interview_engine::LiveEngine::start(email, fresh_token(), session_id);
    if (!engine) {
      debug_log::log("[interview] hybrid start failed, falling back to current: " + engine.error());
      return nullptr;
    }
    debug_log::log("[interview] hybrid engine active (Gemini Live STT)");
    return std::move(*engine);
  });
}

// The answers' part in the start: no earlier exchanges, and the copilot made ready for a new interview.
void reset_answers_for_start() {
  clear_answer_history();
  copilot_ai::start_session();
}
// The ending: no exchanges kept, the copilot's questions and concepts dropped, nothing queued. The slot
// itself is left to its owner, whose answer ends as superseded.
void reset_answers_for_stop() {
  clear_answer_history();
  copilot_ai::end_session();
  answer_slot().drop_followup();
}

}  // namespace

nlohmann::ordered_json to_json(const InterviewStopResult& r) {
  nlohmann::ordered_json out;
  out["session_id"] = r.session_id;
  out["candidate_wav_path"] = r.candidate_wav_path ? nlohmann::ordered_json(r.candidate_wav_path->string()) : nullptr;
  out["candidate_duration_secs"] =
      r.candidate_duration_secs ? nlohmann::ordered_json(*r.candidate_duration_secs) : nullptr;
  return out;
}

std::expected<void, std::string> start_session_inner(const std::string& job_description, const std::string& email,
                                                     const std::string& session_id) {
  std::lock_guard lifecycle(SESSION_LIFECYCLE);
  if (!config::is_uuid_text(session_id)) return std::unexpected(std::string(NOT_AUTHORIZED));
  if (IS_INTERVIEW_ACTIVE.load()) return std::unexpected(std::string(ALREADY_ACTIVE));
  reset_answers_for_start();
  shell::emit(events::INTERVIEW_SESSION_STARTED, nullptr);

  auto buffer = meeting_capture::get_sample_buffer();
  if (!buffer) {
    debug_log::log(fmt::format("[interview] {}", NO_CAPTURE));
    return std::unexpected(std::string(NO_CAPTURE));
  }
  debug_log::log("[interview] sample_buffer acquired, spawning VAD thread");
  if (!session_mic::is_session_mic_recording()) return std::unexpected(std::string(MIC_NOT_READY));
  if (auto health = session_mic::check_health(); !health) return std::unexpected(health.error());
  std::stop_source stop;
  auto capture_id = meeting_capture::current_capture_id();
  if (!capture_id) return std::unexpected(std::string(CAPTURE_GONE));
  InterviewSession session{*capture_id, session_id, job_description, email, stop};

  replace_engine(email, session_id);
  put_session(std::move(session));
  clear_pending_chunks();
  clear_pending_clarification();
  answer_slot().reset();  // the slot free, nothing queued, whatever answer is in flight superseded
  IS_INTERVIEW_ACTIVE.store(true);

  // An earlier interview's thread has been joined by its ending; this join only covers a thread the
  // capture-failure path may not have reached yet.
  join_listener();
  try {
    std::lock_guard lock(LISTENER.mu);
    LISTENER.thread = std::jthread([buffer, token = stop.get_token(), job_description, email, session_id] {
      vad_thread(buffer, token, job_description, email, session_id);
    });
  } catch (const std::system_error& e) {
    // Without its listening thread the interview would only pretend to listen: end it again.
    debug_log::log(fmt::format("[interview] VAD thread not started: {}", e.what()));
    (void)stop_session_unlocked();
    return std::unexpected(fmt::format("Interview startup worker failed: {}", e.what()));
  }
  return {};
}

InterviewStopResult stop_session_unlocked() {
  InterviewStopResult result;
  result.session_id = server_session_id();
  answer_slot().supersede();
  std::optional<InterviewSession> ended = take_session();
  if (ended) ended->stop.request_stop();
  join_listener();
  replace_live_engine([](std::unique_ptr<interview_engine::LiveEngine> old) {
    retire_engine(std::move(old));
    return std::unique_ptr<interview_engine::LiveEngine>();
  });
  if (session_mic::is_session_mic_recording()) {
    if (auto mic = session_mic::stop_session_mic_recording_internal()) {
      result.candidate_wav_path = mic->wav_path;
      result.candidate_duration_secs = mic->duration_secs;
    } else {
      debug_log::log("[interview] session mic stop failed: " + mic.error().message);
    }
  }
  clear_pending_chunks();
  clear_pending_clarification();
  reset_answers_for_stop();
  IS_INTERVIEW_ACTIVE.store(false);
  return result;
}

std::expected<InterviewStopResult, std::string> stop_session_inner(const std::optional<std::string>& capture_id) {
  std::lock_guard lifecycle(SESSION_LIFECYCLE);
  if (capture_id && session_capture_id() != *capture_id) return std::unexpected(std::string(ALREADY_ENDED));
  return stop_session_unlocked();
}

bool is_interview_active() { return IS_INTERVIEW_ACTIVE.load(); }

void capture_failed() {
  std::string id = server_session_id();
  if (id.empty()) return;
  // Not on the capture's own thread: the ending finishes the microphone track and joins threads.
  try {
    exec::post_pool([id = std::move(id)] {
      std::lock_guard lifecycle(SESSION_LIFECYCLE);
      if (server_session_id() == id) (void)stop_session_unlocked();
    });
  } catch (const std::exception& e) {
    debug_log::log(fmt::format("[interview] capture failure stop not started: {}", e.what()));
  }
}

}  // namespace interview_assist
