// The forced answer: the last ten seconds of the interviewer's track answered at once, from the copilot's
// button or the answer shortcut. It always takes over: a new answer number supersedes whatever answer is
// in flight, and only the newest forced worker releases the answer slot.
//
// A question heard while it runs waits as the queued follow-up, as it does behind an automatic answer,
// and is answered once the forced answer has ended, whether that answer succeeded or failed.

#include "interviews/interview_force.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "core/debug_log.hpp"
#include "core/events.hpp"
#include "core/exec.hpp"
#include "core/text.hpp"
#include "meetings/meeting_capture.hpp"
#include "shell/shell.hpp"
#include "interviews/interview_answers.hpp"
#include "interviews/interview_assist.hpp"
#include "interviews/interview_concepts.hpp"
#include "interviews/interview_listen.hpp"
#include "interviews/interview_questions.hpp"

namespace interview_assist {

namespace {

// What the worker is given, by value.
struct Forced {
  std::vector<std::int16_t> audio;
  std::string email;
  std::string session_id;
  std::string job_description;
  config::InterviewProfile profile;
};


// Answers the question queued while the forced answer ran, if one was: as the automatic answer would
// have, on this thread.
void answer_queued(const Forced& w) {
  if (!answer_slot().take_followup()) return;
  auto question = take_pending_question();
  if (!question) return;
  debug_log::log(fmt::format("[interview] answering the question queued during the forced answer ({} chars)",
                             question->size()));
  answer_auto_question(std::move(*question), w.profile.about_me, w.profile.resume, w.job_description, w.email,
                       false, w.session_id);
}

// Every ending but the silent ones: the slot released before "interview-answer-done".
void end(const Forced& w, std::string_view final_status, bool expired) {
  answer_slot().release();
  shell::emit(events::INTERVIEW_ANSWER_DONE, nullptr);
  if (expired) shell::emit(events::INTERVIEW_SESSION_EXPIRED, nullptr);
  emit_status(final_status);
  answer_queued(w);
}

void forced_worker(const Forced& w) {
  // what was queued before is in the pending chunks this answer takes
  const std::uint64_t number = answer_slot().take_over();
  shell::emit(events::INTERVIEW_ANSWER_START, nullptr);
  emit_status("transcribing");

  std::expected<std::string, Failure> heard;
  if (auto live = hybrid_current_transcript()) {
    debug_log::log(fmt::format("[interview] force-answer using live transcript ({} chars)", live->size()));
    heard = std::move(*live);
  } else {
    auto wav = encode_wav(w.audio);
    if (!wav) {
      debug_log::log("[interview] force encode_wav error: " + wav.error());
      return end(w, "listening", false);
    }
    heard = transcribe_utterance(*wav, w.email, fresh_token());
  }
  // A stop, a start or a newer trigger overtook this one: it says nothing more.
  if (server_session_id() != w.session_id || answer_slot().stale(number)) return;
  if (!heard) {
    if (heard.error().kind == failure::Kind::session_expired) {
      debug_log::log("[interview] force-transcribe 401 — session expired, signalling frontend");
      return end(w, "listening", true);
    }
    debug_log::log("[interview] force-transcribe error: " + heard.error().message);
    return end(w, "listening", false);
  }
  const std::string& text = *heard;
  if (text.empty()) return end(w, "listening", false);
  if (is_whisper_hallucination(text)) {
    debug_log::log("[interview] force dropped Whisper hallucination: " + text::debug_quoted(text));
    return end(w, "listening", false);
  }
  shell::emit(events::INTERVIEW_TRANSCRIPT_CHUNK, text);
  copilot_ai::note_transcript_chunk(text);  // heard like any utterance, so its terms get cards too
  const std::string joined = append_chunk_with_reset(text);
  const std::string question = take_pending_question().value_or(joined);
  shell::emit(events::INTERVIEW_QUESTION_DETECTED, question);
  emit_status("thinking");
  auto answer = generate_answer(question, w.profile.about_me, w.profile.resume, w.job_description, w.email,
                                fresh_token(), number, w.session_id);
  if (!answer) {
    if (answer.error().kind == failure::Kind::superseded) {
      debug_log::log("[interview] force-answer superseded by a newer trigger");
      return;
    }
    if (answer.error().kind == failure::Kind::session_expired) {
      debug_log::log("[interview] force-answer 401 — session expired, signalling frontend");
      return end(w, "listening", true);
    }
    debug_log::log("[interview] force-answer error: " + answer.error().message);
    return end(w, "listening", false);
  }
  // What was pending when it asked is answered; only what came since (a queued question) stays.
  if (!answer_slot().followup_queued()) clear_pending_chunks();
  end(w, "ready", false);
}

}  // namespace

std::expected<void, std::string> do_force_interview_answer() {
  auto context = session_context();
  if (!context) return std::unexpected(std::string("No active interview session"));
  auto buffer = meeting_capture::get_sample_buffer();
  if (!buffer) return std::unexpected(std::string("No active capture"));
  auto audio = buffer->last(FORCE_SAMPLES);
  if (!audio) return std::unexpected(std::move(audio.error()));
  Forced w{std::move(*audio), context->email, context->session_id, context->job_description,
           config::get_interview_profile()};
  if (w.audio.size() < FORCE_MIN_SAMPLES) return std::unexpected(std::string("Not enough audio captured yet"));
  try {
    exec::post_pool([w = std::move(w)] { forced_worker(w); });
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Forced answer worker failed: {}", e.what()));
  }
  return {};
}

}  // namespace interview_assist
