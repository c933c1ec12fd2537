#pragma once
// Interview coaching. What is here:
//   - the running interview (who is interviewed, in which service session) and the accessors every
//     interview and copilot request asks (interview_assist.cpp), with the identity and expiry rule those
//     requests share;
//   - question and clarification detection, which every transcribed utterance of the interviewer's track
//     goes through (interview_questions.cpp).
//   - the answers: the automatic answer with its one queued follow-up and the answer request, and the
//     meeting answers of the copilot (interview_answers.cpp);
//   - the copilot: typed questions (interview_copilot.cpp) and concept cards (interview_concepts.cpp),
//     in namespace copilot_ai at the end of this header;
//   - the live engine's slots (the engine itself is interview_engine.*), which the start fills beside the
//     session (never inside it), and the three accessors through which the interview reaches the engine.
//   - listening (interview_listen.cpp): the voice-activity thread of a running interview and the
//     utterance workers, the per-utterance transcription, the phantom-phrase filter;
//   - the start and stop of an interview (interview_session.cpp), which fill and empty the session slot
//     and the engine's slots and own the voice-activity thread;
//   - the forced answer (interview_force.cpp);
//   - the analysis of a finished interview (interview_analysis.cpp).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <span>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/failure.hpp"
#include "interviews/interview_engine.hpp"
#include "net/http.hpp"
#include "meetings/sample_buffer.hpp"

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

// Failures told apart by their kind (failure::Kind), never by their text.
using failure::Failure;

// "X-Email" and "X-Token", then "X-Interview-Session" when a session id is given (requests to the
// service's /api/interview/ paths and the screen analysis give one; the per-utterance transcription
// does not).
net::Headers identity_headers(std::string_view email, std::string_view token,
                              std::optional<std::string_view> interview_session = std::nullopt);

// Failure::session_expired() for a 401 answer to a request that follows the expiry rule, else none.
std::optional<Failure> session_expired_for(long status);

// What a thread that made such a request on its own does with its failure: when it is of the kind
// session_expired, logs "[interview] <what>: session expired" and tells every window
// ("interview-session-expired", payload null), so the web UI refreshes the hosted sign-in; answers
// whether it did. The thread then ends its work as after any other failure.
bool notice_session_expired(const Failure& error, std::string_view what);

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

// The trimmed text with the full Unicode lower-case mapping of the root locale (phrases and terms are
// compared this way).
std::string lowered(std::string_view text);
// Empties the pending question, puts the trimmed text in as its only chunk and restarts its gap (a
// question heard while another answer runs, answered as the follow-up). An empty text changes nothing.
void replace_pending_chunks(std::string_view text);

// ---- the service the answers and the copilot ask -------------------------------------------------------

// Where the answer and copilot requests go, and how long each may take as a whole (the streamed reply
// included): the application description's service API and the fixed limits below. Tests point it at a
// loopback service and shorten the limits.
struct AnswerService {
  std::string origin;
  std::chrono::milliseconds answer{30000};          // /api/interview/answer
  std::chrono::milliseconds meeting_answer{30000};  // /api/meeting/answer from the meeting copilot
  std::chrono::milliseconds meeting_chat{45000};    // /api/meeting/answer from a copilot question
  std::chrono::milliseconds ask{60000};             // /api/interview/ask
  std::chrono::milliseconds concepts{20000};        // /api/interview/concepts
};
AnswerService answer_service();
void configure_answer_service(std::optional<AnswerService> service);  // nothing: back to the description's

// A request body: compact, and never failing on a byte that is not UTF-8 (it becomes U+FFFD).
std::string compact_json(const nlohmann::ordered_json& body);

// The service's streamed answer format, read alike by interview answers and copilot questions: "data: "
// lines whose rest is a JSON object with `delta` (the next piece), `done` (true: complete) or `error`.
struct AnswerLine {
  enum Kind { Skip, Delta, Done, Error };
  Kind kind = Skip;
  std::string text;  // Delta: the piece; Error: the service's text
  bool operator==(const AnswerLine&) const = default;
};
// One line without its line end. Anything else than the three (event names, comments, blank lines, a
// rest that is not JSON, `done` not true) is Skip; `delta` wins over `done`, `done` over `error`.
AnswerLine read_answer_line(std::string_view line);
// A whole (not streamed) reply's text under `key` ("answer", or "text" for a transcription), trimmed; ""
// when the body is no object or has no such text. The error is the JSON reader's.
std::expected<std::string, std::string> read_reply_text(std::string_view body, std::string_view key);
// A streamed reply: a Content-Type of visible ASCII and tabs only that contains "text/event-stream".
bool is_event_stream(const std::optional<std::string>& content_type);

// What an answer request brought back: a 2xx event stream was handed over line by line as it came
// (nothing kept); any other reply's body is here (empty when it could not be read whole).
struct AnswerReply {
  long status = 0;
  bool streamed = false;
  std::string body;
};
struct AnswerFailure {
  bool while_reading = false;  // the reply had begun: the body failed, not the sending
  bool streamed = false;       // ... and it was an event stream
  std::string message;         // the transport's text
};
// Sends the request. A 2xx event stream goes to on_line one line at a time as soon as the line is
// complete (the last one also without a line end), its trailing CR and LF removed; on_line answers false
// to stop reading (a success then). A 401 is not read further.
// The longest streamed line kept while it is incomplete: a longer one ends the reading with a failure.
inline constexpr std::size_t STREAM_LINE_LIMIT = 1u << 20;
std::expected<AnswerReply, AnswerFailure> post_answer_request(const net::Request& request,
                                                              const std::function<bool(std::string_view)>& on_line);

// ---- interview answers ------------------------------------------------------------------------------
// At most one automatic answer at a time; a question heard meanwhile waits as one queued follow-up. Only
// a newer answer number (a forced answer, an interview start or stop) supersedes the answer in flight.

// The answer number source: every answer attempt, forced answer, interview start and stop increments
// it; an attempt keeps the value after its increment and is stale once the counter differs.
inline std::atomic<std::uint64_t> ANSWER_GEN{0};
// The answer slot is taken (by the automatic answer or a forced one).
inline std::atomic<bool> IS_ANSWERING{false};
// A question arrived while the slot was taken; answered after the running answer.
inline std::atomic<bool> QUEUED_FOLLOWUP_ANSWER{false};
// The finished (question, answer) pairs of this interview, oldest first, at most ANSWER_HISTORY_PAIRS.
inline constexpr std::size_t ANSWER_HISTORY_PAIRS = 8;
struct AnswerHistory {
  std::mutex mu;
  std::deque<std::pair<std::string, std::string>> pairs;
};
inline AnswerHistory ANSWER_HISTORY;

// An answer or question that a newer one (or an interview start or stop) overtook fails with
// Failure::superseded(): only logged, never shown.

// Answers a question heard in the running interview `session_id` (dropped when that is no longer the
// running one), or queues it as the follow-up when another answer holds the slot. `from_pending`: the
// question is the pending chunks' content (false: a resolved clarification's prompt). Everything comes
// out as events and log lines; runs on the calling (utterance worker) thread, follow-ups included.
void answer_auto_question(std::string question, std::string_view about_me, std::string_view resume,
                          std::string_view job_description, std::string_view email, bool from_pending,
                          std::string_view session_id);

// One answer request to /api/interview/answer, streamed or whole, each piece sent to every window as
// "interview-answer-chunk" at once. Answers the trimmed answer (possibly empty; a non-empty one joins
// ANSWER_HISTORY) or the failure: superseded (the session or the answer number moved on),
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

// ---- listening (interview_listen.cpp) ------------------------------------------------------------------

inline constexpr std::chrono::seconds TRANSCRIBE_LIMIT{15};

// 16 kHz mono 16-bit WAV bytes of the samples, unchanged.
std::expected<std::vector<std::uint8_t>, std::string> encode_wav(std::span<const std::int16_t> samples);
// POST /api/transcribe of the service API (spoken style, no translation, no interview session header;
// 15 s, a new client, no retry): the text trimmed (possibly empty; "" when the reply has no text
// string). Errors: "transcription request failed: …", session_expired (401), "transcription error:
// <status>", "transcription parse error: …".
std::expected<std::string, Failure> transcribe_utterance(std::span<const std::uint8_t> wav,
                                                             std::string_view email, std::string_view token);
// True for the phrases speech recognisers make up from silence or music, and for an empty text.
bool is_whisper_hallucination(std::string_view text);
// The voice-activity loop of one interview (voice_activity::run) until stop: feeds the live engine and
// hands each finished utterance to a worker on the task pool. The profile is read once, at its start.
void vad_thread(const sample_buffer::Shared& buffer, std::stop_token stop, std::string job_description,
                std::string email, std::string session_id);

// ---- the forced answer (interview_force.cpp) -------------------------------------------------------------

inline constexpr std::size_t FORCE_SAMPLES = 160'000;    // the last ten seconds of the interviewer
inline constexpr std::size_t FORCE_MIN_SAMPLES = 8'000;  // half a second

// Answers the last ten seconds at once (the copilot's button, the answer shortcut): checks that an
// interview and its capture run and that half a second has been heard, then hands the audio to a worker on
// the task pool and returns. The worker takes a new answer number (superseding any answer in flight) and
// the answer slot, uses the live engine's text so far or transcribes the audio, and answers it with the
// pending question. A question queued meanwhile is answered after it, whether it succeeded or failed.
// Errors: "No active interview session", "No active capture", "Not enough audio captured yet".
std::expected<void, std::string> do_force_interview_answer();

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
// The analyze reply (401 already handled): a 2xx body's JSON as it is; otherwise "analysis error <status>:
// <its `error`, else unknown error>"; "analysis parse error: …" for a body that is not JSON.
std::expected<nlohmann::json, std::string> read_analysis_reply(long status, std::string_view body);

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

// ---- the copilot ----------------------------------------------------------------------------------------

namespace copilot_ai {

// The newest copilot question; an ask is current while this still equals its number. A newer question
// and an interview's end advance it.
inline std::atomic<std::uint64_t> ASK_GEN{0};
// The copilot session: advanced by each interview start (start_session) and end (end_session).
inline std::atomic<std::uint64_t> SESSION_GEN{0};
// The copilot exchanges of the current interview sent back as context, oldest first, at most 6.
inline constexpr std::size_t ASK_HISTORY_PAIRS = 6;
struct AskHistory {
  std::mutex mu;
  std::deque<std::pair<std::string, std::string>> pairs;
};
inline AskHistory ASK_HISTORY;

// ask_copilot's failures, answered to the page.
inline constexpr std::string_view EMPTY_QUESTION = "Empty question";
inline constexpr std::string_view NOT_LOGGED_IN = "Not logged in";
inline constexpr std::string_view NO_INTERVIEW = "Start an interview before asking the interview copilot";
// What the page is shown for a failed question.
inline constexpr std::string_view EXPIRED_MESSAGE = "Session expired — please restart the session";
inline constexpr std::string_view RETRY_MESSAGE = "Couldn't get an answer — try again";

// A question typed in a copilot window (the window was checked by the command): meeting mode when
// `mode` is exactly "meeting", else about the running interview. Emits "interview-ask-start" and
// starts the ask on a worker of its own; the answer comes as "interview-ask-chunk" pieces, then
// "interview-ask-done" (or "-error" then "-done"), unless a newer question overtook it.
std::expected<void, std::string> ask_copilot(std::string_view question, std::string transcript_window,
                                             std::optional<std::string> mode,
                                             std::optional<std::string> meeting_context);
// The interview request of question number `generation`, streamed to the page as it comes.
std::expected<std::string, failure::Failure> stream_ask(std::string_view question, std::string_view transcript_window,
                                                   std::uint64_t generation, std::string_view session_id);
// The meeting request: the whole trimmed answer or the failure; emits nothing.
std::expected<std::string, std::string> request_meeting_chat(std::string_view question,
                                                             std::string_view transcript_window,
                                                             std::string_view meeting_context);

// ---- concept cards ---------------------------------------------------------------------------------------

struct ConceptCard {
  std::string term;
  std::string definition;
  std::vector<std::string> bullets;
  bool operator==(const ConceptCard&) const = default;
};
struct ConceptsResp {
  std::vector<ConceptCard> concepts;
  std::vector<std::string> suggested_questions;
  bool operator==(const ConceptsResp&) const = default;
};
// The reply of /api/interview/concepts, strictly (object or array form; one bad card fails it all).
std::expected<ConceptsResp, std::string> read_concepts_reply(std::string_view body);
// A card as the page gets it: {"bullets", "definition", "term"}.
nlohmann::json to_json(const ConceptCard& card);
// The cards of a reply whose terms are new in this interview (a term is known when it equals a known one
// lower-cased), as the reply gave them; their trimmed terms join the known ones at once, so a repeat in
// the same reply is dropped too.
std::vector<ConceptCard> keep_new_cards(std::vector<ConceptCard> cards);

// The transcript chunks the concept worker looks at (trimmed, never empty), at most 50, and the words
// in them no concepts request has taken yet.
inline constexpr std::size_t RECENT_CHUNK_LIMIT = 50;
inline std::atomic<std::uint64_t> WORDS_SINCE_EXTRACT{0};
// Extraction is on: from an interview start to its end.
inline std::atomic<bool> CONCEPTS_ACTIVE{false};
// Seconds added to the spacing of requests: 30 after a failed one, 0 after a success and at each start.
inline std::atomic<std::uint64_t> EXTRACT_BACKOFF_SECS{0};
// The worker has been started (once per process, by the first interview start).
inline std::atomic<bool> CONCEPTS_WORKER_STARTED{false};

inline constexpr std::chrono::seconds CONCEPTS_POLL{2};
inline constexpr std::uint64_t CONCEPTS_MIN_WORDS = 25;
inline constexpr std::uint64_t CONCEPTS_SPACING_SECS = 13;
inline constexpr std::uint64_t CONCEPTS_BACKOFF_SECS = 30;
inline constexpr std::size_t CONCEPTS_WINDOW_BYTES = 6000;
inline constexpr std::size_t KNOWN_TERMS_SENT = 120;

// A transcript chunk of the running interview, as it is published: kept for the concept worker and its
// words counted.
void note_transcript_chunk(std::string_view text);
// The copilot's reset at an interview start: a new session, no chunks, terms, asks or back-off, and
// extraction on; the first start of the process starts the concept worker on the timer service.
void start_session();
// The copilot's part of an interview's end: questions in flight and a concepts reply still coming are
// dropped, and no new concepts request starts. (ASK_HISTORY stays until the next start.)
void end_session();

// The window of recent transcript sent with a concepts request: the newest chunks whose byte lengths
// plus one stay within 6000 (the newest always), oldest first, joined by line feeds.
std::string concepts_window(const std::deque<std::string>& chunks);

}  // namespace copilot_ai
