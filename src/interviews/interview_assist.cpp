// The running interview's record and accessors, the live engine's slots, and what a request that met the
// expiry rule tells the page.

#include "interviews/interview_assist.hpp"

#include "core/config.hpp"
#include "core/debug_log.hpp"
#include "core/events.hpp"
#include "shell/shell.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

namespace interview_assist {

namespace {

// An empty `session` is how the accessors below know that no interview runs.
struct SessionSlot {
  std::mutex mu;
  std::optional<InterviewSession> session;
};
SessionSlot INTERVIEW_SESSION;

struct EngineSlot {
  std::mutex mu;
  std::unique_ptr<interview_engine::LiveEngine> engine;
};
EngineSlot HYBRID_STT;

struct FeedSlot {
  std::mutex mu;
  std::optional<interview_engine::Feed> feed;
};
FeedSlot HYBRID_FEED;

}  // namespace

void put_session(InterviewSession session) {
  std::lock_guard lock(INTERVIEW_SESSION.mu);
  // Overwrites whatever the slot holds without raising that session's stop flag; a caller that
  // needs the old one calls take_session first.
  INTERVIEW_SESSION.session = std::move(session);
}

std::optional<InterviewSession> take_session() {
  std::optional<InterviewSession> taken;
  std::lock_guard lock(INTERVIEW_SESSION.mu);
  // A swap, not a move: a moved-from optional still counts as holding a value, so the slot would
  // go on reporting an interview with emptied strings.
  taken.swap(INTERVIEW_SESSION.session);
  return taken;
}

std::optional<std::string> session_capture_id() {
  std::lock_guard lock(INTERVIEW_SESSION.mu);
  if (!INTERVIEW_SESSION.session) return std::nullopt;
  return INTERVIEW_SESSION.session->capture_id;
}

std::string server_session_id() {
  std::lock_guard lock(INTERVIEW_SESSION.mu);
  return INTERVIEW_SESSION.session ? INTERVIEW_SESSION.session->session_id : std::string();
}

std::optional<SessionContext> session_context() {
  std::lock_guard lock(INTERVIEW_SESSION.mu);
  if (!INTERVIEW_SESSION.session) return std::nullopt;
  // The reference is good only under the lock; the returned copy is built before the lock is
  // released.
  const auto& s = *INTERVIEW_SESSION.session;
  return SessionContext{s.email, s.job_description, s.session_id};
}

std::string fresh_token() { return config::get_saved_access_token(); }

void replace_live_engine(const EngineReplacement& replace) {
  // The mutex is not recursive, so `replace` must not call back into this function or the
  // transcript accessors.
  std::lock_guard stt(HYBRID_STT.mu);
  {
    std::lock_guard feed(HYBRID_FEED.mu);
    // Emptied before `replace` runs, so nobody can fetch a feed of the outgoing engine meanwhile;
    // copies already handed out are not recalled.
    HYBRID_FEED.feed.reset();
  }
  auto engine = replace(std::move(HYBRID_STT.engine));
  if (engine) {
    std::lock_guard feed(HYBRID_FEED.mu);
    HYBRID_FEED.feed = engine->feed();
  }
  HYBRID_STT.engine = std::move(engine);
}

std::optional<interview_engine::Feed> hybrid_feed_handle() {
  std::lock_guard lock(HYBRID_FEED.mu);
  // Takes only the feed's lock, so it need not wait while a transcript call holds HYBRID_STT for
  // up to 1200 ms.
  return HYBRID_FEED.feed;
}

namespace {
std::optional<std::string> non_empty_trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const auto t = text::trim(*text);
  // Text of blanks alone counts as none: " yes " gives "yes", "   " gives nullopt.
  if (t.empty()) return std::nullopt;
  return std::string(t);
}
}  // namespace

std::optional<std::string> hybrid_take_transcript() {
  std::lock_guard lock(HYBRID_STT.mu);
  if (!HYBRID_STT.engine) return std::nullopt;
  // The lock is held through the wait, so replace_live_engine can be delayed by that long too.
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

bool notice_session_expired(const Failure& error, std::string_view what) {
  // Other kinds leave no log line and no event, so a caller can pass whatever failure it got.
  if (error.kind != failure::Kind::session_expired) return false;
  debug_log::log(fmt::format("[interview] {}: session expired", what));
  shell::emit(events::INTERVIEW_SESSION_EXPIRED, nullptr);
  return true;
}

void emit_status(std::string_view status) { shell::emit(events::INTERVIEW_STATUS, std::string(status)); }

}  // namespace interview_assist
