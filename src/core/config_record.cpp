/*
 * Turns the settings record and its parts into JSON and back. Each record type has one table of
 * fields, built on first use, and the parse functions run a text or a JSON value through it,
 * filling in the defaults defined first. The to_ordered overloads build the opposite direction key
 * by key, so a field has to be added in both places. The pretty form is assembled differently:
 * pretty_parts gives the text around the history, while rewrite keeps each history entry's text
 * and reuses it from write to write. That hand-written entry text must match what the JSON library
 * would print, because both end up in one document.
 */
#include "core/config_record.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "core/text.hpp"

namespace config {

using ordered = nlohmann::ordered_json;

// ---- defaults ---------------------------------------------------------------------------------------

std::string default_dictation_style() { return "spoken"; }
std::string default_copilot_layout() { return "top"; }
// This default and the next two equal the fallbacks of coerce_answer_mode, coerce_answer_language
// and coerce_interview_engine, so an absent setting and an unknown word end as the same choice.
// Change them together.
std::string default_interview_answer_mode() { return "manager"; }
std::string default_interview_answer_language() { return "en"; }
std::string default_interview_engine() { return "hybrid"; }
std::vector<std::string> default_enabled_modules() { return {"ovik", "belvane", "tormick"}; }
std::string default_ovik_tone() { return "pro"; }
std::vector<std::string> default_belvane_apps() { return {"zoom", "meet", "teams"}; }
std::string default_belvane_autocap() { return "always"; }
std::string default_tormick_style() { return "bullet"; }

// ---- readers ------------------------------------------------------------------------------------------

const json_read::Record<HistoryEntry>& history_entry_record() { return record::history_fields<HistoryEntry>(); }

const json_read::Record<OnboardingPrefs>& onboarding_prefs_record() {
  using json_read::field;
  using P = OnboardingPrefs;
  // A function-local static is built once, on the first call and thread-safely, so config_record
  // can use this table from its own initialiser whatever the order of the source files. The
  // default values are computed at that moment too and then shared by later reads.
  static const json_read::Record<P> r{
      "OnboardingPrefs",
      {
          field("role", &P::role),
          field("enabled_modules", &P::enabled_modules).or_default(default_enabled_modules()),
          field("ovik_tone", &P::ovik_tone).or_default(default_ovik_tone()),
          field("belvane_apps", &P::belvane_apps).or_default(default_belvane_apps()),
          field("belvane_autocap", &P::belvane_autocap).or_default(default_belvane_autocap()),
          field("tormick_agent", &P::tormick_agent),
          field("tormick_style", &P::tormick_style).or_default(default_tormick_style()),
      }};
  return r;
}

const json_read::Record<InterviewProfile>& interview_profile_record() {
  using json_read::field;
  static const json_read::Record<InterviewProfile> r{"InterviewProfile",
                                                     {
                                                         field("about_me", &InterviewProfile::about_me),
                                                         field("resume", &InterviewProfile::resume),
                                                     }};
  return r;
}

// The keys here are the ones to_ordered(Config) writes, in the same order. A key renamed on one
// side only would be written under one name and looked for under another, losing the setting at
// the next read.
const json_read::Record<Config>& config_record() {
  using json_read::field;
  using C = Config;
  // The nested records bring their own tables: history entries, the interview profile and the
  // onboarding preferences. The last takes its default from default_record() as a whole, while the
  // defaults inside its table serve single fields of an object that is there.
  static const json_read::Record<C> r{
      "Config",
      {
          field("hotkey", &C::hotkey),
          field("history_days", &C::history_days),
          field("last_email", &C::last_email),
          field("onboarding_complete", &C::onboarding_complete),
          field("launch_at_startup", &C::launch_at_startup),
          field("saved_access_token", &C::saved_access_token),
          field("saved_refresh_token", &C::saved_refresh_token),
          field("history", &C::history, json_read::list(record::history_fields<HistoryEntry>())),
          field("dictation_style", &C::dictation_style).or_default(default_dictation_style()),
          field("translate_to_en", &C::translate_to_en).or_default(),
          field("processing_enabled", &C::processing_enabled).or_default(),
          field("interview_profile", &C::interview_profile, interview_profile_record()).or_default(),
          field("copilot_layout", &C::copilot_layout).or_default(default_copilot_layout()),
          field("interview_answer_mode", &C::interview_answer_mode).or_default(default_interview_answer_mode()),
          field("interview_answer_language", &C::interview_answer_language)
              .or_default(default_interview_answer_language()),
          field("interview_engine", &C::interview_engine).or_default(default_interview_engine()),
          field("onboarding_prefs", &C::onboarding_prefs, onboarding_prefs_record())
              .or_default(OnboardingPrefs::default_record()),
          field("onboarding_skipped", &C::onboarding_skipped).or_default(),
          field("google_calendar_access_token", &C::google_calendar_access_token).or_default(),
          field("google_calendar_refresh_token", &C::google_calendar_refresh_token).or_default(),
          field("google_calendar_expires_at", &C::google_calendar_expires_at).or_default(),
          field("custom_vocabulary", &C::custom_vocabulary).or_default(),
          field("voice_commands_enabled", &C::voice_commands_enabled).or_default(),
          field("keep_audio", &C::keep_audio).or_default(),
          field("audio_retention_days", &C::audio_retention_days).or_default(7),
          field("last_job_description", &C::last_job_description).or_default(),
          field("last_company", &C::last_company).or_default(),
          field("last_project", &C::last_project).or_default(),
          field("stealth_mode", &C::stealth_mode).or_default(),
      }};
  return r;
}

const json_read::Record<StartupPreferences>& startup_preferences_record() {
  using json_read::field;
  using S = StartupPreferences;
  // Reads the same config.json as config_record, but just the fields start-up needs. Each has
  // or_default, since load_startup_preferences parses the text {} when the file does not exist.
  static const json_read::Record<S> r{"StartupPreferences",
                                      {
                                          field("onboarding_complete", &S::onboarding_complete).or_default(),
                                          field("onboarding_skipped", &S::onboarding_skipped).or_default(),
                                          field("translate_to_en", &S::translate_to_en).or_default(),
                                          field("processing_enabled", &S::processing_enabled).or_default(),
                                          field("custom_vocabulary", &S::custom_vocabulary).or_default(),
                                          field("voice_commands_enabled", &S::voice_commands_enabled).or_default(),
                                          field("keep_audio", &S::keep_audio).or_default(),
                                      }};
  return r;
}

std::expected<Config, std::string> parse_config(std::string_view text) { return config_record().read_text(text); }
// Goes through the same table as parse_config, so a record handed over as a JSON value gets the
// same checks and defaults as one read from text.
std::expected<Config, std::string> config_from_value(const json& value) { return config_record().read_value(value); }
std::expected<StartupPreferences, std::string> parse_startup_preferences(std::string_view text) {
  return startup_preferences_record().read_text(text);
}

// ---- writers ------------------------------------------------------------------------------------------

namespace {
// Keeps the key and writes null for an absent value, unlike the optional fields of a history
// entry, whose keys are left out.
ordered optional_text(const std::optional<std::string>& v) { return v ? ordered(*v) : ordered(nullptr); }
}  // namespace

ordered to_ordered(const HistoryEntry& e) {
  // append_entry writes these same keys in this same order by hand; a field added here must be
  // added there, or the compact and the pretty forms will differ.
  ordered o = ordered::object();
  o["time"] = e.time;
  o["display_time"] = e.display_time;
  o["text"] = e.text;
  if (e.language) o["language"] = *e.language;
  if (e.style) o["style"] = *e.style;
  if (e.translated) o["translated"] = *e.translated;
  if (e.app) o["app"] = *e.app;
  if (e.audio_path) o["audio_path"] = *e.audio_path;
  return o;
}

ordered to_ordered(const OnboardingPrefs& p) {
  ordered o = ordered::object();
  o["role"] = optional_text(p.role);
  o["enabled_modules"] = p.enabled_modules;
  o["ovik_tone"] = p.ovik_tone;
  o["belvane_apps"] = p.belvane_apps;
  o["belvane_autocap"] = p.belvane_autocap;
  o["tormick_agent"] = optional_text(p.tormick_agent);
  o["tormick_style"] = p.tormick_style;
  return o;
}

ordered to_ordered(const InterviewProfile& p) {
  ordered o = ordered::object();
  o["about_me"] = p.about_me;
  o["resume"] = p.resume;
  return o;
}

namespace {

// The record with `history` in place of its history.
ordered to_ordered(const Config& c, ordered history) {
  // ordered_json keeps insertion order, so the order of these assignments is the order of the keys
  // in the output.
  ordered o = ordered::object();
  o["hotkey"] = c.hotkey;
  o["history_days"] = c.history_days;
  o["last_email"] = c.last_email;
  o["onboarding_complete"] = c.onboarding_complete;
  o["launch_at_startup"] = c.launch_at_startup;
  // Token fields are written exactly as the record holds them, so references must already be in
  // place when the text is meant for the file.
  o["saved_access_token"] = c.saved_access_token;
  o["saved_refresh_token"] = c.saved_refresh_token;
  o["history"] = std::move(history);
  o["dictation_style"] = c.dictation_style;
  o["translate_to_en"] = c.translate_to_en;
  o["processing_enabled"] = c.processing_enabled;
  o["interview_profile"] = to_ordered(c.interview_profile);
  o["copilot_layout"] = c.copilot_layout;
  o["interview_answer_mode"] = c.interview_answer_mode;
  o["interview_answer_language"] = c.interview_answer_language;
  o["interview_engine"] = c.interview_engine;
  o["onboarding_prefs"] = to_ordered(c.onboarding_prefs);
  o["onboarding_skipped"] = c.onboarding_skipped;
  o["google_calendar_access_token"] = c.google_calendar_access_token;
  o["google_calendar_refresh_token"] = c.google_calendar_refresh_token;
  o["google_calendar_expires_at"] = c.google_calendar_expires_at;
  o["custom_vocabulary"] = c.custom_vocabulary;
  o["voice_commands_enabled"] = c.voice_commands_enabled;
  o["keep_audio"] = c.keep_audio;
  o["audio_retention_days"] = c.audio_retention_days;
  o["last_job_description"] = c.last_job_description;
  o["last_company"] = c.last_company;
  o["last_project"] = c.last_project;
  o["stealth_mode"] = c.stealth_mode;
  return o;
}

}  // namespace

ordered to_ordered(const Config& c) {
  ordered history = ordered::array();
  for (const auto& e : c.history) history.push_back(to_ordered(e));
  return to_ordered(c, std::move(history));
}

ordered to_ordered(const StartupPreferences& p) {
  ordered o = ordered::object();
  o["onboarding_complete"] = p.onboarding_complete;
  o["onboarding_skipped"] = p.onboarding_skipped;
  o["translate_to_en"] = p.translate_to_en;
  o["processing_enabled"] = p.processing_enabled;
  o["custom_vocabulary"] = p.custom_vocabulary;
  o["voice_commands_enabled"] = p.voice_commands_enabled;
  o["keep_audio"] = p.keep_audio;
  return o;
}

// Invalid UTF-8 cannot come out of the readers; should a caller build such a string, it is written with
// replacement characters rather than failing the write.
std::string to_pretty(const Config& c) {
  // With an empty `before` no entry counts as kept, so rewrite writes the whole history afresh, in
  // the same form that a step-by-step update gives.
  record::WrittenHistory history;
  record::rewrite(history, {}, c.history);
  const auto parts = record::pretty_parts(c);
  std::string out;
  out.reserve(parts.head.size() + history.entries().size() + parts.tail.size());
  out.append(parts.head).append(history.entries()).append(parts.tail);
  return out;
}
std::string to_compact(const ordered& value) { return value.dump(-1, ' ', false, ordered::error_handler_t::replace); }
std::string to_compact(const Config& c) { return to_compact(to_ordered(c)); }

namespace record {

namespace {

// A string as the pretty writer writes it (two-space indentation, UTF-8 kept, control characters
// escaped). Text that is not well-formed UTF-8 is left to the JSON library, whose replacement rule the
// file keeps.
void append_quoted(std::string& out, std::string_view s) {
  // Remembers where this string begins, so that everything written for it can be taken back if a
  // malformed byte turns up later.
  const std::size_t start = out.size();
  out += '"';
  // Bytes from `copied` up to i need no escape and are still to be copied. For a"b the quote at i
  // = 1 flushes a, adds the escaped quote and sets `copied` to 2; the append after the loop then
  // adds b.
  std::size_t copied = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      const std::size_t n = text::decode(s, i).length;
      // A well-formed character outside ASCII takes two to four bytes, so a length of 1 here means
      // a malformed sequence.
      if (n == 1) {
        // Drops the opening quote as well, because dump() writes the whole string again with its
        // own quotes.
        out.resize(start);
        out += ordered(std::string(s)).dump(-1, ' ', false, ordered::error_handler_t::replace);
        return;
      }
      i += n;
      continue;
    }
    if (b >= 0x20 && b != '"' && b != '\\') {
      ++i;
      continue;
    }
    out.append(s, copied, i - copied);
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: fmt::format_to(std::back_inserter(out), "\\u{:04x}", b);
    }
    copied = ++i;
  }
  out.append(s, copied);
  out += '"';
}

// The key goes out unescaped, so pass only plain names that need no escaping.
void append_text(std::string& out, std::string_view key, const std::string& value) {
  out.append(",\n      \"").append(key).append("\": ");
  append_quoted(out, value);
}

// One entry as it stands in the file's history, after the line before it, and the comma after it.
void append_entry(std::string& out, const HistoryEntry& e) {
  // Each entry carries its own leading line break and trailing comma, so any run of entries can be
  // cut out or joined without touching its neighbours. The indentation, four spaces for the brace
  // and six for the keys, is that of an array one level inside the record.
  out += "\n    {\n      \"time\": ";
  append_quoted(out, e.time);
  append_text(out, "display_time", e.display_time);
  append_text(out, "text", e.text);
  if (e.language) append_text(out, "language", *e.language);
  if (e.style) append_text(out, "style", *e.style);
  if (e.translated) out.append(",\n      \"translated\": ").append(*e.translated ? "true" : "false");
  if (e.app) append_text(out, "app", *e.app);
  if (e.audio_path) append_text(out, "audio_path", *e.audio_path);
  out += "\n    },";
}

}  // namespace

std::string_view WrittenHistory::entries() const {
  // back() on an empty vector is undefined, and an empty history has no comma to drop.
  if (ends.empty()) return {};
  // ends.back() lies just past the last comma. With begin 0 and ends 40 and 90 the view holds 89
  // characters, leaving out the comma at index 89.
  return std::string_view(text).substr(begin, ends.back() - 1 - begin);  // without the last comma
}

// On entry `w` must hold the text of exactly `before`, with one element of `ends` per entry; on
// return it holds that of `after`. Entries are matched by equality and in order, so an old entry
// that moved ahead of its neighbours may be written again, with the same text.
void rewrite(WrittenHistory& w, std::span<const HistoryEntry> before, std::span<const HistoryEntry> after) {
  // The result in runs: [from, to) of `before` (its text kept) or of `after` (written afresh).
  struct Run {
    bool kept;
    std::size_t from, to;
  };
  std::vector<Run> runs;
  auto add = [&](bool kept, std::size_t i) {
    // Extends the last run only when the index follows on directly. Keeping entries 0 and 2 of
    // `before` gives two runs, so the text of entry 1 is left out.
    if (!runs.empty() && runs.back().kept == kept && runs.back().to == i) {
      ++runs.back().to;
    } else {
      runs.push_back({kept, i, i + 1});
    }
  };
  std::size_t j = 0;
  bool search = true;  // once a search has failed the rest is most likely new: no more searches
  for (std::size_t i = 0; i < after.size(); ++i) {
    // For A, B, C becoming B, C, D: B is found by the search at index 1, C matches directly, and D
    // is new. The runs are kept [1, 3) and fresh [2, 3).
    if (j < before.size() && before[j] == after[i]) {
      add(true, j++);
      continue;
    }
    if (search) {
      const auto found = std::find(before.begin() + static_cast<std::ptrdiff_t>(j), before.end(), after[i]);
      if (found != before.end()) {
        // Jumping ahead drops the old entries passed over; j never moves back, so kept runs stay
        // in ascending order.
        j = static_cast<std::size_t>(found - before.begin());
        add(true, j++);
        continue;
      }
      // The direct comparison with before[j] goes on, so later entries can still be kept. Missing
      // a match costs only the writing, not the result.
      search = false;
    }
    add(false, i);
  }

  // Start of old entry k: the end of the one before it, or `begin` for the first, since dropped
  // text may still lie ahead of it.
  auto start = [&](std::size_t k) { return k == 0 ? w.begin : w.ends[k - 1]; };
  // The usual write: the old entries from some point on, then new ones (an append, a prune of the oldest).
  // Those stay where they are; the dropped ones go once they are most of the text.
  if (!runs.empty() && runs[0].kept && runs[0].to == before.size() && (runs.size() == 1 || runs.size() == 2)) {
    // Must come before the erase below, because start() reads the end of the last dropped entry.
    // The kept run reaches the end of `before`, so a second run can only hold new entries.
    w.begin = start(runs[0].from);
    w.ends.erase(w.ends.begin(), w.ends.begin() + static_cast<std::ptrdiff_t>(runs[0].from));
    if (runs.size() == 2) {
      for (std::size_t i = runs[1].from; i < runs[1].to; ++i) {
        append_entry(w.text, after[i]);
        w.ends.push_back(w.text.size());
      }
    }
    // With 100 bytes of text and begin at 60, the 60 dead bytes go and ends of 80 and 100 become
    // 20 and 40. Waiting for more than half means each erase moves fewer bytes than it frees.
    if (w.begin > w.text.size() / 2) {
      w.text.erase(0, w.begin);
      for (auto& end : w.ends) end -= w.begin;
      w.begin = 0;
    }
    return;
  }
  // Reached when an entry goes from the middle or the end, when nothing old is kept, or when the
  // history becomes empty, which leaves `w` empty too.
  WrittenHistory next;
  for (const Run& r : runs) {
    if (!r.kept) {
      for (std::size_t i = r.from; i < r.to; ++i) {
        append_entry(next.text, after[i]);
        next.ends.push_back(next.text.size());
      }
      continue;
    }
    // May wrap below zero, which unsigned arithmetic undoes in the sum: with nothing written yet
    // and a start of 40, an old end of 90 becomes 50.
    const std::size_t offset = next.text.size() - start(r.from);
    next.text.append(w.text, start(r.from), w.ends[r.to - 1] - start(r.from));
    for (std::size_t k = r.from; k < r.to; ++k) next.ends.push_back(w.ends[k] + offset);
  }
  w = std::move(next);
}

PrettyParts pretty_parts(const Config& c) {
  // The fields but the history by the JSON library, split where the history's entries go.
  const std::string whole = to_ordered(c, ordered::array()).dump(2, ' ', false, ordered::error_handler_t::replace);
  // The two-space indentation marks a top-level key, and a string value cannot imitate it because
  // its line breaks are escaped. It depends on the indentation of 2 given to dump().
  constexpr std::string_view key = "\n  \"history\": [";
  const std::size_t at = whole.find(key) + key.size();
  // The head ends with the opening bracket and the tail begins with the closing one, so with no
  // entries the two join to [].
  PrettyParts parts{whole.substr(0, at), whole.substr(at)};
  // With entries present the closing bracket stands on its own line, as the library prints a
  // filled array.
  if (!c.history.empty()) parts.tail.insert(0, "\n  ");
  return parts;
}

std::expected<Config, std::string> parse_taking(std::string&& text) {
  // The text is given up to the document, so the caller must not rely on its string afterwards.
  auto doc = json_read::Doc::parse_owned(std::move(text));
  if (!doc) return std::unexpected(std::move(doc.error()));
  Config c;
  // The reader's error is turned into words by the document it came from, so that must still be
  // alive here.
  if (auto s = config_record()(doc->root(), c); !s) return std::unexpected(doc->message(s.error()));
  return c;
}

}  // namespace record

}  // namespace config
