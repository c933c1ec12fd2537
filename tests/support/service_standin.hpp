#pragma once
// A loopback stand-in for the service API, beside the hosted sign-in stand-in in one server:
//
//   POST /api/transcribe            a WAV body → {"text","language"}; the text comes from the local speech
//                                   recogniser (an empty text when it cannot hear anything or is missing),
//                                   tidied for a written X-Style (see apply_style)
//   POST /api/meeting/transcribe    a meeting's WAV → {"success","text","language","utterances"}: each channel
//                                   of a two-channel upload heard on its own (channel 0 the user, speaker 0;
//                                   channel 1 the others, speaker 1), a mono one as speaker 0; utterances with
//                                   their times, in time order; the text is their sentences
//   POST /api/meeting/summarize     {"capture_id","email","token","transcript"} → a summary made from the
//                                   transcript without any model (see summarize)
//   POST /api/account/vocabulary    {"terms":[…]} → {"terms":[…]} kept for the caller
//   GET  /api/version               204: there is no newer version
//   POST /api/auth/consolidate-google  "X-Access-Token" of a hosted session → {"ok":true,"email"}; 401 otherwise
//   GET  /api/meeting/deepgram-key  {"mode":"direct","key","auth_type":"token"}: a key for the streaming
//                                   endpoint below, made for this caller
//   POST /api/copilot/screen-analyze
//                                   {"image_base64",…} → {"answer"}: the JPEG's size and mean brightness, said
//                                   as what they are (no model looks at the picture); 400 for a body with no
//                                   readable JPEG
//   POST /api/interview/gemini-live-token
//                                   {"token"}: a short-lived token for the live interview endpoint below,
//                                   made for this caller (no model: the program's default is used)
//   POST /api/interview/session-start
//                                   {"session_id"}: a new interview session id (a UUID) for this caller
//   POST /api/interview/transcribe-track
//                                   a chunk WAV of one track of an interview session of this caller, with
//                                   X-Speaker and X-Offset → {"segments":[{"speaker","text","start"}]}: the
//                                   recogniser's utterances, start = X-Offset + the time in the chunk
//   POST /api/interview/analyze     {"segments",…} of an interview session of this caller → a recap made
//                                   without any model (see recap): counts and quotes of the transcript
//   POST /api/interview/answer, /api/interview/ask, /api/meeting/answer, /api/interview/concepts
//                                   generic answers and glossary cards composed without any model
//                                   (support/answer_standin.hpp)
//   POST /api/meeting/process-async {"meeting_id": a hosted meetings row of the caller's} → 202; the row is
//                                   marked "processing", and writeup_delay later the write-ups made from its
//                                   stored transcript without any model (see meeting_writeups) go into
//                                   meeting_outputs and the row is marked "completed"
//   POST /api/meeting/speaker-embed X-Meeting-Id (a meeting id) and {"speakers": [{"speaker_id","audio_b64"}]},
//                                   one clip per speaker, each a 16 kHz mono 16-bit WAV → every speaker
//                                   answered with no match: the stand-in cannot recognise a voice
//
// The streaming speech endpoint (serve_stream, on a WebSocket server of the caller's): /v1/listen with
// "Authorization: Token <a key it made>" takes 16 kHz 16-bit audio, finds utterances by their loudness
// (speech, then 0.7 s quiet; "Finalize" ends the one under way) and answers a final result for each with
// the words the recogniser hears, all of speaker 0. No interim results: the recogniser only hears whole
// utterances. KeepAlive is taken and ignored. The recogniser's work never holds up the reading, so the
// client's pings are answered while it works (serve_beside), as a real service answers them.
//
// The live interview endpoint (serve_interview, on a WebSocket server of the caller's): the interview
// engine's socket path with "Authorization: Token <a token it made>" answers the set-up message with
// setupComplete, keeps the audio of each marked utterance (from a quarter second before its start marker,
// where the first loud chunk lies), and at the end marker answers the words the recogniser hears as one
// input transcription, then turnComplete. Nothing else of the model's is ever sent. Here too the pings
// are answered while the recogniser works.
//
// Test hook: GET /_standin/transcriptions → [{"bytes","email","style","peak"}], oldest first (peak: the
// loudest 16-bit sample of the WAV's data, -1 when the body is no such WAV).
// Test hook: GET /_standin/meeting-requests → [{"path","meeting_id", and for speaker-embed "speakers":
// [{"speaker_id","seconds"}]}], oldest first, of the accepted meeting requests above.
// Test hook: GET /_standin/screen-analyses → [{"width","height","bytes","prompt","mode","interview_session"}].
//
// Callers name themselves by X-Email and X-Token (an access token of the sign-in stand-in); a token that
// does not verify, or belongs to another address, is answered 401 as the service does.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/hosted_auth_standin.hpp"
#include "support/ws_server.hpp"

namespace testing_support {

struct ServiceOptions {
  std::string recogniser = "/usr/bin/pocketsphinx_continuous";  // empty: every transcript is empty
  std::string converter = "/usr/bin/sox";                        // brings any WAV to 16 kHz mono 16-bit
  std::string model_dir = "/usr/share/pocketsphinx/model/en-us";
  // Scripted replies for tests: this text for a WAV with sound in it (a sample louder than 1000), "" for a
  // silent one; the recogniser is not used.
  std::optional<std::string> transcript;
  // How long after a processing request a meeting's write-ups appear (long enough that the page polls
  // more than once).
  std::chrono::milliseconds writeup_delay{4000};
  // The least time a meeting's transcription takes (a slow service, as a long meeting's is).
  std::chrono::milliseconds meeting_transcribe_delay{0};
  // How long each utterance of the streaming speech endpoint waits before it is recognised (a service
  // busy for longer than a client's keep-alive: its pings must be answered meanwhile).
  std::chrono::milliseconds live_recognise_delay{0};
};

// The stand-in's honest take on a dictation style: "spoken" is the text as heard; the written styles
// ("professional", "casual", "technical") get a tidy-up with no rewording: fillers ("um", "uh", "er",
// "you know", …) dropped, a capital at the start and a full stop at the end unless it already ends a
// sentence. A style it does not know (or none) leaves the text as heard too; empty stays empty.
std::string apply_style(const std::string& text, const std::string& style);

// Standard base64 read back, up to its padding or the first character outside the alphabet.
std::string decode_base64(std::string_view in);

// What the screen analysis reads off a JPEG: its size and the mean of its grey values (0 to 255).
struct PictureFacts {
  unsigned width = 0, height = 0;
  double mean_brightness = 0;
};
std::optional<PictureFacts> read_jpeg(std::string_view bytes);
// "The stand-in received a W x H picture with a mean brightness of B out of 255. …"
std::string screen_answer(const PictureFacts& facts);

// One stretch of speech the recogniser heard, in seconds from the start of the audio.
struct HeardUtterance {
  std::string text;
  double start = 0;
  double end = 0;
};

// The summary reply the stand-in gives for a transcript, made without any model: the title from its first
// six words, its first two sentences as the summary, sentences with "decide" or "agreed" as decisions and
// those with "we will", "todo" or "action" as action items; no suggested names.
nlohmann::json summarize(const std::string& transcript);

// The analysis reply the stand-in gives for an interview's merged segments, made without any model: the
// interviewer's turns (its segments in a row) that ask something (a "?", or without punctuation, as a
// recogniser writes, a question's opening words such as "what", "how", "tell me", "can you") as the
// questions, each with the candidate's next turn quoted as the answer; word counts, the candidate's share
// of them, the words per answer and the filler words as the speaking figures; the segments themselves as
// the transcript. It grades nothing: the verdict "mixed", the score the share of questions answered (none
// when no question was asked), and a summary that says so. `empty` when the candidate said nothing.
nlohmann::json recap(const nlohmann::json& segments);

// The write-ups the stand-in's processing makes of a hosted meetings row, without any model: by mode,
// "detailed_notes" (who spoke how often and how long, then the turns with their times; the transcript
// when the row has no turns) and "coaching_sentiment" (each speaker's share of the words, the longest
// turn, the questions asked), both Markdown; a mode is left out when the row holds nothing to count.
// Speakers go by the row's `speakers` names, else "Speaker <n>".
nlohmann::json meeting_writeups(const nlohmann::json& meeting);

class ServiceStandIn {
 public:
  ServiceStandIn(HostedAuthStandIn& auth, ServiceOptions options = {});

  // Registers the routes on the server the sign-in stand-in is mounted on (which answers CORS for both).
  void mount(httplib::Server& server);
  // Registers the routes and CORS answers of their own on a server of the service API alone.
  void mount_alone(httplib::Server& server);

  // The words the recogniser hears in a WAV, "" when it hears none or cannot run.
  std::string recognise(const std::string& wav) const;
  // The utterances the recogniser hears in one channel (0-based) of a WAV, with their times.
  std::vector<HeardUtterance> recognise_timed(const std::string& wav, int channel) const;

  // One connection of the streaming speech endpoint (see above); returns when it ends.
  void serve_stream(WsConn& conn);
  // One connection of the live interview endpoint (see above); returns when it ends.
  void serve_interview(WsConn& conn);

  // For tests that wait on the delayed write-ups: the jobs waiting or being written, and the jobs carried
  // out so far (a job for a meeting deleted meanwhile counts, and writes nothing).
  std::size_t writeups_pending();
  std::size_t writeups_finished();
  // For tests that hold their clock while the recogniser works: the live interview turns answered (their
  // text, if any, and the turn's end sent).
  std::size_t interview_turns_answered() const { return interview_turns_answered_.load(); }

 private:
  // The work of one accepted connection of each endpoint, beside the thread that reads it.
  void stream_results(WsConn& conn);
  void interview_turns(WsConn& conn);
  bool caller_ok(const httplib::Request& req) const;
  void mount_meeting_requests(httplib::Server& server);

  // A processing request waiting for its time.
  struct Writeup {
    std::chrono::steady_clock::time_point due;
    std::string user_id;
    nlohmann::json meeting_id;
  };
  void write_up(std::stop_token stop);        // the writer thread's body
  void finish(const Writeup& job);            // writes one meeting's write-ups

  HostedAuthStandIn& auth_;
  ServiceOptions options_;
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> vocabulary_;  // address → terms
  std::vector<nlohmann::json> transcriptions_;
  // A journey's slow or failing service: the next dictation transcription is held until the test releases
  // it (POST /_standin/hold-transcription {"refuse": bool}, then POST /_standin/release-transcription),
  // and then answered, or refused with 503.
  bool hold_next_ = false;
  bool refuse_held_ = false;
  std::uint64_t releases_ = 0;
  std::condition_variable held_cv_;
  std::vector<nlohmann::json> screen_analyses_;
  std::set<std::string> stream_keys_;  // keys handed out for the streaming endpoint
  std::set<std::string> interview_tokens_;  // tokens handed out for the live interview endpoint
  std::map<std::string, std::string> interview_sessions_;  // session id → the address it was made for

  std::vector<nlohmann::json> meeting_requests_;
  std::vector<Writeup> writeups_;           // pending, under mu_
  std::size_t writeups_writing_ = 0;        // taken out of writeups_, not finished yet; under mu_
  std::size_t writeups_finished_ = 0;       // under mu_
  std::atomic<std::size_t> interview_turns_answered_{0};
  std::condition_variable_any writeups_changed_;
  std::jthread writer_;  // started by the first processing request; last, so it is joined first
};

// The sign-in and service stand-ins together on one loopback port of the system's choosing, served on a
// thread of their own until destroyed.
class StandInServer {
 public:
  explicit StandInServer(ServiceOptions options = {});
  ~StandInServer();
  StandInServer(const StandInServer&) = delete;
  StandInServer& operator=(const StandInServer&) = delete;

  const std::string& origin() const { return origin_; }
  // Adds the user and signs them in with the password: their access token ("" when refused). A request
  // that fails (no answer within a generous limit) throws with its error.
  std::string sign_in(const std::string& email, const std::string& password);

  HostedAuthStandIn auth;
  ServiceStandIn service;

 private:
  httplib::Server server_;
  std::string origin_;
  std::thread serving_;
};

}  // namespace testing_support
