// Answers: the automatic interview answer (one at a time, one queued follow-up), the answer request with
// its streamed or whole reply, and the meeting copilot's answers. The reading of the service's streamed
// answer format lives here too; the copilot's questions read it the same way.

#include "interviews/interview_assist.hpp"

#include "core/app_manifest.hpp"
#include "core/config.hpp"
#include "core/debug_log.hpp"
#include "core/events.hpp"
#include "core/exec.hpp"
#include "core/json_read.hpp"
#include "shell/shell.hpp"
#include "core/text.hpp"
#include "core/timing.hpp"

#include <fmt/format.h>

namespace interview_assist {

namespace {

using std::chrono::milliseconds;
using Ordered = nlohmann::ordered_json;

std::mutex SERVICE_MU;
std::optional<AnswerService> SERVICE;

constexpr std::size_t PROJECT_CONTEXT_CHARS = 68000;
constexpr std::size_t EXCERPT_CHARS = 200;

void log(const std::string& line) { debug_log::log(line); }

long long ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(timing::clock().steady_now() - start).count();
}

bool stale(std::uint64_t answer_number) { return ANSWER_GEN.load() != answer_number; }

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }


std::string answer_mode(const std::string& stored) {
  // compared exactly: "Technical" is not "technical"
  if (stored == "project" || stored == "technical" || stored == "recruiter") return stored;
  return "manager";
}

Ordered history_json(const std::vector<std::pair<std::string, std::string>>& history) {
  Ordered out = Ordered::array();
  for (const auto& [question, answer] : history) out.push_back(Ordered{{"answer", answer}, {"question", question}});
  return out;
}

std::vector<std::pair<std::string, std::string>> copy_history() {
  std::lock_guard lock(ANSWER_HISTORY.mu);
  return {ANSWER_HISTORY.pairs.begin(), ANSWER_HISTORY.pairs.end()};
}

void record_answer(std::string question, std::string answer) {
  std::lock_guard lock(ANSWER_HISTORY.mu);
  ANSWER_HISTORY.pairs.emplace_back(std::move(question), std::move(answer));
  while (ANSWER_HISTORY.pairs.size() > ANSWER_HISTORY_PAIRS) ANSWER_HISTORY.pairs.pop_front();
}

void emit_status(std::string_view status) { shell::emit(events::INTERVIEW_STATUS, std::string(status)); }

void emit_answer_begins(const std::string& question) {
  shell::emit(events::INTERVIEW_ANSWER_START, nullptr);
  shell::emit(events::INTERVIEW_QUESTION_DETECTED, question);
  emit_status("thinking");
}

// Splits a body into lines as it arrives; a line is handed over as soon as its line feed is in. A line
// that grows past STREAM_LINE_LIMIT without ending stops the reading (too_long()).
class LineSplitter {
 public:
  explicit LineSplitter(const std::function<bool(std::string_view)>& on_line) : on_line_(on_line) {}
  bool feed(std::string_view chunk) {
    while (!chunk.empty()) {
      const auto nl = chunk.find('\n');
      if ((nl == std::string_view::npos ? chunk.size() : nl) > STREAM_LINE_LIMIT - pending_.size()) {
        too_long_ = true;
        return false;
      }
      if (nl == std::string_view::npos) {
        pending_.append(chunk);
        return true;
      }
      bool go_on;
      if (pending_.empty()) {
        go_on = give(chunk.substr(0, nl));
      } else {
        pending_.append(chunk.substr(0, nl));
        go_on = give(pending_);
        pending_.clear();
      }
      if (!go_on) return false;
      chunk.remove_prefix(nl + 1);
    }
    return true;
  }
  // The last line, which the stream ended without a line feed.
  void finish() {
    if (!pending_.empty()) give(pending_);
    pending_.clear();
  }
  bool too_long() const { return too_long_; }

 private:
  bool give(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    return on_line_(line);
  }
  const std::function<bool(std::string_view)>& on_line_;
  std::string pending_;
  bool too_long_ = false;
};

}  // namespace

// ---- the service and its streamed format ---------------------------------------------------------------

AnswerService answer_service() {
  std::lock_guard lock(SERVICE_MU);
  if (SERVICE) return *SERVICE;
  return AnswerService{.origin = app_manifest::manifest().services.service_api};
}

void configure_answer_service(std::optional<AnswerService> service) {
  std::lock_guard lock(SERVICE_MU);
  SERVICE = std::move(service);
}

std::string compact_json(const nlohmann::ordered_json& body) {
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

AnswerLine read_answer_line(std::string_view line) {
  constexpr std::string_view PREFIX = "data: ";
  if (!line.starts_with(PREFIX)) return {};
  auto doc = json_read::Doc::parse(line.substr(PREFIX.size()));
  if (!doc || !doc->root().is_object()) return {};
  const auto root = doc->root();
  if (auto delta = root.find("delta"); delta && delta->is_string()) {
    return {AnswerLine::Delta, std::string(delta->string())};
  }
  if (auto done = root.find("done"); done && done->is_bool() && done->boolean()) return {AnswerLine::Done, {}};
  if (auto error = root.find("error"); error && error->is_string()) {
    return {AnswerLine::Error, std::string(error->string())};
  }
  return {};
}

std::expected<std::string, std::string> read_reply_text(std::string_view body, std::string_view key) {
  auto doc = json_read::Doc::parse(body);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->root().is_object()) return std::string();
  auto value = doc->root().find(key);
  if (!value || !value->is_string()) return std::string();
  return trimmed(value->string());
}

bool is_event_stream(const std::optional<std::string>& content_type) {
  if (!content_type) return false;
  for (unsigned char c : *content_type) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return content_type->find("text/event-stream") != std::string::npos;
}

std::expected<AnswerReply, AnswerFailure> post_answer_request(const net::Request& request,
                                                              const std::function<bool(std::string_view)>& on_line) {
  AnswerReply reply;
  bool head_seen = false;
  bool success = false;
  LineSplitter lines(on_line);
  bool stopped = false;
  bool body_too_large = false;
  net::Http client;  // a new client for each request
  auto result = client.stream(
      request,
      [&](const net::Response& head) {
        head_seen = true;
        reply.status = head.status;
        success = head.status >= 200 && head.status <= 299;
        reply.streamed = success && is_event_stream(head.header("content-type"));
        return head.status != 401;  // nothing more is read of a refusal
      },
      [&](std::string_view chunk) {
        if (!reply.streamed) {
          if (chunk.size() > net::REPLY_LIMIT - reply.body.size()) {
            body_too_large = true;
            return false;
          }
          reply.body.append(chunk);
          return true;
        }
        if (!lines.feed(chunk)) stopped = true;
        return !stopped;
      });
  if (result && lines.too_long())
    return std::unexpected(AnswerFailure{true, true, fmt::format("the answer stream sent a line longer than {} MB",
                                                                 STREAM_LINE_LIMIT >> 20)});
  if (result && body_too_large)
    return std::unexpected(AnswerFailure{true, false, fmt::format("the answer is larger than the {} MB allowed",
                                                                  net::REPLY_LIMIT >> 20)});
  if (!result) {
    if (head_seen && !success) {
      // a failed status whose body broke off: reported with an empty excerpt
      reply.body.clear();
      return reply;
    }
    return std::unexpected(AnswerFailure{head_seen, reply.streamed, std::move(result.error().message)});
  }
  if (!head_seen) {
    reply.status = result->status;
    reply.streamed = false;
  }
  if (reply.streamed && !stopped) lines.finish();
  return reply;
}

// ---- interview answers -------------------------------------------------------------------------------

namespace {

// What an answer request takes from the settings, read afresh for each request.
struct AnswerSettings {
  std::string mode;
  std::string language;
  std::string company;
  std::string project_context;
};

AnswerSettings answer_settings() {
  AnswerSettings s{.mode = answer_mode(config::get_stored_answer_mode()),
                   .language = config::get_interview_answer_language(),
                   .company = config::get_last_company(),
                   .project_context = {}};
  if (s.mode == "project") s.project_context = text::first_chars(config::get_last_project(), PROJECT_CONTEXT_CHARS);
  return s;
}

std::string answer_body(std::string_view question, std::string_view about_me, std::string_view resume,
                        std::string_view job_description,
                        const std::vector<std::pair<std::string, std::string>>& history, const AnswerSettings& s) {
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
  return compact_json(body);
}

}  // namespace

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
  if (server_session_id() != session_id) return Fail(Failure::superseded());

  const auto history = copy_history();
  const auto settings = answer_settings();
  std::string body = answer_body(question, about_me, resume, job_description, history, settings);
  // sizes only: the texts are the user's
  log(fmt::format(
      "[interview] answer request start mode={} lang={} history_pairs={} about_chars={} resume_chars={} jd_chars={} "
      "company_chars={} project_chars={}",
      settings.mode, settings.language, history.size(), about_me.size(), resume.size(), job_description.size(),
      settings.company.size(), settings.project_context.size()));
  const auto start = timing::clock().steady_now();

  const auto service = answer_service();
  net::Request request{.method = "POST", .url = service.origin + "/api/interview/answer", .body = std::move(body)};
  request.headers = identity_headers(email, token, session_id);
  request.headers.emplace_back("Content-Type", "application/json");
  request.headers.emplace_back("Accept", "text/event-stream");
  request.timeout = service.answer;

  std::string answer;
  bool first_piece = true;
  std::optional<Failure> failure;  // set by the line reader, which then stops
  auto reply = post_answer_request(request, [&](std::string_view line) {
    if (stale(answer_number)) {
      failure = Failure::superseded();
      return false;
    }
    auto read = read_answer_line(line);
    switch (read.kind) {
      case AnswerLine::Delta:
        if (stale(answer_number)) {
          failure = Failure::superseded();
          return false;
        }
        if (first_piece) {
          first_piece = false;
          log(fmt::format("[interview] answer ttft_ms={}", ms_since(start)));
        }
        answer += read.text;
        shell::emit(events::INTERVIEW_ANSWER_CHUNK, read.text);  // at once: the page shows words as they come
        return true;
      case AnswerLine::Done:
        return false;
      case AnswerLine::Error:
        failure = std::move(read.text);
        return false;
      case AnswerLine::Skip:
        return true;
    }
    return true;
  });

  if (!reply) {
    if (stale(answer_number)) return Fail(Failure::superseded());
    if (reply.error().while_reading) {
      return Fail((reply.error().streamed ? "sse read error: " : "answer parse error: ") + reply.error().message);
    }
    return Fail("answer request failed: " + reply.error().message);
  }
  if (stale(answer_number)) return Fail(Failure::superseded());
  if (auto expired = session_expired_for(reply->status)) return Fail(*expired);
  if (reply->status < 200 || reply->status > 299) {
    return Fail(fmt::format("answer error: {} — {}", net::status_text(reply->status),
                            text::first_chars(text::replace_invalid_per_byte(reply->body), EXCERPT_CHARS)));
  }

  if (reply->streamed) {
    if (failure) return Fail(*failure);  // a stream that ends without `done` is complete too
    log(fmt::format("[interview] answer done total_ms={} chars={}", ms_since(start), answer.size()));
  } else {
    auto read = read_reply_text(reply->body, "answer");
    if (!read) return Fail("answer parse error: " + read.error());
    if (stale(answer_number)) return Fail(Failure::superseded());
    std::string whole = std::move(*read);
    log(fmt::format("[interview] answer json_total_ms={} chars={}", ms_since(start), whole.size()));
    if (!whole.empty()) shell::emit(events::INTERVIEW_ANSWER_CHUNK, whole);
    answer = std::move(whole);
  }

  if (stale(answer_number)) return Fail(Failure::superseded());
  std::string result = trimmed(answer);
  if (!result.empty()) record_answer(std::string(question), result);
  return result;
}

void answer_auto_question(std::string question, std::string_view about_me, std::string_view resume,
                          std::string_view job_description, std::string_view email, bool from_pending,
                          std::string_view session_id) {
  if (server_session_id() != session_id) return;

  bool expected = false;
  if (!IS_ANSWERING.compare_exchange_strong(expected, true)) {
    if (!from_pending) replace_pending_chunks(question);  // with from_pending it is already there
    QUEUED_FOLLOWUP_ANSWER.store(true);
    log("[interview] auto-answer queued — another answer in flight");
    emit_status("listening");
    return;
  }

  if (from_pending) {
    if (auto pending = take_pending_question()) question = std::move(*pending);
  }
  // Answers one question with a new answer number; the failure, if any.
  auto answer_one = [&](const std::string& q) -> std::optional<Failure> {
    const std::uint64_t number = ANSWER_GEN.fetch_add(1) + 1;
    emit_answer_begins(q);
    auto answer = generate_answer(q, about_me, resume, job_description, email, fresh_token(), number, session_id);
    if (answer) return std::nullopt;
    return std::move(answer.error());
  };
  auto expired = [](std::string_view line) {
    IS_ANSWERING.store(false);
    shell::emit(events::INTERVIEW_ANSWER_DONE, nullptr);
    notice_session_expired(Failure::session_expired(), line);
    emit_status("listening");
  };

  if (auto error = answer_one(question)) {
    if (error->kind == failure::Kind::superseded) {
      // the newer owner (a forced answer, a session start) has the slot and the events
      log("[interview] auto-answer superseded by manual trigger");
      return;
    }
    if (error->kind == failure::Kind::session_expired) {
      log("[interview] answer 401 — session expired, signalling frontend");
      expired("auto-answer");
      return;
    }
    log("[interview] answer error: " + error->message);
    IS_ANSWERING.store(false);
    shell::emit(events::INTERVIEW_ANSWER_DONE, nullptr);
    emit_status("listening");
    return;
  }
  shell::emit(events::INTERVIEW_ANSWER_DONE, nullptr);
  emit_status("ready");

  // Everything heard meanwhile collapses into one follow-up: the pending chunks as they are by now.
  for (;;) {
    if (server_session_id() != session_id) return;  // the next start frees the slot
    if (!QUEUED_FOLLOWUP_ANSWER.exchange(false)) {
      IS_ANSWERING.store(false);
      return;
    }
    auto next = take_pending_question();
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
  if (!reply) return std::unexpected(std::string(transport_prefix) + reply.error().message);
  if (reply->status < 200 || reply->status > 299) {
    return std::unexpected("Meeting answer service returned " + net::status_text(reply->status));
  }
  auto answer = read_reply_text(reply->body, "answer");
  if (!answer) return std::unexpected(answer.error());
  if (answer->empty()) return std::unexpected(std::string("Meeting answer was empty"));
  return answer;
}

net::Request meeting_request(std::string body, std::string_view email, std::string_view token,
                             milliseconds timeout) {
  net::Request request{.method = "POST", .url = answer_service().origin + "/api/meeting/answer", .body = std::move(body)};
  request.headers = identity_headers(email, token);
  request.headers.emplace_back("Content-Type", "application/json");
  request.timeout = timeout;
  return request;
}

}  // namespace

std::expected<std::string, std::string> post_meeting_answer(std::string body, std::string_view email,
                                                            std::string_view token, milliseconds timeout,
                                                            std::string_view transport_prefix) {
  net::Http client;  // a new client for each request
  return read_meeting_reply(client.send(meeting_request(std::move(body), email, token, timeout)), transport_prefix);
}

std::expected<void, std::string> generate_meeting_answer(MeetingQuestion q) {
  std::string token = config::get_saved_access_token();
  if (token.empty()) return std::unexpected(std::string("Not logged in"));
  std::string email = config::get_last_email();
  // Each call stands alone: its own worker, its own copies, its own complete run of events.
  exec::post_pool([q = std::move(q), email = std::move(email), token = std::move(token)] {
    shell::emit(events::MEETING_COPILOT_ANSWER_START, nullptr);
    const Ordered body{
        {"about_me", q.about_me}, {"email", email},           {"meeting_context", q.meeting_context},
        {"objective", q.objective}, {"profession", q.profession}, {"question", q.question},
        {"role", q.role},         {"token", token},
    };
    auto answer = post_meeting_answer(compact_json(body), email, token,
                                      answer_service().meeting_answer, "Meeting answer request failed: ");
    if (answer) {
      shell::emit(events::MEETING_COPILOT_ANSWER_CHUNK, *answer);
    } else {
      log("[meeting-copilot] " + answer.error());
      shell::emit(events::MEETING_COPILOT_ANSWER_ERROR, answer.error());
    }
    shell::emit(events::MEETING_COPILOT_ANSWER_DONE, nullptr);
  });
  return {};
}

}  // namespace interview_assist
