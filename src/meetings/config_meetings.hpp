#pragma once
// The meetings folder and the checks every meeting command resolves its files through: an id from a page
// must be a UUID, a recording path must name <uuid>.wav, candidate-<uuid>.wav or mix-<uuid>.wav exactly
// inside the folder. The library's commands are meeting_records.hpp's.

#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "core/config.hpp"

namespace config {

// Every read-change-write of the meetings folder's records, Markdown and index (transcription, renames,
// deletes) holds this lock, so none of them loses another's change. Recursive: a holder may call another
// operation that takes it.
std::unique_lock<std::recursive_mutex> lock_meetings();

// "meetings" in the application folder, created (private) if missing; NO_APP_FOLDER or
// "Failed to create meetings directory: {e}".
std::expected<std::filesystem::path, std::string> meetings_dir();
// Is this (already trimmed) text a UUID in one of its four text forms: 32 hex digits, the hyphenated
// form, the same in braces, or behind the lower-case "urn:uuid:" prefix?
bool is_uuid_text(std::string_view text);
// The id trimmed of white space, or "Invalid meeting ID"; the trimmed text itself names the files.
std::expected<std::string, std::string> validate_meeting_id(std::string_view id);
// <id>.<extension> in the meetings folder; the extension is exactly json, md or wav.
std::expected<std::filesystem::path, std::string> meeting_file_path(std::string_view id, std::string_view extension);
// A recording path from a page, verified to be <uuid>.wav, candidate-<uuid>.wav or mix-<uuid>.wav exactly
// in the meetings folder (and, when the file exists, really there once links are followed).
std::expected<std::filesystem::path, std::string> validate_meeting_wav_path(std::string_view path);

// The title as the Markdown's first line shows it: every line break (CR LF, LF, CR) becomes one space.
std::string one_line_title(std::string_view title);

}  // namespace config
