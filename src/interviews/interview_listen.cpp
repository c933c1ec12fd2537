// Listening to the interviewer: the voice-activity loop of a running interview (voice_activity.* finds
// the utterances), and the utterance workers that turn each utterance into text (the live engine's, or
// the service's /api/transcribe), filter it, publish it and route it to question detection.
//
// Workers run on the task pool, which owns and joins them; each checks the session id before and after
// it gets its text, so a worker that outlives its interview says nothing.

#include "interviews/interview_listen.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "core/debug_log.hpp"
#include "core/events.hpp"
#include "core/exec.hpp"
#include "core/json_read.hpp"
#include "shell/shell.hpp"
#include "core/text.hpp"
#include "core/timing.hpp"
#include "interviews/interview_answers.hpp"
#include "interviews/interview_assist.hpp"
#include "interviews/interview_concepts.hpp"
#include "interviews/interview_questions.hpp"
#include "interviews/voice_activity.hpp"
#include "core/wav.hpp"

namespace interview_assist {

namespace {

using Samples = std::vector<std::int16_t>;


std::string quote_text(std::string_view text) { return text::debug_quoted(text); }

// One finished utterance and what its worker needs.
struct Utterance {
  Samples samples;
  std::optional<std::uint64_t> live;  // its number at the live engine, when the engine heard its end
  std::string job_description;
  std::string email;
  std::string session_id;
  config::InterviewProfile profile;
};

std::expected<std::string, Failure> transcribe_samples(const Samples& samples, const std::string& email) {
  auto wav = encode_wav(samples);
  if (!wav) return std::unexpected("encode_wav error: " + wav.error());
  return transcribe_utterance(*wav, email, fresh_token());
}

// The text of one utterance, or why there is none.
std::optional<std::expected<std::string, Failure>> utterance_text(const Utterance& u) {
  if (u.live) {
    if (auto text = hybrid_take_transcript(*u.live)) return *text;
    debug_log::log("[interview] hybrid transcript empty/timeout, falling back to Whisper");
    return transcribe_samples(u.samples, u.email);
  }
  auto wav = encode_wav(u.samples);
  if (!wav) {
    debug_log::log("[interview] encode_wav error: " + wav.error());
    emit_status("listening");
    return std::nullopt;
  }
  return transcribe_utterance(*wav, u.email, fresh_token());
}

// A question found: to the automatic answer, which moves the status on from here.
void hand_to_answer(const std::string& question, const config::InterviewProfile& profile,
                    const std::string& job_description, const std::string& email, bool from_pending,
                    const std::string& session_id) {
  answer_auto_question(question, profile.about_me, profile.resume, job_description, email, from_pending, session_id);
}

void route(const std::string& text, const Utterance& u) {
  if (is_candidate_clarification(text)) {
    debug_log::log("[interview] clarification detected, skipping answer: " + quote_text(text));
    set_pending_clarification(text);
    clear_pending_chunks();
    shell::emit(events::INTERVIEW_CLARIFICATION_DETECTED, text);
    emit_status("listening");
    return;
  }
  auto decision = clarification_decision(text);
  switch (decision.kind) {
    case ClarificationDecision::NoPending: {
      const std::string joined = append_chunk_with_reset(text);
      const bool question = is_question(joined);
      debug_log::log(fmt::format("[interview] is_question={} full_q={}", question, quote_text(joined)));
      if (question) {
        hand_to_answer(joined, u.profile, u.job_description, u.email, true, u.session_id);
      } else {
        emit_status("listening");
      }
      return;
    }
    case ClarificationDecision::Wait:
      debug_log::log("[interview] pending clarification, waiting for confirmation/correction: " + quote_text(text));
      emit_status("listening");
      return;
    case ClarificationDecision::Resolved:
      debug_log::log("[interview] clarification resolved, answering: " + quote_text(decision.prompt));
      clear_pending_chunks();
      hand_to_answer(decision.prompt, u.profile, u.job_description, u.email, false, u.session_id);
      return;
  }
}

void utterance_worker(const Utterance& u) {
  if (server_session_id() != u.session_id) return;
  emit_status("transcribing");
  auto result = utterance_text(u);
  if (!result) return;
  if (server_session_id() != u.session_id) return;  // the interview ended meanwhile: nobody listens
  if (!*result) {
    const Failure& error = result->error();
    if (error.kind == failure::Kind::session_expired) {
      debug_log::log("[interview] transcribe 401 — session expired, signalling frontend");
      shell::emit(events::INTERVIEW_SESSION_EXPIRED, nullptr);
    } else {
      debug_log::log("[interview] transcription error: " + error.message);
    }
    emit_status("listening");
    return;
  }
  const std::string& text = **result;
  if (text.empty()) return emit_status("listening");
  if (is_whisper_hallucination(text)) {
    debug_log::log("[interview] dropped Whisper hallucination: " + quote_text(text));
    return emit_status("listening");
  }
  shell::emit(events::INTERVIEW_TRANSCRIPT_CHUNK, text);
  copilot_ai::note_transcript_chunk(text);
  route(text, u);
}

// What the voice-activity loop finds, handed on: audio and markers to the live engine (sends never
// wait), finished utterances to workers.
class Listening final : public voice_activity::Listener {
 public:
  Listening(std::string job_description, std::string email, std::string session_id, config::InterviewProfile profile)
      : job_description_(std::move(job_description)),
        email_(std::move(email)),
        session_id_(std::move(session_id)),
        profile_(std::move(profile)) {
    pcm_.reserve(8192);
  }

  void audio(std::span<const std::int16_t> chunk) override {
    auto feed = hybrid_feed_handle();
    if (!feed) return;
    pcm_.resize(chunk.size() * 2);
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      const auto v = static_cast<std::uint16_t>(chunk[i]);
      pcm_[2 * i] = static_cast<char>(v & 0xff);
      pcm_[2 * i + 1] = static_cast<char>(v >> 8);
    }
    (void)feed->audio(pcm_);
  }

  void speech_started(float rms) override {
    debug_log::log(fmt::format("[interview] speech started, rms={:.4f}", rms));
    if (auto feed = hybrid_feed_handle()) (void)feed->activity_start();
  }

  void utterance_ended(Samples samples) override {
    debug_log::log(fmt::format("[interview] question_end samples={} (~{:.2f}s)", samples.size(),
                               static_cast<double>(samples.size()) / 16000.0));
    Utterance u{std::move(samples), std::nullopt, job_description_, email_, session_id_, profile_};
    if (auto feed = hybrid_feed_handle(); feed && feed->activity_end()) u.live = ++ends_;
    try {
      exec::post_pool([u = std::move(u)] { utterance_worker(u); });
    } catch (const std::exception& e) {
      // no thread to be had: this utterance is lost, the listening goes on
      debug_log::log(fmt::format("[interview] utterance worker not started: {}", e.what()));
    }
  }

 private:
  std::string job_description_;
  std::string email_;
  std::string session_id_;
  config::InterviewProfile profile_;
  std::string pcm_;        // the chunk as 16-bit little-endian bytes, room reused from tick to tick
  std::uint64_t ends_ = 0;  // activity ends the live engine has been sent
};

// Whole-text phantom phrases, compared as written (after trimming).
constexpr std::array<std::string_view, 5> EXACT_PHANTOMS = {"♪", "♫", "♪♪", "[Music]", "[音楽]"};
// Compared lower-cased.
constexpr std::array<std::string_view, 19> LOWER_PHANTOMS = {
    "you", "bye", "bye.", "okay", "okay.", "字幕by", "thank you", "thank you.", "subtitles by",
    "transcribed by", "gracias por ver", "thanks for watching", "thank you for watching",
    "captioning sponsored by", "시청해주셔서 감사합니다", "구독과 좋아요 부탁드립니다",
    "ご視聴ありがとうございます", "ご視聴ありがとうございました",
    "subtitles by the amara.org community"};
static_assert(LOWER_PHANTOMS.back().size() == 36);

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_wav(std::span<const std::int16_t> samples) {
  // In memory nothing can fail but the size a header can describe.
  if (samples.size() > (0xffffffffull - 36) / 2) return std::unexpected(std::string("wav write_sample failed: too long"));
  wav::MemoryWriter w({.channels = 1, .rate = 16000}, samples.size());
  w.write(samples);
  return w.finish();
}

std::expected<std::string, Failure> transcribe_utterance(std::span<const std::uint8_t> wav, std::string_view email,
                                                         std::string_view token) {
  auto& clock = timing::clock();
  const auto started = clock.steady_now();
  net::Request req = service_client::request(
      "POST", "/api/transcribe", service_client::Identity{std::string(email), std::string(token), {}},
      {{"X-Style", "spoken"}, {"X-Translate", "false"}, {"Content-Type", "audio/wav"}});
  req.body.assign(wav.begin(), wav.end());
  req.timeout = TRANSCRIBE_LIMIT;
  auto reply = service_client::send(req);  // a new client per call, no retry
  if (!reply) return std::unexpected("transcription request failed: " + reply.error().message);
  if (auto expired = service_client::session_expired_for(reply->status)) return std::unexpected(*expired);
  if (reply->status < 200 || reply->status > 299) {
    return std::unexpected("transcription error: " + net::status_text(reply->status));
  }
  auto read = service_client::read_reply_text(reply->body, "text");
  if (!read) return std::unexpected("transcription parse error: " + read.error());
  std::string text = std::move(*read);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady_now() - started);
  debug_log::log(fmt::format("[interview] transcribe bytes={} elapsed_ms={} chars={} text={}", wav.size(),
                             elapsed.count(), text.size(), quote_text(text)));
  return text;
}

bool is_whisper_hallucination(std::string_view text) {
  const auto t = text::trim(text);
  if (t.empty()) return true;
  for (auto p : EXACT_PHANTOMS) {
    if (t == p) return true;
  }
  const std::string lower = lowered(t);
  for (auto p : LOWER_PHANTOMS) {
    if (lower == p) return true;
  }
  return false;
}

void vad_thread(const sample_buffer::Shared& buffer, std::stop_token stop, std::string job_description,
                std::string email, std::string session_id) {
  Listening listening(std::move(job_description), std::move(email), std::move(session_id),
                      config::get_interview_profile());
  voice_activity::run(*buffer, std::move(stop), listening);
}

}  // namespace interview_assist
