/*
 * Turns a recorded meeting into a saved record: it checks the request, mixes two mono tracks into
 * one stereo file when a second track is given, uploads the audio, asks for a summary, then writes
 * the Markdown, the record and the index under the meetings lock. Failures travel as error texts
 * in std::expected, and a failed summary is the one service failure that still lets the meeting be
 * saved. The same code cuts short audio clips for each speaker and removes audio files that are no
 * longer wanted. Transcriptions and the sweep of old tracks both pass the platform's capture gate,
 * which keeps a sweep from starting beside a new transcription.
 */
#include "meetings/meeting_transcription.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/config.hpp"
#include "meetings/config_meetings.hpp"
#include "core/debug_log.hpp"
#include "core/service_client.hpp"
#include "net/http.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"
#include "core/failure.hpp"
#include "core/text.hpp"
#include "core/timing.hpp"
#include "core/wav.hpp"

namespace meeting_transcription {

namespace fs = std::filesystem;
using json_read::field;

namespace {

void log(std::string_view line) { debug_log::log(line); }

// Guards SETTINGS, and is held just long enough to copy or replace it, so no network call runs
// under it.
std::mutex SETTINGS_MU;
// Empty until configure() stores a value; settings() then answers with a default-built Settings.
std::optional<Settings> SETTINGS;

// Raised and lowered by InFlight and read through processing().
std::atomic<std::uint64_t> PROCESSING{0};

// Paths go into log lines and into the record, and a record holding text that is not UTF-8 cannot
// be written. Bytes that are not valid are therefore replaced here.
std::string path_text(const fs::path& p) { return text::replace_invalid_per_byte(p.string()); }

// Some(["en", "de"]) or None, as the transcript line shows the languages.
std::string languages_text(const Languages& l) {
  // No languages and an empty list read differently: the first gives None, the second Some([]).
  if (!l) return "None";
  std::string out = "Some([";
  for (std::size_t i = 0; i < l->size(); ++i) {
    if (i) out += ", ";
    out += text::debug_quoted((*l)[i]);
  }
  return out + "])";
}

// The error text of a reply body that is a JSON object with an "error" string.
std::optional<std::string> body_error(const std::string& body) {
  // A body that is not JSON, not an object or has no text under "error" gives nullopt, and the
  // callers then build a message from the HTTP status instead.
  auto v = json_read::parse_json(body);
  if (!v || !v->is_object()) return std::nullopt;
  auto it = v->find("error");
  if (it == v->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// ---- the transcription reply ----

struct TranscribeResponse {
  // Starts as false; a reply counts as a transcription only when the service says true, which
  // read_transcription_reply checks.
  bool success = false;
  std::optional<std::string> text;
  std::optional<std::string> error;
  // Read by deserialize_languages, so a single text and a list are both taken: "en" becomes a list
  // holding "en".
  Languages language;
  std::vector<Utterance> utterances;
};

// Both tables are function statics, built once at the first call. The utterance table has to come
// first because the list reader in the second one is made from it. A reply without "utterances"
// gives an empty list.
const json_read::Record<TranscribeResponse>& transcribe_response_record() {
  using T = TranscribeResponse;
  static const json_read::Record<Utterance> utterance{"UtteranceResponse",
                                                      {
                                                          field("speaker", &Utterance::speaker),
                                                          field("text", &Utterance::text),
                                                          field("start", &Utterance::start),
                                                          field("end", &Utterance::end),
                                                      }};
  static const json_read::Record<T> r{"TranscribeResponse",
                                      {
                                          field("success", &T::success),
                                          field("text", &T::text),
                                          field("error", &T::error),
                                          field("language", &T::language, deserialize_languages),
                                          field("utterances", &T::utterances, json_read::list(utterance)).or_default(),
                                      }};
  return r;
}

// The client's constructor reports failure by throwing. It is caught here so the callers have one
// way of handling errors, the returned text.
std::expected<std::unique_ptr<net::Http>, std::string> client(std::chrono::milliseconds timeout) {
  try {
    return std::make_unique<net::Http>(net::ClientOptions{.timeout = timeout});
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Failed to build HTTP client: {}", e.what()));
  }
}

// Does the file start with a WAV header of two channels?
bool two_channel_wav(const fs::path& file) {
  // A file that cannot be opened or parsed counts as not two-channel. Up to 64 KiB is read, which
  // leaves room for other chunks ahead of the audio data, and the buffer is cut to what was really
  // read before parsing.
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) return false;
  std::vector<std::uint8_t> head(65536);
  head.resize(std::fread(head.data(), 1, head.size(), f));
  std::fclose(f);
  auto info = wav::parse_header(head);
  return info && info->format.channels == 2;
}

// Counts one transcription in flight from the gate to every way out, and holds the gate's activity count
// meanwhile, so an update is not installed under it.
class InFlight {
 public:
  // The hold is taken over before the count goes up, and the destructor's body lowers the count
  // before the member is released. A counted transcription therefore has its activity hold for as
  // long as it is counted.
  explicit InFlight(platform::ActivityHold hold) : hold_(std::move(hold)) {
    PROCESSING.fetch_add(1, std::memory_order_acq_rel);
  }
  ~InFlight() { PROCESSING.fetch_sub(1, std::memory_order_acq_rel); }
  // A copy would lower the count a second time when destroyed, so copying is ruled out.
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  platform::ActivityHold hold_;
};

}  // namespace

std::uint64_t processing() { return PROCESSING.load(std::memory_order_acquire); }

// Returns a copy, so a caller works with steady values while configure() may run on another
// thread. The upload and the summary each take their own copy, so a change between them applies to
// the summary.
Settings settings() {
  std::lock_guard lock(SETTINGS_MU);
  if (SETTINGS) return *SETTINGS;
  return Settings{};
}

// Passing nullopt goes back to the defaults. Requests already under way keep the copy they took.
void configure(std::optional<Settings> s) {
  std::lock_guard lock(SETTINGS_MU);
  SETTINGS = std::move(s);
}

// ---- the mix -------------------------------------------------------------------------------------------

Status mix_tracks(const fs::path& system_track, const fs::path& mic_track, const fs::path& out) {
  // Both tracks must match this exactly, since samples are paired by position with no resampling.
  const wav::Format mono{.channels = 1, .rate = 16000, .bits = 16};
  const std::string wrong_format = "Recording tracks must be 16 kHz mono PCM";
  // A valid header of another sample size is a wrong format too, though the reader refuses it.
  auto open = [&](const fs::path& p) -> std::expected<wav::FileReader, std::string> {
    auto r = wav::FileReader::open(p);
    if (!r) {
      // If the header does declare the expected format, the failure has another cause and the
      // reader's own error is kept.
      if (auto declared = wav::declared_format(p); declared && *declared != mono) return std::unexpected(wrong_format);
    }
    return r;
  };
  auto system = open(system_track);
  if (!system) return std::unexpected(system.error());
  auto mic = open(mic_track);
  if (!mic) return std::unexpected(mic.error());
  // The reader can accept a 16-bit file with another rate or channel count, so opening both tracks
  // is not enough.
  if (system->info().format != mono || mic->info().format != mono) return std::unexpected(wrong_format);
  constexpr std::size_t PIECE = 4096;  // samples: 8 KiB of each track at a time
  // The output is created after both inputs have been opened and checked, so a refused input does
  // not touch an existing mix.
  auto writer = wav::FileWriter::create(out, {.channels = 2, .rate = 16000}, 4 * PIECE);
  if (!writer) return std::unexpected(writer.error());
  std::vector<std::int16_t> sys(PIECE), mc(PIECE), frames(2 * PIECE);
  for (;;) {
    auto ns = system->read(sys);
    if (!ns) return std::unexpected(ns.error());
    auto nm = mic->read(mc);
    if (!nm) return std::unexpected(nm.error());
    // The longer track sets the length. With 5000 microphone and 3000 system samples, the first
    // round writes 4096 frames (4096 and 3000 read) and the second 904 (904 and 0 read), 5000 in
    // all.
    const std::size_t n = std::max(*ns, *nm);
    if (n == 0) break;
    for (std::size_t i = 0; i < n; ++i) {
      // The microphone is the left channel and the system sound the right. The bounds checks
      // matter because the buffers are reused: past the count just read they still hold samples of
      // the round before, and silence must go there instead.
      frames[2 * i] = i < *nm ? mc[i] : 0;
      frames[2 * i + 1] = i < *ns ? sys[i] : 0;
    }
    if (auto w = writer->write(std::span<const std::int16_t>(frames.data(), 2 * n)); !w) return w;
  }
  // The result of finish() is the answer, so a failure while completing the file is reported and
  // the caller does not upload it.
  return writer->finish();
}

// ---- the service ---------------------------------------------------------------------------------------

std::expected<Transcription, std::string> upload_and_transcribe(const fs::path& upload, std::string_view email,
                                                                std::string_view token, std::string_view meeting_id) {
  const Settings s = settings();
  auto http = client(s.upload_timeout);
  if (!http) return std::unexpected(http.error());
  // Whether the audio is dual-channel is told from the file's own header, not from whether a mix
  // was made, so the header sent agrees with the bytes that follow.
  net::Request req = service_client::request(
      "POST", "/api/meeting/transcribe", service_client::Identity{std::string(email), std::string(token), {}},
      {{"X-Meeting-Id", std::string(meeting_id)},
       {"X-Dual-Channel", two_channel_wav(upload) ? "true" : "false"},
       {"Content-Type", "audio/wav"}});
  // from disk through the client's read callback: an hour's mix is never held in memory
  req.body_file = upload;
  req.timeout = s.upload_timeout;
  req.max_body = net::UPLOAD_REPLY_LIMIT;  // a whole meeting's transcript
  auto res = (*http)->send(req);
  if (!res) {
    // Timeout and connection failures get a text the user can act on; the other kinds carry the
    // client's message.
    switch (res.error().kind) {
      case net::ErrorKind::timeout:
        return std::unexpected(std::string("Transcription timed out — the recording may be too long"));
      case net::ErrorKind::connect:
        return std::unexpected(std::string("Could not connect to server — check your connection"));
      default: return std::unexpected(fmt::format("Network error: {}", res.error().message));
    }
  }
  // Asked before the general status check, so an expired session gets its own message rather than
  // the body's error or a bare status number.
  if (auto expired = service_client::session_expired_for(res->status)) return std::unexpected(std::move(expired->message));
  if (res->status < 200 || res->status > 299) {
    // The service's own explanation is preferred to the status number when the body has one.
    if (auto e = body_error(res->body)) return std::unexpected(*e);
    return std::unexpected(fmt::format("Server error ({})", res->status));
  }
  return read_transcription_reply(res->body);
}

// There are two ways to fail here: a body that does not fit the record, and a well-formed reply
// whose success is false. A successful reply without text passes with an empty one, which
// transcribe_checked then refuses as no speech.
std::expected<Transcription, std::string> read_transcription_reply(std::string_view body) {
  auto reply = transcribe_response_record().read_text(body);
  if (!reply) return std::unexpected(fmt::format("Failed to parse transcription response: {}", reply.error()));
  if (!reply->success) return std::unexpected(reply->error.value_or("Transcription failed"));
  return Transcription{.text = reply->text.value_or(""),
                       .utterances = std::move(reply->utterances),
                       .language = std::move(reply->language)};
}

// Flattens list items of mixed shapes into texts. ["Ship it", {"task": "Call", "by": "Ops"}, 3,
// {"n": 1}] gives "Ship it", "Ops" and "3": "by" sorts before "task", and an object without a text
// member adds nothing. A value that is not an array gives an empty list.
std::vector<std::string> json_array_to_strings(const nlohmann::json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& e : value) {
    if (e.is_string()) {
      out.push_back(e.get<std::string>());
    } else if (e.is_object()) {
      // nlohmann::json keeps members by name, ascending: the first string is the one wanted
      for (const auto& [k, v] : e.items()) {
        if (v.is_string()) {
          out.push_back(v.get<std::string>());
          break;
        }
      }
    } else {
      // Numbers, booleans, null and nested arrays are kept as compact JSON. The replace handler
      // puts a substitute for bytes that are not UTF-8, where the default one would throw.
      out.push_back(e.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
  }
  return out;
}

// Every failure comes back as a text, which summary_or_transcript_only stores in the record as
// summary_error.
std::expected<Summary, std::string> summarize_transcript(std::string_view transcript, std::string_view meeting_id,
                                                         std::string_view email, std::string_view token) {
  const Settings s = settings();
  auto http = client(s.summary_timeout);
  if (!http) return std::unexpected(http.error());
  nlohmann::json body;  // keys ascending
  body["capture_id"] = std::string(meeting_id);
  body["email"] = std::string(email);
  body["token"] = std::string(token);
  body["transcript"] = std::string(transcript);
  // who asks is in the body: no identity headers
  net::Request req =
      service_client::json_post("/api/meeting/summarize", std::nullopt, service_client::compact_json(body));
  req.timeout = s.summary_timeout;
  req.max_body = net::UPLOAD_REPLY_LIMIT;  // answered for a whole meeting's transcript
  auto res = (*http)->send(req);
  if (!res) return std::unexpected(fmt::format("Summarization network error: {}", res.error().message));
  if (res->status < 200 || res->status > 299) {
    if (auto e = body_error(res->body)) return std::unexpected(*e);
    return std::unexpected(fmt::format("Summarization failed ({})", res->status));
  }
  return read_summary_reply(res->body);
}

// Reads leniently, unlike the transcription reply: once success is true, a missing or wrongly
// typed member falls back to a default, so an odd summary does not cost the parts that can be
// used.
std::expected<Summary, std::string> read_summary_reply(std::string_view body) {
  auto reply = json_read::parse_json(body);
  if (!reply) return std::unexpected(fmt::format("Failed to parse summarization response: {}", reply.error()));
  const auto& v = *reply;
  // Gives null for an absent key and also when the reply is not an object, so a body such as []
  // ends as "Summarization failed" rather than throwing.
  auto member = [&](const char* key) -> const nlohmann::json* {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
  };
  auto text = [&](const char* key, std::string fallback) {
    auto* m = member(key);
    return m && m->is_string() ? m->get<std::string>() : fallback;
  };
  auto* success = member("success");
  // Only the boolean true passes; the text "true" or the number 1 counts as a failure.
  if (!success || !success->is_boolean() || !success->get<bool>()) {
    return std::unexpected(text("error", "Summarization failed"));
  }
  Summary out;
  out.title = text("title", "Untitled Meeting");
  out.summary = text("summary", "");
  if (auto* m = member("key_decisions")) out.key_decisions = json_array_to_strings(*m);
  if (auto* m = member("action_items")) out.action_items = json_array_to_strings(*m);
  if (auto* m = member("suggested_speaker_names"); m && m->is_object()) {
    for (const auto& [k, name] : m->items())
      if (name.is_string()) out.suggested_speaker_names.insert_or_assign(k, name.get<std::string>());
  }
  return out;
}

// Here the summary stops being able to fail: the transcript is already in hand, and losing it
// would cost more than a missing summary. The error text is kept beside the placeholder title and
// summary.
Summary summary_or_transcript_only(std::expected<Summary, std::string> result) {
  if (result) return std::move(*result);
  log(fmt::format("[meeting_transcription] Summary unavailable; saving transcript: {}", result.error()));
  return Summary{.title = "Meeting transcript",
                 .summary = "Summary unavailable. Your transcript has been saved.",
                 .summary_error = result.error()};
}

// ---- the command ---------------------------------------------------------------------------------------

namespace {

// Does the work in order: check the paths, mix, upload, summarize, save. Nothing but a mix is
// written until a transcript with words in it has come back.
std::expected<MeetingSummary, std::string> transcribe_checked(const TranscribeRequest& r) {
  log(fmt::format("[meeting_transcription] called meeting_id={} wav_path={} duration={:.1f}s", r.meeting_id, r.wav_path,
                  r.duration_secs));
  auto id = config::validate_meeting_id(r.meeting_id);
  if (!id) return std::unexpected(id.error());
  auto track = config::meeting_file_path(*id, "wav");
  if (!track) return std::unexpected(track.error());
  // The path may be left blank. When given it must be the very file the id leads to, so one
  // meeting's audio cannot be saved under another's id; the path made from the id is the one used
  // from here on.
  if (!text::trim(r.wav_path).empty()) {
    auto given = config::validate_meeting_wav_path(r.wav_path);
    if (!given) return std::unexpected(given.error());
    if (*given != *track) return std::unexpected(std::string("Meeting audio path does not match meeting ID"));
  }
  std::error_code ec;
  if (!fs::exists(*track, ec)) return std::unexpected(fmt::format("WAV file not found: {}", path_text(*track)));

  fs::path upload = *track;
  // With a second track the upload is the mix, not the meeting's own WAV, and the record's
  // capture_audio_path follows it. The two source tracks stay as they are.
  if (r.candidate_wav_path && !r.candidate_wav_path->empty()) {
    auto mic = config::validate_meeting_wav_path(*r.candidate_wav_path);
    if (!mic) return std::unexpected(mic.error());
    auto dir = config::meetings_dir();
    if (!dir) return std::unexpected(dir.error());
    upload = *dir / fmt::format("mix-{}.wav", *id);
    if (auto m = mix_tracks(*track, *mic, upload); !m) return std::unexpected(m.error());
  }

  const auto size = fs::file_size(upload, ec);
  if (ec) return std::unexpected(fmt::format("Failed to read WAV file: {}", ec.message()));
  log(fmt::format("[meeting_transcription] WAV size: {} bytes", size));

  auto heard = upload_and_transcribe(upload, r.email, r.token, r.meeting_id);
  if (!heard) return std::unexpected(heard.error());
  log(fmt::format("[meeting_transcription] Transcript: {} chars, utterances: {}, languages: {}", heard->text.size(),
                  heard->utterances.size(), languages_text(heard->language)));
  // Stops before the summary request and before any record is written. The audio files are not
  // removed, so the meeting can be tried again.
  if (text::trim(heard->text).empty()) {
    return std::unexpected(std::string("No speech detected. Your recording has been kept locally for recovery."));
  }

  Summary outcome = summary_or_transcript_only(summarize_transcript(heard->text, r.meeting_id, r.email, r.token));
  // the title is made from what was said: its length only, like the transcript's
  log(fmt::format("[meeting_transcription] Summary title: {} chars, decisions: {}, action items: {}",
                  outcome.title.size(), outcome.key_decisions.size(), outcome.action_items.size()));

  // One reading of the clock serves both the stored timestamp and the displayed time, so the two
  // cannot differ.
  const auto now = timing::clock().now();
  MeetingSummary m;
  m.meeting_id = *id;
  m.title = std::move(outcome.title);
  m.summary = std::move(outcome.summary);
  m.summary_error = std::move(outcome.summary_error);
  m.key_decisions = std::move(outcome.key_decisions);
  m.action_items = std::move(outcome.action_items);
  m.transcript = std::move(heard->text);
  m.capture_audio_path = path_text(upload);
  m.utterances = std::move(heard->utterances);
  m.duration_secs = r.duration_secs;
  m.timestamp = config::rfc3339_utc(now);
  m.display_time = config::meeting_display_time(now);
  m.language = std::move(heard->language);
  m.suggested_speaker_names = std::move(outcome.suggested_speaker_names);

  // All paths are worked out before the lock and the first write, so a failure here leaves no
  // record files behind.
  auto dir = config::meetings_dir();
  if (!dir) return std::unexpected(dir.error());
  auto md = config::meeting_file_path(*id, "md");
  if (!md) return std::unexpected(md.error());
  m.markdown_path = path_text(*md);
  auto record_path = config::meeting_file_path(*id, "json");
  if (!record_path) return std::unexpected(record_path.error());

  // a rename or delete of this meeting waits for the three files, and they for it
  auto lock = config::lock_meetings();
  // The index comes last, so it does not list a meeting whose record is not yet there. If the save
  // stops between the record and the index, get_meetings() finds the unlisted record and adds it.
  if (auto w = paths::write_file_atomic(*md, format_markdown(m)); !w) {
    return std::unexpected(fmt::format("Failed to write markdown: {}", w.error()));
  }
  auto pretty = to_pretty(to_ordered(m));
  if (!pretty) return std::unexpected(fmt::format("Failed to serialize meeting: {}", pretty.error()));
  if (auto w = paths::write_file_atomic(*record_path, *pretty); !w) {
    return std::unexpected(fmt::format("Failed to write meeting JSON: {}", w.error()));
  }
  if (auto u = update_index(*dir, index_entry(m)); !u) return std::unexpected(u.error());
  log(fmt::format("[meeting_transcription] Complete: {}", *id));
  return m;
}

}  // namespace

std::expected<MeetingSummary, std::string> transcribe_meeting(const TranscribeRequest& request) {
  // Declared outside the block so that it outlives the gate: the count and the hold are in place
  // before the gate is released, and last until this function returns on any path.
  std::optional<InFlight> in_flight;
  {
    auto gate = platform::begin_capture();
    if (!gate) return std::unexpected(gate.error());
    in_flight.emplace(platform::hold_activity());
  }  // the gate is held only across the count
  return transcribe_checked(request);
}

// ---- clips and clean-up --------------------------------------------------------------------------------

nlohmann::ordered_json to_ordered(const SpeakerClip& clip) {
  nlohmann::ordered_json o;
  o["speaker_id"] = clip.speaker_id;
  o["audio_b64"] = clip.audio_b64;
  return o;
}

// Turns seconds into a sample position, rounding down. At a rate of 16000, 1.5 seconds would give
// 24000.
std::uint64_t sample_index(double seconds) {
  const double v = seconds * CLIP_RATE;
  if (!(v > 0)) return 0;  // negative and NaN
  // The bound is 2 to the power 64. Converting a double that large, or infinity, to a 64-bit
  // integer is undefined in C++, so it becomes the largest value and clip_spans then cuts it to
  // the recording's length.
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// Chooses the sample ranges for one speaker's clip, earliest utterances first. Each range is
// non-empty and ends within the recording, and together they hold at most CLIP_CAP samples. The
// list is taken by value because it is sorted here.
std::vector<ClipSpan> clip_spans(std::vector<Utterance> utterances, std::uint64_t samples) {
  // NaN starts sort as 0, where their samples would begin, so the order is a strict one
  auto key = [](const Utterance& u) { return std::isnan(u.start) ? 0.0 : u.start; };
  std::stable_sort(utterances.begin(), utterances.end(),
                   [&](const Utterance& a, const Utterance& b) { return key(a) < key(b); });
  std::vector<ClipSpan> spans;
  std::uint64_t length = 0;
  for (const auto& u : utterances) {
    if (length >= CLIP_CAP) break;
    const std::uint64_t first = sample_index(u.start);
    std::uint64_t end = std::min(sample_index(u.end), samples);
    // Drops utterances of no length, with their ends reversed, or starting past the end of the
    // recording. The subtraction below then cannot wrap around.
    if (first >= end) continue;
    // The last range is shortened to fit: with 1000 samples left under the cap, 5000 to 9000
    // becomes 5000 to 6000.
    end = std::min(end, first + (CLIP_CAP - length));
    spans.push_back({first, end});
    length += end - first;
  }
  return spans;
}

std::string base64(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Base64 makes 4 characters of every 3 bytes begun, so 4 bytes need (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  text::append_base64(out, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return out;
}

// Builds one clip per speaker with enough speech by joining the ranges from clip_spans. It takes a
// mono track at CLIP_RATE, so the two-channel mix is refused. A speaker with too little speech is
// left out without an error.
std::expected<std::vector<SpeakerClip>, std::string> extract_speaker_clips(std::string_view wav_path,
                                                                           std::span<const Utterance> utterances) {
  log(fmt::format("[meeting_transcription] extract_speaker_clips wav_path={} utterances={}", wav_path,
                  utterances.size()));
  auto path = config::validate_meeting_wav_path(wav_path);
  if (!path) return std::unexpected(path.error());
  auto reader = wav::FileReader::open(*path);
  if (!reader) {
    // a valid header of a sample size the reader does not take: named like any other wrong format
    if (auto d = wav::declared_format(*path); d && d->bits != 16) {
      return std::unexpected(fmt::format("Unexpected WAV format: {}ch {}Hz {}bit", d->channels, d->rate, d->bits));
    }
    return std::unexpected(fmt::format("Failed to open WAV: {}", reader.error()));
  }
  const auto& f = reader->info().format;
  if (f.channels != 1 || f.rate != CLIP_RATE || f.bits != 16) {
    return std::unexpected(fmt::format("Unexpected WAV format: {}ch {}Hz {}bit", f.channels, f.rate, f.bits));
  }
  const std::uint64_t samples = reader->frames();

  std::map<std::uint32_t, std::vector<Utterance>> by_speaker;  // ascending speaker numbers
  for (const auto& u : utterances) by_speaker[u.speaker].push_back(u);

  std::vector<SpeakerClip> clips;
  for (auto& [speaker, said] : by_speaker) {
    const auto spans = clip_spans(std::move(said), samples);
    std::size_t length = 0;
    for (const auto& s : spans) length += static_cast<std::size_t>(s.end - s.first);
    // Measured on the planned ranges, before any audio is read, so short speakers cost no disk
    // access.
    if (length < CLIP_MIN) {
      log(fmt::format("[meeting_transcription] extract_speaker_clips speaker={} skipped short audio_secs={:.2f}", speaker,
                      static_cast<double>(length) / CLIP_RATE));
      continue;
    }
    // Only the clip's own samples are read: the recording stays on disk.
    std::vector<std::int16_t> clip;
    clip.reserve(length);
    for (const auto& s : spans) {
      if (!reader->seek(s.first)) continue;  // samples that cannot be read are left out
      std::size_t want = static_cast<std::size_t>(s.end - s.first);
      const std::size_t at = clip.size();
      clip.resize(at + want);
      std::size_t got = 0;
      // A read may give fewer samples than asked for, so it is repeated until the range is full,
      // the file ends or an error comes.
      while (got < want) {
        auto n = reader->read(std::span<std::int16_t>(clip.data() + at + got, want - got));
        if (!n || *n == 0) break;
        got += *n;
      }
      // Cuts off the zeros that resize() added for samples that were not read; otherwise they
      // would be heard as silence in the clip.
      clip.resize(at + got);
    }
    wav::MemoryWriter writer({.channels = 1, .rate = CLIP_RATE}, clip.size());
    writer.write(std::span<const std::int16_t>(clip));
    const auto bytes = writer.finish();
    log(fmt::format("[meeting_transcription] extract_speaker_clips speaker={} clip_secs={:.2f} bytes={}", speaker,
                    static_cast<double>(clip.size()) / CLIP_RATE, bytes.size()));
    clips.push_back({speaker, base64(bytes)});
  }
  log(fmt::format("[meeting_transcription] extract_speaker_clips complete clip_count={}", clips.size()));
  return clips;
}

// Can be called again without harm: a blank path and a file already gone both count as success.
Status cleanup_meeting_wav(std::string_view wav_path) {
  if (text::trim(wav_path).empty()) return {};
  auto path = config::validate_meeting_wav_path(wav_path);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  // Looks at the entry itself without following a link, so a link whose target is gone still
  // counts as present and is removed.
  if (!fs::exists(fs::symlink_status(*path, ec))) {
    log(fmt::format("[meeting_transcription] cleanup skipped (already missing): {}", path_text(*path)));
    return {};
  }
  // remove() also returns false when the file vanished after the check above; that leaves ec clear
  // and is not a failure.
  if (!fs::remove(*path, ec) && ec) {
    return std::unexpected(fmt::format("Failed to delete WAV artifact {}: {}", path_text(*path), ec.message()));
  }
  log(fmt::format("[meeting_transcription] cleaned up WAV artifact: {}", path_text(*path)));
  return {};
}

namespace {

// <uuid>.wav, mix-<uuid>.wav or candidate-<uuid>.wav: the names the capture and the mix write.
bool track_name(std::string_view name) {
  if (!name.ends_with(".wav")) return false;
  name.remove_suffix(4);
  for (std::string_view prefix : {"candidate-", "mix-"}) {
    if (name.starts_with(prefix)) {
      name.remove_prefix(prefix.size());
      // At most one prefix is taken off, so "mix-candidate-<uuid>.wav" is not matched: what
      // remains after "mix-" is not a plain UUID.
      break;
    }
  }
  return config::is_uuid_text(name);
}

}  // namespace

// Returns how many files were removed; 0 also stands for a sweep that could not run.
int remove_leftover_tracks() {
  // no capture or transcription starts while the folder is swept, and none may be running
  auto gate = platform::begin_capture();
  if (!gate || platform::get_capture_activity()) return 0;
  auto dir = config::meetings_dir();
  if (!dir) return 0;
  const auto cutoff = std::chrono::system_clock::to_time_t(timing::clock().now() - LEFTOVER_TRACK_AGE);
  int removed = 0;
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  // The error-code forms are used so a folder that cannot be read ends the loop instead of
  // throwing; files removed by then stay counted.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& file = it->path();
    struct stat st {};
    // lstat() describes a link rather than its target, so links and folders fail the regular-file
    // test and are left alone, whatever their name.
    if (!track_name(file.filename().string()) || ::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // A track written exactly at the cutoff second is kept.
    if (st.st_mtim.tv_sec >= cutoff) continue;
    // A file that cannot be removed is passed over, and the sweep goes on with the others.
    if (::unlink(file.c_str()) != 0) continue;
    ++removed;
    log(fmt::format("[meeting_transcription] removed a leftover track, last written over {} days ago: {}",
                    std::chrono::duration_cast<std::chrono::days>(LEFTOVER_TRACK_AGE).count(), path_text(file)));
  }
  return removed;
}

}  // namespace meeting_transcription
