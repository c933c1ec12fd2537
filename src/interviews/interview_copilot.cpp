// Copilot questions: a question typed in a copilot window is answered about the running interview
// (streamed from /api/interview/ask) or about a meeting (whole, from /api/meeting/answer). A newer
// question silences an older one through ASK_GEN; an interview's end silences them all.

#include "interviews/interview_assist.hpp"

#include "core/config.hpp"
#include "core/debug_log.hpp"
#include "core/events.hpp"
#include "core/exec.hpp"
#include "core/json_read.hpp"
#include "shell/shell.hpp"
#include "core/text.hpp"
#include "core/timing.hpp"

#include <fmt/format.h>

namespace copilot_ai {

namespace {

using Ordered = nlohmann::ordered_json;
namespace ia = interview_assist;

void log(const std::string& line) { debug_log::log(line); }

bool current(std::uint64_t generation) { return ASK_GEN.load(std::memory_order_acquire) == generation; }

// What an ask carries from the command to its worker.
struct Ask {
  bool meeting = false;
  std::string question;  // trimmed
  std::string transcript_window;
  std::optional<std::string> meeting_context;
  std::uint64_t generation = 0;
  std::uint64_t session_generation = 0;
  std::string session_id;  // "" when no interview ran
};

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
  auto answer = stream_ask(ask.question, ask.transcript_window, ask.generation, ask.session_id);
  if (!answer) return fail(ask, answer.error());
  if (answer->empty() || SESSION_GEN.load(std::memory_order_acquire) != ask.session_generation) {
    // nothing to keep, or it belongs to an interview that has ended
    if (current(ask.generation)) shell::emit(events::INTERVIEW_ASK_DONE, nullptr);
    return;
  }
  if (!current(ask.generation)) return;
  {
    std::lock_guard lock(ASK_HISTORY.mu);
    ASK_HISTORY.pairs.emplace_back(ask.question, std::move(*answer));
    while (ASK_HISTORY.pairs.size() > ASK_HISTORY_PAIRS) ASK_HISTORY.pairs.pop_front();
  }
  shell::emit(events::INTERVIEW_ASK_DONE, nullptr);
}

}  // namespace

std::expected<void, std::string> ask_copilot(std::string_view question, std::string transcript_window,
                                             std::optional<std::string> mode,
                                             std::optional<std::string> meeting_context) {
  Ask ask;
  ask.question = std::string(text::trim(question));
  if (ask.question.empty()) return std::unexpected(std::string(EMPTY_QUESTION));
  if (config::get_saved_access_token().empty()) return std::unexpected(std::string(NOT_LOGGED_IN));
  ask.meeting = mode && *mode == "meeting";  // exactly: "Meeting" asks about the interview
  if (!ask.meeting && !ia::session_context()) return std::unexpected(std::string(NO_INTERVIEW));
  ask.session_id = ia::server_session_id();
  ask.generation = ASK_GEN.fetch_add(1) + 1;
  ask.session_generation = SESSION_GEN.load(std::memory_order_acquire);
  ask.transcript_window = std::move(transcript_window);
  ask.meeting_context = std::move(meeting_context);
  shell::emit(events::INTERVIEW_ASK_START, nlohmann::json{{"question", ask.question}});
  exec::post_pool([ask = std::move(ask)] { run_ask(ask); });
  return {};
}

std::expected<std::string, ia::Failure> stream_ask(std::string_view question, std::string_view transcript_window,
                                                   std::uint64_t generation, std::string_view session_id) {
  using Fail = std::unexpected<ia::Failure>;
  const auto profile = config::get_interview_profile();
  const auto interview = ia::session_context();
  if (!interview || interview->session_id != session_id) return Fail(ia::Failure::superseded());

  Ordered history = Ordered::array();
  std::size_t pairs = 0;
  {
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
  log(fmt::format("[copilot-ai] ask request start history_pairs={} window_chars={} question_chars={}", pairs,
                  transcript_window.size(), question.size()));
  const auto start = timing::clock().steady_now();

  const auto service = ia::answer_service();
  net::Request request{.method = "POST", .url = service.origin + "/api/interview/ask", .body = ia::compact_json(body)};
  request.headers = ia::identity_headers(config::get_last_email(), config::get_saved_access_token(), session_id);
  request.headers.emplace_back("Content-Type", "application/json");
  request.headers.emplace_back("Accept", "text/event-stream");
  request.timeout = service.ask;  // the whole exchange, the streamed reply included

  std::string answer;
  std::optional<ia::Failure> failure;
  auto reply = ia::post_answer_request(request, [&](std::string_view line) {
    auto read = ia::read_answer_line(line);
    switch (read.kind) {
      case ia::AnswerLine::Delta:
        if (!current(generation)) {
          failure = ia::Failure::superseded();
          return false;
        }
        answer += read.text;
        shell::emit(events::INTERVIEW_ASK_CHUNK, read.text);
        return true;
      case ia::AnswerLine::Done:
        return false;
      case ia::AnswerLine::Error:
        failure = std::move(read.text);
        return false;
      case ia::AnswerLine::Skip:
        return true;
    }
    return true;
  });
  if (!reply) {
    const auto& e = reply.error();
    if (!e.while_reading) return Fail("ask request failed: " + e.message);
    return Fail((e.streamed ? "ask sse read error: " : "ask parse error: ") + e.message);
  }
  if (auto expired = ia::session_expired_for(reply->status)) return Fail(*expired);
  if (reply->status < 200 || reply->status > 299) {
    return Fail(fmt::format("ask error: {} — {}", net::status_text(reply->status),
                            text::first_chars(text::replace_invalid_per_byte(reply->body), 200)));
  }
  if (reply->streamed) {
    if (failure) return Fail(*failure);
  } else {
    auto read = ia::read_reply_text(reply->body, "answer");
    if (!read) return Fail("ask parse error: " + read.error());
    std::string whole = std::move(*read);
    if (!whole.empty()) {
      if (!current(generation)) return Fail(ia::Failure::superseded());
      shell::emit(events::INTERVIEW_ASK_CHUNK, whole);
    }
    answer = std::move(whole);
  }
  log(fmt::format("[copilot-ai] ask done total_ms={} chars={}",
                  std::chrono::duration_cast<std::chrono::milliseconds>(timing::clock().steady_now() - start).count(),
                  answer.size()));
  return std::string(text::trim(answer));
}

std::expected<std::string, std::string> request_meeting_chat(std::string_view question,
                                                             std::string_view transcript_window,
                                                             std::string_view meeting_context) {
  std::string context(meeting_context);
  context += "\n\nRecent meeting transcript:\n";
  context += transcript_window;
  const Ordered body{
      {"about_me", config::get_interview_profile().about_me},
      {"meeting_context", std::move(context)},
      {"question", question},
  };
  return ia::post_meeting_answer(ia::compact_json(body), config::get_last_email(), config::get_saved_access_token(),
                                 ia::answer_service().meeting_chat, "Meeting request failed: ");
}

}  // namespace copilot_ai
