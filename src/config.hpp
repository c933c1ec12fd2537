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
// This header is the whole public face; the parts behind it are config_record, config_store,
// config_tokens, config_history, config_time and config_meetings (the meeting library).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json_read.hpp"

namespace config {

using json = nlohmann::json;
using Status = std::expected<void, std::string>;

// ---- default values shared by the default records and the readers --------------------------------

std::string default_dictation_style();            // "spoken"
std::string default_copilot_layout();             // "top"
std::string default_interview_answer_mode();      // "manager"
std::string default_interview_answer_language();  // "en"
std::string default_interview_engine();           // "hybrid"
std::vector<std::string> default_enabled_modules();  // "ovik", "belvane", "tormick"
std::string default_ovik_tone();                  // "pro"
std::vector<std::string> default_belvane_apps();  // "zoom", "meet", "teams"
std::string default_belvane_autocap();            // "always"
std::string default_tormick_style();              // "bullet"

// ---- records (members in writer order) --------------------------------------------------------------

struct HistoryEntry {
  std::string time;          // RFC 3339, UTC
  std::string display_time;  // local clock text
  std::string text;
  std::optional<std::string> language;
  std::optional<std::string> style;
  std::optional<bool> translated;
  std::optional<std::string> app;
  std::optional<std::string> audio_path;
  bool operator==(const HistoryEntry&) const = default;
};

struct OnboardingPrefs {
  std::optional<std::string> role;
  std::vector<std::string> enabled_modules = default_enabled_modules();
  std::string ovik_tone = default_ovik_tone();
  std::vector<std::string> belvane_apps = default_belvane_apps();
  std::string belvane_autocap = default_belvane_autocap();
  std::optional<std::string> tormick_agent;
  std::string tormick_style = default_tormick_style();
  static OnboardingPrefs default_record() { return {}; }
  bool operator==(const OnboardingPrefs&) const = default;
};

struct InterviewProfile {
  std::string about_me;
  std::string resume;
  bool operator==(const InterviewProfile&) const = default;
};

// The 29 keys of config.json, in file order. A value-initialised Config is the default record.
struct Config {
  std::string hotkey = "Control+Shift+Space";
  std::uint32_t history_days = 7;
  std::string last_email;
  bool onboarding_complete = false;
  bool launch_at_startup = false;
  std::string saved_access_token;
  std::string saved_refresh_token;
  std::vector<HistoryEntry> history;
  std::string dictation_style = default_dictation_style();
  bool translate_to_en = false;
  bool processing_enabled = false;
  InterviewProfile interview_profile;
  std::string copilot_layout = default_copilot_layout();
  std::string interview_answer_mode = default_interview_answer_mode();
  std::string interview_answer_language = default_interview_answer_language();
  std::string interview_engine = default_interview_engine();
  OnboardingPrefs onboarding_prefs;
  bool onboarding_skipped = false;
  std::string google_calendar_access_token;
  std::string google_calendar_refresh_token;
  std::int64_t google_calendar_expires_at = 0;
  std::vector<std::string> custom_vocabulary;
  bool voice_commands_enabled = false;
  bool keep_audio = false;
  std::uint32_t audio_retention_days = 7;
  std::string last_job_description;
  std::string last_company;
  std::string last_project;
  bool stealth_mode = false;
  static Config default_record() { return {}; }
  bool operator==(const Config&) const = default;
};

// The part of config.json the main window reads at start, without the secret store.
struct StartupPreferences {
  bool onboarding_complete = false;
  bool onboarding_skipped = false;
  bool translate_to_en = false;
  bool processing_enabled = false;
  std::vector<std::string> custom_vocabulary;
  bool voice_commands_enabled = false;
  bool keep_audio = false;
  bool operator==(const StartupPreferences&) const = default;
};

// ---- JSON forms ---------------------------------------------------------------------------------------

// Strict readers: exact snake_case keys, unknown keys skipped, a repeated known key fails, required keys
// checked in order, the positional (array) form accepted. Text errors end in " at line L column C".
const json_read::Record<HistoryEntry>& history_entry_record();
const json_read::Record<OnboardingPrefs>& onboarding_prefs_record();
const json_read::Record<InterviewProfile>& interview_profile_record();
const json_read::Record<Config>& config_record();
const json_read::Record<StartupPreferences>& startup_preferences_record();

std::expected<Config, std::string> parse_config(std::string_view text);    // the text of config.json
std::expected<Config, std::string> config_from_value(const json& value);   // save_config's argument
std::expected<StartupPreferences, std::string> parse_startup_preferences(std::string_view text);

// Writers. The ordered values keep the record's member order; pretty is the file form (two-space
// indentation, no final newline), compact the command-answer form.
nlohmann::ordered_json to_ordered(const HistoryEntry& entry);
nlohmann::ordered_json to_ordered(const OnboardingPrefs& prefs);
nlohmann::ordered_json to_ordered(const InterviewProfile& profile);
nlohmann::ordered_json to_ordered(const Config& config);
nlohmann::ordered_json to_ordered(const StartupPreferences& prefs);
std::string to_pretty(const Config& config);
std::string to_compact(const Config& config);
std::string to_compact(const nlohmann::ordered_json& value);

// ---- the store ----------------------------------------------------------------------------------------

inline constexpr std::string_view NO_APP_FOLDER = "Could not determine AppData directory";
inline constexpr std::string_view WRITE_REFUSED =
    "Your saved sign-in could not be read, so nothing can be saved yet. Sign in again.";
inline constexpr std::string_view LOAD_REFUSED = "Your saved sign-in could not be read. Sign in again to continue.";
inline constexpr std::string_view PREFERENCES_UNREADABLE = "Could not read your saved preferences. Please try again.";
inline constexpr std::string_view PREFERENCES_UNPARSABLE =
    "Could not read your saved preferences. Your setup has not been reset.";

// True while a saved token cannot be read from the secret store, or a token kept in plain in the file
// cannot be moved into it; write_config and load_config refuse meanwhile.
extern std::atomic<bool> SECRET_STORAGE_UNAVAILABLE;

// config.json in the application folder; creates nothing.
std::expected<std::filesystem::path, std::string> config_path();

// Never fails: on any trouble it logs one "[config]" line and answers the default record (or, when a
// token cannot be resolved, the parsed record with every token empty and the calendar expiry 0).
Config read_config();
// read_config without the tokens (empty; expiries kept): never asks the secret store, so the main thread
// may call it at start-up.
Config read_config_without_tokens();

// Stores the tokens in the secret store and replaces config.json whole (temporary file and rename).
// A file that could not be read as a Config is first kept as config.json.corrupt-<time>.
Status write_config(const Config& config);

// One read, edit and write of the whole record under the settings lock, which every writer of
// config.json takes: in this process, and across processes by an flock on config.json.lock beside it. The edit may refuse (nothing is written) by returning
// an error. The lock is recursive: an edit may call read_config or update again.
Status update(const std::function<Status(Config&)>& edit);

// Drops the history entries older than history_days days (an unparsable time is kept).
void prune_history(Config& config);

// Copies the former application folder into a missing current one, once, at start-up.
void migrate_appdata();
// At start-up: the application folder made private as a whole (folders 0700, files 0600, links neither
// followed nor changed; earlier versions left some open), and the temporaries that killed writes left in
// it and in the meetings folder removed (paths::remove_stale_temporaries). Troubles are logged.
void tidy_app_folder();
Status copy_dir_recursive(const std::filesystem::path& source, const std::filesystem::path& target);

// ---- credentials ----------------------------------------------------------------------------------

inline constexpr std::string_view REFERENCE_PREFIX = "keychain:";

// The account of a token: lowercase hex SHA-256 of its bytes.
std::string account_for(std::string_view token);

// Empty stays empty; any other token is put into the secret store and becomes "keychain:<account>".
std::expected<std::string, std::string> encrypt_secret(std::string_view token);

struct Decoded {
  std::string token;
  bool is_reference = false;
  bool operator==(const Decoded&) const = default;
};
std::expected<Decoded, std::string> decode_secret(std::string_view stored);

namespace keychain {

inline constexpr std::string_view SERVICE = "com.zandorvine.app";
inline constexpr std::string_view NOT_SILENT =
    "Keychain could not be accessed silently. Unlock your login Keychain, then choose Try again.";
inline constexpr std::string_view READ_FAILED = "Your saved sign-in could not be read from the Keychain. Sign in again.";
inline constexpr std::string_view BAD_ENCODING = "Invalid saved credential encoding";
inline constexpr std::string_view STORE_FAILED =
    "Your sign-in could not be saved to Keychain. Automatic retries are paused. Unlock your login Keychain, then "
    "choose Try again.";
inline constexpr std::string_view OTHER_PLATFORM = "These saved credentials belong to another platform. Sign in again.";

// Each result (token or failure) is cached per account for the life of the process; a failed store is
// latched and answers every later store that the cache cannot answer, until forget_failures.
std::expected<std::string, std::string> read(std::string_view account);
Status store(std::string_view account, std::string_view token);
void remove(std::string_view account);
void forget_failures();

}  // namespace keychain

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

struct NewHistoryEntry {
  std::string text;
  std::optional<std::string> language;
  std::optional<std::string> style;
  std::optional<bool> translated;
  std::optional<std::string> app;
  std::optional<std::string> audio_path;
};
Status append_history(const NewHistoryEntry& entry);
// The pruned history, newest first (the pruned record is written back; a failed write is ignored).
std::vector<HistoryEntry> get_history();

// One stored dictation as a view into a settings read.
struct HistoryView {
  std::string_view time;
  std::string_view display_time;
  std::string_view text;
  std::optional<std::string_view> language;
  std::optional<std::string_view> style;
  std::optional<bool> translated;
  std::optional<std::string_view> app;
  std::optional<std::string_view> audio_path;
};
// The history as stored (not pruned), for readers of a long history that need no copy of it: the same
// entries read_config().history holds, under the same rules (an unreadable or invalid file gives none),
// read without resolving the tokens. The views are valid only during `use`. The read keeps its buffers
// for the next one (about two and a half times the file's size): fresh memory costs more than the
// parse itself.
void read_history(const std::function<void(std::span<const HistoryView>)>& use);

// RFC 3339 in UTC with "+00:00" and 0, 3, 6 or 9 fraction digits (the fewest that are exact).
std::string rfc3339_utc(std::chrono::system_clock::time_point when);
// "%-I:%M %p, %b %-d" in the local time zone, English month names.
std::string display_time(std::chrono::system_clock::time_point when);
// "%b %-d, %Y · %-I:%M %p" in the local time zone (Mar 7, 2026 · 9:05 PM): a meeting's display time.
std::string meeting_display_time(std::chrono::system_clock::time_point when);
// Seconds and nanoseconds since 1970 of an RFC 3339 date-time, or nothing when it does not parse.
struct Instant {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
  auto operator<=>(const Instant&) const = default;
};
std::optional<Instant> parse_rfc3339(std::string_view text);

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

// ---- the meeting library (config_meetings.cpp) --------------------------------------------------------
// The meetings folder and the checks every meeting command resolves its files through: an id from a page
// must be a UUID, a recording path must name <uuid>.wav, candidate-<uuid>.wav or mix-<uuid>.wav exactly
// inside the folder.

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

// The library commands' bodies (the window check is the command table's).
// The index's entries in file order; records the index does not list (a save stopped before the index
// was written) are put into it first, each before the first older entry.
std::expected<nlohmann::ordered_json, std::string> get_meetings();
std::expected<nlohmann::ordered_json, std::string> get_meeting(std::string_view id);
// Record, index entry and Markdown get the title; a write that fails is the answer ("Failed to write
// meeting: {e}", "Failed to write meetings index: {e}" with the record's old text put back, "Failed to
// write markdown: {e}").
Status rename_meeting(std::string_view id, std::string_view new_title);
// The index entry first, then <id>.json, .md, .wav; a failure is the answer ("Failed to delete meeting:
// {e}"), and index and records still agree: nothing removed when the index cannot be written, the entry
// put back when the record cannot be removed.
Status delete_meeting(std::string_view id);
Status open_meeting_file(std::string_view id);
// The title as the Markdown's first line shows it: every line break (CR LF, LF, CR) becomes one space.
std::string one_line_title(std::string_view title);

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

// The getters above answered from the record kept in memory alone (store::kept_record): the same answer,
// without reading the file, taking the settings lock or asking the secret store, so they never wait.
// Nothing when no settled record is kept or the file has changed since; the getter proper then answers.
std::optional<std::string> kept_interview_engine();
std::optional<std::string> kept_interview_answer_mode();
std::optional<std::string> kept_interview_answer_language();
std::optional<InterviewProfile> kept_interview_profile();
std::optional<bool> kept_stealth_mode();

}  // namespace config
