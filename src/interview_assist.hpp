#pragma once
// Interview coaching. What is here so far:
//   - the running interview (who is interviewed, in which service session) and the accessors every
//     interview and copilot request asks (interview_assist.cpp), with the identity and expiry rule those
//     requests share;
//   - question and clarification detection, which every transcribed utterance of the interviewer's track
//     goes through (interview_questions.cpp).
//   - the live engine's slots (the engine itself is interview_engine.*), which the start fills beside the
//     session (never inside it), and the three accessors through which the interview reaches the engine.
//   - listening (interview_listen.cpp): the voice-activity thread of a running interview and the
//     utterance workers, the per-utterance transcription, the phantom-phrase filter;
//   - the start and stop of an interview (interview_session.cpp), which fill and empty the session slot
//     and the engine's slots and own the voice-activity thread;
//   - the analysis of a finished interview (interview_analysis.cpp).

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "interview_engine.hpp"
#include "net/http.hpp"
#include "sample_buffer.hpp"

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
// The same for the text of the live engine's utterance `utterance` (its n-th activity end): a text of an
// earlier utterance that comes now came too late for its own worker and is dropped, never handed to
// this one.
std::optional<std::string> hybrid_take_transcript(std::uint64_t utterance);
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

// Trimmed of Unicode white space and lower-cased with the full mapping of the root locale, whatever the
// process's locale is: how phrases are compared.
std::string lowered(std::string_view text);

// ---- listening (interview_listen.cpp) ------------------------------------------------------------------

inline constexpr std::chrono::seconds TRANSCRIBE_LIMIT{15};

// 16 kHz mono 16-bit WAV bytes of the samples, unchanged.
std::expected<std::vector<std::uint8_t>, std::string> encode_wav(std::span<const std::int16_t> samples);
// POST /api/transcribe of the service API (spoken style, no translation, no interview session header;
// 15 s, a new client, no retry): the text trimmed (possibly empty; "" when the reply has no text
// string). Errors: "transcription request failed: …", SESSION_EXPIRED (401), "transcription error:
// <status>", "transcription parse error: …".
std::expected<std::string, std::string> transcribe_utterance(std::span<const std::uint8_t> wav,
                                                             std::string_view email, std::string_view token);
// True for the phrases speech recognisers make up from silence or music, and for an empty text.
bool is_whisper_hallucination(std::string_view text);
// The voice-activity loop of one interview (voice_activity::run) until stop: feeds the live engine and
// hands each finished utterance to a worker on the task pool. The profile is read once, at its start.
void vad_thread(const sample_buffer::Shared& buffer, std::stop_token stop, std::string job_description,
                std::string email, std::string session_id);

// ---- start and stop (interview_session.cpp) -------------------------------------------------------------

// Serialises start, stop and the stop after a capture failure; taken before any other interview lock.
inline std::mutex SESSION_LIFECYCLE;

inline constexpr std::string_view STATE_UNAVAILABLE = "Interview state unavailable";
inline constexpr std::string_view NOT_AUTHORIZED = "Start a new authorized interview session";
inline constexpr std::string_view ALREADY_ACTIVE = "An interview is already active";
inline constexpr std::string_view NO_CAPTURE = "Meeting capture is not active";
inline constexpr std::string_view MIC_NOT_READY = "Meeting microphone is not ready. Restart the capture.";
inline constexpr std::string_view CAPTURE_GONE = "Capture stopped during interview startup";
inline constexpr std::string_view ALREADY_ENDED = "This interview has already ended";

struct InterviewStopResult {
  std::string session_id;                                    // "" when none was running
  std::optional<std::filesystem::path> candidate_wav_path;   // the microphone track the stop finished
  std::optional<double> candidate_duration_secs;
};
// {"session_id", "candidate_wav_path", "candidate_duration_secs"} in this order, nulls where absent.
nlohmann::ordered_json to_json(const InterviewStopResult& result);

// Starts an interview on the running meeting capture: its live engine (unless the settings ask for the
// "current" engine; a failing engine start only falls back) and its voice-activity thread.
std::expected<void, std::string> start_session_inner(const std::string& job_description, const std::string& email,
                                                     const std::string& session_id);
// Ends the running interview (the one on that capture, when an id is given: else ALREADY_ENDED).
std::expected<InterviewStopResult, std::string> stop_session_inner(const std::optional<std::string>& capture_id);
// The ending itself; the caller holds SESSION_LIFECYCLE. Joins the voice-activity thread and the live
// engine's worker, finishes the microphone track.
InterviewStopResult stop_session_unlocked();
// The capture the interview rides on has failed: the interview is ended on the task pool (no event; the
// capture's own tells the page). Returns at once; nothing when no interview runs.
void capture_failed();

// ---- analysis of a finished interview (interview_analysis.cpp) ------------------------------------------

inline constexpr std::uint32_t CHUNK_SECONDS = 600;
inline constexpr std::chrono::seconds ANALYSIS_LIMIT{180};

struct AnalyzeSegment {
  std::string speaker;
  std::string text;
  double start = 0;
  bool operator==(const AnalyzeSegment&) const = default;
};
// A chunk reply: {"segments": [segment, …]}, each segment an object with speaker, text and start (other
// keys ignored, a key twice refused) or an array of the three in that order.
std::expected<std::vector<AnalyzeSegment>, std::string> read_track_reply(std::string_view body);

// One track, mixed down to mono and read from disk one chunk (`chunk_seconds` of it) at a time, each
// chunk POSTed to /api/interview/transcribe-track with its offset in whole seconds; the segments of all
// replies in order. The first failing chunk fails the whole track.
std::expected<std::vector<AnalyzeSegment>, std::string> transcribe_track_chunked(
    const std::filesystem::path& path, std::string_view speaker, std::string_view email, std::string_view token,
    std::string_view session_id, std::uint32_t chunk_seconds = CHUNK_SECONDS);

struct AnalyzeRequest {
  std::string interviewer_wav_path;  // "" (or blanks): no such track
  std::string candidate_wav_path;
  std::string role;
  std::string job_description;
  std::string about_me;
  std::string resume;
  std::string mode;
  std::string email;
  std::string token;
  std::string session_id;
};
// Both tracks transcribed (interviewer first), the segments merged by start (stable: at equal starts
// the interviewer's first), then POST /api/interview/analyze; its JSON reply as it is. A track path is
// taken only when the meeting library accepts it (a recording the pipeline names, really inside the
// meetings folder once links are followed).
std::expected<nlohmann::json, std::string> analyze_interview_session(const AnalyzeRequest& request,
                                                                    std::uint32_t chunk_seconds = CHUNK_SECONDS);

}  // namespace interview_assist
