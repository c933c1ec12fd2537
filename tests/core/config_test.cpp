// The settings store: the file format and its sub-records, the store on a real folder, the tokens behind
// references in an in-memory secret store, history, recordings folder, interview settings, the commands,
// and the store under concurrent writers and under a writer killed mid-write.

#include "core/config.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "core/config_store.hpp"
#include "app/lib.hpp"
#include "core/paths.hpp"
#include "support/eventually.hpp"
#include "support/headless_shell.hpp"
#include "support/log_capture.hpp"
#include "support/mounts.hpp"
#include "support/os_memory.hpp"
#include "testing_hooks.hpp"
#include "core/timing.hpp"

// POSIX leaves this declaration to the program. The tests that start child processes copy the
// array to build the children's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using config::Config;
using config::HistoryEntry;
using config::InterviewProfile;
using config::OnboardingPrefs;
using config::StartupPreferences;
using lib::json;
using testing_support::LogCapture;

// ---- helpers ------------------------------------------------------------------------------------------

fs::path app() { return *paths::app_folder(); }
// The folder is asked for on each call instead of being kept. app() dereferences the answer
// unchecked, so neither helper may be used while the home variables are unset.
fs::path config_file() { return app() / "config.json"; }

// Read in binary so that comparisons are byte for byte. A missing file gives an empty string, not
// an error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Truncates and rewrites the file in place, so an existing file keeps its inode, unlike a write by
// the store, which renames a new file over the old one. The tests on file identity depend on this
// difference. Missing parent folders are created.
void put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A file with the eight required keys and whatever else is given (raw JSON members).
std::string file_with(std::string_view extra = {}, std::string_view access = "", std::string_view refresh = "") {
  // Doubled braces are fmt's escape for single ones. `extra` is pasted in unchecked after the
  // history, with a comma only when there is something to paste, so it may repeat a required key
  // or hold a wrong type; the duplicate and type cases rely on that. The tokens are not escaped
  // and must not contain quotes.
  return fmt::format(
      R"({{"hotkey":"Alt+K","history_days":7,"last_email":"me@x.io","onboarding_complete":true,)"
      R"("launch_at_startup":false,"saved_access_token":"{}","saved_refresh_token":"{}","history":[]{}{}}})",
      access, refresh, extra.empty() ? "" : ",", extra);
}

std::string with_history(std::string_view entries) {
  std::string text = file_with();
  // The 12 characters replaced are `"history":[]`. The entries are raw JSON, so several may be
  // given with commas between them, and they need not be valid entries.
  return text.replace(text.find(R"("history":[])"), 12, fmt::format(R"("history":[{}])", entries));
}

// A history entry with the three required members, and optional ones set after.
HistoryEntry entry(std::string time, std::string display, std::string text) {
  HistoryEntry e;
  e.time = std::move(time);
  e.display_time = std::move(display);
  e.text = std::move(text);
  return e;
}
HistoryEntry translated(HistoryEntry e, bool value) {
  e.translated = value;
  return e;
}
config::NewHistoryEntry said(std::string text) {
  config::NewHistoryEntry e;
  e.text = std::move(text);
  return e;
}

// The reference is computed from the token itself, so equal tokens in different fields share one
// item in the secret store, and writing an unchanged token again gives the same text in the file.
std::string reference_to(std::string_view token) { return "keychain:" + config::account_for(token); }

// Matches the text anywhere in the name, not just at its end, and looks at the application folder
// alone, not at folders inside it.
std::vector<std::string> leftovers(std::string_view suffix) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(app())) {
    auto name = e.path().filename().string();
    if (name.find(suffix) != std::string::npos) out.push_back(name);
  }
  return out;
}

// Every case starts from an empty store: no settings file, an empty secret store and cache, the flag
// down, and a clock standing at 2026-03-05 14:07:09 UTC.
class Store : public ::testing::Test {
 protected:
  // Puts the process-wide state back to a known start. The secret backend comes first, then the
  // cache and the flag, which would otherwise carry answers and failures over from the test
  // before; the clock is set before it is installed, so nothing sees it at another time.
  void SetUp() override {
    mem_ = &os::install_memory_backend();
    config::keychain::reset_cache();
    config::reset_secret_storage_unavailable();
    clock_.set_now(start());
    timing::install(&clock_);
    (void)paths::ensure_private_dir(app());
    for (auto& e : fs::directory_iterator(app())) {
      // Files named debug.* are left, because the debug log keeps the file it once opened.
      if (!e.path().filename().string().starts_with("debug.")) fs::remove_all(e.path());
    }
  }
  // Both clocks are global, and the manual one is a member of this fixture, so it must be
  // uninstalled before the fixture is destroyed. The file clock is reset here for the tests that
  // replaced it, whether they passed or returned early.
  void TearDown() override {
    timing::install(nullptr);
    paths::set_file_clock(nullptr);
  }

  static system_clock::time_point start() { return sys_days{year{2026} / 3 / 5} + 14h + 7min + 9s; }

  os::MemorySecrets& secrets() { return mem_->secrets; }
  // Looks into the in-memory store itself, past the cache in config, so it shows what is really
  // stored and not what was once read.
  std::optional<std::string> item(std::string_view token) {
    return secrets().peek(config::keychain::SERVICE, config::account_for(token));
  }
  // The file as raw JSON, so tokens appear as the references written there, where read_config
  // would give the resolved tokens. It throws when the file is missing or is not JSON.
  json stored() { return json::parse(slurp(config_file())); }

  os::MemoryBackend* mem_ = nullptr;
  timing::ManualClock clock_;
};

// A record with every field away from its default and every optional member of the sub-records used.
Config full_record() {
  // The values are chosen to be hard to carry: a token with a quote and a newline, a history entry
  // without optional members beside one with all of them, non-ASCII text, a control character, and
  // the limits of the number fields. The tokens are plain here; a write to the store turns them
  // into references.
  Config c;
  c.hotkey = "Alt+Shift+D";
  c.history_days = 30;
  c.last_email = "ana@example.com";
  c.onboarding_complete = true;
  c.launch_at_startup = true;
  c.saved_access_token = "acc\"ess\ntoken";
  c.saved_refresh_token = "refresh/1";
  c.history = {
      entry("2026-03-05T14:07:09+00:00", "2:07 PM, Mar 5", "hello"),
      HistoryEntry{"2026-03-05T14:08:00.5+00:00", "2:08 PM, Mar 5", "tab\there \u00e9\u4e2d", "es", "Formal", false,
                   "Editor", "/a/b.wav"},
  };
  c.dictation_style = "casual";
  c.translate_to_en = true;
  c.processing_enabled = true;
  c.interview_profile = {"about", "resume\u0001"};
  c.copilot_layout = "side";
  c.interview_answer_mode = " Technical ";
  c.interview_answer_language = "es";
  c.interview_engine = "current";
  c.onboarding_prefs.role = "eng";
  // An empty list must survive as such and not be refilled with the three default modules.
  c.onboarding_prefs.enabled_modules = {};
  c.onboarding_prefs.ovik_tone = "raw";
  c.onboarding_prefs.belvane_apps = {"slack"};
  c.onboarding_prefs.belvane_autocap = "ask";
  c.onboarding_prefs.tormick_style = "script";
  c.onboarding_skipped = true;
  c.google_calendar_access_token = "g-access";
  c.google_calendar_refresh_token = "g-refresh";
  // The lowest signed 64-bit value. It is written as a subtraction because 9223372036854775808,
  // the number behind the minus sign, does not fit a signed 64-bit integer.
  c.google_calendar_expires_at = -9223372036854775807 - 1;
  c.custom_vocabulary = {"Zandorvine", "K8s"};
  c.voice_commands_enabled = true;
  c.keep_audio = true;
  c.audio_retention_days = 4294967295u;
  c.last_job_description = "jd";
  c.last_company = "co";
  c.last_project = "pr";
  c.stealth_mode = true;
  return c;
}

// The exact bytes the file should have: two-space indent, fields in fixed order, no newline at the
// end, non-ASCII text as UTF-8 and control characters escaped. An unset preference, tormick_agent,
// is written as null, whereas the unset members of the first history entry are left out.
const char* const FULL_PRETTY = R"({
  "hotkey": "Alt+Shift+D",
  "history_days": 30,
  "last_email": "ana@example.com",
  "onboarding_complete": true,
  "launch_at_startup": true,
  "saved_access_token": "acc\"ess\ntoken",
  "saved_refresh_token": "refresh/1",
  "history": [
    {
      "time": "2026-03-05T14:07:09+00:00",
      "display_time": "2:07 PM, Mar 5",
      "text": "hello"
    },
    {
      "time": "2026-03-05T14:08:00.5+00:00",
      "display_time": "2:08 PM, Mar 5",
      "text": "tab\there é中",
      "language": "es",
      "style": "Formal",
      "translated": false,
      "app": "Editor",
      "audio_path": "/a/b.wav"
    }
  ],
  "dictation_style": "casual",
  "translate_to_en": true,
  "processing_enabled": true,
  "interview_profile": {
    "about_me": "about",
    "resume": "resume\u0001"
  },
  "copilot_layout": "side",
  "interview_answer_mode": " Technical ",
  "interview_answer_language": "es",
  "interview_engine": "current",
  "onboarding_prefs": {
    "role": "eng",
    "enabled_modules": [],
    "ovik_tone": "raw",
    "belvane_apps": [
      "slack"
    ],
    "belvane_autocap": "ask",
    "tormick_agent": null,
    "tormick_style": "script"
  },
  "onboarding_skipped": true,
  "google_calendar_access_token": "g-access",
  "google_calendar_refresh_token": "g-refresh",
  "google_calendar_expires_at": -9223372036854775808,
  "custom_vocabulary": [
    "Zandorvine",
    "K8s"
  ],
  "voice_commands_enabled": true,
  "keep_audio": true,
  "audio_retention_days": 4294967295,
  "last_job_description": "jd",
  "last_company": "co",
  "last_project": "pr",
  "stealth_mode": true
})";

// The default record on one line. It serves both the format test and the load_config command,
// which must answer all of these fields even when no file exists.
const char* const DEFAULT_COMPACT =
    R"({"hotkey":"Control+Shift+Space","history_days":7,"last_email":"","onboarding_complete":false,)"
    R"("launch_at_startup":false,"saved_access_token":"","saved_refresh_token":"","history":[],)"
    R"("dictation_style":"spoken","translate_to_en":false,"processing_enabled":false,)"
    R"("interview_profile":{"about_me":"","resume":""},"copilot_layout":"top","interview_answer_mode":"manager",)"
    R"("interview_answer_language":"en","interview_engine":"hybrid","onboarding_prefs":{"role":null,)"
    R"("enabled_modules":["ovik","belvane","tormick"],"ovik_tone":"pro","belvane_apps":["zoom","meet","teams"],)"
    R"("belvane_autocap":"always","tormick_agent":null,"tormick_style":"bullet"},"onboarding_skipped":false,)"
    R"("google_calendar_access_token":"","google_calendar_refresh_token":"","google_calendar_expires_at":0,)"
    R"("custom_vocabulary":[],"voice_commands_enabled":false,"keep_audio":false,"audio_retention_days":7,)"
    R"("last_job_description":"","last_company":"","last_project":"","stealth_mode":false})";

// ---- the file format ------------------------------------------------------------------------------

TEST(ConfigFormat, BothWritersRoundTripByteForByte) {
  // Writing, reading and writing again catches a field that one side forgets: it would come back
  // as its default, and full_record() differs from the default nearly everywhere. The same is done
  // for the compact form, which must stay on one line.
  const Config c = full_record();
  EXPECT_EQ(config::to_pretty(c), FULL_PRETTY);
  auto back = config::parse_config(FULL_PRETTY);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, c);
  EXPECT_EQ(config::to_pretty(*back), FULL_PRETTY);

  const std::string compact = config::to_compact(c);
  EXPECT_EQ(compact.find('\n'), std::string::npos);
  auto from_compact = config::parse_config(compact);
  ASSERT_TRUE(from_compact) << from_compact.error();
  EXPECT_EQ(*from_compact, c);
  EXPECT_EQ(config::to_compact(*from_compact), compact);
  // the value reader (save_config's argument) reads what the compact writer gives
  auto from_value = config::config_from_value(json::parse(compact));
  ASSERT_TRUE(from_value) << from_value.error();
  EXPECT_EQ(*from_value, c);
}

TEST(ConfigFormat, DefaultRecordForms) {
  EXPECT_EQ(Config::default_record(), Config{});
  EXPECT_EQ(config::to_compact(Config::default_record()), DEFAULT_COMPACT);
  const std::string pretty = config::to_pretty(Config::default_record());
  EXPECT_TRUE(pretty.starts_with("{\n  \"hotkey\": \"Control+Shift+Space\",\n"));
  EXPECT_TRUE(pretty.ends_with("\n  \"stealth_mode\": false\n}"));
  EXPECT_NE(pretty.find("\"history\": [],"), std::string::npos);
  // Of the 29 fields, 27 take one line each, interview_profile takes 4 and onboarding_prefs 17,
  // its two lists taking 5 each. That is 48 lines, plus the outer braces 50, so 49 newlines and
  // none at the end.
  EXPECT_EQ(std::count(pretty.begin(), pretty.end(), '\n'), 49);
}

TEST(ConfigFormat, StringsAreEscapedAsJsonAndReadBackUnchanged) {
  Config c;
  c.saved_access_token = "q\"b\\s/\b\f\n\r\t\x01\x1f\x7f\u00fc";
  const std::string compact = config::to_compact(c);
  EXPECT_NE(compact.find(R"("saved_access_token":"q\"b\\s/\b\f\n\r\t\u0001\u001f)"
                         "\x7f\u00fc\""),
            std::string::npos)
      << compact;
  auto back = config::parse_config(compact);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->saved_access_token, c.saved_access_token);
}

// The file form as the JSON library writes the whole record: the form the file has always had.
std::string whole_serialisation(const Config& c) {
  // The replace handler writes U+FFFD for bytes that are not UTF-8; with the library's default
  // handler dump() would throw on them. This is the reference that the store's own writer is
  // measured against.
  return config::to_ordered(c).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

TEST(ConfigFormat, ThePrettyWriterWritesWhatTheWholeSerialisationWrites) {
  // Text that is escaped, kept, or not UTF-8 at all (replaced by the library's rule), in every place a
  // string can stand.
  const std::vector<std::string> texts = {
      "",
      "plain",
      "q\"b\\s/\b\f\n\r\t\x01\x1f\x7f",
      "\u00e9\u4e2d\U0001F600 \u2028",
      std::string("nul\0inside", 10),
      "\x80 stray continuation",
      "cut short \xe4\xb8",
      "\xc0\x80 overlong",
      "\xed\xa0\x80 surrogate",
      "\xf4\x90\x80\x80 past the last code point",
      "\xf5\xff bad leads",
      "ok \xe2\x82 then \xc3\xa9",
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(testing::PrintToString(t));
    // The same text goes into a plain field, a list, a nullable preference and the members of a
    // history entry, since each of these places could be escaped by different code.
    Config c = full_record();
    c.hotkey = t;
    c.custom_vocabulary = {t, "x"};
    c.onboarding_prefs.tormick_agent = t;
    HistoryEntry e = entry(t, t, t);
    e.language = t;
    e.style = t;
    e.app = t;
    e.audio_path = t;
    c.history.push_back(e);
    c.history.push_back(translated(entry("t", "d", t), true));
    EXPECT_EQ(config::to_pretty(c), whole_serialisation(c));
    // Empty lists take another form, [] on the same line, with the comma placed accordingly, so
    // they are compared as well.
    c.history.clear();
    c.custom_vocabulary.clear();
    EXPECT_EQ(config::to_pretty(c), whole_serialisation(c));
  }
}

TEST(ConfigFormat, OnlyTheEightRequiredKeysGiveTheDefaultsForTheRest) {
  auto c = config::parse_config(file_with());
  ASSERT_TRUE(c) << c.error();
  // history_days and launch_at_startup are not set here because the file gives 7 and false, which
  // are the defaults anyway.
  Config expect;
  expect.hotkey = "Alt+K";
  expect.last_email = "me@x.io";
  expect.onboarding_complete = true;
  EXPECT_EQ(*c, expect);
}

// A text that fails, the reader's message, and where reading stopped: just after the last occurrence of
// `after` (a value, or a repeated key), or at the end of the text (missing fields, after the closing brace).
struct Bad {
  std::string text;
  std::string message;
  std::string after = {};
  std::string with_position() const {
    // Columns count from 1 and name the last character read. In `{"hotkey":"A","hotkey":"A"}` the
    // second key starts at offset 14 and is 8 long, so the column is 22. An empty `after` means
    // the whole text was read: `{}` gives 2, and an empty text 0.
    size_t column = after.empty() ? text.size() : text.rfind(after) + after.size();
    return fmt::format("{} at line 1 column {}", message, column);
  }
};

// Built once, on first use, and shared by the tests of the reader, the store and the history
// views, so a text added here is tried in all three.
const std::vector<Bad>& bad_texts() {
  static const std::vector<Bad> cases = [] {
    // The closing quote in the searched text matters: without it, `history_days` would match first
    // and the cut would take most of the record away.
    const std::string no_history = file_with().substr(0, file_with().find(R"(,"history")")) + "}";
    // A whole number outside the field's range is an invalid value, but a number the JSON reader
    // can only hold as floating point is an invalid type. 9223372036854775808 still fits an
    // unsigned 64-bit integer; -9223372036854775809 fits none and becomes -9.223372036854776e+18.
    // 7e0 counts as floating point too, although its value is whole.
    return std::vector<Bad>{
        {"{}", "missing field `hotkey`"},
        {R"({"Hotkey":"A"})", "missing field `hotkey`"},
        {R"({"hotkey":"A","last_email":""})", "missing field `history_days`"},
        {no_history, "missing field `history`"},
        {R"({"hotkey":"A","hotkey":"A"})", "duplicate field `hotkey`", R"("hotkey")"},
        {file_with(R"("history_days":7)"), "duplicate field `history_days`", R"("history_days")"},
        {file_with(R"("stealth_mode":null)"), "invalid type: null, expected a boolean", "null"},
        {file_with(R"("stealth_mode":"yes")"), "invalid type: string, expected a boolean", R"("yes")"},
        {file_with(R"("custom_vocabulary":null)"), "invalid type: null, expected a sequence", "null"},
        {file_with(R"("custom_vocabulary":["a",1])"), "invalid type: integer `1`, expected a string", "1"},
        {file_with(R"("audio_retention_days":-1)"), "invalid value: integer `-1`, expected u32", "-1"},
        {file_with(R"("audio_retention_days":4294967296)"), "invalid value: integer `4294967296`, expected u32",
         "4294967296"},
        {file_with(R"("audio_retention_days":7.5)"), "invalid type: floating point `7.5`, expected u32", "7.5"},
        {file_with(R"("audio_retention_days":7e0)"), "invalid type: floating point `7.0`, expected u32", "7e0"},
        {file_with(R"("google_calendar_expires_at":9223372036854775808)"),
         "invalid value: integer `9223372036854775808`, expected i64", "9223372036854775808"},
        {file_with(R"("google_calendar_expires_at":-9223372036854775809)"),
         "invalid type: floating point `-9.223372036854776e+18`, expected i64", "-9223372036854775809"},
        {R"("x")", "invalid type: string, expected struct Config", R"("x")"},
        {with_history(R"({"time":"t","display_time":"d"})"), "missing field `text`", R"("d"})"},
        {with_history(R"(["t","d"])"), "invalid length 2, expected struct HistoryEntry with 8 elements", R"(["t","d"])"},
        {with_history(R"(["t","d","x",null,null,null,null,null,null])"),
         "invalid length 9, expected struct HistoryEntry with 8 elements", "null]"},
    };
  }();
  return cases;
}

// Each failing text, read as config.json (with the position) and, where it can be a parsed value, as
// save_config's argument (without one).
TEST(ConfigFormat, BadTextsFailWithTheReadersText) {
  for (const auto& c : bad_texts()) {
    SCOPED_TRACE(c.text);
    auto r = config::parse_config(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.with_position());
    // A parsed JSON object holds one member per key, so the repetition is gone before
    // config_from_value could see it; only the text reader can report it.
    if (c.message.starts_with("duplicate")) continue;
    auto v = config::config_from_value(json::parse(c.text));
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error(), c.message);
  }
}

TEST(ConfigFormat, SyntaxErrorsCarryLineAndColumn) {
  auto r = config::parse_config("{\n  \"hotkey\": tru\n}");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("invalid literal at line ")) << r.error();
  // A complete record followed by something else: the reader must also check that the input ends
  // after the value.
  r = config::parse_config(file_with() + " x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("trailing characters at line 1")) << r.error();
}

TEST(ConfigFormat, UnknownKeysAreDroppedAndNeverWritten) {
  // Unknown members are ignored whatever they hold, nested lists and objects included. Since the
  // record has no place for them, the next write removes them from the file.
  auto c = config::config_from_value(json::parse(file_with(R"("remember_me":true,"extra":{"a":[1,{}]})")));
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(config::to_compact(*c).find("remember_me"), std::string::npos);
  EXPECT_EQ(config::to_pretty(*c).find("extra"), std::string::npos);
}

TEST(ConfigFormat, ArrayFormTakesTheFieldsInOrder) {
  // These are the eight required fields in file order; the fields after them take their defaults,
  // as they do when keys are absent. Seven elements leave out history and are refused by length.
  auto eight = json::parse(R"(["Alt+A",3,"e",true,false,"a","r",[]])");
  auto c = config::config_from_value(eight);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->hotkey, "Alt+A");
  EXPECT_EQ(c->history_days, 3u);
  EXPECT_EQ(c->saved_refresh_token, "r");
  EXPECT_EQ(c->dictation_style, "spoken");
  EXPECT_EQ(c->audio_retention_days, 7u);

  auto seven = eight;
  seven.erase(7);
  auto r = config::config_from_value(seven);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid length 7, expected struct Config with 29 elements");

  json as_array = json::array();
  // Ordered JSON keeps the members in field order. The plain json type sorts its keys, and the
  // array built from it would put values under the wrong fields.
  const auto members = nlohmann::ordered_json::parse(config::to_compact(full_record()));
  for (auto& [k, v] : members.items()) as_array.push_back(json(v));
  auto from_array = config::config_from_value(as_array);
  ASSERT_TRUE(from_array) << from_array.error();
  EXPECT_EQ(*from_array, full_record());
  // One element more than the 29 fields: surplus elements are an error, in contrast to unknown
  // keys in the object form, which are dropped.
  as_array.push_back(1);
  auto too_long = config::config_from_value(as_array);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "invalid length 30, expected struct Config with 29 elements");
}

// ---- the sub-records ------------------------------------------------------------------------------

TEST(SubRecords, HistoryEntries) {
  // An entry without a `read` value is one that must fail, and then `error` holds the message up
  // to the position, which the check below leaves open.
  struct Case {
    std::string entry;
    std::optional<HistoryEntry> read;  // or the error
    std::string error = {};
  };
  // Null for an optional member reads as absent, while null for a required one is a wrong type.
  // The array form is taken with three and with eight elements and refused with two and nine, and
  // a translated of false stays distinct from one that was not given.
  const std::vector<Case> cases = {
      {R"({"time":"t","display_time":"d","text":"x"})", entry("t", "d", "x")},
      {R"({"time":"t","display_time":"d","text":"x","language":null,"translated":false})",
       translated(entry("t", "d", "x"), false)},
      {R"(["t","d","x"])", entry("t", "d", "x")},
      {R"(["t","d","x",null,"s",true,"a","p"])",
       HistoryEntry{"t", "d", "x", std::nullopt, "s", true, "a", "p"}},
      {R"({})", std::nullopt, "missing field `time`"},
      {R"({"time":"t","display_time":"d"})", std::nullopt, "missing field `text`"},
      {R"({"time":"t","display_time":"d","text":null})", std::nullopt, "invalid type: null, expected a string"},
      {R"(["t","d"])", std::nullopt, "invalid length 2, expected struct HistoryEntry with 8 elements"},
      {R"(["t","d","x",null,null,null,null,null,null])", std::nullopt,
       "invalid length 9, expected struct HistoryEntry with 8 elements"},
      {R"("t")", std::nullopt, "invalid type: string, expected struct HistoryEntry"},
      {R"({"time":"t","time":"t","display_time":"d","text":"x"})", std::nullopt, "duplicate field `time`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto r = config::parse_config(with_history(c.entry));
    if (c.read) {
      ASSERT_TRUE(r) << r.error();
      ASSERT_EQ(r->history.size(), 1u);
      EXPECT_EQ(r->history[0], *c.read);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with(c.error + " at line 1 column ")) << r.error();
    }
  }
  // written back: absent members left out, never null; false stays false
  EXPECT_EQ(config::to_ordered(translated(entry("t", "d", "x"), false)).dump(),
            R"({"time":"t","display_time":"d","text":"x","translated":false})");
}

TEST(SubRecords, OnboardingPrefs) {
  // Wraps the given preferences into an otherwise good file, so a failure can only come from them.
  auto read = [](std::string_view prefs) { return config::parse_config(file_with(fmt::format(R"("onboarding_prefs":{})", prefs))); };
  auto empty = read("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->onboarding_prefs, OnboardingPrefs::default_record());
  EXPECT_EQ(config::to_ordered(empty->onboarding_prefs).dump(),
            R"({"role":null,"enabled_modules":["ovik","belvane","tormick"],"ovik_tone":"pro",)"
            R"("belvane_apps":["zoom","meet","teams"],"belvane_autocap":"always","tormick_agent":null,)"
            R"("tormick_style":"bullet"})");
  // Given values win over defaults even when they are empty or not a known choice: the reader
  // checks types here, not the meaning of the words.
  auto kept = read(R"({"role":null,"enabled_modules":[],"ovik_tone":"weird","tormick_agent":"swe"})");
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_FALSE(kept->onboarding_prefs.role);
  EXPECT_TRUE(kept->onboarding_prefs.enabled_modules.empty());
  EXPECT_EQ(kept->onboarding_prefs.ovik_tone, "weird");
  EXPECT_EQ(kept->onboarding_prefs.tormick_agent, "swe");
  // A short array fills the first fields and leaves the rest at their defaults, so no minimum
  // length applies to this record.
  auto positional = read(R"(["pm",["ovik"]])");
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->onboarding_prefs.role, "pm");
  EXPECT_EQ(positional->onboarding_prefs.ovik_tone, "pro");
  // Only role and tormick_agent may be null. The last text has eight elements for a record of
  // seven fields.
  for (auto bad : {R"({"ovik_tone":null})", R"({"enabled_modules":null})", R"({"role":"a","role":"b"})",
                   R"([null,[],"a",[],"b",null,"c",1])"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(read(bad));
  }
  EXPECT_TRUE(read(R"({"role":"a","role":"b"})").error().starts_with("duplicate field `role`"));
}

TEST(SubRecords, InterviewProfile) {
  auto read = [](std::string_view p) { return config::parse_config(file_with(fmt::format(R"("interview_profile":{})", p))); };
  // Unlike the preferences, a profile that is present must have both members; only leaving out the
  // whole profile gives the empty one, as the last check shows. The key aboutMe is merely unknown
  // here, so the complaint is about the absent about_me.
  auto both = read(R"({"about_me":"a","resume":"r"})");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->interview_profile, (InterviewProfile{"a", "r"}));
  EXPECT_EQ(read(R"(["a","r"])")->interview_profile, (InterviewProfile{"a", "r"}));
  EXPECT_TRUE(read(R"({"about_me":"a"})").error().starts_with("missing field `resume` at")) << read(R"({"about_me":"a"})").error();
  EXPECT_TRUE(read(R"({"aboutMe":"a","resume":"r"})").error().starts_with("missing field `about_me` at"));
  EXPECT_TRUE(read(R"(["a"])").error().starts_with("invalid length 1, expected struct InterviewProfile with 2 elements"));
  EXPECT_EQ(config::parse_config(file_with())->interview_profile, InterviewProfile{});
}

// This reader goes through the same file as the full one but needs none of its required keys, so
// startup can go on with a file that read_config would reject. A history_days of -1 passes because
// that key is not its own; its own keys are still checked for type and repetition.
TEST(SubRecords, StartupPreferencesReadOnlyTheirOwnKeys) {
  auto defaults = config::parse_startup_preferences("{}");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(*defaults, StartupPreferences{});
  EXPECT_EQ(config::to_compact(config::to_ordered(*defaults)),
            R"({"onboarding_complete":false,"onboarding_skipped":false,"translate_to_en":false,)"
            R"("processing_enabled":false,"custom_vocabulary":[],"voice_commands_enabled":false,"keep_audio":false})");
  auto one = config::parse_startup_preferences(R"({"onboarding_complete":true,"history_days":-1,"x":[{}]})");
  ASSERT_TRUE(one) << one.error();
  EXPECT_TRUE(one->onboarding_complete);
  EXPECT_FALSE(one->keep_audio);
  EXPECT_TRUE(config::parse_startup_preferences(R"([true,false,true])")->translate_to_en);
  for (auto bad : {R"({"custom_vocabulary":null})", R"({"keep_audio":true,"keep_audio":true})", "[]x", "3",
                   "[1,2,3,4,5,6,7,8]"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(config::parse_startup_preferences(bad));
  }
}

// ---- the store ------------------------------------------------------------------------------------

TEST_F(Store, FirstStartReadsDefaultsAndTheFirstWriteCreatesAPrivateFile) {
  LogCapture log;
  EXPECT_EQ(config::read_config(), Config{});
  EXPECT_EQ(config::read_config(), Config{});
  // Two equal lines, one for each read: a missing file is reported on every read, with the
  // system's text for it, and the defaults are returned.
  EXPECT_EQ(log.lines(), (std::vector<std::string>(
                             2, fmt::format("[config] read failed \"{}\": No such file or directory, using defaults",
                                            config_file().string()))));
  Config c;
  c.hotkey = "Alt+Z";
  ASSERT_TRUE(config::write_config(c));
  // The file holds the pretty form byte for byte, and both the file and its folder are open to the
  // owner alone.
  EXPECT_EQ(slurp(config_file()), config::to_pretty(c));
  EXPECT_EQ(fs::status(config_file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(app()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(config::read_config(), c);
  EXPECT_TRUE(leftovers(".tmp").empty());
}

TEST_F(Store, WriteCreatesMissingFoldersPrivately) {
  // Copied into a string because the pointer from getenv may no longer be valid once the variable
  // is set anew.
  const auto saved = std::string(std::getenv("XDG_DATA_HOME"));
  const auto root = app().parent_path() / "elsewhere" / "deeper";
  LogCapture log;  // opens the log before the folder moves
  ::setenv("XDG_DATA_HOME", root.c_str(), 1);
  // The result is checked only after the variable is back, so that a failing assertion cannot
  // leave later tests working in this folder.
  auto w = config::write_config(Config{});
  ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  ASSERT_TRUE(w) << w.error();
  // The folders created on the way are private too, not just the last one.
  EXPECT_EQ(fs::status(root / "Zandorvine").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(root).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(fs::exists(root / "Zandorvine" / "config.json"));
  fs::remove_all(app().parent_path() / "elsewhere");
}

TEST_F(Store, BadFilesGiveDefaultsWithTheReadersTextAndTheirBytesSurviveTheNextWrite) {
  std::vector<Bad> cases = bad_texts();
  cases.push_back({"not json", "invalid literal", "no"});
  cases.push_back({"", "EOF while parsing a value", ""});
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Removes what the previous case left, the copies kept aside included, so that the count at
    // the end of the loop belongs to this case alone.
    for (auto& e : fs::directory_iterator(app()))
      if (e.path().filename().string().starts_with("config.json")) fs::remove(e.path());
    // One second more for each case gives each copy its own time in its name: the first case is at
    // 14:07:10. The expression below carries into the minutes from the 51st case on.
    clock_.set_now(start() + seconds(++n));
    put(config_file(), c.text);
    LogCapture log;
    // Both the parse error and the place of the kept copy must be logged, in this order, and the
    // caller still gets usable defaults.
    EXPECT_EQ(config::read_config(), Config{});
    // the first read keeps the bytes aside (a link: the file itself stays as it is)
    const auto aside = app() / fmt::format("config.json.corrupt-20260305T14{:02}{:02}Z", 7 + (9 + n) / 60, (9 + n) % 60);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               fmt::format("[config] parse failed: {}, using defaults", c.with_position()),
                               fmt::format("[config] \"{}\" could not be read as settings; kept it as \"{}\"",
                                           config_file().string(), aside.string())}));
    EXPECT_EQ(slurp(config_file()), c.text);  // reading never changes the file
    EXPECT_EQ(slurp(aside), c.text);

    ASSERT_TRUE(config::set_stealth_mode(true));
    // The copy is a second link to the same file. It keeps the old bytes because the write puts a
    // new file in its place; writing into the old file would have changed both names.
    EXPECT_EQ(slurp(aside), c.text);
    EXPECT_TRUE(config::read_config().stealth_mode);
    int copies = 0;
    for (auto& e : fs::directory_iterator(app())) copies += e.path().filename().string().starts_with("config.json.corrupt-");
    EXPECT_EQ(copies, 1) << "the write kept the same bytes aside again";
  }
}

// The clock stands still, so both copies would get the same name; the second takes the suffix -1
// and the first is not overwritten. No read comes before the writes, so a write must itself keep
// aside what it cannot read.
TEST_F(Store, AnotherUnreadableFileInTheSameSecondGetsItsOwnName) {
  put(config_file(), "first");
  ASSERT_TRUE(config::write_config(Config{}));
  put(config_file(), "second");
  ASSERT_TRUE(config::write_config(Config{}));
  EXPECT_EQ(slurp(app() / "config.json.corrupt-20260305T140709Z"), "first");
  EXPECT_EQ(slurp(app() / "config.json.corrupt-20260305T140709Z-1"), "second");
}

TEST_F(Store, AFailedWriteLeavesTheFileAndNoTemporaryFile) {
  // a folder where the file should be: the rename over it fails
  fs::create_directories(config_file() / "inside");
  LogCapture log;
  auto w = config::write_config(Config{});
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().starts_with("Failed to write config: ")) << w.error();
  // The temporary file exists by the time the rename fails, so the failing path has to remove it.
  EXPECT_TRUE(leftovers(".tmp").empty());
  EXPECT_TRUE(fs::is_directory(config_file() / "inside"));
  ASSERT_FALSE(log.lines_with("[config] failed to write").empty());
  EXPECT_TRUE(log.lines_with("[config] failed to write").back().starts_with(
      fmt::format("[config] failed to write \"{}\": ", config_file().string())));
}

TEST_F(Store, AFolderThatCannotBeCreatedFailsTheWrite) {
  const auto saved = std::string(std::getenv("XDG_DATA_HOME"));
  // A regular file in the place of the data folder: nothing can be created below it, so the write
  // fails before any file is opened for writing.
  put(app() / "plain-file", "x");
  LogCapture log;
  ::setenv("XDG_DATA_HOME", (app() / "plain-file").c_str(), 1);
  auto w = config::write_config(Config{});
  ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().starts_with("Failed to create config directory: ")) << w.error();
  EXPECT_EQ(log.lines_with("[config] failed to create directory: ").size(), 1u);
}

TEST_F(Store, NoHomeFolderMeansDefaultsAndAnError) {
  // Both values are copied before the variables are unset, and the five calls run before anything
  // is checked, so the environment is back even when a check fails.
  const auto home = std::string(std::getenv("HOME"));
  const auto data = std::string(std::getenv("XDG_DATA_HOME"));
  LogCapture log;
  ::unsetenv("HOME");
  ::unsetenv("XDG_DATA_HOME");
  auto path = config::config_path();
  auto c = config::read_config();
  auto w = config::write_config(Config{});
  auto prefs = config::load_startup_preferences();
  auto audio = config::audio_dir();
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  EXPECT_EQ(path.error(), "Could not determine AppData directory");
  EXPECT_EQ(c, Config{});
  EXPECT_EQ(w.error(), "Could not determine AppData directory");
  EXPECT_EQ(prefs.error(), "Could not determine AppData directory");
  EXPECT_EQ(audio.error(), "Could not determine AppData directory");
  // read_config has no way to return an error, so it alone logs one; the other calls hand theirs
  // to the caller.
  EXPECT_EQ(log.lines_with("[config]"),
            (std::vector<std::string>{
                "[config] config_path() failed: Could not determine AppData directory, using defaults"}));
}

// ---- the kept record ----------------------------------------------------------------------------------

// The file system's clock, replaced: far ahead, every file time is older (identities are settled); at 0,
// none is (every read must read the file).
std::int64_t far_ahead() { return std::numeric_limits<std::int64_t>::max(); }
std::int64_t at_zero() { return 0; }

// Gives the full nanosecond time, because the identity tests change it by a single nanosecond.
timespec mtime_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mtim;
}
// Sets access and modification time alike. The assertion returns from this helper only, not from
// the test that calls it.
void set_mtime_to(const fs::path& p, timespec t) {
  timespec ts[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

TEST_F(Store, TheParsedRecordIsKeptWhileTheFileKeepsItsIdentity) {
  paths::set_file_clock(far_ahead);
  Config c;
  c.interview_answer_mode = "technical";
  c.saved_access_token = "a";
  ASSERT_TRUE(config::write_config(c));
  // Counted after the write: the record just written is kept, so the five calls that follow must
  // not open the file at all.
  const auto reads = config::store::file_reads();
  EXPECT_EQ(config::get_interview_answer_mode(), "technical");  // our own write is the kept record
  EXPECT_FALSE(config::get_stealth_mode());
  EXPECT_TRUE(config::has_saved_session());
  EXPECT_EQ(config::read_config(), c);
  EXPECT_EQ(config::store::file_reads(), reads);

  // Another process changes the file (put() rewrites it in place): any part of the identity that changes
  // makes the next read read it.
  auto with_hotkey = [](std::string_view hotkey) {
    // The hotkey is the one part that varies. Names of equal length keep the file size equal,
    // which lets the cases below choose whether the size changes.
    std::string text = file_with(R"("stealth_mode":true)");
    return text.replace(text.find("Alt+K"), 5, hotkey);
  };
  put(config_file(), with_hotkey("Alt+K"));
  EXPECT_TRUE(config::get_stealth_mode());
  // A single read serves both calls: the first picks up the foreign change, the second finds the
  // new record kept.
  EXPECT_EQ(config::store::file_reads(), reads + 1);
  EXPECT_EQ(config::read_config().hotkey, "Alt+K");
  EXPECT_EQ(config::store::file_reads(), reads + 1);

  struct Change {
    const char* what;
    std::function<void()> make;
    std::string hotkey;
  };
  // Each case changes one part of the identity and holds the others. Alt+J is as long as Alt+K, so
  // only the time differs; Alt+JJ is one longer with the time put back; Alt+KK has the size and
  // time of its forerunner but arrives by rename, with another inode.
  const std::vector<Change> changes = {
      {"one nanosecond of modification time",
       [&] {
         const timespec t = mtime_of(config_file());
         put(config_file(), with_hotkey("Alt+J"));
         // Adding a nanosecond to 999999999 has to carry into the seconds, as utimensat refuses a
         // larger nanosecond part.
         set_mtime_to(config_file(), t.tv_nsec == 999999999 ? timespec{t.tv_sec + 1, 0} : timespec{t.tv_sec, t.tv_nsec + 1});
       },
       "Alt+J"},
      {"the size",
       [&] {
         const timespec t = mtime_of(config_file());
         put(config_file(), with_hotkey("Alt+JJ"));
         set_mtime_to(config_file(), t);
       },
       "Alt+JJ"},
      {"the inode",
       [&] {
         put(app() / "other.json", with_hotkey("Alt+KK"));
         set_mtime_to(app() / "other.json", mtime_of(config_file()));
         fs::rename(app() / "other.json", config_file());
       },
       "Alt+KK"},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.what);
    change.make();
    EXPECT_EQ(config::read_config().hotkey, change.hotkey);
  }

  // A rewrite that keeps all of it (size, time set back, inode) is not seen: the identity is the test.
  const timespec t = mtime_of(config_file());
  // Alt+JK has the length of Alt+KK and the file is rewritten in place. The change time of the
  // inode cannot be put back this way, so it is evidently not a part of the identity.
  put(config_file(), with_hotkey("Alt+JK"));
  set_mtime_to(config_file(), t);
  EXPECT_EQ(config::read_config().hotkey, "Alt+KK");
}

TEST_F(Store, AFileTimeNotOlderThanTheFileClockIsNeverTrusted) {
  // Within one tick of the clock file times are stamped from, a rewrite in place of the same size keeps
  // the time: such a record is read again each time.
  paths::set_file_clock(at_zero);
  put(config_file(), file_with());
  EXPECT_EQ(config::read_config().hotkey, "Alt+K");
  const timespec t = mtime_of(config_file());
  const std::string alt_j = file_with().replace(file_with().find("Alt+K"), 5, "Alt+J");
  put(config_file(), alt_j);
  // Same size, same inode and the old time: to the identity check alone this file looks unchanged,
  // as it would after two writes within one clock tick.
  set_mtime_to(config_file(), t);
  const auto reads = config::store::file_reads();
  EXPECT_EQ(config::read_config().hotkey, "Alt+J");
  ASSERT_TRUE(config::set_stealth_mode(true));
  EXPECT_TRUE(config::get_stealth_mode());
  // read_config reads once, set_stealth_mode reads once to change the record and once more for the
  // file it replaces, and get_stealth_mode reads once: four.
  EXPECT_EQ(config::store::file_reads(), reads + 4);  // the write reads the file it replaces, too
}

TEST_F(Store, AKeptUnreadableFileStillLogsEachReadAndIsKeptAsideOnce) {
  paths::set_file_clock(far_ahead);
  put(config_file(), "not json");
  LogCapture log;
  EXPECT_EQ(config::read_config(), Config{});
  EXPECT_FALSE(config::get_stealth_mode());
  const auto lines = log.lines_with("[config]");
  // The first read logs the parse error and the copy, the second the parse error again. A kept
  // failure therefore still logs, but makes no second copy.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("[config] parse failed: ")) << lines[0];
  EXPECT_TRUE(lines[1].find("could not be read as settings; kept it as") != std::string::npos) << lines[1];
  EXPECT_EQ(lines[2], lines[0]);
  ASSERT_TRUE(config::set_stealth_mode(true));
  EXPECT_EQ(slurp(app() / "config.json.corrupt-20260305T140709Z"), "not json");
  // After the write the record is a good one again and is kept, so this getter costs no file read.
  const auto reads = config::store::file_reads();
  EXPECT_TRUE(config::get_stealth_mode());
  EXPECT_EQ(config::store::file_reads(), reads);
}

// The main window hears once that the settings could not be read, and where the old file went.
class UnreadableSettings : public Store {
 protected:
  // Payloads in the order sent, with a check on the way that each went to the main window.
  std::vector<json> told() {
    std::vector<json> out;
    for (const auto& e : shell_.events_named("settings-unreadable")) {
      EXPECT_EQ(e.target, "main");
      out.push_back(e.payload);
    }
    return out;
  }
  // Built together with the fixture, so it is there to record events before a test body runs.
  testing_support::HeadlessShell shell_;
};

TEST_F(UnreadableSettings, TheMainWindowIsToldOnceForEachUnreadableFile) {
  const auto first = app() / "config.json.corrupt-20260305T140709Z";
  put(config_file(), "not json");
  // Three different ways of reading the same bad file give one event: telling is tied to the file,
  // not to the call.
  EXPECT_EQ(config::read_config(), Config{});
  EXPECT_EQ(config::read_config_without_tokens(), Config{});
  EXPECT_FALSE(config::get_stealth_mode());
  EXPECT_EQ(told(), (std::vector<json>{{{"keptAs", first.string()}}}));
  ASSERT_TRUE(config::set_stealth_mode(true));
  EXPECT_TRUE(config::read_config().stealth_mode);
  EXPECT_EQ(told().size(), 1u) << "the write replaced the file the window was told of, and no more";

  // garbled again later: told again, with the new copy's name
  put(config_file(), "{\"hotkey\":");
  EXPECT_EQ(config::read_config(), Config{});
  EXPECT_EQ(told(), (std::vector<json>{{{"keptAs", first.string()}}, {{"keptAs", first.string() + "-1"}}}));
  EXPECT_EQ(slurp(app() / "config.json.corrupt-20260305T140709Z-1"), "{\"hotkey\":");
}

TEST_F(UnreadableSettings, AWriteOverAnUnreadFileTellsOnceItIsDone) {
  // Valid JSON, but an array too short to be a settings record, so it is kept aside like any other
  // unreadable text.
  put(config_file(), "[]");
  ASSERT_TRUE(config::write_config(Config{}));
  EXPECT_EQ(told(), (std::vector<json>{{{"keptAs", (app() / "config.json.corrupt-20260305T140709Z").string()}}}));
  // The write has already told the window, and the file is good now, so this read must not add an
  // event.
  EXPECT_EQ(config::read_config(), Config{});
  EXPECT_EQ(told().size(), 1u);
}

TEST_F(UnreadableSettings, AFileThatCannotBeKeptAsideIsToldOfAsSuch) {
  put(config_file(), "not json");
  // On a read-only folder the link for the copy cannot be made, which is the condition under test.
  // Mounting needs rights the test process may not have, hence the skip.
  if (auto ro = testing_support::mount_read_only(app()); !ro) {
    GTEST_SKIP() << "this program may not mount here, so the case is not run: " << ro.error();
  }
  EXPECT_EQ(config::read_config(), Config{});
  EXPECT_EQ(config::read_config(), Config{});
  // Unmounted before the next checks so that the folder can be emptied again for the following
  // test.
  testing_support::unmount(app());
  // A null name tells the page that no copy exists. The second read finds the same file and stays
  // silent.
  EXPECT_EQ(told(), (std::vector<json>{{{"keptAs", nullptr}}}));
}

// ---- the application folder at start ----------------------------------------------------------------

// A folder left by an earlier version: open modes, links out of it, and temporaries of killed writes.
TEST_F(Store, AtStartTheApplicationsFolderIsMadePrivateWithoutFollowingLinksAndKilledWritesAreSwept) {
  const fs::path outside = app().parent_path() / "outside";
  fs::create_directories(outside / "folder");
  put(outside / "shared.txt", "x");
  ::chmod(outside.c_str(), 0755);
  ::chmod((outside / "folder").c_str(), 0755);
  ::chmod((outside / "shared.txt").c_str(), 0644);
  const fs::path meetings = app() / "meetings";
  fs::create_directories(meetings / "deeper");
  put(config_file(), file_with());
  put(meetings / "index.json", "[]");
  put(meetings / "deeper" / "x.wav", "RIFF");
  // Opened up after the files are in place, so the modes are the ones meant whatever the umask
  // was. Both lists are checked again after the startup step.
  for (const auto& p : {app(), meetings, meetings / "deeper"}) ::chmod(p.c_str(), 0755);
  for (const auto& p : {config_file(), meetings / "index.json", meetings / "deeper" / "x.wav"}) ::chmod(p.c_str(), 0644);
  // One link to a folder and one to a file: following either would change modes outside the
  // application's folder.
  fs::create_symlink(outside / "folder", meetings / "linked-folder");
  fs::create_symlink(outside / "shared.txt", app() / "linked-file");

  // temporaries a killed writer (a process that has ended) left long ago, and one it left just now
  pid_t gone = ::fork();
  // The child leaves at once through _exit, which runs none of the test program's exit handlers.
  // Once it has been waited for, its number belongs to a process that has ended.
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  // The names have the form the sweep recognises: the target's name, the writer's process number,
  // sixteen hex digits and .tmp.
  const std::string old_tmp = fmt::format("config.json.{}.0123456789abcdef.tmp", gone);
  const std::string old_index_tmp = fmt::format("index.json.{}.fedcba9876543210.tmp", gone);
  const fs::path audio = app() / "audio";  // a kept dictation, a whole copy of the recording
  const std::string old_audio_tmp = fmt::format("2026-03-05T14-07-09.5Z.wav.{}.0011223344556677.tmp", gone);
  fs::create_directories(audio);
  put(app() / old_tmp, "{}");
  put(meetings / old_index_tmp, "[]");
  put(audio / old_audio_tmp, "RIFF");
  // An hour back, so these temporaries are old enough to be removed; the one created below by the
  // same ended process keeps its present time and must stay.
  const timespec long_ago[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  for (const auto& p : {app() / old_tmp, meetings / old_index_tmp, audio / old_audio_tmp})
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), long_ago, 0), 0) << p;
  const std::string fresh_tmp = fmt::format("index.json.{}.00000000000000aa.tmp", gone);
  put(meetings / fresh_tmp, "[");

  auto steps = lib::default_setup_steps();
  steps.migrate_appdata();
  // The modes and removals checked below are results of this work, so it has to be finished first.
  lib::settle_startup_work();

  auto mode = [](const fs::path& p) {
    struct stat st {};
    // lstat looks at the entry itself, so a link would show its own mode and not that of its
    // target.
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  for (const auto& p : {app(), meetings, meetings / "deeper"}) EXPECT_EQ(mode(p), 0700u) << p;
  for (const auto& p : {config_file(), meetings / "index.json", meetings / "deeper" / "x.wav"}) EXPECT_EQ(mode(p), 0600u) << p;
  EXPECT_EQ(mode(outside), 0755u);
  EXPECT_EQ(mode(outside / "folder"), 0755u);
  EXPECT_EQ(mode(outside / "shared.txt"), 0644u);
  EXPECT_TRUE(fs::is_symlink(meetings / "linked-folder"));
  EXPECT_TRUE(fs::is_symlink(app() / "linked-file"));
  EXPECT_FALSE(fs::exists(app() / old_tmp));
  EXPECT_FALSE(fs::exists(meetings / old_index_tmp));
  EXPECT_FALSE(fs::exists(audio / old_audio_tmp));
  EXPECT_TRUE(fs::exists(meetings / fresh_tmp)) << "a temporary younger than a write may take was removed";
  // This folder lies beside the application folder, where the cleaning in SetUp does not reach.
  fs::remove_all(outside);
}

TEST_F(Store, TokensOfTheKeptRecordAreResolvedOnEveryRead) {
  // The kept record holds references only: a latched failure stays latched, and a retry is seen.
  paths::set_file_clock(far_ahead);
  put(config_file(), file_with({}, reference_to("gone")));
  EXPECT_EQ(config::read_config().saved_access_token, "");
  EXPECT_TRUE(config::secret_storage_unavailable());
  const auto reads = config::store::file_reads();
  // The item is there now, but the failure seen earlier is remembered, so the session still counts
  // as missing until retry_credential_storage is called.
  secrets().put(config::keychain::SERVICE, config::account_for("gone"), "gone");
  EXPECT_FALSE(config::has_saved_session());
  config::retry_credential_storage();
  EXPECT_FALSE(config::secret_storage_unavailable());
  EXPECT_TRUE(config::has_saved_session());
  ASSERT_TRUE(secrets().remove(config::keychain::SERVICE, config::account_for("gone")));
  config::keychain::reset_cache();  // as in a new process
  EXPECT_EQ(config::load_config().error(), "Your saved sign-in could not be read. Sign in again to continue.");
  // The whole sequence used the kept record: tokens are looked up apart from the file, so neither
  // the retry nor the lost item led to a file read.
  EXPECT_EQ(config::store::file_reads(), reads);
}

// ---- tokens -----------------------------------------------------------------------------------------

TEST_F(Store, TokensLiveInTheSecretStoreBehindReferences) {
  Config c = full_record();
  // Four fields filled with three different tokens: the store must end up with three items, two
  // fields naming the same one.
  c.google_calendar_refresh_token = c.saved_refresh_token;  // two fields, one token
  ASSERT_TRUE(config::write_config(c));
  auto file = stored();
  EXPECT_EQ(file["saved_access_token"], reference_to(c.saved_access_token));
  EXPECT_EQ(file["saved_refresh_token"], reference_to("refresh/1"));
  EXPECT_EQ(file["google_calendar_refresh_token"], reference_to("refresh/1"));
  EXPECT_EQ(file["google_calendar_access_token"], reference_to("g-access"));
  // "keychain:" is 9 characters and the account name 64 hex digits. The value for "abc" on the
  // next line is its well-known SHA-256 digest.
  EXPECT_EQ(std::string(file["google_calendar_access_token"]).size(), 9u + 64u);
  EXPECT_EQ(reference_to("abc"), "keychain:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(item(c.saved_access_token), c.saved_access_token);
  EXPECT_EQ(secrets().size(), 3u);
  EXPECT_EQ(slurp(config_file()).find("g-access"), std::string::npos);

  // the same tokens again: same references, nothing stored or removed
  const auto stores = secrets().stores(), removes = secrets().removes(), reads = secrets().reads();
  EXPECT_EQ(config::read_config(), c);
  ASSERT_TRUE(config::write_config(c));
  EXPECT_EQ(secrets().stores(), stores);
  EXPECT_EQ(secrets().removes(), removes);
  EXPECT_EQ(secrets().reads(), reads);  // the cache answered
  EXPECT_EQ(stored(), file);
}

TEST_F(Store, AReplacedOrEmptiedTokenLosesItsItemAfterTheRename) {
  Config c;
  c.saved_access_token = "old";
  // One token in two fields. Emptying the first field must not remove the item, since the second
  // still names it; only when the calendar field is emptied as well does the item go.
  c.saved_refresh_token = "shared";
  c.google_calendar_access_token = "shared";
  ASSERT_TRUE(config::write_config(c));
  c.saved_access_token = "new";
  c.saved_refresh_token = "";
  ASSERT_TRUE(config::write_config(c));
  // An item is dropped only when the new file is in place. Removed earlier, a write that then
  // failed would leave a file naming an item that no longer exists.
  EXPECT_FALSE(item("old"));
  EXPECT_EQ(item("new"), "new");
  EXPECT_EQ(item("shared"), "shared");  // still named by the calendar field
  EXPECT_EQ(stored()["saved_refresh_token"], "");
  c.google_calendar_access_token = "";
  ASSERT_TRUE(config::write_config(c));
  EXPECT_FALSE(item("shared"));
  EXPECT_EQ(secrets().size(), 1u);
}

TEST_F(Store, AnUnreadableReferenceKeepsTheFileAndRefusesWrites) {
  secrets().put(config::keychain::SERVICE, config::account_for("cal"), "cal");
  // The calendar token can be read and the session token cannot, which shows whether one bad
  // reference affects the others.
  const std::string text = file_with(fmt::format(R"("google_calendar_access_token":"{}","google_calendar_expires_at":99)", reference_to("cal")),
                                     reference_to("gone"));
  put(config_file(), text);
  LogCapture log;
  Config c = config::read_config();
  EXPECT_TRUE(config::secret_storage_unavailable());
  EXPECT_EQ(c.hotkey, "Alt+K");
  EXPECT_EQ(c.saved_access_token, "");
  // One unreadable reference empties all the tokens and the expiry in the record handed out, even
  // the calendar token whose item exists. Saving such a record would wipe good references, which
  // is why the writes below are refused.
  EXPECT_EQ(c.google_calendar_access_token, "");
  EXPECT_EQ(c.google_calendar_expires_at, 0);
  (void)config::read_config();
  // Two reads, one line: the failure is remembered and not reported again.
  EXPECT_EQ(log.lines_with("[config]"),
            (std::vector<std::string>{
                "[config] saved session unavailable: Your saved sign-in could not be read from the Keychain. Sign in "
                "again. (disk preserved)"}));
  EXPECT_EQ(config::load_config().error(), "Your saved sign-in could not be read. Sign in again to continue.");
  EXPECT_EQ(config::write_config(c).error(),
            "Your saved sign-in could not be read, so nothing can be saved yet. Sign in again.");
  EXPECT_EQ(config::set_stealth_mode(true).error(),
            "Your saved sign-in could not be read, so nothing can be saved yet. Sign in again.");
  EXPECT_EQ(config::append_history(said("x")).error(),
            "Your saved sign-in could not be read, so nothing can be saved yet. Sign in again.");
  // Startup preferences hold no tokens, so they can still be read and the user is not sent through
  // the setup again.
  EXPECT_TRUE(config::load_startup_preferences()->onboarding_complete);
  EXPECT_FALSE(config::has_saved_session());
  EXPECT_EQ(slurp(config_file()), text);

  // the failure is remembered until the user asks for another try
  secrets().put(config::keychain::SERVICE, config::account_for("gone"), "gone");
  EXPECT_EQ(config::read_config().saved_access_token, "");
  config::retry_credential_storage();
  EXPECT_FALSE(config::secret_storage_unavailable());
  auto back = config::load_config();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->saved_access_token, "gone");
  EXPECT_EQ(config::read_config().google_calendar_access_token, "cal");
  EXPECT_EQ(config::read_config().google_calendar_expires_at, 99);
}

TEST_F(Store, StoredValuesDecodeByTheirForm) {
  secrets().put(config::keychain::SERVICE, config::account_for("t"), "t");
  // Stored under a plain account name instead of a digest, so that the case below can name it
  // directly.
  secrets().put(config::keychain::SERVICE, "bad-utf8", "\xff\xfe");
  struct Case {
    std::string stored;
    std::expected<config::Decoded, std::string> decoded;
  };
  // The colon decides: "keychain" and "dpapi" without it are ordinary token text. The flag in
  // Decoded is true only for a value that came through a reference, which separates plain tokens
  // still to be moved from those already stored.
  const std::vector<Case> cases = {
      {"", config::Decoded{"", false}},
      {"plain-token", config::Decoded{"plain-token", false}},
      {"keychain", config::Decoded{"keychain", false}},
      {"dpapi", config::Decoded{"dpapi", false}},
      {reference_to("t"), config::Decoded{"t", true}},
      {"dpapi:AAAA", std::unexpected("These saved credentials belong to another platform. Sign in again.")},
      {"keychain:bad-utf8", std::unexpected("Invalid saved credential encoding")},
      {"keychain:nothing", std::unexpected("Your saved sign-in could not be read from the Keychain. Sign in again.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(config::decode_secret(c.stored), c.decoded);
  }
  EXPECT_EQ(config::encrypt_secret(""), std::string());
  // A token that happens to look like a reference is stored like any other, so encrypt_secret must
  // not be given a value that is already a reference and expected to pass it through.
  EXPECT_EQ(config::encrypt_secret("keychain:x"), reference_to("keychain:x"));
}

TEST_F(Store, ALockedStoreIsUnavailableAndAFailedStoreIsLatched) {
  secrets().set_locked(true);
  EXPECT_EQ(config::keychain::read("acct").error(),
            "Keychain could not be accessed silently. Unlock your login Keychain, then choose Try again.");
  const std::string latched =
      "Your sign-in could not be saved to Keychain. Automatic retries are paused. Unlock your login Keychain, then "
      "choose Try again.";
  EXPECT_EQ(config::encrypt_secret("one").error(), latched);
  secrets().set_locked(false);
  const auto stores = secrets().stores();
  // A different token fails with the same text although the store is open again: the failure
  // blocks all storing, not just the one token, until it is forgotten.
  EXPECT_EQ(config::encrypt_secret("two").error(), latched);  // without asking the store
  EXPECT_EQ(secrets().stores(), stores);
  const auto reads = secrets().reads();
  EXPECT_FALSE(config::keychain::read("acct"));  // failures are cached too
  EXPECT_EQ(secrets().reads(), reads);
  config::keychain::forget_failures();
  EXPECT_EQ(config::encrypt_secret("two"), reference_to("two"));
  // With the failures forgotten the store is asked again, once, and now answers that no such item
  // exists, which has another message than a locked store.
  EXPECT_EQ(config::keychain::read("acct").error(),
            "Your saved sign-in could not be read from the Keychain. Sign in again.");
  EXPECT_EQ(secrets().reads(), reads + 1);
}

TEST_F(Store, PlainTokensAreMovedIntoTheSecretStoreByTheFirstRead) {
  put(config_file(), file_with(R"("google_calendar_refresh_token":"g-plain")", "a-plain", ""));
  // The caller gets the plain tokens from this read, and as a side effect the file now holds
  // references in their place. The empty refresh token needs no item.
  Config c = config::read_config();
  EXPECT_EQ(c.saved_access_token, "a-plain");
  EXPECT_EQ(c.google_calendar_refresh_token, "g-plain");
  EXPECT_EQ(stored()["saved_access_token"], reference_to("a-plain"));
  EXPECT_EQ(stored()["google_calendar_refresh_token"], reference_to("g-plain"));
  EXPECT_EQ(item("a-plain"), "a-plain");
}

TEST_F(Store, AFailedMoveOfPlainTokensKeepsTheFileAndRaisesTheFlagEachTime) {
  const std::string text = file_with(R"("google_calendar_expires_at":5)", "a-plain", "");
  put(config_file(), text);
  secrets().fail_store("no room");
  LogCapture log;
  for (int i = 0; i < 2; ++i) {
    // The session token is withheld, but the expiry stays 5, unlike in the case of an unreadable
    // reference, where it is reported as 0.
    Config c = config::read_config();
    EXPECT_EQ(c.saved_access_token, "");
    EXPECT_EQ(c.google_calendar_expires_at, 5);
    EXPECT_TRUE(config::secret_storage_unavailable());
  }
  // One line for each read here, since each read tries the move again; an unreadable reference is
  // logged once.
  EXPECT_EQ(log.lines_with("[config] credential migration failed").size(), 2u);
  EXPECT_EQ(log.lines_with("[config] credential migration failed")[0],
            "[config] credential migration failed (disk preserved): Your sign-in could not be saved to Keychain. "
            "Automatic retries are paused. Unlock your login Keychain, then choose Try again.");
  EXPECT_EQ(slurp(config_file()), text);
  secrets().fail_store(std::nullopt);
  config::retry_credential_storage();
  EXPECT_FALSE(config::secret_storage_unavailable());
  // No read comes between the retry and this check, so the retry itself has moved the token.
  EXPECT_EQ(stored()["saved_access_token"], reference_to("a-plain"));
}

// ---- commands ---------------------------------------------------------------------------------------

class Commands : public Store {
 protected:
  // Goes through the program's command table as a page would. The window label decides whether a
  // command is admitted; main is assumed unless a test names another.
  lib::Result call(std::string_view name, json args = json::object(), std::string window = "main") {
    return lib::call(name, std::move(args), {std::move(window)});
  }
  testing_support::HeadlessShell shell_;
};

TEST_F(Commands, LoadAndSaveConfig) {
  auto loaded = call("load_config");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, json::parse(DEFAULT_COMPACT));

  json record = json::parse(config::to_compact(full_record()));
  // Zero days is raised to 1 by the save, so a page cannot store a setting that would throw away
  // the history at once.
  record["history_days"] = 0;
  record["remember_me"] = true;
  ASSERT_TRUE(call("save_config", {{"config", record}}));
  auto file = stored();
  EXPECT_EQ(file["history_days"], 1);
  EXPECT_FALSE(file.contains("remember_me"));
  EXPECT_EQ(file["hotkey"], "Alt+Shift+D");
  auto again = call("load_config", json::object(), "copilot");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->contains("remember_me"));
  EXPECT_EQ((*again)["custom_vocabulary"], json({"Zandorvine", "K8s"}));
}

TEST_F(Commands, ABadRecordIsAnArgumentErrorBeforeTheWindowCheck) {
  json record = json::parse(config::to_compact(Config{}));
  record.erase("hotkey");
  LogCapture log;
  // The overlay and a bad record together show the order: the argument error is returned and no
  // [security] line appears, so the record is checked before the window is.
  auto r = call("save_config", {{"config", record}}, "overlay");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid arguments for command save_config: key config is not a settings record: missing "
                       "field `hotkey`");
  record = json::parse(config::to_compact(Config{}));
  // A fault inside a history entry is reported with the entry's own message, although the history
  // of a saved record is not used.
  record["history"] = json::array({json::object()});
  r = call("save_config", {{"config", record}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid arguments for command save_config: key config is not a settings record: missing "
                       "field `time`");
  EXPECT_TRUE(log.lines_with("[security]").empty());
  EXPECT_FALSE(fs::exists(config_file()));
}

TEST_F(Commands, SaveConfigKeepsTheStoredTokensAndHistory) {
  ASSERT_TRUE(call("save_session", {{"accessToken", "a1"}, {"refreshToken", "r1"}, {"email", "me@x.io"}}));
  ASSERT_TRUE(config::update([](Config& c) -> config::Status {
    c.google_calendar_access_token = "g1";
    c.google_calendar_expires_at = 1234;
    return {};
  }));
  // This copy goes stale: it still holds a1, r1 and an empty history when it is saved further
  // down, after the session and the history have changed.
  auto page_copy = *call("load_config");  // the page holds this record for a while
  ASSERT_TRUE(call("save_session", {{"accessToken", "a2"}, {"refreshToken", "r2"}, {"email", ""}}));
  ASSERT_TRUE(call("append_history", {{"text", "said meanwhile"}}));

  page_copy["launch_at_startup"] = true;
  page_copy["history"] = json::array();
  ASSERT_TRUE(call("save_config", {{"config", page_copy}}));
  Config c = config::read_config();
  EXPECT_TRUE(c.launch_at_startup);
  // Tokens, calendar fields and history come from the store, not from the page. Taking them from
  // the stale copy would bring back the rotated token r1 and lose the entry said meanwhile.
  EXPECT_EQ(c.saved_access_token, "a2");
  EXPECT_EQ(c.saved_refresh_token, "r2");
  EXPECT_EQ(c.google_calendar_access_token, "g1");
  EXPECT_EQ(c.google_calendar_expires_at, 1234);
  ASSERT_EQ(c.history.size(), 1u);
  EXPECT_EQ(c.history[0].text, "said meanwhile");
  EXPECT_TRUE(item("r2"));
  EXPECT_FALSE(item("r1"));  // the rotated token stays gone
}

TEST_F(Commands, SaveConfigPrunesTheHistoryByTheNewDays) {
  ASSERT_TRUE(call("append_history", {{"text", "old"}}));
  // After two days the first entry is well inside the default seven days, so it survives the
  // second append; only the saved limit of one day removes it.
  clock_.set_now(start() + days(2));
  ASSERT_TRUE(call("append_history", {{"text", "new"}}));
  json record = *call("load_config");
  record["history_days"] = 1;
  ASSERT_TRUE(call("save_config", {{"config", record}}));
  auto h = config::read_config().history;
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].text, "new");
}

TEST_F(Commands, SessionHandOver) {
  // The session fields are written together. An empty e-mail means that the stored one is kept, so
  // signing out below still leaves the address for the next sign-in.
  ASSERT_TRUE(call("save_session", {{"accessToken", "a"}, {"refreshToken", "r"}, {"email", "me@x.io"}}));
  EXPECT_EQ(*call("has_saved_session", json::object(), "tray_menu"), json(true));
  EXPECT_EQ(stored()["last_email"], "me@x.io");
  EXPECT_EQ(stored()["saved_access_token"], reference_to("a"));
  // sign-out: both tokens emptied, e-mail kept, items gone
  ASSERT_TRUE(call("save_session", {{"accessToken", ""}, {"refreshToken", ""}, {"email", ""}}));
  EXPECT_EQ(*call("has_saved_session"), json(false));
  EXPECT_EQ(stored()["last_email"], "me@x.io");
  EXPECT_EQ(secrets().size(), 0u);
  EXPECT_EQ(*call("retry_credential_storage"), json(nullptr));
}

TEST_F(Commands, SaveSessionWhileTheStoreIsLockedKeepsTheCalendarReferences) {
  Config c;
  c.saved_access_token = "a";
  c.google_calendar_access_token = "g";
  c.google_calendar_refresh_token = "gr";
  c.google_calendar_expires_at = 77;
  ASSERT_TRUE(config::write_config(c));
  // Without this the cache would answer for the tokens just written and the lock would go
  // unnoticed.
  config::keychain::reset_cache();  // a new process
  secrets().set_locked(true);
  EXPECT_FALSE(config::load_config());

  // signing in cannot store the new token: the flag comes back, nothing is written
  const auto before = slurp(config_file());
  auto r = call("save_session", {{"accessToken", "a2"}, {"refreshToken", "r2"}, {"email", "x@y.z"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(config::secret_storage_unavailable());
  EXPECT_EQ(slurp(config_file()), before);

  // signing out needs no store: the calendar references stay as they are
  ASSERT_TRUE(call("save_session", {{"accessToken", ""}, {"refreshToken", ""}, {"email", ""}}));
  EXPECT_EQ(stored()["google_calendar_access_token"], reference_to("g"));
  EXPECT_EQ(stored()["google_calendar_refresh_token"], reference_to("gr"));
  EXPECT_EQ(stored()["google_calendar_expires_at"], 77);
  EXPECT_EQ(stored()["saved_access_token"], "");
  secrets().set_locked(false);
  config::retry_credential_storage();
  auto back = config::load_config();
  ASSERT_TRUE(back);
  EXPECT_EQ(config::read_config().google_calendar_access_token, "g");
  EXPECT_EQ(config::read_config().google_calendar_refresh_token, "gr");
}

TEST_F(Commands, SaveSessionAfterALostSessionItemKeepsTheReadableCalendarTokens) {
  Config c;
  c.saved_access_token = "a";
  c.google_calendar_access_token = "g";
  c.google_calendar_refresh_token = "gone";
  c.google_calendar_expires_at = 77;
  ASSERT_TRUE(config::write_config(c));
  config::keychain::reset_cache();
  // The items are gone while the store is open. That is a final loss, in contrast to a locked
  // store, where the same references may become readable again.
  ASSERT_TRUE(secrets().remove(config::keychain::SERVICE, config::account_for("a")));
  ASSERT_TRUE(secrets().remove(config::keychain::SERVICE, config::account_for("gone")));
  EXPECT_FALSE(config::load_config());

  ASSERT_TRUE(call("save_session", {{"accessToken", "a2"}, {"refreshToken", "r2"}, {"email", ""}}));
  EXPECT_FALSE(config::secret_storage_unavailable());
  auto back = config::load_config();
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->saved_access_token, "a2");
  // Each calendar token is judged by itself: the readable one is kept, the lost one emptied, and
  // the expiry stays because it needs no secret.
  EXPECT_EQ(config::read_config().google_calendar_access_token, "g");
  EXPECT_EQ(config::read_config().google_calendar_refresh_token, "");  // its item is gone for good
  EXPECT_EQ(config::read_config().google_calendar_expires_at, 77);
}

TEST_F(Commands, StartupPreferences) {
  EXPECT_EQ(*call("load_startup_preferences"), json::parse(config::to_compact(config::to_ordered(StartupPreferences{}))));
  // The file lacks the required keys of a full record, and this command must accept it all the
  // same.
  put(config_file(), R"({"keep_audio":true})");
  EXPECT_EQ((*call("load_startup_preferences"))["keep_audio"], true);
  put(config_file(), R"({"keep_audio":1})");
  EXPECT_EQ(call("load_startup_preferences").error(),
            "Could not read your saved preferences. Your setup has not been reset.");
  fs::remove(config_file());
  // A folder in the file's place cannot be read at all. That is worth another try, so the message
  // differs from that for a file with bad content.
  fs::create_directory(config_file());
  EXPECT_EQ(call("load_startup_preferences").error(), "Could not read your saved preferences. Please try again.");
}

// ---- history ----------------------------------------------------------------------------------------

TEST(HistoryTime, Rfc3339AndDisplayForms) {
  const auto t = sys_days{year{2026} / 3 / 5} + 14h + 7min + 9s;
  // The fraction has no digits, three, six or nine: the smallest group that holds the value
  // exactly, so 500 ms is .500 and one nanosecond takes all nine.
  EXPECT_EQ(config::rfc3339_utc(t), "2026-03-05T14:07:09+00:00");
  EXPECT_EQ(config::rfc3339_utc(t + 512ms), "2026-03-05T14:07:09.512+00:00");
  EXPECT_EQ(config::rfc3339_utc(t + 500ms), "2026-03-05T14:07:09.500+00:00");
  EXPECT_EQ(config::rfc3339_utc(t + 512345us), "2026-03-05T14:07:09.512345+00:00");
  EXPECT_EQ(config::rfc3339_utc(t + 1ns), "2026-03-05T14:07:09.000000001+00:00");
  // This moment is 999 ms before 1970. The seconds must be rounded down to -1, leaving 1 ms;
  // cutting toward zero would give second 0 and a negative fraction.
  EXPECT_EQ(config::rfc3339_utc(sys_days{year{1969} / 12 / 31} + 23h + 59min + 59s + 1ms),
            "1969-12-31T23:59:59.001+00:00");

  // An unset and an empty TZ are treated alike and restored as unset. Each change needs tzset()
  // before the C library takes it up.
  const std::string tz = std::getenv("TZ") ? std::getenv("TZ") : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(config::display_time(t), "2:07 PM, Mar 5");
  // Five past midnight is 12:05 AM, not 0:05, and noon is 12 PM; hour and day carry no leading
  // zero.
  EXPECT_EQ(config::display_time(sys_days{year{2026} / 1 / 1} + 5min), "12:05 AM, Jan 1");
  EXPECT_EQ(config::display_time(sys_days{year{2026} / 12 / 31} + 12h), "12:00 PM, Dec 31");
  ::setenv("TZ", "America/New_York", 1);
  ::tzset();
  // On 5 March New York is still on standard time, five hours behind UTC, so 14:07 becomes 9:07.
  EXPECT_EQ(config::display_time(t), "9:07 AM, Mar 5");
  if (tz.empty()) ::unsetenv("TZ"); else ::setenv("TZ", tz.c_str(), 1);
  ::tzset();

  // Whole seconds since 1970 with the nanoseconds apart; the time is built as in `t`, which makes
  // the two directions comparable.
  const auto base = config::Instant{(sys_days{year{2026} / 3 / 5} + 14h + 7min + 9s).time_since_epoch() / 1s, 0};
  EXPECT_EQ(config::parse_rfc3339("2026-03-05T14:07:09+00:00"), base);
  EXPECT_EQ(config::parse_rfc3339("2026-03-05t14:07:09.5Z"), (config::Instant{base.seconds, 500000000}));
  // The offset is subtracted to get UTC: 16:07:09 at +02:00 and 09:07:09 at -05:00 are both
  // 14:07:09.
  EXPECT_EQ(config::parse_rfc3339("2026-03-05T16:07:09+02:00"), base);
  EXPECT_EQ(config::parse_rfc3339("2026-03-05T09:07:09-05:00"), base);
  EXPECT_EQ(config::parse_rfc3339("2026-03-05 14:07:09Z"), base);
  // Digits past the ninth are cut off, not rounded.
  EXPECT_EQ(config::parse_rfc3339("2026-03-05T14:07:09.123456789123Z"), (config::Instant{base.seconds, 123456789}));
  // Refused are, among others, days that do not exist, hour 24, a missing offset or one without
  // its colon, a dot without digits, signs or missing digits in a field, and text after the end. A
  // time refused here counts as unparsable, and pruning keeps such entries.
  for (auto bad : {"", "yesterday", "2026-03-05", "2026-03-05T14:07:09", "2026-02-30T00:00:00Z",
                   "2026-03-05T24:00:00Z", "2026-03-05T14:07:09.Z", "2026-03-05T14:07:09+0000",
                   "2026-03-05T14:07:09Z ", "2026-13-05T14:07:09Z", "2026-03-05T14:07:0aZ", "2026/03/05T14:07:09Z",
                   "20260-03-05T14:07:09Z", "2026-03-05T14-07-09Z", "+026-03-05T14:07:09Z", "2026-03-05X14:07:09Z",
                   "2026-3-05T14:07:09Z", "2026-03-05T14:07:9Z", "2026-03-05T14:07:09+02", "2026-03-05T14:07:09+2:00"}) {
    EXPECT_FALSE(config::parse_rfc3339(bad)) << bad;
  }
}

TEST_F(Commands, AppendHistoryStoresOnlyWhatCarriesInformation) {
  struct Case {
    json args;
    std::string stored;  // the entry's members after time and display_time
  };
  // What says nothing is left out: the style "spoken", a translated of false, an empty app or
  // path. The comparison is exact, so "Spoken" is stored, and an empty language is kept where a
  // null one is not.
  const std::vector<Case> cases = {
      {{{"text", "a"}}, R"("text":"a")"},
      {{{"text", "b"}, {"style", "spoken"}, {"translated", false}, {"app", ""}, {"audioPath", ""}}, R"("text":"b")"},
      {{{"text", "c"}, {"language", ""}, {"style", "Spoken"}, {"translated", true}, {"app", "Mail"}, {"audioPath", "/p.wav"}},
       R"("text":"c","language":"","style":"Spoken","translated":true,"app":"Mail","audio_path":"/p.wav")"},
      {{{"text", "d"}, {"language", nullptr}, {"style", nullptr}}, R"("text":"d")"},
  };
  for (const auto& c : cases) ASSERT_TRUE(call("append_history", c.args)) << c.args.dump();
  auto file = nlohmann::ordered_json::parse(slurp(config_file()));
  ASSERT_EQ(file["history"].size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    auto e = file["history"][i];
    EXPECT_EQ(e["time"], "2026-03-05T14:07:09+00:00");
    std::string rest = e.dump();
    // The clock stands still, so the part before "text" is the same for all entries and is cut
    // off. Ordered JSON is used above because member order is compared too.
    rest = rest.substr(rest.find("\"text\""));
    EXPECT_EQ(rest, cases[i].stored + "}");
  }
  // newest first, and the list is written back
  auto h = call("get_history");
  ASSERT_TRUE(h);
  ASSERT_EQ(h->size(), 4u);
  // The file lists the oldest entry first, as the loop above relies on; the command turns the
  // order round.
  EXPECT_EQ((*h)[0]["text"], "d");
  EXPECT_EQ((*h)[3]["text"], "a");
}

TEST_F(Store, PruningKeepsTheCutOffAndUnparsableTimes) {
  Config c;
  c.history_days = 1;
  auto at = [&](system_clock::time_point t, std::string text) {
    c.history.push_back(entry(config::rfc3339_utc(t), "", std::move(text)));
  };
  // With one day the cut-off is exactly 86400 seconds back. An entry at that moment stays and one
  // a single nanosecond older goes. A time that cannot be parsed has no age, so its entry is kept.
  at(start() - 86400s - 1ns, "just too old");
  at(start() - 86400s, "exactly at the cut-off");
  c.history.push_back(entry("last week, probably", "", "unparsable"));
  at(start() - 1h, "recent");
  config::prune_history(c);
  std::vector<std::string> texts;
  for (auto& e : c.history) texts.push_back(e.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"exactly at the cut-off", "unparsable", "recent"}));

  // Zero days puts the cut-off at the present, so both dated entries go. pruning itself accepts
  // zero; the minimum of one day is applied when the settings are saved.
  c.history_days = 0;
  config::prune_history(c);
  ASSERT_EQ(c.history.size(), 1u);
  EXPECT_EQ(c.history[0].text, "unparsable");

  // This many days is about 3.7e14 seconds, far more than a 64-bit count of nanoseconds can hold,
  // so the cut-off must not be computed in that unit without a limit.
  c.history_days = 4294967295u;  // far outside the calendar: must not end the process
  at(start(), "now");
  config::prune_history(c);
  EXPECT_EQ(c.history.size(), 2u);
}

// The history read as views, as insights read it.
std::vector<HistoryEntry> history_by_views() {
  std::vector<HistoryEntry> out;
  // Keeps an unset member unset instead of turning it into an empty string, a difference the
  // comparison with read_config would show.
  auto text = [](std::optional<std::string_view> v) { return v ? std::optional<std::string>(*v) : std::nullopt; };
  // The views point into the reader's own buffers, so their texts are copied into strings before
  // the callback returns.
  config::read_history([&](std::span<const config::HistoryView> views) {
    for (const auto& v : views) {
      HistoryEntry e = entry(std::string(v.time), std::string(v.display_time), std::string(v.text));
      e.language = text(v.language);
      e.style = text(v.style);
      e.translated = v.translated;
      e.app = text(v.app);
      e.audio_path = text(v.audio_path);
      out.push_back(std::move(e));
    }
  });
  return out;
}

TEST_F(Store, HistoryViewsHoldWhatReadConfigHolds) {
  Config c;
  c.history.push_back(entry("2026-03-05T14:00:00Z", "2:00 PM, Mar 5", "plain"));
  // Quotes, line breaks, a backslash and multi-byte characters: in the file the first three are
  // escaped, so a view cannot simply point at the file's text.
  HistoryEntry full = entry("2026-03-05T14:01:00.5+01:00", "2:01 PM, Mar 5", "say \"hi\"\n\tthen \\ go — déjà vu 😀");
  full.language = "de";
  full.style = "casual";
  full.translated = false;
  full.app = "Mail";
  full.audio_path = "/tmp/a \"b\".wav";
  c.history.push_back(full);
  // One escape between two long plain runs, for a reader that handles plain stretches in blocks,
  // and empty times, which are valid strings here.
  c.history.push_back(entry("", "", std::string(100, 'x') + "\u0001" + std::string(40, 'y')));
  ASSERT_TRUE(config::write_config(c));
  EXPECT_EQ(history_by_views(), config::read_config().history);
  EXPECT_EQ(history_by_views(), c.history);

  // the next read into the kept buffers: a shorter file leaves nothing of the longer one behind
  c.history.erase(c.history.begin() + 1, c.history.end());
  ASSERT_TRUE(config::write_config(c));
  EXPECT_EQ(history_by_views(), c.history);
  c.history.clear();
  ASSERT_TRUE(config::write_config(c));
  EXPECT_TRUE(history_by_views().empty());
}

TEST_F(Store, HistoryViewsOfABadOrMissingFileAreNoneWithReadConfigsLogLine) {
  // Runs one read under a log capture of its own, so the lines of two ways of reading can be
  // compared.
  auto lines_of = [](auto read) {
    LogCapture log;
    read();
    return log.lines_with("[config] ");
  };
  std::vector<Bad> cases = bad_texts();
  // Message and position stay empty in the added cases because only the log lines are compared,
  // one way of reading against the other. They put faults inside the history: a wrong type, a
  // repeated member, a bad optional value, and a bad entry after a good one.
  cases.push_back({with_history(R"({"time":"t","display_time":"d","text":1})"), "", ""});
  cases.push_back({with_history(R"({"time":"t","display_time":"d","text":"x","text":"y"})"), "", ""});
  cases.push_back({with_history(R"(["t","d","x",null,null,"yes"])"), "", ""});
  cases.push_back({with_history(R"({"time":"t","display_time":"d","text":"x"},7)"), "", ""});
  cases.push_back({"not json", "", ""});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    put(config_file(), c.text);
    // This first read also logs where the bad file was kept. With that out of the way, each of the
    // later reads logs just the parse error, hence the single line expected below.
    ASSERT_EQ(config::read_config().history, std::vector<HistoryEntry>{});
    // Starts with an entry in it, so an empty result can only come from the read.
    std::vector<HistoryEntry> seen{entry("x", "x", "x")};
    auto by_views = lines_of([&] { seen = history_by_views(); });
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(by_views, lines_of([] { (void)config::read_config(); }));
    EXPECT_EQ(by_views.size(), 1u);
  }
  fs::remove(config_file());
  auto by_views = lines_of([] { EXPECT_TRUE(history_by_views().empty()); });
  EXPECT_EQ(by_views, lines_of([] { (void)config::read_config(); }));
}

TEST_F(Commands, GetHistoryWritesThePrunedListBack) {
  // Even on a missing file this command writes, so the file exists afterwards.
  EXPECT_EQ(*call("get_history"), json::array());
  EXPECT_TRUE(fs::exists(config_file()));
  ASSERT_TRUE(call("append_history", {{"text", "old"}}));
  // Eight days later, one more than the default limit of seven.
  clock_.set_now(start() + days(8));
  ASSERT_TRUE(call("append_history", {{"text", "new"}}));  // append prunes too
  EXPECT_EQ(stored()["history"].size(), 1u);
  put(config_file(), file_with().replace(file_with().find("\"history\":[]"), 12,
                                         R"("history":[{"time":"2000-01-01T00:00:00Z","display_time":"","text":"x"}])"));
  // The entry from 2000 was placed in the file by hand, so no append has pruned it; the command
  // must drop it from the answer and from the file.
  EXPECT_EQ(*call("get_history"), json::array());
  EXPECT_EQ(stored()["history"], json::array());
}

// A write keeps the history's written form and serialises only what changed: after each step the file
// holds exactly what the whole record serialised at once would give, and the record it should.
TEST_F(Store, EveryWriteGivesTheFileTheWholeSerialisationWouldGive) {
  paths::set_file_clock(far_ahead);  // the kept record is trusted, as in a running program
  Config model;
  model.history_days = 2;
  model.saved_access_token = "a";
  for (int i = 0; i < 40; ++i) {
    // One entry an hour, from 40 hours to 1 hour before the start, so each step of the clock below
    // drops a number of entries that can be worked out. The names carry quotes, an accent and a
    // newline to be escaped.
    HistoryEntry e = entry(config::rfc3339_utc(start() - hours(40 - i)), "", fmt::format("entry {} \"é\"\n", i));
    if (i % 3 == 0) e.app = "Mail";
    if (i % 7 == 0) e.text += "\xff";  // the file has a replacement character for it
    model.history.push_back(std::move(e));
  }
  ASSERT_TRUE(config::write_config(model));

  // Two separate questions: is the text what a complete serialisation of its own content would be,
  // and is that content what `model` says? The first finds a badly joined kept text, the second a
  // lost or stale entry.
  auto check = [&](const char* step) {
    SCOPED_TRACE(step);
    const std::string text = slurp(config_file());
    auto back = config::parse_config(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(text, whole_serialisation(*back));
    Config expect = model;
    // The file names the token by reference, while read_config gives the token itself, so only
    // this copy of the model is changed.
    expect.saved_access_token = reference_to("a");
    // Compared in their JSON forms: the kept record holds the byte that is not UTF-8 as it was given, the
    // file a replacement character.
    EXPECT_EQ(config::to_compact(*back), config::to_compact(expect));
    EXPECT_EQ(config::to_compact(config::read_config()), config::to_compact(model));
  };
  // Applies the same step to the store and to the model, at the same clock time and with the same
  // pruning, so that they stay equal.
  auto append = [&](std::string text) {
    ASSERT_TRUE(config::append_history(said(text)));
    model.history.push_back(entry(config::rfc3339_utc(clock_.now()), config::display_time(clock_.now()), text));
    config::prune_history(model);
  };

  append("one");
  append("two\ttabbed");
  check("appends");
  ASSERT_TRUE(config::set_stealth_mode(true));
  model.stealth_mode = true;
  check("a toggle");
  ASSERT_TRUE(config::set_interview_answer_mode("technical"));
  model.interview_answer_mode = "technical";
  append("three");
  check("a setting, then an append");

  // The cut-off is two days earlier, 35.5 hours before the start, so the entries 40 to 36 hours
  // old go: five.
  clock_.set_now(start() + 12h + 30min);  // the oldest five entries fall out of the two days
  append("four");
  check("an append that prunes the oldest");
  // Now the cut-off is 14 hours before the start. Of the hourly entries, those from 14 hours to 1
  // hour old remain, 14 of them, the oldest exactly at the limit.
  clock_.set_now(start() + 34h);  // most of them now: the kept text is compacted
  append("five");
  check("an append that prunes most");

  // Another process rewrites the file (compact, one entry changed, one removed, one added in the middle):
  // the kept written form is of the old file and must not be used.
  {
    Config other = model;
    other.saved_access_token = reference_to("a");
    // Changes at different places, so that a kept text reused for any stretch would be noticed.
    // The text of this file is compact as well, and the next write has to bring it back to the
    // indented form.
    other.history[2].text = "changed elsewhere";
    other.history.erase(other.history.begin() + 4);
    other.history.insert(other.history.begin() + 6, entry(config::rfc3339_utc(clock_.now()), "x", "added elsewhere"));
    other.custom_vocabulary = {"elsewhere"};
    put(config_file(), config::to_compact(other));
    model.history = other.history;
    model.custom_vocabulary = other.custom_vocabulary;
  }
  append("six");
  check("an append after another process's write");
  ASSERT_TRUE(config::set_stealth_mode(false));
  model.stealth_mode = false;
  check("a toggle after it");

  // A write of a record changed anywhere: an entry changed, one inserted, two swapped.
  ASSERT_TRUE(config::update([&](Config& c) -> config::Status {
    c.history[1].language = "de";
    c.history.insert(c.history.begin() + 3, entry(config::rfc3339_utc(clock_.now()), "y", "inserted"));
    std::swap(c.history[5], c.history[6]);
    // The model takes the changed list from inside the update, where it is certain to be what will
    // be written.
    model.history = c.history;
    return {};
  }));
  check("a history changed in the middle");

  // The page's save with fewer days prunes; everything pruned is "history": [], then a new first entry.
  Config page = *config::load_config();
  page.history_days = 1;
  ASSERT_TRUE(config::save_config(page));
  model.history_days = 1;
  config::prune_history(model);
  check("a save that prunes");
  clock_.set_now(start() + days(9));
  // All entries are older than one day now. The getter writes the emptied list back, which the
  // check below finds in the file.
  EXPECT_TRUE(config::get_history().empty());
  model.history.clear();
  check("all pruned");
  append("seven");
  check("the first entry again");
}

// ---- recordings folder ----------------------------------------------------------------------------

void set_mtime(const fs::path& p, system_clock::time_point t, bool follow = true) {
  // utimensat needs seconds and nanoseconds apart; the times used here lie after 1970, so the
  // remainder is not negative. With follow set to false a link's own time is changed instead of
  // its target's.
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  timespec ts[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, follow ? 0 : AT_SYMLINK_NOFOLLOW), 0) << p;
}

TEST_F(Store, AudioFolderIsCreatedPrivately) {
  auto dir = config::audio_dir();
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, app() / "audio");
  EXPECT_EQ(fs::status(*dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(config::audio_dir());
  fs::remove_all(*dir);
  // A plain file with the folder's name: it must lead to an error and not be replaced.
  put(*dir, "a file in the way");
  EXPECT_TRUE(config::audio_dir().error().starts_with("Could not create audio dir: ")) << config::audio_dir().error();
}

TEST_F(Store, KeptRecordingsAreNamedFromTheirTimeAndReplaceTheirNamesake) {
  const std::vector<std::uint8_t> first = {'R', 'I', 'F', 'F', 0, 1}, second = {'R', 'I', 'F', 'F', 2};
  auto p = config::write_dictation_audio(first, "2026-03-05T14:07:09+00:00");
  ASSERT_TRUE(p) << p.error();
  // The colons of the time become dashes and the plus sign stays, so the name can be recognised
  // from the entry's time.
  EXPECT_EQ(*p, (app() / "audio" / "2026-03-05T14-07-09+00-00.wav").string());
  EXPECT_EQ(slurp(*p), std::string("RIFF\0\1", 6));
  EXPECT_EQ(fs::status(*p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(config::write_dictation_audio(second, "2026-03-05T14:07:09+00:00"));
  // The second recording is shorter, so a leftover tail of the first would show here.
  EXPECT_EQ(slurp(*p), "RIFF\2");

  auto odd = config::write_dictation_audio(first, "a/b\\c<d>e*f?g|h\"i:j.k+l");
  ASSERT_TRUE(odd);
  // Separators and the other characters reserved in file names each become one dash, while '.' and
  // '+' are kept. With no separator left, the file cannot end up outside the recordings folder.
  EXPECT_EQ(fs::path(*odd).filename(), "a-b-c-d-e-f-g-h-i-j.k+l.wav");
  EXPECT_EQ(fs::path(*odd).parent_path(), app() / "audio");
  EXPECT_TRUE(leftovers(".tmp").empty());

  fs::remove_all(app() / "audio");
  put(app() / "audio", "in the way");
  EXPECT_TRUE(config::write_dictation_audio(first, "x").error().starts_with("Could not create audio dir: "));
}

TEST_F(Store, PruneAudioDirDeletesOnlyOldRegularFiles) {
  const auto dir = *config::audio_dir();
  const auto now = start();
  put(dir / "old.wav", "x");
  set_mtime(dir / "old.wav", now - days(7) - 1s);
  put(dir / "edge.wav", "x");
  // Exactly seven days old is kept; one second more, as above, is too old.
  set_mtime(dir / "edge.wav", now - days(7));
  // Age decides, not the extension: this old text file goes as well.
  put(dir / "notes.txt", "x");
  set_mtime(dir / "notes.txt", now - days(30));
  put(dir / "future.wav", "x");
  set_mtime(dir / "future.wav", now + days(30));
  fs::create_directory(dir / "sub");
  put(dir / "sub" / "deep.wav", "x");
  set_mtime(dir / "sub" / "deep.wav", now - days(30));
  // Set after the file inside was created, since creating it renews the folder's time. The folder
  // is then old enough to be removed, and must still be left with its content.
  set_mtime(dir / "sub", now - days(30));
  fs::create_symlink(dir / "edge.wav", dir / "link.wav");
  set_mtime(dir / "link.wav", now - days(30), false);

  config::prune_audio_dir(7);
  std::set<std::string> left;
  for (auto& e : fs::directory_iterator(dir)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"edge.wav", "future.wav", "sub", "link.wav"}));
  EXPECT_TRUE(fs::exists(dir / "sub" / "deep.wav"));

  // Zero days removes whatever regular file is older than now. The link stays although its target
  // edge.wav is gone, because the link itself is not a regular file.
  config::prune_audio_dir(0);
  left.clear();
  for (auto& e : fs::directory_iterator(dir)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"future.wav", "sub", "link.wav"}));
}

TEST_F(Commands, OpenDictationAudioOpensOnlyWavFilesInsideTheRecordingsFolder) {
  const auto dir = *config::audio_dir();
  put(dir / "a.wav", "RIFF");
  put(dir / "b.WAV", "RIFF");
  put(dir / "notes.txt", "x");
  put(dir / "sub" / "deep.wav", "RIFF");
  // A neighbour whose name begins like the recordings folder: a comparison of the path as plain
  // text would take it for a file inside.
  put(app() / "audio2" / "b.wav", "RIFF");
  put(app() / "meetings" / "m.wav", "RIFF");
  // Links are judged by where they lead: this one leaves the folder, and the next reaches a file
  // inside that is not a recording, so their own .wav names count for nothing.
  fs::create_symlink(app() / "meetings" / "m.wav", dir / "link.wav");
  fs::create_symlink(dir / "notes.txt", dir / "notes-link.wav");
  fs::create_directory(dir / "folder.wav");
  // A pipe has a fitting name and place but is no regular file, and opening one to read could wait
  // without end.
  ASSERT_EQ(::mkfifo((dir / "pipe.wav").c_str(), 0600), 0);

  const std::string outside = "Audio path is outside the audio directory";
  const std::string not_regular = "Audio path is not a regular file";
  const std::string not_wav = "Audio path is not a .wav file";
  const std::string nul = "Audio path contains a NUL character";
  struct Case {
    std::string path;
    std::string refusal;  // empty: opened
  };
  // Together the cases show the order of the checks: empty text and NUL come before the path is
  // resolved, then the place, then the file type, then the extension. So folder.wav is "not a
  // regular file", not a recording. The extension is compared without regard to case.
  const std::vector<Case> cases = {
      {(dir / ".." / "audio" / "a.wav").string(), ""},
      {(dir / "b.WAV").string(), ""},
      {(dir / "sub" / "deep.wav").string(), ""},
      {(app() / "audio2" / "b.wav").string(), outside},
      {(dir / "link.wav").string(), outside},
      {(dir / ".." / "meetings" / "m.wav").string(), outside},
      {"/", outside},
      {dir.string(), not_regular},
      {(dir / ".").string(), not_regular},
      {(dir / "sub").string(), not_regular},
      {(dir / "folder.wav").string(), not_regular},
      {(dir / "pipe.wav").string(), not_regular},
      {(dir / "notes.txt").string(), not_wav},
      {(dir / "notes-link.wav").string(), not_wav},
      // Cut at the NUL this would name a.wav; the whole of it names nothing.
      {(dir / "a.wav").string() + std::string(1, '\0') + "../../x", nul},
      {std::string(1, '\0'), nul},
      {(dir / "gone.wav").string(), "Cannot resolve path: No such file or directory"},
      {"", "Audio path is empty"},
  };
  std::vector<std::string> expect_opened;
  for (const auto& c : cases) {
    auto r = call("open_dictation_audio", {{"audioPath", c.path}});
    if (c.refusal.empty()) {
      EXPECT_TRUE(r) << c.path << ": " << r.error();
      // Expected is the resolved path as a URI, not the text that was passed in, and in the order
      // of the calls.
      expect_opened.push_back(os::file_uri(fs::canonical(c.path)));
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error(), c.refusal) << c.path;
    }
  }
  EXPECT_EQ(mem_->opener.opened(), expect_opened);

  // A path full of control characters is refused without echoing it.
  const std::string control = (dir / "a\x1b[2J\x07.wav").string();
  auto r = call("open_dictation_audio", {{"audioPath", control}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Cannot resolve path: No such file or directory");

  // The opener itself fails now, and its reason has to reach the caller.
  mem_->opener.fail("no handler");
  EXPECT_EQ(config::open_local_file(dir / "a.wav").error(), "Could not open file: no handler");
  EXPECT_EQ(call("open_dictation_audio", {{"audioPath", (dir / "a.wav").string()}}, "overlay").error(),
            "This action is not available from this window.");
}

// ---- interview and copilot settings ---------------------------------------------------------------

TEST(InterviewSettings, ValuesAreNormalised) {
  // Each input goes through all three functions, so a word that one of them knows also shows the
  // other two falling back to their defaults.
  struct Case {
    std::string in, mode, engine, language;
  };
  // Letter case and surrounding white space are ignored, a no-break and an ideographic space
  // included, but the rest must match as a whole: es-MX is not es. In the last case the literal is
  // split because "\xffe" would be read as one longer escape.
  const std::vector<Case> cases = {
      {"", "manager", "hybrid", "en"},
      {"  TECHNICAL \n", "technical", "hybrid", "en"},
      {"\u00a0Recruiter\u3000", "recruiter", "hybrid", "en"},
      {"project", "project", "hybrid", "en"},
      {"Manager", "manager", "hybrid", "en"},
      {"architect", "manager", "hybrid", "en"},
      {" Current\t", "manager", "current", "en"},
      {"ES", "manager", "hybrid", "es"},
      {"es-MX", "manager", "hybrid", "en"},
      {"\xff" "es", "manager", "hybrid", "en"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(config::coerce_answer_mode(c.in), c.mode);
    EXPECT_EQ(config::coerce_interview_engine(c.in), c.engine);
    EXPECT_EQ(config::coerce_answer_language(c.in), c.language);
  }
}

TEST_F(Commands, InterviewSettingsCommands) {
  EXPECT_EQ(*call("get_interview_engine", json::object(), "copilot"), "hybrid");
  EXPECT_EQ(*call("get_interview_answer_mode"), "manager");
  EXPECT_EQ(*call("get_interview_answer_language"), "en");
  EXPECT_EQ(*call("get_interview_profile"), json::parse(R"({"about_me":"","resume":""})"));
  EXPECT_EQ(*call("get_stealth_mode"), false);

  ASSERT_TRUE(call("set_interview_engine", {{"engine", "CURRENT"}}, "copilot"));
  ASSERT_TRUE(call("set_interview_answer_mode", {{"mode", " Technical "}}));
  ASSERT_TRUE(call("set_interview_answer_language", {{"language", "Es"}}));
  // Free text is stored as given, spaces included, unlike the three settings above it, which are
  // normalised before they are stored.
  ASSERT_TRUE(call("save_interview_profile", {{"aboutMe", " me "}, {"resume", "cv"}}));
  ASSERT_TRUE(call("set_stealth_mode", {{"enabled", true}}));
  auto file = stored();
  EXPECT_EQ(file["interview_engine"], "current");
  EXPECT_EQ(file["interview_answer_mode"], "technical");
  EXPECT_EQ(file["interview_answer_language"], "es");
  EXPECT_EQ(file["interview_profile"], json::parse(R"({"about_me":" me ","resume":"cv"})"));
  EXPECT_EQ(*call("get_stealth_mode"), true);

  // a hand-edited value: getters answer the normalised form, other writers keep the text
  put(config_file(), file_with(R"("interview_answer_mode":"  RECRUITER ","interview_answer_language":" ES")"));
  EXPECT_EQ(*call("get_interview_answer_mode"), "recruiter");
  EXPECT_EQ(*call("get_interview_answer_language"), "es");
  ASSERT_TRUE(call("set_stealth_mode", {{"enabled", false}}));
  EXPECT_EQ(stored()["interview_answer_mode"], "  RECRUITER ");
}

TEST_F(Commands, InterviewSettingsStoreOnlyValuesFromTheirLists) {
  struct Case {
    std::string command, key, given, field, stored;
  };
  // A value outside the list is not refused: the call succeeds and the default is stored in its
  // place.
  const std::vector<Case> cases = {
      {"set_interview_engine", "engine", " Current ", "interview_engine", "current"},
      {"set_interview_engine", "engine", "streaming", "interview_engine", "hybrid"},
      {"set_interview_engine", "engine", "", "interview_engine", "hybrid"},
      {"set_interview_answer_mode", "mode", "\tRECRUITER", "interview_answer_mode", "recruiter"},
      {"set_interview_answer_mode", "mode", "astronaut", "interview_answer_mode", "manager"},
      {"set_interview_answer_language", "language", " ES ", "interview_answer_language", "es"},
      {"set_interview_answer_language", "language", "fr", "interview_answer_language", "en"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " '" + c.given + "'");
    ASSERT_TRUE(call(c.command, {{c.key, c.given}}));
    EXPECT_EQ(stored()[c.field], c.stored);
  }

  // a hand-edited engine reads back normalised, and an unreadable file reads as the defaults
  put(config_file(), file_with(R"("interview_engine":" CURRENT\n")"));
  EXPECT_EQ(*call("get_interview_engine"), "current");
  put(config_file(), file_with(R"("interview_engine":"Hybrid!")"));
  EXPECT_EQ(*call("get_interview_engine"), "hybrid");
  put(config_file(), "{ not json");
  EXPECT_EQ(*call("get_interview_engine"), "hybrid");
  EXPECT_EQ(*call("get_interview_answer_mode"), "manager");
  EXPECT_EQ(*call("get_interview_answer_language"), "en");
  EXPECT_EQ(*call("get_interview_profile"), json::parse(R"({"about_me":"","resume":""})"));
}

TEST_F(Commands, RefusedInterviewSettingsCallsNeitherReadNorWrite) {
  // A file that cannot be parsed: a read of it would log a "[config]" line, a write would replace it.
  put(config_file(), "{ not json");
  const auto before = slurp(config_file());
  struct Case {
    std::string command;
    json args;
    std::string window;
  };
  const std::vector<Case> cases = {
      {"get_interview_answer_mode", json::object(), "copilot-2"},  // a copy of the copilot window
      {"set_interview_answer_mode", {{"mode", "technical"}}, "copilot-2"},
      {"set_interview_engine", {{"engine", "current"}}, "overlay"},
      {"get_interview_profile", json::object(), "copilot"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " from " + c.window);
    // A capture for each case, so that its single [security] line is counted apart.
    LogCapture log;
    auto r = call(c.command, c.args, c.window);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "This action is not available from this window.");
    EXPECT_EQ(log.lines_with("[security]").size(), 1u);
    EXPECT_TRUE(log.lines_with("[config]").empty());  // nothing read
  }
  EXPECT_EQ(slurp(config_file()), before);

  // The counterpart that gives the loop its meaning: were a read of this file silent, the absence
  // of [config] lines above would prove nothing.
  LogCapture log;  // the same read from an admitted window does read the file
  EXPECT_EQ(*call("get_interview_answer_mode", json::object(), "copilot"), "manager");
  EXPECT_FALSE(log.lines_with("[config]").empty());
}

TEST_F(Commands, InterviewSettingsAreNotSavedWhileTheSavedSignInCannotBeRead) {
  Config c;
  c.saved_access_token = "a";
  c.interview_answer_mode = "project";
  ASSERT_TRUE(config::write_config(c));
  config::keychain::reset_cache();  // a new process
  secrets().set_locked(true);
  EXPECT_EQ(*call("get_interview_answer_mode"), "project");  // reading still works, without the tokens
  const auto before = slurp(config_file());
  // The first element is spelled as a pair so that the type of the list can be deduced; the others
  // follow it.
  for (auto [command, key] : {std::pair{"set_interview_engine", "engine"}, {"set_interview_answer_mode", "mode"},
                              {"set_interview_answer_language", "language"}}) {
    auto r = call(command, {{key, "x"}});
    ASSERT_FALSE(r) << command;
    // The values would be valid to store and have nothing to do with the sign-in, but a write
    // covers the whole record and so is refused as long as the references cannot be resolved.
    EXPECT_EQ(r.error(), config::WRITE_REFUSED) << command;
  }
  EXPECT_EQ(slurp(config_file()), before);
  secrets().set_locked(false);
}

// ---- the former application folder ----------------------------------------------------------------

// Points the data folder at a fresh one for the test's life (the debug log keeps the file it opened).
class FormerFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // Made and dropped at once, only so that the log is open before the data folder is switched.
    LogCapture open_the_log_first;
    saved_ = std::getenv("XDG_DATA_HOME");
    // A folder beside the usual one. It is emptied first, in case an earlier run ended before its
    // TearDown.
    data_ = fs::path(saved_) / ".." / "migration";
    fs::remove_all(data_);
    fs::create_directories(data_);
    ::setenv("XDG_DATA_HOME", data_.c_str(), 1);
  }
  void TearDown() override {
    ::setenv("XDG_DATA_HOME", saved_.c_str(), 1);
    fs::remove_all(data_);
  }
  // The migration reports on the error stream and returns nothing used here, so the captured text
  // is what the tests can compare; an empty text means that it did nothing.
  std::string migrate() {
    ::testing::internal::CaptureStderr();
    config::migrate_appdata();
    return ::testing::internal::GetCapturedStderr();
  }

  std::string saved_;
  fs::path data_;
};

TEST_F(FormerFolder, IsCopiedOnceAndLeftInPlace) {
  const auto former = data_ / "Kestrove";
  const auto current = data_ / "Zandorvine";
  put(former / "config.json", file_with());
  put(former / "audio" / "a.wav", "RIFF");
  put(former / "meetings" / "deep" / "m.json", "{}");
  // A read-only file shows that permissions are carried over and not set to a standard mode.
  fs::permissions(former / "audio" / "a.wav", fs::perms::owner_read);

  EXPECT_EQ(migrate(), fmt::format("[migration] Migrating AppData from \"{}\" to \"{}\"\n"
                                   "[migration] AppData migration complete (old dir left intact)\n",
                                   former.string(), current.string()));
  EXPECT_EQ(slurp(current / "config.json"), file_with());
  EXPECT_EQ(slurp(current / "meetings" / "deep" / "m.json"), "{}");
  EXPECT_EQ(fs::status(current / "audio" / "a.wav").permissions() & fs::perms::all, fs::perms::owner_read);
  EXPECT_TRUE(fs::exists(former / "config.json"));
  EXPECT_EQ(config::read_config().hotkey, "Alt+K");

  // The new folder's presence alone ends the matter: nothing is merged later, even if the former
  // folder changes.
  put(former / "later.txt", "x");
  EXPECT_EQ(migrate(), "");  // both there: nothing happens
  EXPECT_FALSE(fs::exists(current / "later.txt"));
}

TEST_F(FormerFolder, AFailedCopyIsRemovedSoTheNextStartTriesAgain) {
  const auto former = data_ / "Kestrove";
  const auto current = data_ / "Zandorvine";
  put(former / "config.json", file_with());
  // A link to nothing cannot be copied, so the copy fails, perhaps after other files have already
  // arrived.
  fs::create_symlink(former / "nowhere", former / "dangling");
  const std::string out = migrate();
  EXPECT_NE(out.find("[migration] ERROR copying AppData: Failed to copy \""), std::string::npos) << out;
  // A half-filled folder left here would count as present at the next start, and the remaining
  // files would never be copied.
  EXPECT_FALSE(fs::exists(current));
  fs::remove(former / "dangling");
  EXPECT_NE(migrate().find("migration complete"), std::string::npos);
  EXPECT_TRUE(fs::exists(current / "config.json"));
}

TEST_F(FormerFolder, NothingToDoWithoutTheFormerFolder) {
  EXPECT_EQ(migrate(), "");
  EXPECT_FALSE(fs::exists(data_ / "Zandorvine"));
  put(data_ / "Kestrove" / "config.json", "{}");
  put(data_ / "Zandorvine", "a file counts as present");
  EXPECT_EQ(migrate(), "");
}

// ---- concurrency and crashes ------------------------------------------------------------------------

TEST_F(Store, EightWritersAtOnceLoseNothing) {
  timing::install(nullptr);  // real time: entries are recent
  constexpr int N = 25;
  // Four threads append, and one each toggles a flag, saves the profile, saves the session and
  // updates the calendar fields: eight in all. No two kinds touch the same fields, so the last
  // value of each is known whatever the interleaving.
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < N; ++i) ASSERT_TRUE(config::append_history(said(fmt::format("{}-{}", t, i))));
    });
  }
  threads.emplace_back([] {
    for (int i = 0; i < N; ++i) ASSERT_TRUE(config::set_stealth_mode(i % 2 == 0));
  });
  threads.emplace_back([] {
    for (int i = 0; i < N; ++i) ASSERT_TRUE(config::save_interview_profile(fmt::format("about {}", i), "cv"));
  });
  threads.emplace_back([] {
    for (int i = 0; i < N; ++i) ASSERT_TRUE(config::save_session(fmt::format("a{}", i), fmt::format("r{}", i), "me@x.io"));
  });
  threads.emplace_back([] {
    for (int i = 0; i < N; ++i) {
      // The change is a function applied to the record by update, not a record read earlier and
      // written back, which would undo what other threads wrote in between.
      ASSERT_TRUE(config::update([i](Config& c) -> config::Status {
        c.google_calendar_access_token = fmt::format("g{}", i);
        c.google_calendar_expires_at = i;
        return {};
      }));
    }
  });
  // Destroying a jthread joins it, so all writers are done after this line.
  threads.clear();

  Config c = config::read_config();
  std::set<std::string> texts;
  for (auto& e : c.history) texts.insert(e.text);
  // The set would hide an entry stored twice and the plain count would hide one stored in place of
  // another, so both must be 100.
  EXPECT_EQ(texts.size(), 4u * N);
  EXPECT_EQ(c.history.size(), 4u * N);
  // The last round is 24, an even number, so the flag ends up true.
  EXPECT_EQ(c.stealth_mode, (N - 1) % 2 == 0);
  EXPECT_EQ(c.interview_profile.about_me, fmt::format("about {}", N - 1));
  EXPECT_EQ(c.saved_access_token, fmt::format("a{}", N - 1));
  EXPECT_EQ(c.google_calendar_access_token, fmt::format("g{}", N - 1));
  EXPECT_EQ(c.google_calendar_expires_at, N - 1);
  // One item each for the access, refresh and calendar tokens that are current.
  EXPECT_EQ(secrets().size(), 3u);  // every replaced token's item was removed
}

// Started as a separate process by the crash test: rewrites config.json in a loop until killed.
TEST(ConfigCrashChild, DISABLED_RewriteForever) {
  const char* dir = std::getenv("ZDV_CRASH_DATA_HOME");
  // Without the variable the test was not started by its parent, so it must not enter the endless
  // loop or remove a home folder.
  if (!dir) GTEST_SKIP();
  fs::remove_all(std::getenv("HOME"));  // this process's own empty home: it will not get to clean it
  ::setenv("XDG_DATA_HOME", dir, 1);
  Config big;
  // Large but cheap to serialise, so that most of each loop is the file write itself.
  for (int i = 0; i < 40; ++i) big.history.push_back(entry("2026-03-05T14:07:09+00:00", "2:07 PM, Mar 5", std::string(8000, 'a' + i % 26)));
  Config small;
  small.hotkey = "Alt+S";
  for (long i = 0;; ++i) {
    Config& c = i % 2 ? small : big;
    // The counter makes each write differ from the one before it.
    c.last_email = std::to_string(i);
    (void)config::write_config(c);
  }
}

// Started twice as separate processes by the two-process test: appends 200 history entries, each tagged.
TEST(ConfigTwoProcessChild, DISABLED_Append200) {
  const char* dir = std::getenv("ZDV_SHARED_DATA_HOME");
  const char* tag = std::getenv("ZDV_WRITER_TAG");
  if (!dir || !tag) GTEST_SKIP();
  fs::remove_all(std::getenv("HOME"));  // this process's own home: the settings live in the shared folder
  ::setenv("XDG_DATA_HOME", dir, 1);
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(config::append_history(said(fmt::format("{}-{}", tag, i))));
}

TEST(ConfigTwoProcesses, WritersInTwoProcessesLoseNothing) {
  std::string tmpl = (fs::temp_directory_path() / "zdv-two-XXXXXX").string();
  // mkdtemp fills in the X characters within the buffer itself, so it needs the string's own
  // writable data.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path data = tmpl;
  const fs::path file = data / "Zandorvine" / "config.json";
  // The children run this same test program, found through /proc, with a filter that picks the one
  // disabled test.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=ConfigTwoProcessChild.DISABLED_Append200";
  std::string disabled = "--gtest_also_run_disabled_tests";
  // posix_spawn takes bare pointers, so the strings must stay alive and unchanged until the call,
  // and the list must end with a null.
  char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
  std::string env_dir = "ZDV_SHARED_DATA_HOME=" + data.string();
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);

  std::vector<pid_t> pids;
  std::vector<std::string> tags = {"ZDV_WRITER_TAG=a", "ZDV_WRITER_TAG=b"};
  for (auto& tag : tags) {
    // The child's environment is this process's own plus the two variables; the pointers refer to
    // the existing strings and are not copies.
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.push_back(env_dir.data());
    env.push_back(tag.data());
    env.push_back(nullptr);
    pid_t pid;
    ASSERT_EQ(::posix_spawn(&pid, self.c_str(), &quiet, nullptr, argv, env.data()), 0);
    pids.push_back(pid);
  }
  // Both children are started before either is waited for, so that their writes overlap.
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The child's exit status is how a failed append reaches this test: a test program with a
    // failure does not return 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer failed: " << status;
  }
  posix_spawn_file_actions_destroy(&quiet);

  auto c = config::parse_config(slurp(file));
  ASSERT_TRUE(c) << c.error();
  std::set<std::string> texts;
  for (auto& e : c->history) texts.insert(e.text);
  // Two writers with 200 appends each. An update made from an out-of-date record would lose
  // entries of the other process, and locking within one process would not prevent it.
  EXPECT_EQ(texts.size(), 400u);
  EXPECT_EQ(c->history.size(), 400u);
  struct stat st {};
  // The lock is a file of its own beside config.json. As each write replaces config.json with a
  // new file, a lock held on that file would not meet the next writer.
  ASSERT_EQ(::stat((file.string() + ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  fs::remove_all(data);
}

TEST(ConfigCrash, AWriterKilledAtAnyMomentNeverLeavesATornFile) {
  std::string tmpl = (fs::temp_directory_path() / "zdv-crash-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path data = tmpl;
  const fs::path file = data / "Zandorvine" / "config.json";
  // A fixed seed gives the same delays in each run; where the kills land still depends on the
  // machine.
  std::mt19937 rng(12345);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string env_dir = "ZDV_CRASH_DATA_HOME=" + data.string();
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(env_dir.data());
  env.push_back(nullptr);
  std::string filter = "--gtest_filter=ConfigCrashChild.DISABLED_RewriteForever";
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};

  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  // A failed ASSERT returns from the test at once, so the spawn actions are released by a
  // destructor and not by a call at the end.
  struct Destroy {
    posix_spawn_file_actions_t* actions;
    ~Destroy() { posix_spawn_file_actions_destroy(actions); }
  } destroy{&quiet};
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);

  int checked = 0;
  for (int round = 0; round < 12; ++round) {
    // Removed before the start so that the wait below sees a file of this round's child, not one
    // from the round before.
    fs::remove(file);
    pid_t pid;
    ASSERT_EQ(::posix_spawn(&pid, self.c_str(), &quiet, nullptr, argv, env.data()), 0);
    // wait for the first complete write (a sanitizer build's start takes long on a busy machine), then let
    // it run a random while
    const bool wrote = testing_support::eventually([&] { return fs::exists(file); });
    // The child loops until it is killed, so it has to be ended before the assertion leaves the
    // test.
    if (!wrote) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    ASSERT_TRUE(wrote) << "round " << round << ": the writer wrote nothing within a minute";
    // Up to 0.4 seconds, time for many writes, so the kills are spread over different moments of
    // the loop.
    std::this_thread::sleep_for(microseconds(std::uniform_int_distribution<int>(0, 400000)(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that ended by itself was not writing when the signal came, and the round would show
    // nothing.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended on its own";

    const std::string text = slurp(file);
    auto c = config::parse_config(text);
    ASSERT_TRUE(c) << "round " << round << ": " << c.error();
    // The hotkey tells which record was written last, and the history must belong to it: none for
    // the small record, forty entries for the large one.
    EXPECT_TRUE(c->hotkey == "Alt+S" ? c->history.empty() : c->history.size() == 40u);
    // Parsing alone could miss a difference in form, so the bytes must also be exactly what the
    // writer gives for this record.
    EXPECT_EQ(text, config::to_pretty(*c));
    ++checked;
  }
  EXPECT_EQ(checked, 12);
  // Kills that landed inside a write leave its temporary file behind (it is never read).
  int torn_writes = 0;
  for (auto& e : fs::directory_iterator(file.parent_path())) torn_writes += e.path().extension() == ".tmp";
  RecordProperty("writes_cut_short", torn_writes);
  fs::remove_all(data);
}

}  // namespace
