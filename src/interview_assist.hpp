#pragma once
// Interview coaching. What is here so far:
//   - the running interview (who is interviewed, in which service session) and the accessors every
//     interview and copilot request asks (interview_assist.cpp), with the identity and expiry rule those
//     requests share;
//   - question and clarification detection, which every transcribed utterance of the interviewer's track
//     goes through (interview_questions.cpp).
//   - the live engine's slots (the engine itself is interview_engine.*), which the start fills beside the
//     session (never inside it), and the three accessors through which the interview reaches the engine.
// The start and stop of an interview fill and empty the session slot and the engine's slots.

#include <atomic>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "interview_engine.hpp"
#include "net/http.hpp"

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

// At most one interview runs. The slot holds no audio and no engine; only the start and stop fill and
// empty it. Everyone else reads it through the accessors below, which lock it only to copy.
struct SessionSlot {
  std::mutex mu;
  std::optional<InterviewSession> session;
};
inline SessionSlot INTERVIEW_SESSION;

// True from the end of a successful start until the interview ends (stop or capture failure); the
// capture activity query and the update gate read it.
inline std::atomic<bool> IS_INTERVIEW_ACTIVE{false};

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

// The running interview's live engine. Lock order: HYBRID_STT before HYBRID_FEED.
struct EngineSlot {
  std::mutex mu;
  std::unique_ptr<interview_engine::LiveEngine> engine;
};
inline EngineSlot HYBRID_STT;
// A feed of that engine, so the voice-activity thread can feed it without holding HYBRID_STT.
struct FeedSlot {
  std::mutex mu;
  std::optional<interview_engine::Feed> feed;
};
inline FeedSlot HYBRID_FEED;

inline constexpr std::chrono::milliseconds TRANSCRIPT_WAIT{1200};
inline constexpr std::chrono::milliseconds SNAPSHOT_WAIT{400};

// A copy of the feed in HYBRID_FEED, or none.
std::optional<interview_engine::Feed> hybrid_feed_handle();
// Holding HYBRID_STT throughout: the engine's next finished text within TRANSCRIPT_WAIT, trimmed; none
// when no engine runs, nothing came in time, the engine has ended, or the text is empty. Callers are
// served one after another, each taking the oldest text.
std::optional<std::string> hybrid_take_transcript();
// Holding HYBRID_STT throughout: the engine's text so far within SNAPSHOT_WAIT, trimmed; none when no
// engine runs, it gives no answer in time, or the text is empty.
std::optional<std::string> hybrid_current_transcript();

// ---- the rule shared by interview and copilot service requests ---------------------------------------

// The failure text of a request that follows the expiry rule and was answered 401; no other status maps
// to it. It is matched exactly, so it must never be reworded.
inline constexpr std::string_view SESSION_EXPIRED = "session-expired";

// "X-Email" and "X-Token", then "X-Interview-Session" when a session id is given (requests to the
// service's /api/interview/ paths and the screen analysis give one; the per-utterance transcription
// does not).
net::Headers identity_headers(std::string_view email, std::string_view token,
                              std::optional<std::string_view> interview_session = std::nullopt);

// SESSION_EXPIRED for a 401 answer to a request that follows the expiry rule, else none.
std::optional<std::string> session_expired_for(long status);

// What a thread that made such a request on its own does with its failure: when the error is exactly
// SESSION_EXPIRED, logs "[interview] <what>: session expired" and tells every window
// ("interview-session-expired", payload null), so the web UI refreshes the hosted sign-in; answers
// whether it did. The thread then ends its work as after any other failure.
bool notice_session_expired(std::string_view error, std::string_view what);

// ---- question and clarification detection ------------------------------------------------------------
// Phrases are compared on the text trimmed of Unicode white space and lower-cased with the full Unicode
// mapping; they are stored lower-case with ASCII apostrophes, so a typographic apostrophe matches none.

// True when the text ends with "?", begins with a question's opening words or holds one of the inner
// phrases that ask for something ("... tell me ...", "... if you could ...").
bool is_question(std::string_view text);

// Appends the trimmed text (unless empty) to the pending question and answers all pending chunks joined
// with one blank. A gap of 21 whole seconds or more since the previous append empties the pending
// chunks first; every append, an empty one too, restarts that gap.
std::string append_chunk_with_reset(std::string_view text);
// The joined pending question, emptied; none when nothing is pending.
std::optional<std::string> take_pending_question();
void clear_pending_chunks();

// True when the candidate restates the question ("so what you're saying", "just to clarify", ...).
bool is_candidate_clarification(std::string_view text);
// Holds the trimmed restatement until the interviewer's reply (an empty text changes nothing).
void set_pending_clarification(std::string_view text);
void clear_pending_clarification();

struct ClarificationDecision {
  enum Kind {
    NoPending,  // nothing is pending: the text is an ordinary utterance
    Wait,       // the reply neither confirms nor corrects: the restatement stays pending
    Resolved,   // confirmed or corrected: no longer pending, and `prompt` is the question to answer
  };
  Kind kind = NoPending;
  std::string prompt;  // only when Resolved
  bool operator==(const ClarificationDecision&) const = default;
};
// Reads the interviewer's reply to the pending restatement.
ClarificationDecision clarification_decision(std::string_view reply);

}  // namespace interview_assist
