#pragma once
// A stopped meeting capture becomes a stored meeting: its two tracks mixed into one two-channel upload,
// transcribed and summarised by the service, kept as a JSON record, a Markdown view and an entry of the
// meetings index; speakers renamed later, voice clips cut per speaker, tracks cleaned up.
//
//   meeting_transcription.cpp   the command bodies, the mix, the two service calls, the clips
//   meeting_records.cpp         the record and index formats, the index update, the Markdown, speaker renames
//
// Every file of the meetings folder is reached through the checks of config (meeting ids, recording paths)
// and every read-change-write of it holds config::lock_meetings().

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "json_read.hpp"

namespace meeting_transcription {

using Status = std::expected<void, std::string>;
using Names = std::unordered_map<std::string, std::string>;
using Languages = std::optional<std::vector<std::string>>;

// Meeting transcriptions in flight; an update is not installed while it is above 0.
inline std::atomic<std::uint64_t> PROCESSING{0};

// ---- records -----------------------------------------------------------------------------------------

struct Utterance {
  std::uint32_t speaker = 0;
  std::string text;
  double start = 0;  // seconds from the start of the recording
  double end = 0;
  bool operator==(const Utterance&) const = default;
};

// <id>.json; members in file order.
struct MeetingSummary {
  std::string meeting_id;
  std::string title;
  std::string summary;
  std::optional<std::string> summary_error;
  std::vector<std::string> key_decisions;
  std::vector<std::string> action_items;
  std::string transcript;
  std::optional<std::string> capture_audio_path;
  std::vector<Utterance> utterances;
  Names speaker_names;  // speaker number in decimal → name
  double duration_secs = 0;
  std::string timestamp;     // RFC 3339, UTC
  std::string display_time;  // "%b %-d, %Y · %-I:%M %p", local
  std::string markdown_path;
  Languages language;
  Names suggested_speaker_names;
  bool operator==(const MeetingSummary&) const = default;
};

// One element of index.json.
struct MeetingIndexEntry {
  std::string meeting_id;
  std::string title;
  std::string summary;
  std::optional<std::string> summary_error;
  std::vector<std::string> key_decisions;
  std::vector<std::string> action_items;
  double duration_secs = 0;
  std::string timestamp;
  std::string display_time;
  std::uint32_t speaker_count = 0;
  Languages language;
  bool operator==(const MeetingIndexEntry&) const = default;
};

// Strict readers: unknown keys skipped, a repeated known key "duplicate field `k`", required keys
// "missing field `k`", language by deserialize_languages.
const json_read::Record<Utterance>& utterance_record();
const json_read::Record<MeetingSummary>& summary_record();
const json_read::Record<MeetingIndexEntry>& index_entry_record();

// The language rule: null or missing → none; a text → a list of it (the empty text → none); an array →
// its texts in order, empty ones included (none when no text is left); anything else → none.
json_read::Status deserialize_languages(json_read::Value value, Languages& out);

// Writers: every key, in order; absent optionals as null. The pretty form is the file's (two-space
// indentation, no final newline); a text that is not UTF-8 cannot be written.
nlohmann::ordered_json to_ordered(const Utterance& u);
nlohmann::ordered_json to_ordered(const MeetingSummary& m);
nlohmann::ordered_json to_ordered(const MeetingIndexEntry& e);
std::expected<std::string, std::string> to_pretty(const nlohmann::ordered_json& value);

// Distinct speaker numbers among the utterances.
std::uint32_t speaker_count(std::span<const Utterance> utterances);
MeetingIndexEntry index_entry(const MeetingSummary& m);

// Newest first: timestamps compared byte by byte, descending (the longer text first on a prefix tie),
// stable.
void sort_index(std::vector<MeetingIndexEntry>& entries);

// Puts the entry into <dir>/index.json (entries of the same id replaced), written through a temporary
// file and a rename. An index that exists but cannot be read as a list of entries is kept aside as
// index.json.corrupt-<time> and rebuilt from the records <uuid>.json in the folder first.
// Errors: "Failed to serialize index: {e}", "Failed to write index: {e}". Call under config::lock_meetings().
Status update_index(const std::filesystem::path& dir, const MeetingIndexEntry& entry);
// The index as the records in the folder give it (unreadable records left out), sorted.
std::vector<MeetingIndexEntry> rebuild_index(const std::filesystem::path& dir);
// The entries of the readable records <uuid>.json in the folder whose meeting_id (which must be the
// file's own name) is not among `listed`: meetings whose save stopped between the record and the index.
// Newest first.
std::vector<MeetingIndexEntry> unlisted_records(const std::filesystem::path& dir,
                                                const std::set<std::string, std::less<>>& listed);

// ---- Markdown and speaker names ---------------------------------------------------------------------

// The stored name of speaker n when it is not empty, else "Speaker n".
std::string speaker_display_name(std::uint32_t speaker, const Names& names);
// "62m 5s", "59s": whole minutes and seconds of duration_secs (negative or NaN: 0s).
std::string duration_text(double duration_secs);
// The meeting's <id>.md text from its title, summary, decisions, action items, duration, transcript,
// display time, utterances and speaker names. The title is written on one line.
std::string format_markdown(const MeetingSummary& m);
// Stores new_name under speaker_id in the record's speaker_names, rebuilds the transcript from the
// utterances, rewrites <id>.json and <id>.md.
Status rename_speaker(std::string_view meeting_id, std::string_view speaker_id, std::string_view new_name);

// ---- the mix and the service ---------------------------------------------------------------------------

// Joins two 16 kHz mono 16-bit tracks into one two-channel WAV at `out`: the microphone on channel 0, the
// system audio on channel 1, as long as the longer track (the shorter one padded with 0). Streams through
// small buffers: memory does not grow with the meeting.
Status mix_tracks(const std::filesystem::path& system_track, const std::filesystem::path& mic_track,
                  const std::filesystem::path& out);

struct Settings {
  std::string origin;  // the service API
  std::chrono::milliseconds upload_timeout{600000};
  std::chrono::milliseconds summary_timeout{120000};
};
Settings settings();
void configure(std::optional<Settings> settings);  // nothing: back to the defaults

struct Transcription {
  std::string text;
  std::vector<Utterance> utterances;
  Languages language;
};
// Uploads the file (streamed from disk) to /api/meeting/transcribe and reads the reply.
std::expected<Transcription, std::string> upload_and_transcribe(const std::filesystem::path& upload,
                                                                std::string_view email, std::string_view token,
                                                                std::string_view meeting_id);

// A successful (2xx) reply's body as the transcription: "Failed to parse transcription response: {e}",
// the reply's error or "Transcription failed" when success is false.
std::expected<Transcription, std::string> read_transcription_reply(std::string_view body);

struct Summary {
  std::string title;
  std::string summary;
  std::vector<std::string> key_decisions;
  std::vector<std::string> action_items;
  Names suggested_speaker_names;
  std::optional<std::string> summary_error;  // set only by summary_or_transcript_only
  bool operator==(const Summary&) const = default;
};
std::expected<Summary, std::string> summarize_transcript(std::string_view transcript, std::string_view meeting_id,
                                                         std::string_view email, std::string_view token);
// A successful (2xx) reply's body as the summary, read key by key with fallbacks.
std::expected<Summary, std::string> read_summary_reply(std::string_view body);
// A failed summary becomes the transcript-only outcome carrying the failure in summary_error.
Summary summary_or_transcript_only(std::expected<Summary, std::string> result);
// Strings as they are; an object's first string member by name; other values as compact JSON.
std::vector<std::string> json_array_to_strings(const nlohmann::json& value);

struct TranscribeRequest {
  std::string meeting_id;
  std::string wav_path;
  double duration_secs = 0;
  std::optional<std::string> candidate_wav_path;
  std::string email;
  std::string token;
};
// The command body: gate, checks, mix, upload, summary, files. Answers the stored record.
std::expected<MeetingSummary, std::string> transcribe_meeting(const TranscribeRequest& request);

// ---- clips and clean-up --------------------------------------------------------------------------------

inline constexpr std::uint32_t CLIP_RATE = 16000;
inline constexpr std::size_t CLIP_CAP = 960000;  // 60 s per speaker
inline constexpr std::size_t CLIP_MIN = 40000;   // under 2.5 s: no clip

struct SpeakerClip {
  std::uint32_t speaker_id = 0;
  std::string audio_b64;  // a whole 16 kHz mono WAV, standard Base64
};
nlohmann::ordered_json to_ordered(const SpeakerClip& clip);

// One span [first, end) of samples a speaker's clip takes from the recording, in clip order.
struct ClipSpan {
  std::uint64_t first = 0;
  std::uint64_t end = 0;
};
// The spans of one speaker's utterances (sorted by start, stable) in a recording of `samples` samples,
// cut to CLIP_CAP samples in all.
std::vector<ClipSpan> clip_spans(std::vector<Utterance> utterances, std::uint64_t samples);
// Seconds to a sample index: fraction dropped, negative and NaN to 0, too large to the top.
std::uint64_t sample_index(double seconds);

std::expected<std::vector<SpeakerClip>, std::string> extract_speaker_clips(std::string_view wav_path,
                                                                           std::span<const Utterance> utterances);
Status cleanup_meeting_wav(std::string_view wav_path);

std::string base64(std::span<const std::uint8_t> bytes);

}  // namespace meeting_transcription
