#pragma once
// The settings store: the one settings record (Config) in config.json, its JSON forms, the tokens kept in
// the secret store behind references, the dictation history and the recordings folder, and the bodies of
// the settings commands.
//
// The parsed record is kept while config.json keeps its identity (see config_store.hpp), so a read costs a
// stat() until the file changes; a change by another process is read afresh. The tokens are resolved on
// every read. Every change is a read, an edit and a write_config of the whole record, done inside
// config::update so that two writers in this process never lose each other's change (a plain read_config
// + write_config pair from another module would).
//
// This header is the whole public face: it declares the command bodies, the recordings folder and the
// interview settings (config.cpp) and includes the parts behind them, each declaring what it defines:
// config_record (the record and its JSON forms), config_store (the file), config_tokens (the secret
// store), config_history and config_time. The meeting library is meetings/config_meetings.hpp.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config_history.hpp"
#include "core/config_record.hpp"
#include "core/config_store.hpp"
#include "core/config_time.hpp"
#include "core/config_tokens.hpp"
#include "core/json_read.hpp"

namespace config {

// Copies the former application folder into a missing current one, once, at start-up.
void migrate_appdata();
// At start-up: the application folder made private as a whole (folders 0700, files 0600, links neither
// followed nor changed; earlier versions left some open), and the temporaries that killed writes left in
// it and in the meetings and recordings (audio) folders removed (paths::remove_stale_temporaries).
// Troubles are logged.
void tidy_app_folder();
Status copy_dir_recursive(const std::filesystem::path& source, const std::filesystem::path& target);

// ---- command bodies (the window check is the command table's) ---------------------------------------

std::expected<Config, std::string> load_config();
Status save_config(Config config);
std::expected<StartupPreferences, std::string> load_startup_preferences();
Status save_session(std::string_view access_token, std::string_view refresh_token, std::string_view email);
bool has_saved_session();
// saved_access_token as read_config answers it now (empty when signed out or unreadable), without copying
// the record.
std::string get_saved_access_token();
void retry_credential_storage();

// The recordings folder (created, private), or NO_APP_FOLDER / "Could not create audio dir: {error}".
std::expected<std::filesystem::path, std::string> audio_dir();
// Deletes regular files of the recordings folder older than days × 86400 s; reports nothing.
void prune_audio_dir(std::uint32_t days);
// Writes a dictation's WAV as "<name>.wav" in the recordings folder, each of < > : " / \ | ? * in the name
// replaced by "-" (so a name never reaches another folder); an existing file of that name is replaced.
// Answers the file's path (bytes that are not UTF-8 replaced by U+FFFD), or "Failed to write audio: …".
std::expected<std::string, std::string> write_dictation_audio(std::span<const std::uint8_t> wav, std::string_view name);
// Opens the file with the desktop's default application, without waiting for it.
Status open_local_file(const std::filesystem::path& path);
// A kept recording's resolved path: only a regular .wav file inside the recordings folder; else why not.
std::expected<std::filesystem::path, std::string> kept_recording(std::string_view path);
// Opens a kept recording, only when it lies inside the recordings folder.
Status open_dictation_audio(std::string_view path);
// Reads a kept recording whole, with the same check.
std::expected<std::vector<std::uint8_t>, std::string> read_dictation_audio(std::string_view path);
// Removes a kept recording, with the same check.
Status remove_dictation_audio(std::string_view path);

// Interview and copilot settings: trimmed (Unicode white space), lower-cased, then mapped.
std::string coerce_answer_mode(std::string_view text);
std::string coerce_interview_engine(std::string_view text);
std::string coerce_answer_language(std::string_view text);

std::string get_interview_engine();
Status set_interview_engine(std::string_view engine);
std::string get_interview_answer_mode();
Status set_interview_answer_mode(std::string_view mode);
std::string get_interview_answer_language();
Status set_interview_answer_language(std::string_view language);
InterviewProfile get_interview_profile();
Status save_interview_profile(std::string_view about_me, std::string_view resume);
bool get_stealth_mode();
Status set_stealth_mode(bool enabled);

// Single settings for callers that need one to four of them, read as read_config reads them (the secret
// store asked as it asks it) but without copying the record and its history.
std::uint32_t get_audio_retention_days();
std::string get_last_email();
std::string get_last_company();
std::string get_last_project();
// The answer mode exactly as stored (the answer request compares it as it is; get_interview_answer_mode
// coerces it).
std::string get_stored_answer_mode();
struct CalendarTokens {
  std::string access_token;
  std::string refresh_token;
  std::int64_t expires_at = 0;
};
CalendarTokens get_calendar_tokens();

// Fields of the record read without copying it and without asking the secret store (start-up on the main
// thread, the screen analysis): `read` gets the stored record (or the default one) and answers what it
// takes from it. Its tokens are in their stored forms: never read them through this.
template <class Read>
auto read_without_tokens(Read read) -> decltype(read(std::declval<const Config&>())) {
  static const Config defaults;
  const auto record = store::stored();
  return read(record ? *record : defaults);
}

// The getters above answered from the record kept in memory alone (store::kept_record): the same answer,
// without reading the file, taking the settings lock or asking the secret store, so they never wait.
// Nothing when no settled record is kept or the file has changed since; the getter proper then answers.
std::optional<std::string> kept_interview_engine();
std::optional<std::string> kept_interview_answer_mode();
std::optional<std::string> kept_interview_answer_language();
std::optional<InterviewProfile> kept_interview_profile();
std::optional<bool> kept_stealth_mode();

}  // namespace config
