// Copilot questions: a question typed in a copilot window is answered about the running interview
// (streamed from /api/interview/ask) or about a meeting (whole, from /api/meeting/answer). A newer
// question silences an older one through ASK_GEN; an interview's end silences them all.

#include "interviews/interview_copilot.hpp"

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

#include <deque>
#include <mutex>

#include <fmt/format.h>

namespace copilot_ai {

namespace {

using Ordered = nlohmann::ordered_json;
namespace ia = interview_assist;

// The newest question; an ask is current while this still equals its number.
std::atomic<std::uint64_t> ASK_GEN{0};
// Advanced by each interview start and end.
std::atomic<std::uint64_t> SESSION_GEN{0};
// The exchanges of the current interview sent back as context, oldest first.
struct AskHistory {
  std::mutex mu;
  // Each pair is the question first, then its answer.
  std::deque<std::pair<std::string, std::string>> pairs;
};
AskHistory ASK_HISTORY;

using debug_log::log;

// False as soon as a later ask or an interview's end has advanced ASK_GEN. Callers test it again
// before each event, since that can happen between two of them.
bool current(std::uint64_t generation) { return ASK_GEN.load(std::memory_order_acquire) == generation; }

// What an ask carries from the command to its worker.
struct Ask {
  bool meeting = false;
  std::string question;  // trimmed
  std::string transcript_window;
  std::optional<std::string> meeting_context;
  // The value ASK_GEN took for this ask, compared by current().
  std::uint64_t generation = 0;
  // SESSION_GEN when the question was asked; run_ask compares it before keeping the exchange, so
  // an answer cannot enter another interview's history.
  std::uint64_t session_generation = 0;
  std::string session_id;  // "" when no interview ran
};

// Ends a failed ask. A superseded one is only logged, and so is any other failure of an ask that
// is no longer current; otherwise the page gets the error and then the done event, so a failed ask
// is closed like an answered one.
void fail(const Ask& ask, const ia::Failure& error) {
  if (error.kind == failure::Kind::superseded) {
    log("[copilot-ai] ask superseded by a newer question");
    return;
  }
  log("[copilot-ai] ask error: " + error.message);
  if (!current(ask.generation)) return;
  const bool expired = error.kind == failure::Kind::session_expired;
  shell::emit(events::INTERVIEW_ASK_ERROR, std::string(expired ? EXPIRED_MESSAGE : RETRY_MESSAGE));
  shell::emit(events::INTERVIEW_ASK_DONE, nullptr);
  // Reached only by an ask that is still current, so an expiry met by a silenced question does not
  // raise the notice from here.
  if (expired) ia::notice_session_expired(error, "copilot ask");
}

void run_ask(const Ask& ask) {
  if (ask.meeting) {
    auto answer = request_meeting_chat(ask.question, ask.transcript_window, ask.meeting_context.value_or(""));
    if (!answer) return fail(ask, answer.error());
    // meeting exchanges never enter the history
    if (current(ask.generation)) shell::emit(events::INTERVIEW_ASK_CHUNK, *answer);
    if (current(ask.generation)) shell::emit(events::INTERVIEW_ASK_DONE, nullptr);
    return;
  }
  // The pieces have already gone to the page by the time this returns; the text is needed here
  // only for the history.
  auto answer = stream_ask(ask.question, ask.transcript_window, ask.generation, ask.session_id);
  if (!answer) return fail(ask, answer.error());
  // The two counters differ here: start_asks advances SESSION_GEN alone, so an ask can still be
  // current while its interview is over. It then gets its done event but leaves no exchange.
  if (answer->empty() || SESSION_GEN.load(std::memory_order_acquire) != ask.session_generation) {
    // nothing to keep, or it belongs to an interview that has ended
    if (current(ask.generation)) shell::emit(events::INTERVIEW_ASK_DONE, nullptr);
    return;
  }
  // A question overtaken by a newer one is not recorded, even though its answer came in full.
  if (!current(ask.generation)) return;
  // Recorded before the done event, so a follow-up sent on that event finds this exchange in the
  // history.
  record_exchange(ask.question, std::move(*answer));
  shell::emit(events::INTERVIEW_ASK_DONE, nullptr);
}

}  // namespace

std::uint64_t ask_generation() { return ASK_GEN.load(std::memory_order_acquire); }

std::uint64_t session_generation() { return SESSION_GEN.load(std::memory_order_acquire); }

std::vector<std::pair<std::string, std::string>> ask_history() {
  std::lock_guard lock(ASK_HISTORY.mu);
  return {ASK_HISTORY.pairs.begin(), ASK_HISTORY.pairs.end()};
}

// Appends as the newest pair and drops from the front, so the history keeps the last
// ASK_HISTORY_PAIRS exchanges.
void record_exchange(std::string question, std::string answer) {
  std::lock_guard lock(ASK_HISTORY.mu);
  ASK_HISTORY.pairs.emplace_back(std::move(question), std::move(answer));
  while (ASK_HISTORY.pairs.size() > ASK_HISTORY_PAIRS) ASK_HISTORY.pairs.pop_front();
}

void start_asks() {
  // Advanced before the history is cleared, so an earlier interview's ask that checks from here on
  // sees the change and does not write into the new history. ASK_GEN stays as it is.
  SESSION_GEN.fetch_add(1);
  std::lock_guard lock(ASK_HISTORY.mu);
  ASK_HISTORY.pairs.clear();
}

void end_asks() {
  // No ask gets this number, so every ask under way stops being current, meeting questions
  // included. The history stays readable until the next start clears it.
  ASK_GEN.fetch_add(1);
  SESSION_GEN.fetch_add(1);
}

// Checks the question and queues it; success means only that it was queued, and later failures
// reach the page as events. The checks come before ASK_GEN is advanced, so a refused question does
// not silence the one being answered.
std::expected<void, std::string> ask_copilot(std::string_view question, std::string transcript_window,
                                             std::optional<std::string> mode,
                                             std::optional<std::string> meeting_context) {
  Ask ask;
  ask.question = std::string(text::trim(question));
  if (ask.question.empty()) return std::unexpected(std::string(EMPTY_QUESTION));
  if (config::get_saved_access_token().empty()) return std::unexpected(std::string(NOT_LOGGED_IN));
  ask.meeting = mode && *mode == "meeting";  // exactly: "Meeting" asks about the interview
  // Only interview questions need a running interview; a meeting question passes without one.
  if (!ask.meeting && !ia::session_context()) return std::unexpected(std::string(NO_INTERVIEW));
  ask.session_id = ia::server_session_id();
  // fetch_add gives the value before the addition: with ASK_GEN at 4 it returns 4, this ask
  // becomes 5 and ASK_GEN holds 5, so current(5) is true and current(4) turns false.
  ask.generation = ASK_GEN.fetch_add(1) + 1;
  ask.session_generation = SESSION_GEN.load(std::memory_order_acquire);
  ask.transcript_window = std::move(transcript_window);
  ask.meeting_context = std::move(meeting_context);
  // Sent before the work is queued, so the page hears of the question ahead of its pieces, error
  // or done event.
  shell::emit(events::INTERVIEW_ASK_START, nlohmann::json{{"question", ask.question}});
  exec::post_pool([ask = std::move(ask)] { run_ask(ask); });
  return {};
}

std::expected<std::string, ia::Failure> stream_ask(std::string_view question, std::string_view transcript_window,
                                                   std::uint64_t generation, std::string_view session_id) {
  using Fail = std::unexpected<ia::Failure>;
  const auto profile = config::get_interview_profile();
  const auto interview = ia::session_context();
  // The ask may have waited in the pool while its interview ended or another began. Matching the
  // id keeps the question from being sent with another interview's job description.
  if (!interview || interview->session_id != session_id) return Fail(ia::Failure::superseded());

  Ordered history = Ordered::array();
  std::size_t pairs = 0;
  {
    // Held only while the pairs are copied, so record_exchange and start_asks are not blocked
    // during the request.
    std::lock_guard lock(ASK_HISTORY.mu);
    for (const auto& [q, a] : ASK_HISTORY.pairs) history.push_back(Ordered{{"answer", a}, {"question", q}});
    pairs = ASK_HISTORY.pairs.size();
  }
  const Ordered body{
      {"about_me", profile.about_me},
      {"company", config::get_last_company()},
      {"history", std::move(history)},
      {"job_description", interview->job_description},
      {"language", config::get_interview_answer_language()},
      {"question", question},
      {"resume", profile.resume},
      {"transcript_window", transcript_window},
  };
  // The `chars` figures are string sizes, so they count bytes: "é" in UTF-8 adds 2.
  log(fmt::format("[copilot-ai] ask request start history_pairs={} window_chars={} question_chars={}", pairs,
                  transcript_window.size(), question.size()));
  const auto start = timing::clock().steady_now();

  // may_show reads ASK_GEN afresh at each call, so its answer turns false in mid-stream once a
  // newer question arrives. on_piece passes each piece it is given straight to the page.
  auto reply = ia::post_streamed(
      "/api/interview/ask", {config::get_last_email(), config::get_saved_access_token(), std::string(session_id)},
      service_client::compact_json(body), ia::answer_service().ask,  // the whole exchange, the stream included
      {"ask request failed: ", "ask sse read error: ", "ask parse error: ", "ask error: "},
      {.may_show = [&] { return current(generation); },
       .superseded = nullptr,
       .on_piece = [](std::string_view piece, bool) { shell::emit(events::INTERVIEW_ASK_CHUNK, std::string(piece)); }});
  if (!reply) return Fail(std::move(reply.error()));
  const std::string& answer = reply->text;
  log(fmt::format("[copilot-ai] ask done total_ms={} chars={}",
                  std::chrono::duration_cast<std::chrono::milliseconds>(timing::clock().steady_now() - start).count(),
                  answer.size()));
  // Trimming makes an answer of blanks alone empty, which run_ask then leaves out of the history.
  return std::string(text::trim(answer));
}

std::expected<std::string, std::string> request_meeting_chat(std::string_view question,
                                                             std::string_view transcript_window,
                                                             std::string_view meeting_context) {
  // The transcript has no field of its own here: it is appended to the context under a heading.
  // "Agenda" and "Hi" become "Agenda", a blank line, the heading line, then "Hi". The heading is
  // added even when both are empty.
  std::string context(meeting_context);
  context += "\n\nRecent meeting transcript:\n";
  context += transcript_window;
  const Ordered body{
      {"about_me", config::get_interview_profile().about_me},
      {"meeting_context", std::move(context)},
      {"question", question},
  };
  // No generation is passed, so a newer question does not cut this request short; run_ask checks
  // afterwards whether the answer may still be shown.
  return ia::post_meeting_answer(service_client::compact_json(body), config::get_last_email(), config::get_saved_access_token(),
                                 ia::answer_service().meeting_chat, "Meeting request failed: ");
}

}  // namespace copilot_ai
