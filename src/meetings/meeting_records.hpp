#pragma once
// The meeting records: <id>.json and index.json (their strict readers and writers), the index update, the
// Markdown view and speaker renames; and the meeting library's commands over them. Every read-change-write
// of the meetings folder holds config::lock_meetings().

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

#include "core/config_record.hpp"
#include "core/json_read.hpp"

namespace meeting_transcription {

using Status = std::expected<void, std::string>;
using Names = std::unordered_map<std::string, std::string>;
using Languages = std::optional<std::vector<std::string>>;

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
// Keeps an index that cannot be read as index.json.corrupt-<time> beside it, as an unreadable settings
// file is (config::store::keep_unreadable), before it is rebuilt; once for one file.
void keep_index_aside(const std::filesystem::path& index);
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

}  // namespace meeting_transcription

namespace config {

// The library commands' bodies (the window check is the command table's).
// The index's entries in file order; records the index does not list (a save stopped before the index
// was written) are put into it first, each before the first older entry.
std::expected<nlohmann::ordered_json, std::string> get_meetings();
std::expected<nlohmann::ordered_json, std::string> get_meeting(std::string_view id);
// Record, index entry and Markdown get the title; a write that fails is the answer ("Failed to write
// meeting: {e}", "Failed to write meetings index: {e}" with the record's old text put back, "Failed to
// write markdown: {e}").
Status rename_meeting(std::string_view id, std::string_view new_title);
// The index entry first, then <id>.json, .md, .wav and mix-<id>.wav; a failure is the answer ("Failed to delete meeting:
// {e}"), and index and records still agree: nothing removed when the index cannot be written, the entry
// put back when the record cannot be removed.
Status delete_meeting(std::string_view id);
Status open_meeting_file(std::string_view id);
}  // namespace config
