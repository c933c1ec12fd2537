#pragma once
// Answers: the automatic interview answer (one at a time, one queued follow-up) and its slot, the answer
// request with its streamed or whole reply, the streamed request the copilot's questions share, and the
// meeting copilot's answers.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/failure.hpp"
#include "core/service_client.hpp"

namespace interview_assist {

// ---- the time limits of the answer and copilot requests -------------------------------------------------

// How long each answer and copilot request may take as a whole (the streamed reply included). They go to
// the service API (service_client); tests shorten the limits.
struct AnswerService {
  std::chrono::milliseconds answer{30000};          // /api/interview/answer
  std::chrono::milliseconds meeting_answer{30000};  // /api/meeting/answer from the meeting copilot
  std::chrono::milliseconds meeting_chat{45000};    // /api/meeting/answer from a copilot question
  std::chrono::milliseconds ask{60000};             // /api/interview/ask
  std::chrono::milliseconds concepts{20000};        // /api/interview/concepts
};
AnswerService answer_service();
void configure_answer_service(std::optional<AnswerService> service);  // nothing: back to the fixed limits

// Failures told apart by their kind, never by their text. An answer or question that a newer one (or an
// interview start or stop) overtook fails with Failure::superseded(): only logged, never shown.
using failure::Failure;

// ---- the streamed request answers and copilot questions share --------------------------------------------

// The texts a failure starts with: the request could not be sent, the event stream broke off, the body
// could not be read, the status was no success (followed by the status and an excerpt of the body).
struct StreamTexts {
  std::string_view request_failed;
  std::string_view stream_failed;
  std::string_view parse_failed;
  std::string_view status_failed;
};
struct StreamHooks {
  // Checked before a piece is handed on: false ends it as superseded.
  std::function<bool()> may_show;
  // Checked at every line read and at every step after the reply (none: never): true ends it as superseded.
  std::function<bool()> superseded;
  // Each piece as it comes, at once (never batched); a whole reply is one piece (`streamed` false) unless
  // it is empty.
  std::function<void(std::string_view piece, bool streamed)> on_piece;
};
struct Streamed {
  std::string text;  // the pieces joined, untrimmed
  bool streamed = false;
};
// POSTs a JSON body to `path` of the service API asking for an event stream. Answers what came, or the
// failure: superseded, session_expired (401), or another with the service's `error` or one of `texts` with
// the detail.
std::expected<Streamed, Failure> post_streamed(std::string_view path, const service_client::Identity& who,
                                               std::string body, std::chrono::milliseconds timeout,
                                               const StreamTexts& texts, const StreamHooks& hooks);

// ---- the answer slot ----------------------------------------------------------------------------------
// At most one automatic answer at a time; a question heard meanwhile waits as one queued follow-up. Only
// a newer answer number (a forced answer, an interview start or stop) supersedes the answer in flight.
// The automatic answer, the forced answer and the start and stop of an interview share the one slot.
class AnswerSlot {
 public:
  // A new answer number (every answer attempt and forced answer takes one); an attempt is stale once
  // the number has moved on.
  std::uint64_t next_number() { return answer_gen_.fetch_add(1) + 1; }
  // Moves the number on without an answer (an interview's start or stop): the answer in flight is stale.
  void supersede() { answer_gen_.fetch_add(1); }
  bool stale(std::uint64_t number) const { return answer_gen_.load() != number; }

  // The automatic answer takes a free slot; false when another answer holds it.
  bool try_take() {
    bool expected = false;
    return is_answering_.compare_exchange_strong(expected, true);
  }
  // A forced answer takes it whatever holds it, with a new number; what was queued before is in the
  // pending chunks it takes.
  std::uint64_t take_over() {
    const auto number = next_number();
    is_answering_.store(true);
    queued_followup_answer_.store(false);
    return number;
  }
  void release() { is_answering_.store(false); }
  bool taken() const { return is_answering_.load(); }

  // A question that arrived while the slot was taken; answered after the running answer.
  void queue_followup() { queued_followup_answer_.store(true); }
  bool take_followup() { return queued_followup_answer_.exchange(false); }
  bool followup_queued() const { return queued_followup_answer_.load(); }
  void drop_followup() { queued_followup_answer_.store(false); }

  // An interview's start, once its session is in: the slot free, nothing queued, the answer in flight
  // superseded.
  void reset() {
    queued_followup_answer_.store(false);
    is_answering_.store(false);
    supersede();
  }

 private:
  std::atomic<std::uint64_t> answer_gen_{0};
  std::atomic<bool> is_answering_{false};
  std::atomic<bool> queued_followup_answer_{false};
};
// The process's one slot (ANSWER_SLOT).
AnswerSlot& answer_slot();

// ---- interview answers ------------------------------------------------------------------------------

// The finished (question, answer) pairs of this interview (ANSWER_HISTORY), oldest first, at most
// ANSWER_HISTORY_PAIRS.
inline constexpr std::size_t ANSWER_HISTORY_PAIRS = 8;
std::vector<std::pair<std::string, std::string>> answer_history();
void clear_answer_history();

// Answers a question heard in the running interview `session_id` (dropped when that is no longer the
// running one), or queues it as the follow-up when another answer holds the slot. `from_pending`: the
// question is the pending chunks' content (false: a resolved clarification's prompt). Everything comes
// out as events and log lines; runs on the calling (utterance worker) thread, follow-ups included.
void answer_auto_question(std::string question, std::string_view about_me, std::string_view resume,
                          std::string_view job_description, std::string_view email, bool from_pending,
                          std::string_view session_id);

// One answer request to /api/interview/answer, streamed or whole, each piece sent to every window as
// "interview-answer-chunk" at once. Answers the trimmed answer (possibly empty; a non-empty one joins
// the answer history) or the failure: superseded (the session or the answer number moved on),
// session_expired (401), or another with a text for the log.
std::expected<std::string, Failure> generate_answer(std::string_view question, std::string_view about_me,
                                                    std::string_view resume, std::string_view job_description,
                                                    std::string_view email, std::string_view token,
                                                    std::uint64_t answer_number, std::string_view session_id);

// The request body of an answer (compact, keys in ascending order), from the settings as they are now.
std::string answer_request_body(std::string_view question, std::string_view about_me, std::string_view resume,
                                std::string_view job_description,
                                const std::vector<std::pair<std::string, std::string>>& history);

// ---- meeting answers (the meeting copilot) ------------------------------------------------------------

struct MeetingQuestion {
  std::string question;
  std::string meeting_context;
  std::string role;  // absent: empty
  std::string objective;
  std::string profession;
  std::string about_me;
};
// Starts one meeting answer on a worker of its own ("Not logged in" without a saved token); the answer
// comes as "meeting-copilot-answer-start", "-chunk" or "-error", then "-done".
std::expected<void, std::string> generate_meeting_answer(MeetingQuestion q);
// One request to /api/meeting/answer with this body: the trimmed `answer`, or "<transport_prefix><error>",
// "Meeting answer service returned <status>" (401 too), the reply's JSON error, "Meeting answer was empty".
std::expected<std::string, std::string> post_meeting_answer(std::string body, std::string_view email,
                                                            std::string_view token, std::chrono::milliseconds timeout,
                                                            std::string_view transport_prefix);

}  // namespace interview_assist
