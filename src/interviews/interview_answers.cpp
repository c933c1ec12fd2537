// Answers: the automatic interview answer (one at a time, one queued follow-up), the answer request with
// its streamed or whole reply, and the meeting copilot's answers. The streamed request is shared with the
// copilot's questions.

#include "interviews/interview_answers.hpp"

#include "core/config.hpp"
#include "core/debug_log.hpp"
#include "core/events.hpp"
#include "core/exec.hpp"
#include "core/json_read.hpp"
#include "shell/shell.hpp"
#include "core/text.hpp"
#include "core/timing.hpp"
#include "interviews/interview_assist.hpp"
#include "interviews/interview_questions.hpp"

#include <deque>
#include <mutex>

#include <fmt/format.h>

namespace interview_assist {

namespace {

using std::chrono::milliseconds;
using Ordered = nlohmann::ordered_json;

// Held just while SERVICE is copied or replaced, so no request ever runs under it.
std::mutex SERVICE_MU;
// Empty means that the defaults written in AnswerService apply.
std::optional<AnswerService> SERVICE;

AnswerSlot ANSWER_SLOT;

// The newest pair is at the back and mu guards pairs. Readers get a copy from answer_history(), so
// the lock is never held while a request is built or sent.
struct AnswerHistory {
  std::mutex mu;
  std::deque<std::pair<std::string, std::string>> pairs;
};
AnswerHistory ANSWER_HISTORY;

// Applied in answer_settings(), where the project text is read only for the "project" mode.
constexpr std::size_t PROJECT_CONTEXT_CHARS = 68000;
constexpr std::size_t EXCERPT_CHARS = 200;

void log(const std::string& line) { debug_log::log(line); }

// The start must come from the same timing::clock() for the difference to mean anything. The cast
// drops fractions, so 1999.9 ms gives 1999.
long long ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(timing::clock().steady_now() - start).count();
}

bool stale(std::uint64_t answer_number) { return ANSWER_SLOT.stale(answer_number); }

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }


// Any value outside the three known ones, the empty one included, becomes "manager", so the
// request always carries one of four modes.
std::string answer_mode(const std::string& stored) {
  // compared exactly: "Technical" is not "technical"
  if (stored == "project" || stored == "technical" || stored == "recruiter") return stored;
  return "manager";
}

// The order of the pairs is kept, oldest first. Starting from an explicit array makes an empty
// history go out as [] and not as null.
Ordered history_json(const std::vector<std::pair<std::string, std::string>>& history) {
  Ordered out = Ordered::array();
  for (const auto& [question, answer] : history) out.push_back(Ordered{{"answer", answer}, {"question", question}});
  return out;
}

// Adding and trimming happen under one lock, so no reader sees more than ANSWER_HISTORY_PAIRS
// pairs. With eight stored, a ninth pushes the first one out.
void record_answer(std::string question, std::string answer) {
  std::lock_guard lock(ANSWER_HISTORY.mu);
  ANSWER_HISTORY.pairs.emplace_back(std::move(question), std::move(answer));
  while (ANSWER_HISTORY.pairs.size() > ANSWER_HISTORY_PAIRS) ANSWER_HISTORY.pairs.pop_front();
}


// Sent before the request goes out, so the start and the question reach the page ahead of the
// first chunk.
void emit_answer_begins(const std::string& question) {
  shell::emit(events::INTERVIEW_ANSWER_START, nullptr);
  shell::emit(events::INTERVIEW_QUESTION_DETECTED, question);
  emit_status("thinking");
}

}  // namespace

// ---- the limits and the streamed request ---------------------------------------------------------------

AnswerService answer_service() {
  // Answers a copy, so a later configure_answer_service() does not alter the limits of a request
  // that already took its timeout.
  std::lock_guard lock(SERVICE_MU);
  if (SERVICE) return *SERVICE;
  return AnswerService{};
}

void configure_answer_service(std::optional<AnswerService> service) {
  std::lock_guard lock(SERVICE_MU);
  SERVICE = std::move(service);
}

std::expected<Streamed, Failure> post_streamed(std::string_view path, const service_client::Identity& who,
                                               std::string body, std::chrono::milliseconds timeout,
                                               const StreamTexts& texts, const StreamHooks& hooks) {
  using Fail = std::unexpected<Failure>;
  // This hook may be left empty, and calling an empty std::function throws, so it is tested first.
  // may_show and on_piece are called without such a test and must be set.
  auto superseded = [&] { return hooks.superseded && hooks.superseded(); };
  net::Request request = service_client::json_post(path, who, std::move(body));
  request.headers.emplace_back("Accept", "text/event-stream");
  request.timeout = timeout;

  Streamed out;
  // Kept apart from the callback's return value, because false only stops the reading: it stands
  // for a finished answer as well as for a failure.
  std::optional<Failure> failure;  // set by the line reader, which then stops
  auto reply = service_client::post_answer_request(request, [&](std::string_view line) {
    // Checked before the line is parsed, so an overtaken request also stops on lines that carry no
    // text.
    if (superseded()) {
      failure = Failure::superseded();
      return false;
    }
    auto read = service_client::read_answer_line(line);
    switch (read.kind) {
      case service_client::AnswerLine::Delta:
        // Asked again right before the piece is stored and shown, as the answer may have been
        // overtaken since the check above.
        if (!hooks.may_show()) {
          failure = Failure::superseded();
          return false;
        }
        // Stored as well as handed on, so the result equals what was shown: "Hel" and then "lo"
        // leave "Hello".
        out.text += read.text;
        hooks.on_piece(read.text, true);
        return true;
      case service_client::AnswerLine::Done:
        // Stops the reading with failure unset, which marks the stream as successful.
        return false;
      case service_client::AnswerLine::Error:
        failure = Failure(std::move(read.text));
        return false;
      case service_client::AnswerLine::Skip:
        return true;
    }
    return true;
  });

  if (!reply) {
    // Being overtaken takes precedence over the transport error, so callers drop the request
    // quietly and do not report it as failed.
    if (superseded()) return Fail(Failure::superseded());
    const auto& e = reply.error();
    // The prefix follows from how far the request got: nothing read yet gives request_failed, a
    // break while reading gives stream_failed for an event stream and parse_failed for a whole
    // body.
    if (!e.while_reading) return Fail(std::string(texts.request_failed) + e.message);
    return Fail(std::string(e.streamed ? texts.stream_failed : texts.parse_failed) + e.message);
  }
  if (superseded()) return Fail(Failure::superseded());
  // Must come before the general status test: 401 is outside 200 to 299 too and would otherwise
  // end as an ordinary status error, without the session_expired kind that callers branch on.
  if (auto expired = service_client::session_expired_for(reply->status)) return Fail(*expired);
  if (reply->status < 200 || reply->status > 299) {
    // The body can hold arbitrary bytes, so invalid ones are replaced before the first
    // EXCERPT_CHARS characters are cut from it.
    return Fail(fmt::format("{}{} — {}", texts.status_failed, net::status_text(reply->status),
                            text::first_chars(text::replace_invalid_per_byte(reply->body), EXCERPT_CHARS)));
  }
  out.streamed = reply->streamed;
  if (reply->streamed) {
    if (failure) return Fail(*failure);  // a stream that ends without `done` is complete too
  } else {
    // A reply that was not an event stream is one JSON body, whose text goes through the same
    // hooks as a streamed piece. An empty text is still a success, but on_piece is not called for
    // it.
    auto read = service_client::read_reply_text(reply->body, "answer");
    if (!read) return Fail(std::string(texts.parse_failed) + read.error());
    if (superseded()) return Fail(Failure::superseded());
    out.text = std::move(*read);
    if (!out.text.empty()) {
      if (!hooks.may_show()) return Fail(Failure::superseded());
      hooks.on_piece(out.text, false);
    }
  }
  // The last check comes after pieces were handed out, so a caller can get superseded although
  // on_piece has already run.
  if (superseded()) return Fail(Failure::superseded());
  return out;
}

AnswerSlot& answer_slot() { return ANSWER_SLOT; }

// The copy is made under the lock and belongs to the caller; pairs recorded later do not show up
// in it.
std::vector<std::pair<std::string, std::string>> answer_history() {
  std::lock_guard lock(ANSWER_HISTORY.mu);
  return {ANSWER_HISTORY.pairs.begin(), ANSWER_HISTORY.pairs.end()};
}

void clear_answer_history() {
  std::lock_guard lock(ANSWER_HISTORY.mu);
  ANSWER_HISTORY.pairs.clear();
}

// ---- interview answers -------------------------------------------------------------------------------

namespace {

// What an answer request takes from the settings, read afresh for each request.
struct AnswerSettings {
  // Already passed through answer_mode(), so it is one of the four modes and not the raw stored
  // value.
  std::string mode;
  std::string language;
  std::string company;
  // Empty in every mode but "project"; the request still carries the key.
  std::string project_context;
};

AnswerSettings answer_settings() {
  AnswerSettings s{.mode = answer_mode(config::get_stored_answer_mode()),
                   .language = config::get_interview_answer_language(),
                   .company = config::get_last_company(),
                   .project_context = {}};
  // Depends on the mode set just above, so it cannot move into the initializer.
  if (s.mode == "project") s.project_context = text::first_chars(config::get_last_project(), PROJECT_CONTEXT_CHARS);
  return s;
}

std::string answer_body(std::string_view question, std::string_view about_me, std::string_view resume,
                        std::string_view job_description,
                        const std::vector<std::pair<std::string, std::string>>& history, const AnswerSettings& s) {
  // ordered_json writes keys in the order given here, so the ascending order is kept by hand: a
  // new key has to be inserted at its alphabetical place.
  const Ordered body{
      {"about_me", about_me},
      {"company", s.company},
      {"history", history_json(history)},
      {"job_description", job_description},
      {"language", s.language},
      {"mode", s.mode},
      {"project_context", s.project_context},
      {"question", question},
      {"resume", resume},
  };
  return service_client::compact_json(body);
}

}  // namespace

// Reads the settings itself, whereas generate_answer() reads them once and uses the same values
// for the body and the log line.
std::string answer_request_body(std::string_view question, std::string_view about_me, std::string_view resume,
                                std::string_view job_description,
                                const std::vector<std::pair<std::string, std::string>>& history) {
  return answer_body(question, about_me, resume, job_description, history, answer_settings());
}

std::expected<std::string, Failure> generate_answer(std::string_view question, std::string_view about_me,
                                                    std::string_view resume, std::string_view job_description,
                                                    std::string_view email, std::string_view token,
                                                    std::uint64_t answer_number, std::string_view session_id) {
  using Fail = std::unexpected<Failure>;
  // A question left over from an earlier session ends here, before history or settings are read
  // and before anything is sent.
  if (server_session_id() != session_id) return Fail(Failure::superseded());

  // Taken before this question is recorded, so the request holds only earlier pairs and never its
  // own question.
  const auto history = answer_history();
  const auto settings = answer_settings();
  std::string body = answer_body(question, about_me, resume, job_description, history, settings);
  // sizes only: the texts are the user's
  log(fmt::format(
      "[interview] answer request start mode={} lang={} history_pairs={} about_chars={} resume_chars={} jd_chars={} "
      "company_chars={} project_chars={}",
      settings.mode, settings.language, history.size(), about_me.size(), resume.size(), job_description.size(),
      settings.company.size(), settings.project_context.size()));
  const auto start = timing::clock().steady_now();

  // Shared with the callback by reference, so the time to the first piece is logged once per
  // answer and only for a streamed one.
  bool first_piece = true;
  auto reply = post_streamed(
      "/api/interview/answer",
      {std::string(email), std::string(token), std::string(session_id)}, std::move(body), answer_service().answer,
      {"answer request failed: ", "sse read error: ", "answer parse error: ", "answer error: "},
      {.may_show = [&] { return !stale(answer_number); },
       .superseded = [&] { return stale(answer_number); },
       .on_piece =
           [&](std::string_view piece, bool streamed) {
             if (streamed && first_piece) {
               first_piece = false;
               log(fmt::format("[interview] answer ttft_ms={}", ms_since(start)));
             }
             // at once: the page shows words as they come
             shell::emit(events::INTERVIEW_ANSWER_CHUNK, std::string(piece));
           }});
  if (!reply) return Fail(std::move(reply.error()));
  const std::string& answer = reply->text;
  if (reply->streamed) {
    log(fmt::format("[interview] answer done total_ms={} chars={}", ms_since(start), answer.size()));
  } else {
    log(fmt::format("[interview] answer json_total_ms={} chars={}", ms_since(start), answer.size()));
  }

  // Checked again before recording, so an answer found overtaken at this point stays out of the
  // history that later requests send along.
  if (stale(answer_number)) return Fail(Failure::superseded());
  std::string result = trimmed(answer);
  // An empty answer counts as a success but is not recorded, so later requests carry no pair
  // without an answer.
  if (!result.empty()) record_answer(std::string(question), result);
  return result;
}

// The call that wins the slot keeps it for its own answer and all follow-ups; a call that loses
// leaves its question behind and returns at once. Every exit therefore either releases the slot or
// leaves it to whoever superseded this call.
void answer_auto_question(std::string question, std::string_view about_me, std::string_view resume,
                          std::string_view job_description, std::string_view email, bool from_pending,
                          std::string_view session_id) {
  if (server_session_id() != session_id) return;

  if (!ANSWER_SLOT.try_take()) {
    // The running call finds its follow-up through take_pending_question(), so a question that did
    // not come from the pending chunks has to be put there.
    if (!from_pending) replace_pending_chunks(question);  // with from_pending it is already there
    // Set after the pending text is in place, so that the running call does not see the flag
    // before the question it stands for.
    ANSWER_SLOT.queue_followup();
    log("[interview] auto-answer queued — another answer in flight");
    emit_status("listening");
    return;
  }

  if (from_pending) {
    // The pending chunks may have changed since the caller read them, so their present content
    // wins; if there is none, the question passed in is used.
    if (auto pending = take_pending_question()) question = std::move(*pending);
  }
  // Answers one question with a new answer number; the failure, if any.
  auto answer_one = [&](const std::string& q) -> std::optional<Failure> {
    // Each attempt takes its own number, follow-ups included, which makes every earlier number
    // stale. A number taken elsewhere during the request ends this attempt in the same way.
    const std::uint64_t number = ANSWER_SLOT.next_number();
    emit_answer_begins(q);
    // The token is fetched per attempt, because a follow-up can start long after the first
    // question.
    auto answer = generate_answer(q, about_me, resume, job_description, email, fresh_token(), number, session_id);
    if (answer) return std::nullopt;
    return std::move(answer.error());
  };
  // Shared by the first answer and the follow-ups. It ends the whole run: the slot is freed and
  // the page gets its done event before the notice about the session.
  auto expired = [](std::string_view line) {
    ANSWER_SLOT.release();
    shell::emit(events::INTERVIEW_ANSWER_DONE, nullptr);
    notice_session_expired(Failure::session_expired(), line);
    emit_status("listening");
  };

  if (auto error = answer_one(question)) {
    if (error->kind == failure::Kind::superseded) {
      // the newer owner (a forced answer, a session start) has the slot and the events
      log("[interview] auto-answer superseded by manual trigger");
      // Neither releases the slot nor sends a done event, since either would interfere with the
      // answer that now owns them.
      return;
    }
    if (error->kind == failure::Kind::session_expired) {
      log("[interview] answer 401 — session expired, signalling frontend");
      expired("auto-answer");
      return;
    }
    // The error text goes only to the log; the page sees the answer end and the status return to
    // listening.
    log("[interview] answer error: " + error->message);
    ANSWER_SLOT.release();
    shell::emit(events::INTERVIEW_ANSWER_DONE, nullptr);
    emit_status("listening");
    return;
  }
  // The slot stays taken here, so questions heard from now on are still queued and picked up by
  // the loop below.
  shell::emit(events::INTERVIEW_ANSWER_DONE, nullptr);
  emit_status("ready");

  // Everything heard meanwhile collapses into one follow-up: the pending chunks as they are by now.
  for (;;) {
    if (server_session_id() != session_id) return;  // the next start frees the slot
    // Reads and clears the flag in one step. Three questions queued during one answer leave a
    // single set flag, hence one follow-up over all the pending text.
    if (!ANSWER_SLOT.take_followup()) {
      ANSWER_SLOT.release();
      return;
    }
    auto next = take_pending_question();
    // The flag was set but the pending text is gone. The next round finds the flag cleared, unless
    // something new was queued, and releases the slot.
    if (!next) continue;
    log("[interview] answering queued follow-up: " + text::debug_quoted(*next));
    auto error = answer_one(*next);
    if (!error) {
      shell::emit(events::INTERVIEW_ANSWER_DONE, nullptr);
      emit_status("ready");
      continue;
    }
    if (error->kind == failure::Kind::superseded) return;
    if (error->kind == failure::Kind::session_expired) {
      log("[interview] queued follow-up 401 — session expired, signalling frontend");
      expired("queued follow-up");
      return;
    }
    // Unlike a failure of the first answer, this one does not end the run: the loop goes round
    // again and either takes the next follow-up or releases the slot.
    log("[interview] queued follow-up answer error: " + error->message);
    shell::emit(events::INTERVIEW_ANSWER_DONE, nullptr);
    emit_status("listening");
  }
}

// ---- meeting answers ----------------------------------------------------------------------------------

namespace {

// The meeting endpoint's reply: the trimmed `answer`, or the failure text.
std::expected<std::string, std::string> read_meeting_reply(const std::expected<net::Response, net::Error>& reply,
                                                           std::string_view transport_prefix) {
  // Only a request that got no reply carries the caller's prefix; the later failures have texts of
  // their own.
  if (!reply) return std::unexpected(std::string(transport_prefix) + reply.error().message);
  if (reply->status < 200 || reply->status > 299) {
    return std::unexpected("Meeting answer service returned " + net::status_text(reply->status));
  }
  auto answer = service_client::read_reply_text(reply->body, "answer");
  if (!answer) return std::unexpected(answer.error());
  // An empty answer is a failure here, while generate_answer() returns it as a success.
  if (answer->empty()) return std::unexpected(std::string("Meeting answer was empty"));
  return answer;
}

// The identity has no interview session, so its third field stays empty.
net::Request meeting_request(std::string body, std::string_view email, std::string_view token,
                             milliseconds timeout) {
  net::Request request = service_client::json_post(
      "/api/meeting/answer", service_client::Identity{std::string(email), std::string(token), {}}, std::move(body));
  request.timeout = timeout;
  return request;
}

}  // namespace

// Blocks until the reply is in or the limit has passed, so it belongs on a worker thread. It sends
// no events, which leaves the showing to the caller.
std::expected<std::string, std::string> post_meeting_answer(std::string body, std::string_view email,
                                                            std::string_view token, milliseconds timeout,
                                                            std::string_view transport_prefix) {
  return read_meeting_reply(service_client::send(meeting_request(std::move(body), email, token, timeout)),
                            transport_prefix);
}

std::expected<void, std::string> generate_meeting_answer(MeetingQuestion q) {
  std::string token = config::get_saved_access_token();
  // Checked on the calling thread before any work is queued, so the caller gets this failure
  // directly and no events follow.
  if (token.empty()) return std::unexpected(std::string("Not logged in"));
  std::string email = config::get_last_email();
  // Each call stands alone: its own worker, its own copies, its own complete run of events.
  exec::post_pool([q = std::move(q), email = std::move(email), token = std::move(token)] {
    shell::emit(events::MEETING_COPILOT_ANSWER_START, nullptr);
    // The email and token go into the body as well as into the request's identity. The keys are
    // again in ascending order by hand.
    const Ordered body{
        {"about_me", q.about_me}, {"email", email},           {"meeting_context", q.meeting_context},
        {"objective", q.objective}, {"profession", q.profession}, {"question", q.question},
        {"role", q.role},         {"token", token},
    };
    auto answer = post_meeting_answer(service_client::compact_json(body), email, token,
                                      answer_service().meeting_answer, "Meeting answer request failed: ");
    if (answer) {
      // The answer arrives as one chunk, as this endpoint's reply is read whole.
      shell::emit(events::MEETING_COPILOT_ANSWER_CHUNK, *answer);
    } else {
      log("[meeting-copilot] " + answer.error());
      shell::emit(events::MEETING_COPILOT_ANSWER_ERROR, answer.error());
    }
    // Sent after success and failure alike, so a page waiting for the end of the answer always
    // gets one.
    shell::emit(events::MEETING_COPILOT_ANSWER_DONE, nullptr);
  });
  // Success means only that the work was handed to the pool; how the request turns out is known
  // from the events alone.
  return {};
}

}  // namespace interview_assist
