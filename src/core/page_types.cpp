/*
 * Keeps a table of record shapes whose field types are written as short texts, and checks both
 * those texts and JSON values against it. A type text goes through Reader, which turns it into a
 * tree of Type nodes or an error naming the position. fits then walks that tree beside the value.
 * At a shape it returns to the table, and each field's own text is read and matched in turn, so
 * nested records are followed by recursion. The table and its name index are built on first use
 * and only read afterwards.
 */
#include "core/page_types.hpp"

#include <algorithm>
#include <cctype>
#include <unordered_map>

#include <fmt/format.h>

namespace page_types {

// A field may name a shape that stands further down, as VanduWeek does with DictationMetrics,
// because names are looked up only when a type text is read. Names must consist of letters, digits
// and underscores, since Reader ends a word at anything else. Names and types are views, so they
// have to refer to text that lives as long as the table, as these literals do.
const std::vector<Shape>& shapes() {
  static const std::vector<Shape> all = {
      // settings and dictation
      {"StartupPreferences",
       {{"onboarding_complete", "boolean"},
        {"onboarding_skipped", "boolean"},
        {"translate_to_en", "boolean"},
        {"processing_enabled", "boolean"},
        {"custom_vocabulary", "string[]"},
        {"voice_commands_enabled", "boolean"},
        {"keep_audio", "boolean"}}},
      {"HistoryEntry",
       {{"time", "string"},
        {"display_time", "string"},
        {"text", "string"},
        {"language", "string", true},
        {"style", "string", true},
        {"translated", "boolean", true},
        {"app", "string", true},
        {"audio_path", "string", true}}},
      {"InterviewProfile", {{"about_me", "string"}, {"resume", "string"}}},
      {"PermissionStatus",
       {{"microphone", R"("granted" | "denied" | "not_determined")"},
        {"screen", R"("granted" | "denied" | "not_determined")"},
        {"accessibility", R"("granted" | "denied" | "not_determined")"},
        {"microphone_problem", "string", true}}},
      {"PlatformCapabilities",
       {{"os", "string"},
        {"system_audio", "boolean"},
        {"stealth_mode", "boolean"},
        {"default_dictation_hotkey", "string"},
        {"answer_hotkey", "string"},
        {"keyring_app", "string | null"}}},
      {"AudioDevice", {{"name", "string"}, {"index", "number"}}},
      {"TranscribeResult", {{"text", "string"}, {"language", "string | null"}, {"audio_path", "string", true}}},
      // insights
      {"VanduWeek", {{"metrics", "DictationMetrics"}, {"week_start", "string"}}},
      {"DictationMetrics",
       {{"avg_words_per_session", "number"},
        {"avg_wpm", "number"},
        {"daily", "DailyRow[]"},
        {"hourly_sessions", "number[]"},
        {"language_counts", "Record<string, number>"},
        {"speech_intelligence", "SpeechIntelligence"},
        {"style_counts", "Record<string, number>"},
        {"time_saved_seconds", "number"},
        {"total_duration_seconds", "number"},
        {"total_sessions", "number"},
        {"total_words", "number"}}},
      {"DailyRow", {{"date", "string"}, {"sessions", "number"}, {"time_saved_seconds", "number"}, {"words", "number"}}},
      {"SpeechIntelligence",
       {{"clarity", "Clarity"},
        {"confidence", "Confidence"},
        {"filler_words", "FillerWords"},
        {"post_processing", "PostProcessing"},
        {"vocabulary", "Vocabulary"}}},
      {"Clarity",
       {{"flesch_kincaid_grade", "number"},
        {"flesch_reading_ease", "number"},
        {"total_sentences", "number"},
        {"total_syllables", "number"}}},
      {"Confidence",
       {{"hedging_count", "number"}, {"hedging_rate_per_100", "number"}, {"top_hedges", "Record<string, number>"}}},
      {"FillerWords", {{"breakdown", "Record<string, number>"}, {"rate_per_100", "number"}, {"total", "number"}}},
      {"PostProcessing",
       {{"processed_entries", "number"},
        {"processing_rate", "number"},
        {"raw_entries", "number"},
        {"total_entries", "number"}}},
      {"Vocabulary", {{"richness", "number"}, {"total_words", "number"}, {"unique_words", "number"}}},
      // meetings
      {"CaptureResult",
       {{"meeting_id", "string"},
        {"wav_path", "string"},
        {"duration_secs", "number"},
        {"candidate_wav_path", "string | null"}}},
      {"MicTrack", {{"wav_path", "string"}, {"duration_secs", "number"}}},
      {"Utterance", {{"speaker", "number"}, {"text", "string"}, {"start", "number"}, {"end", "number"}}},
      {"MeetingSummary",
       {{"meeting_id", "string"},
        {"title", "string"},
        {"summary", "string"},
        {"summary_error", "string | null"},
        {"key_decisions", "string[]"},
        {"action_items", "string[]"},
        {"transcript", "string"},
        {"capture_audio_path", "string | null"},
        {"utterances", "Utterance[]"},
        {"speaker_names", "Record<string, string>"},
        {"duration_secs", "number"},
        {"timestamp", "string"},
        {"display_time", "string"},
        {"markdown_path", "string"},
        {"language", "string[] | null"},
        {"suggested_speaker_names", "Record<string, string>"}}},
      {"SpeakerClip", {{"speaker_id", "number"}, {"audio_b64", "string"}}},
      {"CaptureError", {{"capture_id", "string"}, {"code", "string"}, {"message", "string"}}},
      {"Press", {{"press", "number"}}},
      {"PressStop", {{"press", "number"}, {"limit", "boolean", true}}},
      {"TranscriptChunk", {{"speaker", "number"}, {"text", "string"}}},
      {"MeetingSpeakers", {{"detected", "number[]"}, {"active", "number[]"}}},
      // interviews and the copilot
      {"InterviewStop",
       {{"session_id", "string"}, {"candidate_wav_path", "string | null"}, {"candidate_duration_secs", "number | null"}}},
      {"Monitor",
       {{"id", "number"}, {"name", "string"}, {"width", "number"}, {"height", "number"}, {"is_primary", "boolean"}}},
      {"AskStart", {{"question", "string"}}},
      {"ConceptCard", {{"bullets", "string[]"}, {"definition", "string"}, {"term", "string"}}},
      {"ConceptsUpdate", {{"concepts", "ConceptCard[]"}, {"suggestedQuestions", "string[]"}}},
      {"MeetingCopilotInit",
       {{"meetingContext", "string"},
        {"transcript", "TranscriptChunk[]"},
        {"role", "string"},
        {"profession", "string"},
        {"aboutMe", "string"}}},
      // sent by the pages to each other
      {"ModeSync", {{"source", "string"}, {"mode", "string"}}},
      {"LanguageSync", {{"source", "string"}, {"language", "string"}}},
      {"ScrollSync", {{"source", "string"}, {"ratio", "number"}}},
      {"ProjectSync", {{"ready", "boolean"}}},
      // sign-in, the calendar, settings, updates
      {"OauthCatcher", {{"port", "number"}, {"state", "string"}}},
      {"OauthCallback", {{"code", "string"}}},
      {"OauthError", {{"message", "string"}}},
      {"CalendarStatus", {{"connected", "boolean"}}},
      {"CalendarEvent",
       {{"id", "string"},
        {"title", "string"},
        {"start", "string"},
        {"end", "string"},
        {"all_day", "boolean"},
        {"hangout_link", "string | null"},
        {"location", "string | null"}}},
      {"SettingsUnreadable", {{"keptAs", "string | null"}}},
      {"DownloadProgress",
       {{"channel", "number"},
        {"event", R"("Started" | "Progress" | "Finished")"},
        {"data", "DownloadProgressData", true}}},
      {"DownloadProgressData", {{"contentLength", "number | null", true}, {"chunkLength", "number", true}}},
  };
  return all;
}

// The pointer stays valid for the life of the table, since the vector behind it never changes
// after it is built. An unknown name gives nullptr.
const Shape* find(std::string_view name) {
  static const auto index = [] {
    std::unordered_map<std::string_view, const Shape*> m;
    // emplace keeps the first entry of a name, so a second shape with the same name would never be
    // found.
    for (const auto& s : shapes()) m.emplace(s.name, &s);
    return m;
  }();
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

namespace {

// A type read from its text.
struct Type {
  // either is the kind for a list of alternatives; a shape is kept by name and looked up again
  // when a value is matched.
  enum class Kind { string, number, boolean, null, unknown, never, literal, shape, array, record, either };
  Kind kind = Kind::unknown;
  std::string text;          // literal: the text; shape: the name
  std::vector<Type> parts;   // array, record: one (the element or value); either: the alternatives
};

// A recursive descent reader with one method per level of binding: either splits at |, term adds
// [] suffixes, single reads the innermost piece. So `string[] | null` becomes an either of an
// array of string and null. It holds only a view of the text, which must outlive it, while the
// Type it returns owns its strings. The position is never reset, so a Reader serves for one call
// of whole.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  std::optional<Type> whole() {
    auto t = either();
    // Trailing spaces are passed first, so that only real leftovers count: `string]` stops at 6 of
    // 7 characters and is refused.
    skip();
    if (t && i_ != s_.size()) fail("unexpected text");
    if (!error_.empty()) return std::nullopt;
    return t;
  }
  const std::string& error() const { return error_; }

 private:
  void skip() {
    while (i_ < s_.size() && s_[i_] == ' ') ++i_;
  }
  // Compares a prefix, not a whole word, which suits punctuation. Plain names are scanned to their
  // end in single instead, so `nullable` is not taken for null followed by leftovers. Leading
  // spaces stay consumed even when the answer is false.
  bool take(std::string_view word) {
    skip();
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  void fail(std::string_view why) {
    // Only the first failure is kept. The innermost level fails first, so its precise reason
    // survives the more general ones the callers add while unwinding.
    if (error_.empty()) error_ = fmt::format("{} at {} in `{}`", why, i_, s_);
  }
  std::optional<Type> either() {
    auto first = term();
    if (!first) return std::nullopt;
    Type t{.kind = Type::Kind::either};
    t.parts.push_back(std::move(*first));
    while (take("|")) {
      auto next = term();
      if (!next) return std::nullopt;
      t.parts.push_back(std::move(*next));
    }
    // A lone term is handed back as itself, so an either node has at least two parts.
    if (t.parts.size() == 1) return std::move(t.parts[0]);
    return t;
  }
  std::optional<Type> term() {
    auto t = single();
    if (!t) return std::nullopt;
    while (take("[]")) t = Type{.kind = Type::Kind::array, .parts = {std::move(*t)}};
    return t;
  }
  std::optional<Type> single() {
    skip();
    // Parentheses let a suffix cover alternatives: `(string | null)[]` is an array of either,
    // whereas `string | null[]` is a string or an array of nulls.
    if (take("(")) {
      auto t = either();
      if (!t || !take(")")) return fail("a ( without its )"), std::nullopt;
      return t;
    }
    if (take("\"")) {
      // The text runs to the next quote with its spaces kept; there is no escape, so a literal
      // cannot contain a quote.
      auto end = s_.find('"', i_);
      if (end == std::string_view::npos) return fail("a quoted text without its end"), std::nullopt;
      Type t{.kind = Type::Kind::literal, .text = std::string(s_.substr(i_, end - i_))};
      i_ = end + 1;
      return t;
    }
    // Has to come before the word scan, which would stop at < and look for a shape called Record.
    // The opening must be spelled exactly so, without inner spaces; spaces after the comma are
    // fine.
    if (take("Record<string,")) {
      auto value = either();
      if (!value || !take(">")) return fail("a Record< without its >"), std::nullopt;
      return Type{.kind = Type::Kind::record, .parts = {std::move(*value)}};
    }
    std::size_t start = i_;
    while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_')) ++i_;
    std::string_view word = s_.substr(start, i_ - start);
    if (word.empty()) return fail("a type expected"), std::nullopt;
    using enum Type::Kind;
    static const std::pair<std::string_view, Type::Kind> plain[] = {
        {"string", string}, {"number", number}, {"boolean", boolean},
        {"null", null},     {"unknown", unknown}, {"never", never}};
    for (const auto& [name, kind] : plain) {
      if (word == name) return Type{.kind = kind};
    }
    // Only the name is checked here. The types of the shape's fields are not read until a value is
    // matched.
    if (!page_types::find(word)) return fail(fmt::format("{} is no shape", word)), std::nullopt;
    return Type{.kind = shape, .text = std::string(word)};
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::string error_;
};

bool fits(const Type& t, const nlohmann::json& v);

// Optional means the key may be missing, not that it may be null: a HistoryEntry without language
// fits, one with language null does not. TranscribeResult is the reverse, as its language must be
// present but may be null.
bool fits_shape(const Shape& shape, const nlohmann::json& v) {
  if (!v.is_object()) return false;
  return std::all_of(shape.fields.begin(), shape.fields.end(), [&](const Field& f) {
    auto it = v.find(std::string(f.key));
    if (it == v.end()) return f.optional;
    return matches(f.type, *it);
  });
}

bool fits(const Type& t, const nlohmann::json& v) {
  using enum Type::Kind;
  switch (t.kind) {
    case string: return v.is_string();
    case number: return v.is_number();
    case boolean: return v.is_boolean();
    case null: return v.is_null();
    case unknown: return true;
    case never: return false;
    // The kind is tested first because get_ref throws when the value is not a string.
    case literal: return v.is_string() && v.get_ref<const std::string&>() == t.text;
    // The pointer can't be null, since Reader makes a shape node only for a name that find knows.
    case shape: return fits_shape(*page_types::find(t.text), v);
    case array:
      // An empty array fits whatever the element type is.
      return v.is_array() && std::all_of(v.begin(), v.end(), [&](const nlohmann::json& e) { return fits(t.parts[0], e); });
    case record:
      // Iterating a JSON object yields its values; the keys need no test, being strings in JSON.
      return v.is_object() && std::all_of(v.begin(), v.end(), [&](const nlohmann::json& e) { return fits(t.parts[0], e); });
    case either:
      return std::any_of(t.parts.begin(), t.parts.end(), [&](const Type& p) { return fits(p, v); });
  }
  return false;
}

}  // namespace

// For `strng` the answer is "strng is no shape at 5 in `strng`": the position is where reading
// stopped, here just past the word.
std::optional<std::string> check(std::string_view type) {
  Reader r(type);
  if (r.whole()) return std::nullopt;
  return r.error();
}

// A type text that cannot be read gives false, just like a value that does not fit; check tells
// the two apart.
bool matches(std::string_view type, const nlohmann::json& value) {
  Reader r(type);
  auto t = r.whole();
  return t && fits(*t, value);
}

}  // namespace page_types
