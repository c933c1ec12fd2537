// The running interview's record and accessors, and the identity and expiry rule of interview and copilot
// requests. Question detection is in interview_questions.cpp.

#include "interviews/interview_assist.hpp"

#include "core/config.hpp"
#include "core/debug_log.hpp"
#include "core/events.hpp"
#include "shell/shell.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

namespace interview_assist {

std::string server_session_id() {
  std::lock_guard lock(INTERVIEW_SESSION.mu);
  return INTERVIEW_SESSION.session ? INTERVIEW_SESSION.session->session_id : std::string();
}

std::optional<SessionContext> session_context() {
  std::lock_guard lock(INTERVIEW_SESSION.mu);
  if (!INTERVIEW_SESSION.session) return std::nullopt;
  const auto& s = *INTERVIEW_SESSION.session;
  return SessionContext{s.email, s.job_description, s.session_id};
}

std::string fresh_token() { return config::get_saved_access_token(); }

std::optional<interview_engine::Feed> hybrid_feed_handle() {
  std::lock_guard lock(HYBRID_FEED.mu);
  return HYBRID_FEED.feed;
}

namespace {
std::optional<std::string> non_empty_trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const auto t = text::trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}
}  // namespace

std::optional<std::string> hybrid_take_transcript() {
  std::lock_guard lock(HYBRID_STT.mu);
  if (!HYBRID_STT.engine) return std::nullopt;
  return non_empty_trimmed(HYBRID_STT.engine->take_transcript(TRANSCRIPT_WAIT));
}

std::optional<std::string> hybrid_take_transcript(std::uint64_t utterance) {
  std::lock_guard lock(HYBRID_STT.mu);
  if (!HYBRID_STT.engine) return std::nullopt;
  return non_empty_trimmed(HYBRID_STT.engine->take_transcript_for(utterance, TRANSCRIPT_WAIT));
}

std::optional<std::string> hybrid_current_transcript() {
  std::lock_guard lock(HYBRID_STT.mu);
  if (!HYBRID_STT.engine) return std::nullopt;
  return non_empty_trimmed(HYBRID_STT.engine->snapshot(SNAPSHOT_WAIT));
}

net::Headers identity_headers(std::string_view email, std::string_view token,
                              std::optional<std::string_view> interview_session) {
  net::Headers h{{"X-Email", std::string(email)}, {"X-Token", std::string(token)}};
  if (interview_session) h.emplace_back("X-Interview-Session", std::string(*interview_session));
  return h;
}

std::optional<Failure> session_expired_for(long status) {
  if (status == 401) return Failure::session_expired();
  return std::nullopt;
}

bool notice_session_expired(const Failure& error, std::string_view what) {
  if (error.kind != failure::Kind::session_expired) return false;
  debug_log::log(fmt::format("[interview] {}: session expired", what));
  shell::emit(events::INTERVIEW_SESSION_EXPIRED, nullptr);
  return true;
}

}  // namespace interview_assist
