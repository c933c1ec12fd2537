#pragma once
// The settings record and its JSON forms: the default values, the records (members in writer order), the
// strict readers and the pretty and compact writers; below them what the other parts of the settings
// store share beyond the public face.

#include <atomic>
#include <cstddef>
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
#include <expected>
#include <string>

#include "core/json_read.hpp"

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

}  // namespace config

namespace config::record {

// One field list for the stored entry and for its view (HistoryView), so both read alike.
template <class H>
const json_read::Record<H>& history_fields() {
  using json_read::field;
  static const json_read::Record<H> r{"HistoryEntry",
                                      {
                                          field("time", &H::time),
                                          field("display_time", &H::display_time),
                                          field("text", &H::text),
                                          field("language", &H::language),
                                          field("style", &H::style),
                                          field("translated", &H::translated),
                                          field("app", &H::app),
                                          field("audio_path", &H::audio_path),
                                      }};
  return r;
}

// parse_config on a text it may keep as the parse's storage (no second copy of a long history).
std::expected<Config, std::string> parse_taking(std::string&& text);

// The file form (to_pretty) is written in three pieces, so that the store can keep the history's piece
// between writes and a write serialises only the entries that changed: the fields up to the history's
// opening bracket, the history's entries, and the rest.
struct WrittenHistory {
  std::string text;               // each entry's form followed by a comma
  std::size_t begin = 0;          // where the first entry's form starts (entries dropped since lie before it)
  std::vector<std::size_t> ends;  // where each entry's form ends (at its comma), one per entry
  std::string_view entries() const;  // the history's piece: the entries from `begin`, without the last comma
};
// Makes `w`, the written form of `before` (empty with it), the written form of `after`: entries of `after`
// found unchanged in `before`, in order, keep their text; the others are written afresh.
void rewrite(WrittenHistory& w, std::span<const HistoryEntry> before, std::span<const HistoryEntry> after);

struct PrettyParts {
  std::string head;  // up to the history's "["
  std::string tail;  // from the history's "]" (after its entries' line break and indentation) to the end
};
PrettyParts pretty_parts(const Config& c);

}  // namespace config::record
