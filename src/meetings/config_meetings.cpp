// The meetings folder and the id and recording-path checks every meeting command goes through.

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "core/config.hpp"
#include "meetings/config_meetings.hpp"
#include "core/debug_log.hpp"
#include "core/json_read.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace config {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

std::recursive_mutex MEETINGS_MU;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// 8-4-4-4-12 hex digits with hyphens.
bool hyphenated(std::string_view s) {
  // The 32 digits and four hyphens make 36 characters; the groups of 8, 4, 4 and 4 put the hyphens
  // at 8, 13, 18 and 23.
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Works both ways: a digit where a hyphen belongs fails, and so does a hyphen elsewhere, since
    // it is not a hex digit.
    if (dash ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

// Path components without the empty ones a repeated or trailing separator leaves.
std::vector<fs::path> components(const fs::path& p) {
  // A ".." stays a component of its own, so a path that takes a detour through it never equals the
  // direct one.
  std::vector<fs::path> out;
  for (const auto& c : p)
    if (!c.empty()) out.push_back(c);
  return out;
}

}  // namespace

// The caller must keep the returned lock in a named variable: a discarded one unlocks again at
// once.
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
  // The length alone picks the form: 32 bare digits, 36 hyphenated, 38 with two braces, 45 with
  // the nine characters of "urn:uuid:". The prefix and brace checks come before the substr that
  // cuts them off.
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
  // Case and form stay as given, so two spellings of one UUID name different files.
  return std::string(trimmed);
}

std::expected<fs::path, std::string> meeting_file_path(std::string_view id, std::string_view extension) {
  auto valid = validate_meeting_id(id);
  if (!valid) return std::unexpected(valid.error());
  // Checked before meetings_dir(), so a refused extension does not create the folder. An accepted
  // id holds no path separator, which keeps the joined name directly inside the folder.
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
  // At most one prefix is taken off: "mix-candidate-<uuid>" leaves "candidate-<uuid>", which fails
  // the id check.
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
  // Built from the folder and the stem alone; the given path is only compared with it at the end.
  const fs::path expected = *dir / (stem + ".wav");
  // canonical() needs an existing file, so a recording not there yet is judged by its text alone.
  if (paths::name_exists(expected)) {
    std::error_code ec;
    const fs::path file = fs::canonical(expected, ec);
    if (ec) return std::unexpected(ec.message());
    auto again = meetings_dir();
    if (!again) return std::unexpected(again.error());
    const fs::path folder = fs::canonical(*again, ec);
    if (ec) return std::unexpected(ec.message());
    // Both sides are resolved, so a meetings folder that is itself reached through a link still
    // matches. The parent must be the folder itself; a subfolder is refused.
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
    // Skips the CR of a CR LF pair so that the LF alone gives the space: "a\r\nb" becomes "a b",
    // while "a\n\rb" gets two spaces.
    if (c == '\r' && i + 1 < title.size() && title[i + 1] == '\n') ++i;
    out += c == '\r' || c == '\n' ? ' ' : c;
  }
  return out;
}

}  // namespace config
