#pragma once
// Interview coaching's running interview: who is interviewed, in which service session, and the
// accessors every interview and copilot request asks; the live engine's slots (the engine itself is
// interview_engine.*), which the start fills beside the session (never inside it), and the accessors
// through which the interview reaches the engine; what a request that met the expiry rule tells the page.
//
// The rest of coaching, one header per unit: interview_questions.hpp (question and clarification
// detection), interview_answers.hpp (the answers and the meeting copilot's), interview_listen.hpp (the
// voice-activity thread and the utterance workers), interview_force.hpp (the forced answer),
// interview_session.hpp (start and stop), interview_analysis.hpp (a finished interview's analysis),
// interview_copilot.hpp and interview_concepts.hpp (the copilot's questions and concept cards).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "interviews/interview_engine.hpp"

namespace interview_assist {

// ---- the running interview ----------------------------------------------------------------------------

struct InterviewSession {
  std::string capture_id;       // the meeting capture the interview rides on
  std::string session_id;       // the service's interview session id (a UUID), as the web UI passed it
  std::string job_description;  // as passed at start
  std::string email;            // the signed-in user's, as passed at start
  // The stop flag, not yet raised at start. Copies share it: the voice-activity thread holds one and ends
  // at its next tick once it is raised (a sleep on its token wakes at once).
  std::stop_source stop;
};

// At most one interview runs. Its slot (INTERVIEW_SESSION) holds no audio and no engine; only the start and
// stop fill and empty it. Everyone else reads it through the accessors below, which lock it only to copy.
void put_session(InterviewSession session);
// Empties the slot; what it held.
std::optional<InterviewSession> take_session();
// The capture the running interview rides on, or none.
std::optional<std::string> session_capture_id();

// The running interview's session id, or "" when none runs.
std::string server_session_id();

struct SessionContext {
  std::string email;
  std::string job_description;
  std::string session_id;
  bool operator==(const SessionContext&) const = default;
};
// Copies of the running interview's identity, or none when no interview runs.
std::optional<SessionContext> session_context();

// The saved access token as the settings hold it at this moment (it can be empty): requests made during
// an interview ask right before they are sent, so a token the web UI refreshed meanwhile is the one used.
std::string fresh_token();

// ---- the live engine of the running interview -----------------------------------------------------------

// The running interview's live engine is held in HYBRID_STT, and a feed of it in HYBRID_FEED, so the
// voice-activity thread can feed it without holding HYBRID_STT. Lock order: HYBRID_STT before HYBRID_FEED.
//
// Holding HYBRID_STT throughout: the feed is emptied, `replace` is handed the engine held (or none) and
// answers the one to hold from now on (or none), whose feed is then put in.
using EngineReplacement =
    std::function<std::unique_ptr<interview_engine::LiveEngine>(std::unique_ptr<interview_engine::LiveEngine>)>;
void replace_live_engine(const EngineReplacement& replace);

inline constexpr std::chrono::milliseconds TRANSCRIPT_WAIT{1200};
inline constexpr std::chrono::milliseconds SNAPSHOT_WAIT{400};

// A copy of the feed in HYBRID_FEED, or none.
std::optional<interview_engine::Feed> hybrid_feed_handle();
// Holding HYBRID_STT throughout: the engine's next finished text within TRANSCRIPT_WAIT, trimmed; none
// when no engine runs, nothing came in time, the engine has ended, or the text is empty. Callers are
// served one after another, each taking the oldest text.
std::optional<std::string> hybrid_take_transcript();
// The same for the text of the live engine's utterance `utterance` (its n-th activity end): a text of an
// earlier utterance that comes now came too late for its own worker and is dropped, never handed to
// this one.
std::optional<std::string> hybrid_take_transcript(std::uint64_t utterance);
// Holding HYBRID_STT throughout: the engine's text so far within SNAPSHOT_WAIT, trimmed; none when no
// engine runs, it gives no answer in time, or the text is empty.
std::optional<std::string> hybrid_current_transcript();

// ---- the expiry rule of interview and copilot service requests -----------------------------------------

// Failures told apart by their kind (failure::Kind), never by their text; a request answered 401 fails
// with Failure::session_expired() (service_client's rule).
using failure::Failure;

// What a thread that made such a request on its own does with its failure: when it is of the kind
// session_expired, logs "[interview] <what>: session expired" and tells every window
// ("interview-session-expired", payload null), so the web UI refreshes the hosted sign-in; answers
// whether it did. The thread then ends its work as after any other failure.
bool notice_session_expired(const Failure& error, std::string_view what);

// Tells every window the interview's status line ("interview-status", the text as payload).
void emit_status(std::string_view status);

}  // namespace interview_assist
