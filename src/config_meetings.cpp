// The meeting library of the settings store (declared in config.hpp): the meetings folder, the id and
// recording-path checks every meeting command goes through, and the listing, reading, renaming, deleting
// and opening of stored meetings. The library treats the index and a record as plain JSON and touches only
// `meeting_id` and `title` (and reads `timestamp` to place a meeting listed again); the record formats
// belong to meeting_transcription.

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "config.hpp"
#include "debug_log.hpp"
#include "json_read.hpp"
#include "meeting_transcription.hpp"
#include "paths.hpp"
#include "text.hpp"

namespace config {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

std::recursive_mutex MEETINGS_MU;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// 8-4-4-4-12 hex digits with hyphens.
bool hyphenated(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

bool exists_at(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Path components without the empty ones a repeated or trailing separator leaves.
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& c : p)
    if (!c.empty()) out.push_back(c);
  return out;
}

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
  if (!exists_at(index)) return std::nullopt;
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
// the first entry older than it, and what was listed keeps its order and text. Under lock_meetings().
void add_unlisted(const fs::path& dir, ojson& index) {
  std::set<std::string, std::less<>> listed;
  for (const auto& entry : index) {
    if (!entry.is_object()) continue;
    if (auto it = entry.find("meeting_id"); it != entry.end() && it->is_string()) listed.insert(it->get<std::string>());
  }
  auto missing = meeting_transcription::unlisted_records(dir, listed);
  if (missing.empty()) return;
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

std::unique_lock<std::recursive_mutex> lock_meetings() { return std::unique_lock(MEETINGS_MU); }

std::expected<fs::path, std::string> meetings_dir() {
  auto folder = paths::app_folder();
  if (!folder) return std::unexpected(std::string(NO_APP_FOLDER));
  auto dir = *folder / "meetings";
  if (auto d = paths::ensure_private_dir(dir); !d) {
    return std::unexpected(fmt::format("Failed to create meetings directory: {}", d.error()));
  }
  return dir;
}

bool is_uuid_text(std::string_view s) {
  if (s.size() == 32) {
    for (char c : s)
      if (!is_hex(c)) return false;
    return true;
  }
  if (s.size() == 36) return hyphenated(s);
  if (s.size() == 38) return s.front() == '{' && s.back() == '}' && hyphenated(s.substr(1, 36));
  if (s.size() == 45) return s.starts_with("urn:uuid:") && hyphenated(s.substr(9));
  return false;
}

std::expected<std::string, std::string> validate_meeting_id(std::string_view id) {
  const auto trimmed = text::trim(id);
  if (!is_uuid_text(trimmed)) return std::unexpected(std::string("Invalid meeting ID"));
  return std::string(trimmed);
}

std::expected<fs::path, std::string> meeting_file_path(std::string_view id, std::string_view extension) {
  auto valid = validate_meeting_id(id);
  if (!valid) return std::unexpected(valid.error());
  if (extension != "json" && extension != "md" && extension != "wav") {
    return std::unexpected(std::string("Unsupported meeting file extension"));
  }
  auto dir = meetings_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / fmt::format("{}.{}", *valid, extension);
}

std::expected<fs::path, std::string> validate_meeting_wav_path(std::string_view path) {
  const auto trimmed = text::trim(path);
  if (trimmed.empty()) return std::unexpected(std::string("Missing meeting audio path"));
  const fs::path given{std::string(trimmed)};
  const std::string ext = given.extension().string();
  const std::string stem = given.stem().string();
  if (ext != ".wav" || stem.empty() || !text::valid_utf8(stem) || trimmed.find('\0') != std::string_view::npos) {
    return std::unexpected(std::string("Invalid meeting audio path"));
  }
  std::string_view id_part = stem;
  if (id_part.starts_with("candidate-")) {
    id_part.remove_prefix(10);
  } else if (id_part.starts_with("mix-")) {
    id_part.remove_prefix(4);
  }
  // The id part must be the UUID itself: blanks around it make a name the pipeline never writes.
  auto id = validate_meeting_id(id_part);
  if (!id || *id != id_part) return std::unexpected(std::string("Invalid meeting ID"));

  auto dir = meetings_dir();
  if (!dir) return std::unexpected(dir.error());
  const fs::path expected = *dir / (stem + ".wav");
  if (exists_at(expected)) {
    std::error_code ec;
    const fs::path file = fs::canonical(expected, ec);
    if (ec) return std::unexpected(ec.message());
    auto again = meetings_dir();
    if (!again) return std::unexpected(again.error());
    const fs::path folder = fs::canonical(*again, ec);
    if (ec) return std::unexpected(ec.message());
    if (!file.has_parent_path() || file.parent_path() != folder) {
      return std::unexpected(std::string("Audio path resolves outside the meetings directory"));
    }
  }
  if (components(given) != components(expected)) return std::unexpected(std::string("Unexpected meeting audio path"));
  return expected;
}

std::string one_line_title(std::string_view title) {
  std::string out;
  out.reserve(title.size());
  for (std::size_t i = 0; i < title.size(); ++i) {
    const char c = title[i];
    if (c == '\r' && i + 1 < title.size() && title[i + 1] == '\n') ++i;
    out += c == '\r' || c == '\n' ? ' ' : c;
  }
  return out;
}

std::expected<ojson, std::string> get_meetings() {
  auto dir = meetings_dir();
  if (!dir) return std::unexpected(dir.error());
  auto lock = lock_meetings();
  const auto index = *dir / "index.json";
  ojson list = ojson::array();
  if (exists_at(index)) {
    auto text = paths::read_file(index);
    if (!text) return std::unexpected(fmt::format("Failed to read meetings index: {}", text.error()));
    auto value = json_read::parse_ordered_json(*text);
    // an unparsable index is left for the next transcription to keep aside and rebuild
    if (!value || !value->is_array()) return ojson::array();
    list = std::move(*value);
  }
  add_unlisted(*dir, list);
  return list;
}

std::expected<ojson, std::string> get_meeting(std::string_view id_text) {
  auto id = validate_meeting_id(id_text);
  if (!id) return std::unexpected(id.error());
  auto path = meeting_file_path(*id, "json");
  if (!path) return std::unexpected(path.error());
  if (!exists_at(*path)) return std::unexpected(fmt::format("Meeting not found: {}", *id));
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
  if (exists_at(*path)) {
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
  if (exists_at(md)) {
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
  for (std::string_view ext : {"json", "md", "wav"}) {
    const auto file = *dir / fmt::format("{}.{}", *id, ext);
    std::error_code ec;
    if (!exists_at(file) || fs::remove(file, ec) || !ec) continue;
    if (ext == "json") put_back(index_path, old_index);
    return std::unexpected(fmt::format("Failed to delete meeting: cannot remove {}: {}", file.string(), ec.message()));
  }
  return {};
}

Status open_meeting_file(std::string_view id_text) {
  auto id = validate_meeting_id(id_text);
  if (!id) return std::unexpected(id.error());
  auto path = meeting_file_path(*id, "md");
  if (!path) return std::unexpected(path.error());
  if (!exists_at(*path)) return std::unexpected(fmt::format("Markdown file not found for meeting: {}", *id));
  return open_local_file(*path);
}

}  // namespace config
