/*
 * Checks how JSON is read into C++ structs and pins down the exact text and position of the
 * errors. Each record function builds a static table of named fields once; the tests pass text or
 * a parsed nlohmann value to that table and compare the filled struct or the error. A second group
 * works below the records, on the parsed document and its values: syntax errors, member order,
 * duplicates, depth and storage reuse. The last group turns a parsed document into a compact
 * string, so that the scanner can be compared with a reference parser on fixed, block-shifted and
 * randomly edited texts.
 */
#include "core/json_read.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using json_read::field;
using json_read::Record;
using json_read::Status;
using json_read::Value;

// A small settings-like record family: required and defaulted fields, optional members, nested
// records, a list of records and integer ranges.
struct Entry {
  std::string time;
  std::string text;
  // An optional member may be left out or given as null, and both end as nullopt. A value of the
  // wrong kind is still an error: 3 here gives "expected a string".
  std::optional<std::string> language;
  std::optional<bool> translated;
};

struct Profile {
  std::string about;
  std::string resume;
};

// The defaults for modules and tone are set in the record table, not here, so a plainly
// constructed Prefs has an empty tone and no modules.
struct Prefs {
  std::optional<std::string> role;
  std::vector<std::string> modules;
  std::string tone;
};

// The zero initialisers are not the defaults used in reading. A Settings built directly has
// retention 0 and an empty style, while one read from text that lacks those keys gets 7 and
// "spoken" from the record table.
struct Settings {
  std::string hotkey;
  std::uint32_t days = 0;
  bool done = false;
  std::vector<Entry> history;
  std::string style;
  Profile profile;
  Prefs prefs;
  std::int64_t expires = 0;
  std::vector<std::string> vocab;
  std::uint32_t retention = 0;
};

// The record is a function-local static, so it is built on first use and the returned reference
// stays good for other records, such as the history list in the settings table. The order of the
// fields is part of the format: in the array form, element 0 is time, 1 is text, 2 is language and
// 3 is translated.
const Record<Entry>& entry_record() {
  // The quoted name is what errors print, as in "expected struct Entry with 4 elements". The 4 is
  // the number of fields, including the two optional ones.
  static const Record<Entry> r{"Entry", {
      field("time", &Entry::time),
      field("text", &Entry::text),
      field("language", &Entry::language),
      field("translated", &Entry::translated),
  }};
  return r;
}

// Neither field has a default, so a profile that is present must hold both, and {"about":"me"}
// fails for lack of resume. Leaving out the whole profile is allowed by the settings table, not by
// this one.
const Record<Profile>& profile_record() {
  static const Record<Profile> r{"Profile", {
      field("about", &Profile::about),
      field("resume", &Profile::resume),
  }};
  return r;
}

// Used when the prefs key is absent altogether. The values must match the per-field defaults in
// prefs_record, which apply when prefs is present but lacks some keys; otherwise a missing prefs
// and an empty {} would read differently.
Prefs default_prefs() { return {std::nullopt, {"a", "b"}, "pro"}; }

// No field here is required: role is optional and the other two have defaults. That is why both {}
// and [] read as a complete Prefs.
const Record<Prefs>& prefs_record() {
  static const Record<Prefs> r{"Prefs", {
      field("role", &Prefs::role),
      field("modules", &Prefs::modules).or_default({"a", "b"}),
      field("tone", &Prefs::tone).or_default("pro"),
  }};
  return r;
}

// The first four fields have no default and are required; the other six may be absent. The order
// decides three things: which missing field is reported first, which array element fills which
// member, and that history is element 3. Adding or moving a field changes the "10 elements" in the
// error texts and the positional tests.
const Record<Settings>& settings_record() {
  static const Record<Settings> r{"Settings", {
      field("hotkey", &Settings::hotkey),
      field("days", &Settings::days),
      field("done", &Settings::done),
      field("history", &Settings::history, json_read::list(entry_record())),
      field("style", &Settings::style).or_default("spoken"),
      field("profile", &Settings::profile, profile_record()).or_default(),
      field("prefs", &Settings::prefs, prefs_record()).or_default(default_prefs()),
      field("expires", &Settings::expires).or_default(),
      field("vocab", &Settings::vocab).or_default(),
      field("retention", &Settings::retention).or_default(7),
  }};
  return r;
}

// The four required members without their braces, so that further members can be appended. This
// piece is 46 characters long, and the columns expected in the error table depend on that length.
constexpr const char* kRequired = R"("hotkey":"K","days":3,"done":true,"history":[])";

// Without extra members no comma is written, since a trailing comma would be a syntax error. The
// doubled braces are fmt's escape for a literal brace. With extra members, the opening brace, 46
// characters and the comma fill columns 1 to 48, so the added text starts at column 49.
std::string with_required(std::string_view rest) {
  return rest.empty() ? fmt::format("{{{}}}", kRequired) : fmt::format("{{{},{}}}", kRequired, rest);
}

// A successful read returns "(read)", which matches no expected error, so a case that wrongly
// succeeds shows up as a plain mismatch. It also keeps error() from being called on a result that
// holds a value, which is undefined.
std::string error_of(const std::expected<Settings, std::string>& r) { return r ? "(read)" : r.error(); }

// ---- Records: rules, as table ------------------------------------------------------------------

struct ErrorCase {
  // Becomes the last part of the test's name through the lambda at the end of the table.
  // GoogleTest wants such names unique and made of letters, digits and underscores.
  const char* name;
  std::string text;
  std::string error;
};

class SettingsErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(SettingsErrors, FailsWithExactText) {
  EXPECT_EQ(error_of(settings_record().read_text(GetParam().text)), GetParam().error);
}

// Columns count from 1 and follow the kind of error. A missing field or wrong array length points
// at the closing bracket, a duplicate at the end of the second key, a wrong scalar at its last
// character, and an unexpected object or list at its opening bracket. In null_for_string the added
// text starts at column 49, "style" and its colon end at 56, and null ends at 60. A duplicate is
// found while members are being read, so it is reported ahead of missing fields, which are known
// only at the end.
INSTANTIATE_TEST_SUITE_P(
    JsonRead, SettingsErrors,
    ::testing::Values(
        ErrorCase{"empty_object", "{}", "missing field `hotkey` at line 1 column 2"},
        ErrorCase{"other_case_key_is_dropped", R"({"Hotkey":"K","days":3,"done":true,"history":[]})",
                  "missing field `hotkey` at line 1 column 48"},
        ErrorCase{"first_missing_in_field_order", R"({"hotkey":"K","done":true})",
                  "missing field `days` at line 1 column 26"},
        ErrorCase{"known_key_twice_same_value", R"({"hotkey":"K","hotkey":"K","days":3,"done":true,"history":[]})",
                  "duplicate field `hotkey` at line 1 column 22"},
        ErrorCase{"duplicate_beats_later_missing", R"({"done":true,"done":true})",
                  "duplicate field `done` at line 1 column 19"},
        ErrorCase{"null_for_string", with_required(R"("style":null)"),
                  "invalid type: null, expected a string at line 1 column 60"},
        ErrorCase{"null_for_bool", R"({"hotkey":"K","days":3,"done":null,"history":[]})",
                  "invalid type: null, expected a boolean at line 1 column 34"},
        ErrorCase{"null_for_list", with_required(R"("vocab":null)"),
                  "invalid type: null, expected a sequence at line 1 column 60"},
        ErrorCase{"non_string_in_list", with_required(R"("vocab":["a",1])"),
                  "invalid type: integer `1`, expected a string at line 1 column 62"},
        ErrorCase{"string_for_bool", R"({"hotkey":"K","days":3,"done":"yes","history":[]})",
                  "invalid type: string, expected a boolean at line 1 column 35"},
        ErrorCase{"object_for_string", R"({"hotkey":{},"days":3,"done":true,"history":[]})",
                  "invalid type: map, expected a string at line 1 column 11"},
        ErrorCase{"days_negative", R"({"hotkey":"K","days":-1,"done":true,"history":[]})",
                  "invalid value: integer `-1`, expected u32 at line 1 column 23"},
        ErrorCase{"days_fraction", R"({"hotkey":"K","days":7.5,"done":true,"history":[]})",
                  "invalid type: floating point `7.5`, expected u32 at line 1 column 24"},
        ErrorCase{"days_exponent", R"({"hotkey":"K","days":7e0,"done":true,"history":[]})",
                  "invalid type: floating point `7.0`, expected u32 at line 1 column 24"},
        ErrorCase{"days_too_big", R"({"hotkey":"K","days":4294967296,"done":true,"history":[]})",
                  "invalid value: integer `4294967296`, expected u32 at line 1 column 31"},
        ErrorCase{"days_as_string", R"({"hotkey":"K","days":"7","done":true,"history":[]})",
                  "invalid type: string, expected u32 at line 1 column 24"},
        ErrorCase{"nested_entry_empty", R"({"hotkey":"K","days":3,"done":true,"history":[{}]})",
                  "missing field `time` at line 1 column 48"},
        ErrorCase{"nested_entry_lacks_text",
                  R"({"hotkey":"K","days":3,"done":true,"history":[{"time":"t"},{"time":"t","app":"x"}]})",
                  "missing field `text` at line 1 column 58"},
        ErrorCase{"nested_entry_bad_kind", R"({"hotkey":"K","days":3,"done":true,"history":[1]})",
                  "invalid type: integer `1`, expected struct Entry at line 1 column 47"},
        ErrorCase{"nested_entry_duplicate",
                  R"({"hotkey":"K","days":3,"done":true,"history":[{"time":"t","text":"x","text":"y"}]})",
                  "duplicate field `text` at line 1 column 75"},
        ErrorCase{"nested_entry_array_too_short", R"({"hotkey":"K","days":3,"done":true,"history":[["t"]]})",
                  "invalid length 1, expected struct Entry with 4 elements at line 1 column 51"},
        ErrorCase{"nested_entry_array_too_long",
                  R"({"hotkey":"K","days":3,"done":true,"history":[["t","x",null,true,5]]})",
                  "invalid length 5, expected struct Entry with 4 elements at line 1 column 67"},
        ErrorCase{"nested_entry_bad_optional", R"({"hotkey":"K","days":3,"done":true,"history":[["t","x",3]]})",
                  "invalid type: integer `3`, expected a string at line 1 column 56"},
        ErrorCase{"history_not_a_list", R"({"hotkey":"K","days":3,"done":true,"history":{}})",
                  "invalid type: map, expected a sequence at line 1 column 46"},
        ErrorCase{"profile_lacks_resume", with_required(R"("profile":{"about":"me"})"),
                  "missing field `resume` at line 1 column 72"},
        ErrorCase{"profile_camel_case_dropped", with_required(R"("profile":{"About":"me","resume":"r"})"),
                  "missing field `about` at line 1 column 85"},
        ErrorCase{"profile_null", with_required(R"("profile":null)"),
                  "invalid type: null, expected struct Profile at line 1 column 62"},
        ErrorCase{"prefs_tone_null", with_required(R"("prefs":{"tone":null})"),
                  "invalid type: null, expected a string at line 1 column 68"},
        ErrorCase{"prefs_modules_null", with_required(R"("prefs":{"modules":null})"),
                  "invalid type: null, expected a sequence at line 1 column 71"},
        ErrorCase{"expires_fraction", with_required(R"("expires":1.5)"),
                  "invalid type: floating point `1.5`, expected i64 at line 1 column 61"},
        ErrorCase{"top_level_string", R"("settings")",
                  "invalid type: string, expected struct Settings at line 1 column 10"},
        ErrorCase{"top_level_null", "null", "invalid type: null, expected struct Settings at line 1 column 4"},
        ErrorCase{"positional_too_short", R"(["K",3,true])",
                  "invalid length 3, expected struct Settings with 10 elements at line 1 column 12"},
        ErrorCase{"positional_too_long", R"(["K",3,true,[],"s",["a","r"],{},0,[],7,"extra"])",
                  "invalid length 11, expected struct Settings with 10 elements at line 1 column 47"},
        ErrorCase{"positional_nested_failure", R"(["K",3,true,[["t"]]])",
                  "invalid length 1, expected struct Entry with 4 elements at line 1 column 18"},
        ErrorCase{"positional_wrong_kind", R"(["K","3",true,[]])",
                  "invalid type: string, expected u32 at line 1 column 8"},
        ErrorCase{"unknown_key_malformed_value", with_required(R"("other":[1,2)"),
                  "expected `,` or `]` at line 1 column 61"},
        ErrorCase{"trailing_text", with_required("") + " {}", "trailing characters at line 1 column 50"},
        ErrorCase{"empty_text", "", "EOF while parsing a value at line 1 column 0"}),
    [](const auto& info) { return std::string(info.param.name); });

// The column starts again on each line, and the indentation counts towards it.
TEST(JsonRead, PlacesRecordErrorsOnTheirLineInPrettyText) {
  const std::string dup = "{\n  \"hotkey\": \"a\",\n  \"hotkey\": \"b\"\n}";
  EXPECT_EQ(error_of(settings_record().read_text(dup)), "duplicate field `hotkey` at line 3 column 10");
  const std::string missing = "{\n  \"hotkey\": \"a\"\n}";
  EXPECT_EQ(error_of(settings_record().read_text(missing)), "missing field `days` at line 3 column 1");
  // Two spaces, the six-character key, the colon and a space fill columns 1 to 10, so the minus is
  // at 11 and the 5, the last character of the number, at 12.
  const std::string bad = "{\n  \"hotkey\": \"a\",\n  \"days\": -5\n}";
  EXPECT_EQ(error_of(settings_record().read_text(bad)), "invalid value: integer `-5`, expected u32 at line 3 column 12");
}

TEST(JsonRead, OnlyRequiredKeysTakeEveryDefault) {
  auto s = settings_record().read_text(with_required(""));
  // The message after << is evaluated only when the assertion fails, so error() is not called on a
  // good result. ASSERT rather than EXPECT ends the test here, before the lines below use a struct
  // that was not read.
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->hotkey, "K");
  EXPECT_EQ(s->days, 3u);
  EXPECT_TRUE(s->done);
  EXPECT_TRUE(s->history.empty());
  EXPECT_EQ(s->style, "spoken");
  // The profile field has an argument-free default, which gives a Profile with two empty strings,
  // although an empty profile object in the text would be refused for lacking about.
  EXPECT_EQ(s->profile.about, "");
  EXPECT_EQ(s->profile.resume, "");
  EXPECT_EQ(s->prefs.role, std::nullopt);
  // These come from default_prefs, because the whole prefs key is absent; the field defaults in
  // prefs_record are covered by the test with an empty nested object.
  EXPECT_EQ(s->prefs.modules, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s->prefs.tone, "pro");
  EXPECT_EQ(s->expires, 0);
  EXPECT_TRUE(s->vocab.empty());
  EXPECT_EQ(s->retention, 7u);
}

// The duplicate check applies to the names in the record table, so remember_me and x may each
// appear twice with different values. Their values must still be well-formed JSON, as the
// unknown_key_malformed_value case shows.
TEST(JsonRead, UnknownKeysAreDroppedAndMayRepeat) {
  auto s = settings_record().read_text(
      with_required(R"("remember_me":true,"remember_me":false,"x":{"deep":[1,{"y":null}]},"x":2)"));
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->hotkey, "K");
}

TEST(JsonRead, EscapedKeyMatchesAfterUnescaping) {
  auto s = settings_record().read_text(R"({"hot\u006bey":"K","days":3,"done":false,"history":[]})");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->hotkey, "K");
}

// Entries in object and array form are mixed within one list. The second entry has two elements
// out of four, which is enough because the remaining two fields are optional.
TEST(JsonRead, NestedRecordsAndOptionalMembers) {
  const std::string text = R"({"hotkey":"K","days":0,"done":false,
    "history":[{"time":"t1","text":"x","language":null,"translated":false},
               ["t2","y"],
               ["t3","z","en",true]],
    "profile":{"about":"me","resume":"cv","extra":1},
    "prefs":{"role":null,"modules":[],"tone":"casual"}})";
  auto s = settings_record().read_text(text);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->days, 0u);
  ASSERT_EQ(s->history.size(), 3u);
  EXPECT_EQ(s->history[0].time, "t1");
  EXPECT_EQ(s->history[0].language, std::nullopt);
  // Compared with a filled optional, since false and absent are different results: the first entry
  // says false, the second says nothing and gives nullopt.
  EXPECT_EQ(s->history[0].translated, std::optional<bool>(false));
  EXPECT_EQ(s->history[1].time, "t2");
  EXPECT_EQ(s->history[1].text, "y");
  EXPECT_EQ(s->history[1].language, std::nullopt);
  EXPECT_EQ(s->history[1].translated, std::nullopt);
  EXPECT_EQ(s->history[2].language, std::optional<std::string>("en"));
  EXPECT_EQ(s->history[2].translated, std::optional<bool>(true));
  EXPECT_EQ(s->profile.about, "me");
  EXPECT_EQ(s->profile.resume, "cv");
  EXPECT_EQ(s->prefs.role, std::nullopt);
  EXPECT_TRUE(s->prefs.modules.empty());  // an empty list stays empty; the default is for a missing key
  EXPECT_EQ(s->prefs.tone, "casual");
}

// Here prefs is present, so the default for the whole field is not used and each missing key takes
// its own default from prefs_record.
TEST(JsonRead, EmptyNestedObjectTakesItsDefaults) {
  auto s = settings_record().read_text(with_required(R"("prefs":{})"));
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->prefs.modules, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s->prefs.tone, "pro");
  EXPECT_EQ(s->prefs.role, std::nullopt);
}

// An array fills the fields in table order and may stop early once the required ones are covered.
// Four elements suffice for Settings; with three the read fails, and the error names the full
// length of 10.
TEST(JsonRead, PositionalForm) {
  auto s = settings_record().read_text(R"(["K",3,true,[]])");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->hotkey, "K");
  EXPECT_EQ(s->style, "spoken");
  EXPECT_EQ(s->retention, 7u);

  // All ten fields are given by position, with nested records in array form too. Element 5,
  // ["a","r"], fills about and resume; element 6, [null,[],"raw"], fills role, modules and tone.
  // The empty modules list replaces the default.
  s = settings_record().read_text(R"(["K",3,true,[["t","x"]],"s",["a","r"],[null,[],"raw"],-4,["v"],9])");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->history.at(0).text, "x");
  EXPECT_EQ(s->style, "s");
  EXPECT_EQ(s->profile.resume, "r");
  EXPECT_TRUE(s->prefs.modules.empty());
  EXPECT_EQ(s->prefs.tone, "raw");
  EXPECT_EQ(s->expires, -4);
  EXPECT_EQ(s->vocab, std::vector<std::string>{"v"});
  EXPECT_EQ(s->retention, 9u);

  // Even an empty array is accepted here, because this record has no required field.
  auto p = prefs_record().read_text("[]");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->tone, "pro");
}

TEST(JsonRead, RecordKeepsTokensWithQuotesAndNewlines) {
  auto s = settings_record().read_text(R"({"hotkey":"a\"b\nc\\d\/e\u00e9\ud83d\ude00","days":1,"done":false,"history":[]})");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->hotkey, "a\"b\nc\\d/e\xc3\xa9\xf0\x9f\x98\x80");
}

// ---- Value reader ------------------------------------------------------------------------------

TEST(JsonRead, ValueReaderUsesTheSameRulesWithoutPosition) {
  // The empty list is spelled json::array() because empty braces would give null, which is refused
  // for a list field.
  nlohmann::json j = {{"hotkey", "K"}, {"days", 3}, {"done", true}, {"history", nlohmann::json::array()}};
  auto s = settings_record().read_value(j);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->retention, 7u);

  // The same value is changed step by step from here on, so each check starts from what the one
  // before it left behind.
  j["days"] = -1;
  EXPECT_EQ(error_of(settings_record().read_value(j)), "invalid value: integer `-1`, expected u32");
  // A whole number held as floating point is still refused for an integer field, just as 7.0 would
  // be in text. The message keeps the .0 so that the reason stays visible.
  j["days"] = 7.0;
  EXPECT_EQ(error_of(settings_record().read_value(j)), "invalid type: floating point `7.0`, expected u32");
  j.erase("days");
  EXPECT_EQ(error_of(settings_record().read_value(j)), "missing field `days`");
  // Puts back a valid days, so that the only error left is the one inside the history entry.
  j["days"] = 1;
  j["history"] = nlohmann::json::array({nlohmann::json::object({{"time", "t"}})});
  EXPECT_EQ(error_of(settings_record().read_value(j)), "missing field `text`");
  EXPECT_EQ(error_of(settings_record().read_value(nlohmann::json("x"))), "invalid type: string, expected struct Settings");

  // The reader also takes the ordered flavour of nlohmann's value, and the positional form works
  // without any text.
  nlohmann::ordered_json o = nlohmann::ordered_json::array({"K", 3, false, nlohmann::ordered_json::array()});
  auto p = settings_record().read_value(o);
  ASSERT_TRUE(p) << p.error();
  EXPECT_FALSE(p->done);
}

TEST(JsonRead, ValueReaderRefusesTooDeepNesting) {
  nlohmann::json deep = nlohmann::json::array();
  // The starting array is one level and each round wraps it in another, so the result is max_depth
  // + 1 levels deep, one more than the limit allows.
  for (std::size_t i = 0; i < json_read::max_depth; ++i) deep = nlohmann::json::array({deep});
  EXPECT_EQ(json_read::read_value<nlohmann::json>(deep).error(), "nesting too deep");
}

// ---- Integers and floats -----------------------------------------------------------------------

template <class M>
std::string outcome(std::string_view text) {
  // Reads a bare value with no record around it and returns either the error text or the value as
  // text, so that one table can hold good and bad cases. Integers are first widened to 64 bits
  // with their signedness kept, so one format serves each width: a uint8_t of 255 prints as 255.
  auto r = json_read::read_text<M>(text);
  if (!r) return r.error();
  if constexpr (std::is_floating_point_v<M>)
    return fmt::format("{}", *r);
  else
    return fmt::format("{}", static_cast<std::conditional_t<std::is_signed_v<M>, std::int64_t, std::uint64_t>>(*r));
}

struct NumberCase {
  const char* type;
  // Points to one instantiation of outcome, which fixes the C++ type to read. This lets a single
  // table mix widths and signs.
  std::string (*read)(std::string_view);
  std::string text;
  std::string result;
};

class Numbers : public ::testing::TestWithParam<NumberCase> {};

TEST_P(Numbers, ReadByRange) {
  EXPECT_EQ(GetParam().read(GetParam().text), GetParam().result) << GetParam().type << " from " << GetParam().text;
}

// The cases sit at the edges of each type, and the wording depends on how the number was stored.
// 4294967296 is a valid integer but too big for u32, so it is an "invalid value".
// 18446744073709551616 is one more than 64 bits can hold, so it is stored as floating point and
// becomes an "invalid type" for u64, yet a good f64. Likewise, 9223372036854775808 fits an
// unsigned integer and is only out of range for i64. A fraction or exponent makes a number
// floating point, so 1e3 is refused as an integer.
INSTANTIATE_TEST_SUITE_P(
    JsonRead, Numbers,
    ::testing::Values(
        NumberCase{"u32", outcome<std::uint32_t>, "0", "0"},
        NumberCase{"u32", outcome<std::uint32_t>, "-0", "0"},
        NumberCase{"u32", outcome<std::uint32_t>, "4294967295", "4294967295"},
        NumberCase{"u32", outcome<std::uint32_t>, "4294967296",
                   "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
        NumberCase{"u32", outcome<std::uint32_t>, "-1", "invalid value: integer `-1`, expected u32 at line 1 column 2"},
        NumberCase{"u32", outcome<std::uint32_t>, "1.0",
                   "invalid type: floating point `1.0`, expected u32 at line 1 column 3"},
        NumberCase{"u32", outcome<std::uint32_t>, "true", "invalid type: boolean `true`, expected u32 at line 1 column 4"},
        NumberCase{"u64", outcome<std::uint64_t>, "18446744073709551615", "18446744073709551615"},
        NumberCase{"u64", outcome<std::uint64_t>, "18446744073709551616",
                   "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 20"},
        NumberCase{"u64", outcome<std::uint64_t>, "-9223372036854775808",
                   "invalid value: integer `-9223372036854775808`, expected u64 at line 1 column 20"},
        NumberCase{"i64", outcome<std::int64_t>, "-9223372036854775808", "-9223372036854775808"},
        NumberCase{"i64", outcome<std::int64_t>, "9223372036854775807", "9223372036854775807"},
        NumberCase{"i64", outcome<std::int64_t>, "9223372036854775808",
                   "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
        NumberCase{"i64", outcome<std::int64_t>, "-9223372036854775809",
                   "invalid type: floating point `-9.223372036854776e+18`, expected i64 at line 1 column 20"},
        NumberCase{"i64", outcome<std::int64_t>, "1e3", "invalid type: floating point `1000.0`, expected i64 at line 1 column 3"},
        NumberCase{"i32", outcome<std::int32_t>, "-2147483648", "-2147483648"},
        NumberCase{"i32", outcome<std::int32_t>, "-2147483649",
                   "invalid value: integer `-2147483649`, expected i32 at line 1 column 11"},
        NumberCase{"i32", outcome<std::int32_t>, "2147483648",
                   "invalid value: integer `2147483648`, expected i32 at line 1 column 10"},
        NumberCase{"u8", outcome<std::uint8_t>, "255", "255"},
        NumberCase{"u8", outcome<std::uint8_t>, "256", "invalid value: integer `256`, expected u8 at line 1 column 3"},
        NumberCase{"f64", outcome<double>, "3", "3"},
        NumberCase{"f64", outcome<double>, "-2", "-2"},
        NumberCase{"f64", outcome<double>, "2.5e-1", "0.25"},
        NumberCase{"f64", outcome<double>, "1e-400", "0"},
        NumberCase{"f64", outcome<double>, "18446744073709551616", "1.8446744073709552e+19"},
        NumberCase{"f64", outcome<double>, "\"1\"", "invalid type: string, expected f64 at line 1 column 3"},
        NumberCase{"f64", outcome<double>, "null", "invalid type: null, expected f64 at line 1 column 4"}));

// ---- Other member types and custom readers -----------------------------------------------------

struct Meeting {
  std::string id;
  std::optional<std::string> error;
  std::vector<std::uint32_t> speakers;
  std::unordered_map<std::string, std::string> names;
  std::map<std::string, double> scores;
  // Required in the record despite this initialiser: text without a duration is refused. Whole
  // numbers such as 12 are accepted and read as 12.0.
  double duration = 0;
  std::optional<std::vector<std::string>> languages;
  // Takes a value of arbitrary shape unchanged, including nested lists, objects and nulls.
  nlohmann::json extra;
};

// A field that takes several kinds of value: text, list of texts (others dropped), or nothing.
Status read_languages(Value v, std::optional<std::vector<std::string>>& out) {
  // Cleared first, so that kinds not handled below, such as null, numbers and objects, end as
  // nullopt, and nothing left in the target from before remains.
  out.reset();
  if (v.is_string()) {
    // An empty string counts as nothing, so the result is nullopt rather than a list holding one
    // empty text.
    if (!v.string().empty()) out = std::vector<std::string>{std::string(v.string())};
  } else if (v.is_array()) {
    std::vector<std::string> list;
    // Elements that are not strings are skipped without an error: ["en",2,"de"] gives en and de.
    for (Value e : v.elements())
      if (e.is_string()) list.emplace_back(e.string());
    // If no string was found, out stays nullopt, so [] and [1] both read as nothing and a filled
    // optional always holds at least one text.
    if (!list.empty()) out = std::move(list);
  }
  // An empty Status means success. This reader accepts each kind of value, so the field cannot
  // cause the record to fail.
  return {};
}

// Shows the ways to attach a reader: most members use the one chosen by their type, scores is
// given a map reader explicitly, and languages uses the function above.
const Record<Meeting>& meeting_record() {
  static const Record<Meeting> r{"Meeting", {
      field("id", &Meeting::id),
      field("error", &Meeting::error),
      field("speakers", &Meeting::speakers).or_default(),
      field("names", &Meeting::names).or_default(),
      field("scores", &Meeting::scores, json_read::map_of()).or_default(),
      field("duration", &Meeting::duration),
      field("languages", &Meeting::languages, read_languages),
      field("extra", &Meeting::extra).or_default(),
  }};
  return r;
}

TEST(JsonRead, MapsFloatsCustomAndAnyValueFields) {
  auto m = meeting_record().read_text(R"({"id":"m1","error":null,"speakers":[0,4294967295],
      "names":{"0":"Ann","1":"Bo","0":"Cy"},"scores":{"a":1,"b":0.5},"duration":12,
      "languages":["en",2,"de"],"extra":{"z":[1,"x",null],"a":true}})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->error, std::nullopt);
  EXPECT_EQ(m->speakers, (std::vector<std::uint32_t>{0, 4294967295u}));
  EXPECT_EQ(m->names.size(), 2u);
  EXPECT_EQ(m->names.at("0"), "Cy");  // a repeated map key: the later value wins
  EXPECT_EQ(m->scores.at("b"), 0.5);
  EXPECT_EQ(m->duration, 12.0);
  EXPECT_EQ(m->languages, (std::vector<std::string>{"en", "de"}));
  // Key order makes no difference here, because nlohmann::json keeps its object keys sorted; the
  // values and the order within the list must match.
  EXPECT_EQ(m->extra, nlohmann::json::parse(R"({"a":true,"z":[1,"x",null]})"));

  struct LangCase {
    std::string text;
    std::optional<std::vector<std::string>> want;
  };
  // Only the first case holds a usable language. The others cover an empty text, lists without
  // strings and kinds of value the reader ignores, all read as nullopt without an error.
  for (const auto& c : std::vector<LangCase>{{R"("en")", std::vector<std::string>{"en"}},
                                             {R"("")", std::nullopt},
                                             {"[]", std::nullopt},
                                             {"[1]", std::nullopt},
                                             {"null", std::nullopt},
                                             {"5", std::nullopt},
                                             {"{}", std::nullopt}}) {
    auto r = meeting_record().read_text(R"({"id":"m","duration":1,"languages":)" + c.text + "}");
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    EXPECT_EQ(r->languages, c.want) << c.text;
  }
}

TEST(JsonRead, MemberTypeErrors) {
  // Errors inside maps and lists point at the element, not at the container. In the names case the
  // opening brace is at column 32, the key "0" takes 33 to 35, the colon 36, and the offending 1
  // is at 37.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"id":"m","duration":"1"})", "invalid type: string, expected f64 at line 1 column 24"},
      {R"({"id":"m","duration":1,"error":5})", "invalid type: integer `5`, expected a string at line 1 column 32"},
      {R"({"id":"m","duration":1,"names":{"0":1}})", "invalid type: integer `1`, expected a string at line 1 column 37"},
      {R"({"id":"m","duration":1,"names":[]})", "invalid type: sequence, expected a map at line 1 column 32"},
      {R"({"id":"m","duration":1,"speakers":[-1]})",
       "invalid value: integer `-1`, expected u32 at line 1 column 37"},
      {R"({"id":"m"})", "missing field `duration` at line 1 column 10"},
  };
  for (const auto& [text, error] : cases) {
    auto r = meeting_record().read_text(text);
    EXPECT_EQ(r ? "(read)" : r.error(), error) << text;
  }
}

// ---- Syntax ------------------------------------------------------------------------------------

struct SyntaxCase {
  // A std::string rather than a C string, because one case holds a NUL byte inside the text and
  // needs an explicit length of 5 to keep what follows it.
  std::string text;
  std::string error;
};

class Syntax : public ::testing::TestWithParam<SyntaxCase> {};

TEST_P(Syntax, RefusesWithPlace) {
  // Parses without a record, so just the JSON grammar, the text encoding and the depth limit are
  // tested.
  auto d = json_read::Doc::parse(GetParam().text);
  EXPECT_EQ(d ? "(parsed)" : d.error(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    JsonRead, Syntax,
    ::testing::Values(
        SyntaxCase{"", "EOF while parsing a value at line 1 column 0"},
        SyntaxCase{"  \n ", "EOF while parsing a value at line 2 column 1"},
        SyntaxCase{"{", "EOF while parsing an object at line 1 column 1"},
        SyntaxCase{R"({"a")", "EOF while parsing an object at line 1 column 4"},
        SyntaxCase{R"({"a":)", "EOF while parsing a value at line 1 column 5"},
        SyntaxCase{R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
        SyntaxCase{"[", "EOF while parsing a list at line 1 column 1"},
        SyntaxCase{"[1", "EOF while parsing a list at line 1 column 2"},
        SyntaxCase{"[1,", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"[1,]", "trailing comma at line 1 column 4"},
        SyntaxCase{R"({"a":1,})", "trailing comma at line 1 column 8"},
        SyntaxCase{"[1 2]", "expected `,` or `]` at line 1 column 4"},
        SyntaxCase{R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        SyntaxCase{R"({"a" 1})", "expected `:` at line 1 column 6"},
        SyntaxCase{"{1:2}", "key must be a string at line 1 column 2"},
        SyntaxCase{"{,}", "key must be a string at line 1 column 2"},
        SyntaxCase{"[,1]", "expected value at line 1 column 2"},
        SyntaxCase{"]", "expected value at line 1 column 1"},
        SyntaxCase{"'a'", "expected value at line 1 column 1"},
        SyntaxCase{"NaN", "expected value at line 1 column 1"},
        SyntaxCase{"// note\n{}", "expected value at line 1 column 1"},
        SyntaxCase{"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        SyntaxCase{"tru", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"trux", "invalid literal at line 1 column 4"},
        SyntaxCase{"nul1", "invalid literal at line 1 column 4"},
        SyntaxCase{"{} x", "trailing characters at line 1 column 4"},
        SyntaxCase{"{}\n\n  {}", "trailing characters at line 3 column 3"},
        SyntaxCase{"1 2", "trailing characters at line 1 column 3"},
        SyntaxCase{"01", "trailing characters at line 1 column 2"},
        SyntaxCase{"-", "invalid number at line 1 column 1"},
        SyntaxCase{"-a", "invalid number at line 1 column 2"},
        SyntaxCase{"+1", "expected value at line 1 column 1"},
        SyntaxCase{"1.", "invalid number at line 1 column 2"},
        SyntaxCase{"1.e5", "invalid number at line 1 column 3"},
        SyntaxCase{".5", "expected value at line 1 column 1"},
        SyntaxCase{"1e", "invalid number at line 1 column 2"},
        SyntaxCase{"1e+", "invalid number at line 1 column 3"},
        SyntaxCase{"1e400", "number out of range at line 1 column 5"},
        SyntaxCase{"[-1e400]", "number out of range at line 1 column 7"},
        SyntaxCase{"\"abc", "EOF while parsing a string at line 1 column 4"},
        SyntaxCase{"\"a\\", "EOF while parsing a string at line 1 column 3"},
        SyntaxCase{"\"a\\x\"", "invalid escape at line 1 column 4"},
        SyntaxCase{"\"\\u12g4\"", "invalid escape at line 1 column 6"},
        SyntaxCase{"\"\\ud800\"", "invalid unicode code point at line 1 column 8"},
        SyntaxCase{"\"\\ud800\\u0041\"", "invalid unicode code point at line 1 column 13"},
        SyntaxCase{"\"\\udc00\"", "invalid unicode code point at line 1 column 7"},
        SyntaxCase{"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        SyntaxCase{"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        SyntaxCase{std::string("\"a\0b\"", 5), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        SyntaxCase{"\"\xff\"", "invalid UTF-8 at line 1 column 2"},
        SyntaxCase{"\"\xc0\xaf\"", "invalid UTF-8 at line 1 column 2"},
        SyntaxCase{"\"\xed\xa0\x80\"", "invalid UTF-8 at line 1 column 2"},
        SyntaxCase{"\"\xf4\x90\x80\x80\"", "invalid UTF-8 at line 1 column 2"},
        SyntaxCase{"\"\xe2\x82\"", "invalid UTF-8 at line 1 column 2"},
        SyntaxCase{std::string(json_read::max_depth + 1, '['), "nesting too deep at line 1 column 257"}));

// The counterpart to the last syntax case: exactly max_depth open brackets, all closed again, must
// still parse.
TEST(JsonRead, AcceptsDepthUpToTheLimit) {
  std::string text(json_read::max_depth, '[');
  text += std::string(json_read::max_depth, ']');
  EXPECT_TRUE(json_read::Doc::parse(text));
}

// ---- Doc and plain values ----------------------------------------------------------------------

TEST(JsonRead, DocKeepsMembersInOrderWithDuplicates) {
  // The document is a faithful picture of the text: the repeated b is kept, so the object has four
  // members and not three.
  auto d = json_read::Doc::parse(R"({"b":1,"a":[true,null,"s"],"b":2,"c":{}})");
  ASSERT_TRUE(d) << d.error();
  const Value root = d->root();
  ASSERT_TRUE(root.is_object());
  EXPECT_EQ(root.size(), 4u);
  std::vector<std::string> keys;
  for (auto m : root.members()) keys.emplace_back(m.key.string());
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "b", "c"}));
  // find returns the first of the repeated members, value 1. This differs from the plain JSON
  // values tested below, where the later one wins, so the two are not interchangeable for text
  // with repeated keys.
  EXPECT_EQ(root.find("b")->unsigned_integer(), 1u);
  EXPECT_FALSE(root.find("z"));
  const Value a = *root.find("a");
  ASSERT_EQ(a.size(), 3u);
  std::vector<json_read::Kind> kinds;
  for (Value e : a.elements()) kinds.push_back(e.kind());
  EXPECT_EQ(kinds, (std::vector{json_read::Kind::boolean, json_read::Kind::null, json_read::Kind::string}));
  EXPECT_EQ(root.find("c")->size(), 0u);
}

TEST(JsonRead, StringsWithEscapesAndNul) {
  auto d = json_read::Doc::parse(R"(["\u0000x", "\b\f\n\r\t\"\\\/", "\ud834\udd1e", "é"])");
  ASSERT_TRUE(d) << d.error();
  std::vector<std::string> s;
  for (Value e : d->root().elements()) s.emplace_back(e.string());
  // The length is given explicitly, since otherwise the string would end at the leading NUL and be
  // empty.
  EXPECT_EQ(s[0], std::string("\0x", 2));
  EXPECT_EQ(s[1], "\b\f\n\r\t\"\\/");
  EXPECT_EQ(s[2], "\xf0\x9d\x84\x9e");
  EXPECT_EQ(s[3], "\xc3\xa9");
}

TEST(JsonRead, PlainValuesWithLaterDuplicateWinning) {
  auto j = json_read::parse_json(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(j) << j.error();
  EXPECT_EQ(*j, nlohmann::json::parse(R"({"a":2,"b":3})"));
  auto o = json_read::parse_ordered_json(R"({"b":1,"a":[1,-2,2.5],"b":3})");
  ASSERT_TRUE(o) << o.error();
  // In the ordered form the repeated key keeps its first place but takes the later value, so b
  // stays ahead of a and holds 3.
  EXPECT_EQ(o->dump(), R"({"b":3,"a":[1,-2,2.5]})");
  EXPECT_EQ(json_read::parse_json("[1,").error(), "EOF while parsing a value at line 1 column 3");
  EXPECT_EQ(json_read::parse_json("{} {}").error(), "trailing characters at line 1 column 4");
}

TEST(JsonRead, ReadsManyEntries) {
  std::string text = R"({"hotkey":"K","days":7,"done":true,"history":[)";
  // Enough entries to make the history list and the text grow many times over. Each has an escaped
  // quote pair to resolve and an unknown key to drop.
  constexpr int n = 10000;
  for (int i = 0; i < n; ++i)
    text += fmt::format(R"({}{{"time":"t{}","text":"dictation {} with \"quotes\"","app":"x"}})", i ? "," : "", i, i);
  text += "]}";
  auto s = settings_record().read_text(text);
  ASSERT_TRUE(s) << s.error();
  // Must hold before the lines below, since back() and element 1234 need a filled list.
  ASSERT_EQ(s->history.size(), static_cast<std::size_t>(n));
  EXPECT_EQ(s->history.back().time, fmt::format("t{}", n - 1));
  EXPECT_EQ(s->history[1234].text, "dictation 1234 with \"quotes\"");
}

// ---- Cross-check against nlohmann's own parser -------------------------------------------------

// Writes a Doc value so two Docs can be compared: kinds, values, member order and duplicates.
void dump(Value v, std::string& out) {
  // Each kind has its own letter, so an integer stored as signed in one document and unsigned in
  // the other shows as a difference. Strings and keys carry their byte length, so their contents
  // cannot be mistaken for structure: ["ab",true] becomes [2 s2:ab T] and {"a":true} becomes {1
  // k1:aT}.
  switch (v.kind()) {
    case json_read::Kind::null: out += "n"; break;
    case json_read::Kind::boolean: out += v.boolean() ? "T" : "F"; break;
    case json_read::Kind::signed_integer: out += fmt::format("i{}", v.signed_integer()); break;
    case json_read::Kind::unsigned_integer: out += fmt::format("u{}", v.unsigned_integer()); break;
    case json_read::Kind::floating: out += fmt::format("d{}", v.number()); break;
    case json_read::Kind::string: out += fmt::format("s{}:", v.string().size()); out += v.string(); break;
    case json_read::Kind::array:
      out += fmt::format("[{}", v.size());
      for (Value e : v.elements()) { out += ' '; dump(e, out); }
      out += "]";
      break;
    case json_read::Kind::object:
      out += fmt::format("{{{}", v.size());
      for (auto m : v.members()) { out += fmt::format(" k{}:", m.key.string().size()); out += m.key.string(); dump(m.value, out); }
      out += "}";
      break;
  }
}

std::string outcome_of(const json_read::Doc& d) {
  std::string s;
  dump(d.root(), s);
  return s;
}
// A refused text becomes "error", which no dump can equal, since dumps start with n, T, F, i, u,
// d, s or a bracket. The error messages are left out of the comparison; the two parsers only have
// to agree on refusing.
std::string outcome_of(const std::expected<json_read::Doc, std::string>& d) { return d ? outcome_of(*d) : "error"; }

const std::vector<std::string>& corpus() {
  static const std::vector<std::string> texts = [] {
    // Texts that parse. They also serve as the starting points for the mutation test. The string
    // of raw bytes holds U+0800, U+FFFF, U+10000 and U+10FFFF, the edges of the three- and
    // four-byte UTF-8 forms.
    std::vector<std::string> t = {
        R"({"hotkey":"Control+Shift+Space","history_days":7,"history":[{"time":"2026-03-05T15:07:00Z",
            "display_time":"3:07 PM, Mar 5","text":"héllo \"wörld\"\n","translated":false}],"x":[1,-1,0,-0,
            1.5,-2.25e-3,1E10,18446744073709551615,18446744073709551616,-9223372036854775808,
            -9223372036854775809,1e-400,0.1,123456789.987654321e-5],"k":"k","k":null})",
        "[]", "{}", "0", "-0", "\"\"", "true", "false", "null", "  [ 1 , { } , [ ] ]  ", "\"\\u0000\\u001f\\ud83d\\ude00\"",
        "\"\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf\"", "[\"\\/\\b\\f\\n\\r\\t\"]",
    };
    // Texts that are refused: cut short, badly formed, out of range or wrongly encoded. The
    // mutation test passes over these.
    for (const auto& c : {"", " ", "{", "[1,]", "{\"a\":1,}", "[1 2]", "{1:2}", "tru", "trux", "{} x", "01", "-",
                          "1.", "1e", "1e400", "\"abc", "\"a\\x\"", "\"\\ud800\"", "\"\\udc00\"", "\"\x01\"",
                          "\"\xff\"", "\"\xc0\xaf\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"", "[,1]", "'a'",
                          "// c\n1", "nul", "[1}", "{\"a\"]", "\"\\u12\"", "1 2"})
      t.emplace_back(c);
    return t;
  }();
  return texts;
}

// Another reading of the history than Settings holds: views of each entry's text.
struct TextView {
  // The views do not own their text, so they are usable only as long as the document they were
  // read from is alive and has not been given a new text.
  std::string_view time;
  std::string_view text;
  std::optional<std::string_view> language;
  std::optional<bool> translated;
};
// Has the same name, fields and order as entry_record. All three show in error texts or in the
// array form, so a difference would break the match with the plain reading.
const Record<TextView>& text_view_record() {
  static const Record<TextView> r{"Entry", {
      field("time", &TextView::time),
      field("text", &TextView::text),
      field("language", &TextView::language),
      field("translated", &TextView::translated),
  }};
  return r;
}

// Reads all fields but history into rest, and hands the history value to the callback, which fills
// views through the list reader for TextView. The callback runs during the call, so capturing the
// local by reference is fine. On failure the views gathered so far are dropped.
std::expected<std::vector<TextView>, std::string> read_instead(const json_read::Doc& doc, Settings& rest) {
  std::vector<TextView> views;
  auto s = settings_record().read_instead(doc.root(), rest, "history", [&](Value v) {
    return json_read::list(text_view_record())(v, views);
  });
  // The record's own error does not yet have the final wording; the document turns it into the
  // full text with line and column, the same form read_text returns.
  if (!s) return std::unexpected(doc.message(s.error()));
  return views;
}

TEST(JsonRead, ReadInsteadSendsOneFieldElsewhereUnderTheSameRules) {
  const std::string text =
      R"({"hotkey":"K","days":7,"done":true,"history":[{"time":"t1","text":"a \"b\"","language":"de"},)"
      R"(["t2","plain"]],"style":"casual"})";
  auto doc = json_read::Doc::parse(text);
  ASSERT_TRUE(doc) << doc.error();
  Settings rest;
  auto views = read_instead(*doc, rest);
  ASSERT_TRUE(views) << views.error();
  // The member that was diverted is left untouched in the struct, so the entries are found in the
  // views alone.
  EXPECT_TRUE(rest.history.empty());
  EXPECT_EQ(rest.hotkey, "K");
  EXPECT_EQ(rest.style, "casual");
  ASSERT_EQ(views->size(), 2u);
  // The text contains escaped quotes, so the view must refer to the unescaped form rather than to
  // a slice of the source.
  EXPECT_EQ((*views)[0].text, "a \"b\"");
  EXPECT_EQ((*views)[0].language, std::optional<std::string_view>("de"));
  EXPECT_EQ((*views)[1].time, "t2");
  EXPECT_EQ((*views)[1].text, "plain");
  EXPECT_FALSE((*views)[1].language);

  // Every failure is the one the plain reading gives.
  for (std::string bad : {
           R"({"hotkey":"K","days":7,"done":true})",
           R"({"hotkey":"K","days":7,"done":true,"history":[],"history":[]})",
           R"({"hotkey":"K","days":7,"done":true,"history":[{"time":"t","text":1}]})",
           R"({"hotkey":"K","days":7,"done":true,"history":{}})",
           R"({"hotkey":"K","days":-7,"done":true,"history":[]})",
           R"(["K",7,true,[["t"]]])",
       }) {
    // The cases cover a history that is missing, repeated, of the wrong kind or holding a bad
    // entry, an error in a different field, and the array form. Each must fail in both readings
    // with identical text and position.
    SCOPED_TRACE(bad);
    auto d = json_read::Doc::parse(bad);
    ASSERT_TRUE(d) << d.error();
    Settings r;
    auto got = read_instead(*d, r);
    auto plain = settings_record().read_text(bad);
    ASSERT_FALSE(plain);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), plain.error());
  }
  // the positional form: element 3 is the history
  auto positional = json_read::Doc::parse(R"(["K",7,true,[["t","x"]]])");
  ASSERT_TRUE(positional);
  Settings r;
  auto got = read_instead(*positional, r);
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].text, "x");
}

TEST(JsonRead, ReparseReusesTheDocAndGivesTheSameValues) {
  // plain strings stay in the text, unescaped ones are kept after it: both must read back right
  const std::vector<std::string> texts = {
      R"({"a":"plain","b":"esc\"aped","c":["x","\u00e9\n",{"d\"k":"v"}],"e":""})",
      R"(["short"])",
      R"("only \\ one")",
      std::string("[\"") + std::string(70000, 'z') + "\\t\", \"tail\"]",
      "{}",
  };
  json_read::Doc doc;
  std::string buffer;
  for (const auto& text : texts) {
    // The trace is cut to 80 characters because one of the texts is over 70000 long.
    SCOPED_TRACE(text.substr(0, 80));
    // Taking the storage back also resets the document to null, so values obtained before this
    // call must not be used after it. On the first round the document is still new and there is no
    // former text.
    buffer = doc.release_storage();  // the former text's storage, emptied
    EXPECT_TRUE(buffer.empty());
    EXPECT_TRUE(doc.root().is_null());
    // Appending to the returned buffer lets its capacity be used again. The long fourth text comes
    // between short ones, so remains of an earlier, larger text would show in the last round.
    buffer += text;
    auto r = doc.reparse(buffer);
    ASSERT_TRUE(r) << r.error();
    // A successful reparse takes over the contents and leaves the caller's buffer empty.
    EXPECT_TRUE(buffer.empty());
    // The reused document is compared with a fresh parse and with the reference parser, so a fault
    // common to both ways of using the scanner is noticed too.
    EXPECT_EQ(outcome_of(doc), outcome_of(json_read::Doc::parse(text)));
    EXPECT_EQ(outcome_of(doc), outcome_of(json_read::detail::parse_reference(text)));
  }

  buffer = "[1,\n  \"a\\qb\"]";
  auto r = doc.reparse(buffer);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), json_read::Doc::parse("[1,\n  \"a\\qb\"]").error());
  EXPECT_EQ(r.error(), "invalid escape at line 2 column 6");
  // After a failed reparse the document is null; it keeps neither the earlier {} nor the part of
  // the new text read before the error.
  EXPECT_TRUE(doc.root().is_null());

  auto owned = json_read::Doc::parse_owned(std::string(R"({"k":"v\u0041"})"));
  ASSERT_TRUE(owned);
  EXPECT_EQ(owned->root().find("k")->string(), "vA");
}

// The long-string and indentation fast paths, with the byte that stops them at every place of a block.
TEST(JsonRead, EveryStopByteIsFoundWhereverItStandsInALongString) {
  struct Stop {
    const char* bytes;
    // States the expected verdict separately, so the test does not rest on agreement between the
    // two parsers alone.
    bool valid;
  };
  // The byte 7f is accepted, because JSON forbids only control characters below 20 hex. The lone
  // c3 starts a two-byte sequence and is followed by a b, which cannot continue it.
  const Stop stops[] = {{"\\\"", true}, {"\\n", true}, {"\\u00e9", true}, {"\xc3\xa9", true},
                        {"\xf0\x9f\x98\x80", true}, {"\x7f", true}, {"\x01", false}, {"\n", false},
                        {"\xff", false}, {"\xc3", false}, {"\\x", false}};
  for (const Stop& stop : stops) {
    for (std::size_t at = 0; at < 40; ++at) {
      // The prefix moves the stop byte through offsets 0 to 39. The tail is 21 to 37 characters
      // long, so the stop is never near the end, and the total length varies too: offset 16 gives
      // a tail of 21, offset 17 one of 37.
      const std::string text = "[\"" + std::string(at, 'a') + stop.bytes + std::string(37 - at % 17, 'b') + "\"]";
      SCOPED_TRACE(text);
      auto mine = json_read::Doc::parse(text);
      EXPECT_EQ(mine.has_value(), stop.valid);
      EXPECT_EQ(outcome_of(mine), outcome_of(json_read::detail::parse_reference(text)));
    }
  }
  for (std::size_t spaces = 0; spaces < 40; ++spaces) {
    // The same run of spaces, from 0 to 39, precedes a value on two lines. The x stands right
    // after the second run, so its reported column of spaces + 1 shows that none was skipped or
    // counted twice.
    const std::string text = "[\n" + std::string(spaces, ' ') + "1,\n" + std::string(spaces, ' ') + "x]";
    EXPECT_EQ(json_read::Doc::parse(text).error(), fmt::format("expected value at line 3 column {}", spaces + 1));
    // Replaces the final x] by 2], which makes the same layout a valid list.
    EXPECT_TRUE(json_read::Doc::parse(text.substr(0, text.size() - 2) + "2]"));
  }
}

TEST(JsonRead, ScannerAgreesWithNlohmannParser) {
  for (const auto& text : corpus())
    EXPECT_EQ(outcome_of(json_read::Doc::parse(text)), outcome_of(json_read::detail::parse_reference(text))) << text;
}

TEST(JsonRead, ScannerAgreesWithNlohmannParserOnMutatedText) {
  // Deterministic mutations of valid texts: byte flips, insertions of JSON-significant bytes, cuts.
  std::mt19937 rng(20260305);
  // Mixes structural characters, number and literal characters, whitespace, control bytes and
  // bytes that begin, continue or break UTF-8 sequences, so that an edit often lands on a decision
  // the scanner has to make.
  const std::string specials = "{}[]:,\"\\/-+.eE0123456789tfnul \n\t\x01\x7f\x80\xbf\xc2\xe0\xed\xf0\xf4\xff";
  int compared = 0;
  for (const auto& seed : corpus()) {
    // Starting from valid text keeps the edited versions close to valid, so they get past the
    // first characters before going wrong, or stay correct.
    if (!json_read::Doc::parse(seed)) continue;
    for (int round = 0; round < 400; ++round) {
      std::string t = seed;
      // One to three edits per text. Taking remainders of the raw generator output, rather than
      // using a standard distribution, keeps the sequence the same with each standard library, so
      // a failing text comes up again.
      const int edits = 1 + static_cast<int>(rng() % 3);
      for (int e = 0; e < edits; ++e) {
        // The position may equal the length, which lets an insertion append and a cut keep the
        // whole text. Overwriting and erasing need an existing byte, so those two check the
        // position first.
        const std::size_t at = t.empty() ? 0 : rng() % (t.size() + 1);
        switch (rng() % 4) {
          case 0: if (at < t.size()) t[at] = specials[rng() % specials.size()]; break;
          case 1: t.insert(at, 1, specials[rng() % specials.size()]); break;
          case 2: if (at < t.size()) t.erase(at, 1); break;
          case 3: t.resize(at); break;
        }
      }
      if (t.rfind("\xEF\xBB\xBF", 0) == 0) continue;  // nlohmann skips a leading byte order mark; we refuse it
      EXPECT_EQ(outcome_of(json_read::Doc::parse(t)), outcome_of(json_read::detail::parse_reference(t))) << t;
      ++compared;
    }
  }
  // Guards against a test that passes because nothing was compared. Each usable starting text
  // gives 400 rounds, so three of them are enough to pass the bound.
  EXPECT_GT(compared, 1000);
}

}  // namespace
