// The meeting records: the formats of <id>.json and index.json, the index update, the Markdown view and
// the speaker renaming; and the meeting library's commands (listing, reading, renaming, deleting and
// opening stored meetings), which treat the index and a record as plain JSON and touch only `meeting_id`
// and `title` (and read `timestamp` to place a meeting listed again).

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "core/config.hpp"
#include "core/debug_log.hpp"
#include "core/json_read.hpp"
#include "core/text.hpp"
#include "meetings/config_meetings.hpp"
#include "meetings/meeting_records.hpp"
#include "core/paths.hpp"

namespace meeting_transcription {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using json_read::field;

// ---- readers -----------------------------------------------------------------------------------------

json_read::Status deserialize_languages(json_read::Value v, Languages& out) {
  out.reset();
  if (v.is_string()) {
    if (!v.string().empty()) out = std::vector<std::string>{std::string(v.string())};
  } else if (v.is_array()) {
    std::vector<std::string> texts;
    for (auto e : v.elements())
      if (e.is_string()) texts.emplace_back(e.string());
    if (!texts.empty()) out = std::move(texts);
  }
  return {};
}

const json_read::Record<Utterance>& utterance_record() {
  static const json_read::Record<Utterance> r{"Utterance",
                                              {
                                                  field("speaker", &Utterance::speaker),
                                                  field("text", &Utterance::text),
                                                  field("start", &Utterance::start),
                                                  field("end", &Utterance::end),
                                              }};
  return r;
}

const json_read::Record<MeetingSummary>& summary_record() {
  using M = MeetingSummary;
  static const json_read::Record<M> r{
      "MeetingSummary",
      {
          field("meeting_id", &M::meeting_id),
          field("title", &M::title),
          field("summary", &M::summary),
          field("summary_error", &M::summary_error),
          field("key_decisions", &M::key_decisions),
          field("action_items", &M::action_items),
          field("transcript", &M::transcript),
          field("capture_audio_path", &M::capture_audio_path),
          field("utterances", &M::utterances, json_read::list(utterance_record())).or_default(),
          field("speaker_names", &M::speaker_names).or_default(),
          field("duration_secs", &M::duration_secs),
          field("timestamp", &M::timestamp),
          field("display_time", &M::display_time),
          field("markdown_path", &M::markdown_path),
          field("language", &M::language, deserialize_languages),
          field("suggested_speaker_names", &M::suggested_speaker_names).or_default(),
      }};
  return r;
}

const json_read::Record<MeetingIndexEntry>& index_entry_record() {
  using E = MeetingIndexEntry;
  static const json_read::Record<E> r{"MeetingIndexEntry",
                                      {
                                          field("meeting_id", &E::meeting_id),
                                          field("title", &E::title),
                                          field("summary", &E::summary),
                                          field("summary_error", &E::summary_error),
                                          field("key_decisions", &E::key_decisions),
                                          field("action_items", &E::action_items),
                                          field("duration_secs", &E::duration_secs),
                                          field("timestamp", &E::timestamp),
                                          field("display_time", &E::display_time),
                                          field("speaker_count", &E::speaker_count).or_default(),
                                          field("language", &E::language, deserialize_languages),
                                      }};
  return r;
}

// ---- writers -----------------------------------------------------------------------------------------

namespace {

ojson opt_text(const std::optional<std::string>& t) { return t ? ojson(*t) : ojson(nullptr); }
ojson languages(const Languages& l) { return l ? ojson(*l) : ojson(nullptr); }
ojson names(const Names& n) {
  ojson o = ojson::object();
  for (const auto& [k, v] : n) o[k] = v;
  return o;
}

}  // namespace

ojson to_ordered(const Utterance& u) {
  ojson o;
  o["speaker"] = u.speaker;
  o["text"] = u.text;
  o["start"] = u.start;
  o["end"] = u.end;
  return o;
}

ojson to_ordered(const MeetingSummary& m) {
  ojson o;
  o["meeting_id"] = m.meeting_id;
  o["title"] = m.title;
  o["summary"] = m.summary;
  o["summary_error"] = opt_text(m.summary_error);
  o["key_decisions"] = m.key_decisions;
  o["action_items"] = m.action_items;
  o["transcript"] = m.transcript;
  o["capture_audio_path"] = opt_text(m.capture_audio_path);
  o["utterances"] = ojson::array();
  for (const auto& u : m.utterances) o["utterances"].push_back(to_ordered(u));
  o["speaker_names"] = names(m.speaker_names);
  o["duration_secs"] = m.duration_secs;
  o["timestamp"] = m.timestamp;
  o["display_time"] = m.display_time;
  o["markdown_path"] = m.markdown_path;
  o["language"] = languages(m.language);
  o["suggested_speaker_names"] = names(m.suggested_speaker_names);
  return o;
}

ojson to_ordered(const MeetingIndexEntry& e) {
  ojson o;
  o["meeting_id"] = e.meeting_id;
  o["title"] = e.title;
  o["summary"] = e.summary;
  o["summary_error"] = opt_text(e.summary_error);
  o["key_decisions"] = e.key_decisions;
  o["action_items"] = e.action_items;
  o["duration_secs"] = e.duration_secs;
  o["timestamp"] = e.timestamp;
  o["display_time"] = e.display_time;
  o["speaker_count"] = e.speaker_count;
  o["language"] = languages(e.language);
  return o;
}

std::expected<std::string, std::string> to_pretty(const ojson& value) {
  try {
    return value.dump(2);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// ---- the index ---------------------------------------------------------------------------------------

std::uint32_t speaker_count(std::span<const Utterance> utterances) {
  std::set<std::uint32_t> seen;
  for (const auto& u : utterances) seen.insert(u.speaker);
  return static_cast<std::uint32_t>(seen.size());
}

MeetingIndexEntry index_entry(const MeetingSummary& m) {
  return MeetingIndexEntry{.meeting_id = m.meeting_id,
                           .title = m.title,
                           .summary = m.summary,
                           .summary_error = m.summary_error,
                           .key_decisions = m.key_decisions,
                           .action_items = m.action_items,
                           .duration_secs = m.duration_secs,
                           .timestamp = m.timestamp,
                           .display_time = m.display_time,
                           .speaker_count = speaker_count(m.utterances),
                           .language = m.language};
}

void sort_index(std::vector<MeetingIndexEntry>& entries) {
  // std::string compares as unsigned bytes, and a prefix sorts before the longer text: descending puts
  // the longer one first.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const MeetingIndexEntry& a, const MeetingIndexEntry& b) { return a.timestamp > b.timestamp; });
}

std::vector<MeetingIndexEntry> rebuild_index(const fs::path& dir) {
  std::vector<MeetingIndexEntry> out;
  std::error_code ec;
  std::vector<fs::path> records;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto& p = it->path();
    if (p.extension() == ".json" && config::is_uuid_text(p.stem().string()) && it->is_regular_file(ec)) {
      records.push_back(p);
    }
  }
  // a fixed order in, so equal timestamps come out the same way every time
  std::sort(records.begin(), records.end());
  for (const auto& p : records) {
    auto text = paths::read_file(p);
    if (!text) continue;
    auto record = summary_record().read_text(*text);
    if (record) out.push_back(index_entry(*record));
  }
  sort_index(out);
  return out;
}

std::vector<MeetingIndexEntry> unlisted_records(const fs::path& dir, const std::set<std::string, std::less<>>& listed) {
  std::vector<MeetingIndexEntry> out;
  std::error_code ec;
  std::vector<fs::path> records;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto& p = it->path();
    if (p.extension() != ".json") continue;
    const std::string stem = p.stem().string();
    if (!config::is_uuid_text(stem) || listed.contains(stem) || !it->is_regular_file(ec)) continue;
    records.push_back(p);
  }
  std::sort(records.begin(), records.end());
  for (const auto& p : records) {
    auto text = paths::read_file(p);
    if (!text) continue;
    auto record = summary_record().read_text(*text);
    // a copy under another name would list one meeting twice, and its id would not open this file
    if (record && record->meeting_id == p.stem().string()) out.push_back(index_entry(*record));
  }
  sort_index(out);
  return out;
}

// Once: a second link to the index says it is kept already (the index is only ever replaced whole, never
// written in place).
void keep_index_aside(const fs::path& index) {
  struct stat st {};
  if (::lstat(index.c_str(), &st) == 0 && st.st_nlink > 1) return;
  bool linked = false;
  if (auto where = config::store::keep_unreadable(index, linked))
    debug_log::log(fmt::format("[meetings] the index could not be read; kept it as {}", config::store::quoted(*where)));
}

Status update_index(const fs::path& dir, const MeetingIndexEntry& entry) {
  const fs::path index = dir / "index.json";
  std::vector<MeetingIndexEntry> list;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(index, ec))) {
    auto text = paths::read_file(index);
    auto read = text ? json_read::read_text<std::vector<MeetingIndexEntry>>(*text, json_read::list(index_entry_record()))
                     : std::expected<std::vector<MeetingIndexEntry>, std::string>(std::unexpected(text.error()));
    if (read) {
      list = std::move(*read);
    } else {
      // Counted as empty it would drop every other meeting from the library: keep it for a look and list
      // what the records say.
      keep_index_aside(index);
      list = rebuild_index(dir);
    }
  }
  std::erase_if(list, [&](const MeetingIndexEntry& e) { return e.meeting_id == entry.meeting_id; });
  list.push_back(entry);
  sort_index(list);
  ojson array = ojson::array();
  for (const auto& e : list) array.push_back(to_ordered(e));
  auto text = to_pretty(array);
  if (!text) return std::unexpected(fmt::format("Failed to serialize index: {}", text.error()));
  if (auto w = paths::write_file_atomic(index, *text); !w) {
    return std::unexpected(fmt::format("Failed to write index: {}", w.error()));
  }
  return {};
}

// ---- Markdown ----------------------------------------------------------------------------------------

std::string speaker_display_name(std::uint32_t speaker, const Names& names) {
  auto it = names.find(std::to_string(speaker));
  if (it != names.end() && !it->second.empty()) return it->second;
  return fmt::format("Speaker {}", speaker);
}

namespace {

// Float to u32 as the duration wants it: NaN and negatives 0, beyond the range the top (a plain cast is
// undefined there).
std::uint32_t to_u32(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

}  // namespace

std::string duration_text(double secs) {
  const std::uint32_t m = to_u32(std::floor(secs / 60.0));
  const std::uint32_t s = to_u32(std::floor(std::fmod(secs, 60.0)));
  return m > 0 ? fmt::format("{}m {}s", m, s) : fmt::format("{}s", s);
}

std::string format_markdown(const MeetingSummary& m) {
  std::string out;
  out += "# " + config::one_line_title(m.title) + "\n\n";
  out += "**Date:** " + m.display_time + "  \n";
  out += "**Duration:** " + duration_text(m.duration_secs) + "\n\n";
  if (!m.utterances.empty()) out += fmt::format("**Speakers:** {}\n\n", speaker_count(m.utterances));
  out += "## Summary\n\n" + m.summary + "\n\n";
  if (!m.key_decisions.empty()) {
    out += "## Key Decisions\n\n";
    for (const auto& d : m.key_decisions) out += "- " + d + "\n";
    out += "\n";
  }
  if (!m.action_items.empty()) {
    out += "## Action Items\n\n";
    for (const auto& a : m.action_items) out += "- [ ] " + a + "\n";
    out += "\n";
  }
  out += "## Transcript\n\n";
  if (m.utterances.empty()) {
    out += m.transcript + "\n";
  } else {
    for (const auto& u : m.utterances) out += "**" + speaker_display_name(u.speaker, m.speaker_names) + ":** " + u.text + "\n\n";
  }
  return out;
}

Status rename_speaker(std::string_view meeting_id, std::string_view speaker_id, std::string_view new_name) {
  auto id = config::validate_meeting_id(meeting_id);
  if (!id) return std::unexpected(id.error());
  auto path = config::meeting_file_path(*id, "json");
  if (!path) return std::unexpected(path.error());
  // The page sends one meeting's renames together: each must read what the one before wrote.
  auto lock = config::lock_meetings();
  std::error_code ec;
  if (!fs::exists(fs::status(*path, ec))) return std::unexpected(fmt::format("Meeting not found: {}", *id));
  auto text = paths::read_file(*path);
  if (!text) return std::unexpected(fmt::format("Failed to read meeting: {}", text.error()));
  auto record = summary_record().read_text(*text);
  if (!record) return std::unexpected(fmt::format("Failed to parse meeting: {}", record.error()));

  record->speaker_names.insert_or_assign(std::string(speaker_id), std::string(new_name));
  if (!record->utterances.empty()) {
    std::string transcript;
    for (const auto& u : record->utterances) {
      if (!transcript.empty()) transcript += '\n';
      transcript += speaker_display_name(u.speaker, record->speaker_names) + ": " + u.text;
    }
    record->transcript = std::move(transcript);
  }
  auto pretty = to_pretty(to_ordered(*record));
  if (!pretty) return std::unexpected(fmt::format("Failed to serialize meeting: {}", pretty.error()));
  if (auto w = paths::write_file_atomic(*path, *pretty); !w) {
    return std::unexpected(fmt::format("Failed to write meeting: {}", w.error()));
  }
  auto md = config::meeting_file_path(*id, "md");
  if (!md) return std::unexpected(md.error());
  if (auto w = paths::write_file_atomic(*md, format_markdown(*record)); !w) {
    return std::unexpected(fmt::format("Failed to write markdown: {}", w.error()));
  }
  return {};
}

}  // namespace meeting_transcription

namespace config {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

// The pretty file form: two-space indentation, no final newline. Invalid UTF-8 cannot be written.
std::expected<std::string, std::string> pretty(const ojson& value) {
  try {
    return value.dump(2);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// The index as a plain array, for the library's edits; nothing when it is missing or unreadable, which
// the edits leave as they found it (a transcription rebuilds an unreadable index from the records).
std::optional<ojson> read_index_values(const fs::path& index) {
  if (!paths::name_exists(index)) return std::nullopt;
  auto text = paths::read_file(index);
  if (!text) return std::nullopt;
  auto value = json_read::parse_ordered_json(*text);
  if (!value || !value->is_array()) return std::nullopt;
  return std::move(*value);
}

bool names_meeting(const ojson& entry, std::string_view id) {
  if (!entry.is_object()) return false;
  auto it = entry.find("meeting_id");
  return it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == id;
}

// The timestamp text of an index entry, or nothing.
const std::string* timestamp_of(const ojson& entry) {
  if (!entry.is_object()) return nullptr;
  auto it = entry.find("timestamp");
  return it != entry.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Lists again the meetings whose save stopped after their record and before the index: each goes before
// the first entry older than it, and what was listed keeps its order and text; the index is written when
// that changed it, or when `rewrite` (it could not be read). Under lock_meetings().
void add_unlisted(const fs::path& dir, ojson& index, bool rewrite) {
  std::set<std::string, std::less<>> listed;
  for (const auto& entry : index) {
    if (!entry.is_object()) continue;
    if (auto it = entry.find("meeting_id"); it != entry.end() && it->is_string()) listed.insert(it->get<std::string>());
  }
  auto missing = meeting_transcription::unlisted_records(dir, listed);
  if (missing.empty() && !rewrite) return;
  for (const auto& m : missing) {
    auto at = std::find_if(index.begin(), index.end(), [&](const ojson& e) {
      const std::string* t = timestamp_of(e);
      return t && *t < m.timestamp;
    });
    index.insert(at, meeting_transcription::to_ordered(m));
  }
  const auto path = dir / "index.json";
  auto out = pretty(index);
  auto written = out ? paths::write_file_atomic(path, *out) : std::expected<void, std::string>(std::unexpected(out.error()));
  debug_log::log(fmt::format("[meetings] {} meeting(s) missing from the index listed again{}", missing.size(),
                             written ? "" : "; the index could not be written: " + written.error()));
}

// Puts a file's old text back after a later step of an edit failed (best effort: the edit's own error
// is what the caller answers).
void put_back(const fs::path& file, const std::optional<std::string>& old) {
  if (!old) return;
  if (auto w = paths::write_file_atomic(file, *old); !w) debug_log::log("[meetings] " + w.error());
}

}  // namespace

std::expected<ojson, std::string> get_meetings() {
  auto dir = meetings_dir();
  if (!dir) return std::unexpected(dir.error());
  auto lock = lock_meetings();
  const auto index = *dir / "index.json";
  ojson list = ojson::array();
  bool unreadable = false;
  if (paths::name_exists(index)) {
    auto text = paths::read_file(index);
    if (!text) return std::unexpected(fmt::format("Failed to read meetings index: {}", text.error()));
    auto value = json_read::parse_ordered_json(*text);
    // Counted as empty it would hide every meeting (a save cut short by a full disk): the list is made
    // again from the records, as for meetings the index lacks.
    unreadable = !value || !value->is_array();
    if (unreadable) meeting_transcription::keep_index_aside(index);
    else list = std::move(*value);
  }
  add_unlisted(*dir, list, unreadable);
  return list;
}

std::expected<ojson, std::string> get_meeting(std::string_view id_text) {
  auto id = validate_meeting_id(id_text);
  if (!id) return std::unexpected(id.error());
  auto path = meeting_file_path(*id, "json");
  if (!path) return std::unexpected(path.error());
  if (!paths::name_exists(*path)) return std::unexpected(fmt::format("Meeting not found: {}", *id));
  auto text = paths::read_file(*path);
  if (!text) return std::unexpected(fmt::format("Failed to read meeting: {}", text.error()));
  auto value = json_read::parse_ordered_json(*text);
  if (!value) return std::unexpected(fmt::format("Failed to parse meeting: {}", value.error()));
  return std::move(*value);
}

Status rename_meeting(std::string_view id_text, std::string_view new_title) {
  auto dir = meetings_dir();
  if (!dir) return std::unexpected(dir.error());
  auto id = validate_meeting_id(id_text);
  if (!id) return std::unexpected(id.error());
  auto path = meeting_file_path(*id, "json");
  if (!path) return std::unexpected(path.error());
  auto lock = lock_meetings();

  // The record and the index change together: a failed index write puts the record's old text back.
  std::optional<std::string> old_record;
  if (paths::name_exists(*path)) {
    auto text = paths::read_file(*path);
    if (!text) return std::unexpected(fmt::format("Failed to read meeting: {}", text.error()));
    auto record = json_read::parse_ordered_json(*text);
    if (!record) return std::unexpected(fmt::format("Failed to parse meeting: {}", record.error()));
    // an array or a bare value has no place for a title: answered, never a crash
    if (!record->is_object()) return std::unexpected(std::string("Failed to parse meeting: the record is not an object"));
    (*record)["title"] = std::string(new_title);
    auto out = pretty(*record);
    if (!out) return std::unexpected(fmt::format("Failed to serialize meeting: {}", out.error()));
    if (auto w = paths::write_file_atomic(*path, *out); !w) {
      return std::unexpected(fmt::format("Failed to write meeting: {}", w.error()));
    }
    old_record = std::move(*text);
  }

  const auto index_path = *dir / "index.json";
  if (auto index = read_index_values(index_path)) {
    bool listed = false;
    for (auto& entry : *index) {
      if (names_meeting(entry, *id)) {
        entry["title"] = std::string(new_title);
        listed = true;
      }
    }
    if (listed) {
      auto out = pretty(*index);
      auto w = out ? paths::write_file_atomic(index_path, *out) : std::expected<void, std::string>(std::unexpected(out.error()));
      if (!w) {
        put_back(*path, old_record);
        return std::unexpected(fmt::format("Failed to write meetings index: {}", w.error()));
      }
    }
  }

  const auto md = *dir / (*id + ".md");
  if (paths::name_exists(md)) {
    if (auto text = paths::read_file(md)) {
      const auto nl = text->find('\n');
      std::string next = "# " + one_line_title(new_title) + (nl == std::string::npos ? "\n" : text->substr(nl));
      if (auto w = paths::write_file_atomic(md, next); !w) {
        return std::unexpected(fmt::format("Failed to write markdown: {}", w.error()));
      }
    }
  }
  return {};
}

Status delete_meeting(std::string_view id_text) {
  auto dir = meetings_dir();
  if (!dir) return std::unexpected(dir.error());
  auto id = validate_meeting_id(id_text);
  if (!id) return std::unexpected(id.error());
  auto lock = lock_meetings();
  // The entry goes first: a folder that cannot be written then loses nothing, and a record that stays
  // behind (its removal failed) is listed again, never an entry without its record.
  const auto index_path = *dir / "index.json";
  std::optional<std::string> old_index;
  if (auto index = read_index_values(index_path)) {
    ojson kept = ojson::array();
    for (auto& entry : *index)
      if (!names_meeting(entry, *id)) kept.push_back(std::move(entry));
    if (kept.size() != index->size()) {
      auto before = paths::read_file(index_path);
      auto out = pretty(kept);
      auto w = out ? paths::write_file_atomic(index_path, *out) : std::expected<void, std::string>(std::unexpected(out.error()));
      if (!w) return std::unexpected(fmt::format("Failed to delete meeting: {}", w.error()));
      if (before) old_index = std::move(*before);
    }
  }
  // the two-channel mix of its tracks goes too: named by the meeting, it belongs to nothing else
  for (const auto& name : {*id + ".json", *id + ".md", *id + ".wav", "mix-" + *id + ".wav"}) {
    const auto file = *dir / name;
    std::error_code ec;
    if (!paths::name_exists(file) || fs::remove(file, ec) || !ec) continue;
    if (name.ends_with(".json")) put_back(index_path, old_index);
    return std::unexpected(fmt::format("Failed to delete meeting: cannot remove {}: {}", file.string(), ec.message()));
  }
  return {};
}

Status open_meeting_file(std::string_view id_text) {
  auto id = validate_meeting_id(id_text);
  if (!id) return std::unexpected(id.error());
  auto path = meeting_file_path(*id, "md");
  if (!path) return std::unexpected(path.error());
  if (!paths::name_exists(*path)) return std::unexpected(fmt::format("Markdown file not found for meeting: {}", *id));
  return open_local_file(*path);
}

}  // namespace config
