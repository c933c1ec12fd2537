/*
 * Keeps the app's settings, dictation history and saved tokens in one config.json, with the tokens
 * themselves in the operating system's secret store and only references to them in the file. A
 * read parses the file, resolves its token fields through the keychain cache and falls back to
 * defaults; a write turns tokens into references, replaces the file and then removes the secrets
 * no longer referred to. Setters go through update, which holds one recursive lock from read to
 * write. When a token cannot be resolved, SECRET_STORAGE_UNAVAILABLE is set and writes are
 * refused, so the references on disk survive.
 */
#include "config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "debug_log.hpp"
#include "os/os.hpp"
#include "paths.hpp"
#include "timing.hpp"

namespace config {

namespace fs = std::filesystem;
using ordered = nlohmann::ordered_json;

// ---- defaults ---------------------------------------------------------------------------------------

std::string default_dictation_style() { return "spoken"; }
std::string default_copilot_layout() { return "top"; }
// coerce_answer_mode falls back to the same word, as the language and engine coercers do to
// theirs: change a default and its coercer together.
std::string default_interview_answer_mode() { return "manager"; }
std::string default_interview_answer_language() { return "en"; }
std::string default_interview_engine() { return "hybrid"; }
std::vector<std::string> default_enabled_modules() { return {"ovik", "belvane", "tormick"}; }
std::string default_ovik_tone() { return "pro"; }
std::vector<std::string> default_belvane_apps() { return {"zoom", "meet", "teams"}; }
std::string default_belvane_autocap() { return "always"; }
std::string default_tormick_style() { return "bullet"; }

// ---- readers ------------------------------------------------------------------------------------------

// One field list for the stored entry and for its view (HistoryView), so both read alike.
template <class H>
const json_read::Record<H>& history_record() {
  using json_read::field;
  // A static for each H, so the entry and its view get one record apiece, built on first use. A
  // key added here needs its line in to_ordered(const HistoryEntry&) too, or the next write drops
  // it.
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

const json_read::Record<OnboardingPrefs>& onboarding_prefs_record() {
  using json_read::field;
  using P = OnboardingPrefs;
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

const json_read::Record<Config>& config_record() {
  using json_read::field;
  using C = Config;
  // The keys must match those in to_ordered(const Config&): a field named on one side only is
  // either lost on the next write or never read back. Give a new field or_default, so that a
  // config.json written without it still parses.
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
          field("history", &C::history, json_read::list(history_record<HistoryEntry>())),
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
  // A subset of Config's fields under the same keys. Each has a default, so even "{}" gives a full
  // record, which load_startup_preferences uses for a missing file.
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

// Leaves the token fields in their stored form; turning references into tokens is the work of
// read_outcome.
std::expected<Config, std::string> parse_config(std::string_view text) { return config_record().read_text(text); }
std::expected<Config, std::string> config_from_value(const json& value) { return config_record().read_value(value); }
std::expected<StartupPreferences, std::string> parse_startup_preferences(std::string_view text) {
  return startup_preferences_record().read_text(text);
}

// ---- writers ------------------------------------------------------------------------------------------

namespace {
ordered optional_text(const std::optional<std::string>& v) { return v ? ordered(*v) : ordered(nullptr); }
}  // namespace

// An optional without a value leaves its key out, unlike the nulls in the onboarding record, which
// keeps each entry of a long history short.
ordered to_ordered(const HistoryEntry& e) {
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

// Writes the token fields exactly as c holds them, so write_config_impl must pass a copy whose
// tokens are already references. ordered_json keeps the order of these assignments, which is
// therefore the order of keys in config.json.
ordered to_ordered(const Config& c) {
  ordered history = ordered::array();
  for (const auto& e : c.history) history.push_back(to_ordered(e));
  ordered o = ordered::object();
  o["hotkey"] = c.hotkey;
  o["history_days"] = c.history_days;
  o["last_email"] = c.last_email;
  o["onboarding_complete"] = c.onboarding_complete;
  o["launch_at_startup"] = c.launch_at_startup;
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
  return to_ordered(c).dump(2, ' ', false, ordered::error_handler_t::replace);
}
std::string to_compact(const ordered& value) { return value.dump(-1, ' ', false, ordered::error_handler_t::replace); }
std::string to_compact(const Config& c) { return to_compact(to_ordered(c)); }

// ---- small helpers --------------------------------------------------------------------------------------

namespace {

// Recursive because functions that lock it call each other: update holds it while read_config and
// write_config lock it again, and read_outcome calls write_config to move plain tokens into the
// secret store.
std::recursive_mutex& store_mutex() {
  static std::recursive_mutex m;
  return m;
}

// The whole file, or the OS's description of the failure (and its errno).
// The whole file into `out`, reusing its capacity. Sized once from the file: a long history makes this
// many megabytes, and growing a buffer step by step copies it over and over into fresh memory.
std::expected<void, std::pair<int, std::string>> read_file_into(const fs::path& path, std::string& out) {
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Takes errno before close, which may overwrite it.
  auto failed = [&fd] {
    int e = errno;
    if (fd >= 0) ::close(fd);
    return std::unexpected(std::pair{e, std::string(std::strerror(e))});
  };
  if (fd < 0) return failed();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failed();
  // One byte more than the size, so the read that finds the end has room. For a file of 100 bytes
  // want is 101: the first read brings 100, the second asks for 1 and gets 0, with no second
  // allocation. A reported size of 0 starts at 4096 instead.
  std::size_t want = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 4096;
  for (;;) {
    const std::size_t filled = out.size();
    if (filled == want) want *= 2;  // the file grew meanwhile
    ssize_t n = -1;
    // Appends after the first `filled` bytes, which resize_and_overwrite preserves, without
    // zeroing the new room first. The returned length cuts off what read did not fill, so a failed
    // read leaves the string as it was.
    out.resize_and_overwrite(want, [&](char* p, std::size_t) {
      n = ::read(fd, p + filled, want - filled);
      return filled + static_cast<std::size_t>(n > 0 ? n : 0);
    });
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed();
    }
    if (n == 0) break;
  }
  ::close(fd);
  return {};
}

std::expected<std::string, std::pair<int, std::string>> read_file(const fs::path& path) {
  std::string out;
  if (auto r = read_file_into(path, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// parse_config on a text it may keep as the parse's storage (no second copy of a long history).
std::expected<Config, std::string> parse_config_taking(std::string&& text) {
  auto doc = json_read::Doc::parse_owned(std::move(text));
  if (!doc) return std::unexpected(std::move(doc.error()));
  Config c;
  if (auto s = config_record()(doc->root(), c); !s) return std::unexpected(doc->message(s.error()));
  return c;
}

std::string quoted(const fs::path& p) { return fmt::format("\"{}\"", p.string()); }

// Strict check: besides lead and continuation bits it rejects a sequence cut off at the end,
// overlong forms, surrogates and values above 0x10ffff. n counts the continuation bytes, so E2 82
// AC has n = 2 and gives 0x20ac.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    std::uint32_t cp;
    if ((c & 0xe0) == 0xc0) {
      n = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (s.size() - i <= n) return false;
    for (size_t k = 1; k <= n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // The smallest value that needs n continuation bytes. C0 80 decodes to 0, below the 0x80 for n
    // = 1, and is refused as overlong.
    static constexpr std::uint32_t min_for[] = {0, 0x80, 0x800, 0x10000};
    if (cp < min_for[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n + 1;
  }
  return true;
}

// The order is relied on, session first and calendar at 2 and 3: write_config_impl pairs it with
// its verbatim flags and save_session sets those by index. A new token field belongs in both
// overloads.
std::array<std::string*, 4> token_fields(Config& c) {
  return {&c.saved_access_token, &c.saved_refresh_token, &c.google_calendar_access_token,
          &c.google_calendar_refresh_token};
}
std::array<const std::string*, 4> token_fields(const Config& c) {
  return {&c.saved_access_token, &c.saved_refresh_token, &c.google_calendar_access_token,
          &c.google_calendar_refresh_token};
}

void clear_tokens(Config& c) {
  for (auto* f : token_fields(c)) f->clear();
}

// ---- time -------------------------------------------------------------------------------------------

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so the leap day falls at the end of the year: January and February
  // belong to the year before. For 2026-03-05, era is 5, yoe 26, doy 4 and doe 26 * 365 + 6 - 0 +
  // 4 = 9500; 5 * 146097 + 9500 - 719468 gives 20517.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t y;
  unsigned m, d;
};
Civil civil_from_days(std::int64_t z) {
  // The inverse, by the same March years. For 20517, z becomes 739985, era 5 and doe 9500, so yoe
  // is 26 and doy 4; mp 0 stands for March, and the result is 2026-03-05.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : d[m - 1];
}

// Keeps nanos within 0 to 999,999,999 also before 1970, where division rounds towards zero: one
// nanosecond before the epoch first gives 0 and -1, then becomes -1 second and 999,999,999
// nanoseconds.
Instant to_instant(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t s = ns / 1'000'000'000;
  std::int64_t r = ns % 1'000'000'000;
  if (r < 0) {
    r += 1'000'000'000;
    --s;
  }
  return {s, static_cast<std::int32_t>(r)};
}

constexpr std::string_view MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// ---- secret store calls, never throwing ----------------------------------------------------------------

template <class F>
auto guarded(F&& f) -> decltype(f()) {
  // Turns a throw into the error side, so f must return an expected whose error can be made from a
  // string. Callers then handle one kind of failure, and no exception passes through them from the
  // platform code.
  try {
    return f();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("unknown failure of the secret store"));
  }
}

}  // namespace

std::string rfc3339_utc(std::chrono::system_clock::time_point when) {
  Instant t = to_instant(when);
  // Rounds down rather than towards zero, so the second of the day is never negative: -1 gives day
  // -1 and second 86399, that is 1969-12-31T23:59:59.
  std::int64_t days = t.seconds >= 0 ? t.seconds / 86400 : (t.seconds - 86399) / 86400;
  std::int64_t sod = t.seconds - days * 86400;
  Civil c = civil_from_days(days);
  std::string frac;
  // Writes the shortest of three, six or nine digits that loses nothing: 250,000,000 becomes .250,
  // 1,500 becomes .000001500 and a whole second has no fraction.
  if (t.nanos != 0) {
    if (t.nanos % 1'000'000 == 0) {
      frac = fmt::format(".{:03}", t.nanos / 1'000'000);
    } else if (t.nanos % 1000 == 0) {
      frac = fmt::format(".{:06}", t.nanos / 1000);
    } else {
      frac = fmt::format(".{:09}", t.nanos);
    }
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", c.y, c.m, c.d, sod / 3600, sod / 60 % 60, sod % 60,
                     frac);
}

// Local time for people to read, such as "2:07 PM, Mar 5". Hours 0 and 12 both show as 12. It has
// no year and no zone, so pruning goes by the entry's time instead.
std::string display_time(std::chrono::system_clock::time_point when) {
  std::time_t secs = static_cast<std::time_t>(to_instant(when).seconds);
  std::tm tm{};
  if (!::localtime_r(&secs, &tm)) ::gmtime_r(&secs, &tm);
  int hour12 = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
  return fmt::format("{}:{:02} {}, {} {}", hour12, tm.tm_min, tm.tm_hour < 12 ? "AM" : "PM",
                     MONTHS[static_cast<size_t>(tm.tm_mon) % 12], tm.tm_mday);
}

// Strict: it needs a full date, clock and offset and accepts nothing after them. The shortest
// valid text, such as 2026-03-05T14:07:09Z, has 20 characters, and the length check at the top is
// what lets the fixed positions be read without further bounds tests.
std::optional<Instant> parse_rfc3339(std::string_view s) {
  // The date and clock stand at fixed places: read straight (a long history is parsed entry by entry),
  // then the fraction and the offset.
  if (s.size() < 20) return std::nullopt;
  // A character below '0' wraps round to a huge unsigned number, so one comparison with 9 rejects
  // those on both sides. out is set even on failure, so look at it only after true.
  auto two = [&](size_t at, int& out) {
    const unsigned a = static_cast<unsigned char>(s[at]) - '0', b = static_cast<unsigned char>(s[at + 1]) - '0';
    out = static_cast<int>(a * 10 + b);
    return a <= 9 && b <= 9;
  };
  int y_hi = 0, y_lo = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  const char t = s[10];
  if (!two(0, y_hi) || !two(2, y_lo) || s[4] != '-' || !two(5, month) || s[7] != '-' || !two(8, day) ||
      !(t == 'T' || t == 't' || t == ' ') || !two(11, hour) || s[13] != ':' || !two(14, minute) || s[16] != ':' ||
      !two(17, second)) {
    return std::nullopt;
  }
  const int year = y_hi * 100 + y_lo;
  size_t i = 19;
  auto digits = [&](size_t n) -> std::optional<int> {
    if (i + n > s.size()) return std::nullopt;
    int v = 0;
    for (size_t k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    i += n;
    return v;
  };
  auto expect = [&](auto pred) {
    if (i >= s.size() || !pred(s[i])) return false;
    ++i;
    return true;
  };
  std::int32_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    // The weight of the next digit in nanoseconds: .25 gives 200,000,000 + 50,000,000. After nine
    // digits the scale is 0, so further ones are read but add nothing.
    std::int32_t scale = 100'000'000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  if (i >= s.size()) return std::nullopt;
  std::int64_t offset = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int sign = s[i] == '-' ? -1 : 1;
    ++i;
    auto oh = digits(2);
    if (!oh || !expect([](char c) { return c == ':'; })) return std::nullopt;
    auto om = digits(2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    // Seconds ahead of UTC, subtracted below: 14:00:00+02:00 has offset 7200 and means 12:00:00
    // UTC.
    offset = sign * (*oh * 3600 + *om * 60);
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // The month is tested first because days_in_month uses it as an index. Second 60 is let through
  // for leap seconds: 23:59:60 gives the same count as the midnight after it.
  if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > days_in_month(year, static_cast<unsigned>(month)) ||
      hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  std::int64_t secs = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                      hour * 3600 + minute * 60 + second - offset;
  return Instant{secs, nanos};
}

// ---- credentials ----------------------------------------------------------------------------------

std::string account_for(std::string_view token) {
  // The account name is the token's SHA-256 in 64 hex digits. The same token thus always has the
  // same account and reference, so writing unchanged tokens changes nothing in the file, and a new
  // token never overwrites the item of the old one.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(token.data(), token.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

namespace keychain {
namespace {

struct Entry {
  std::expected<std::string, std::string> result;
  bool unreachable = false;  // the store could not be asked (locked or absent), as opposed to no such item
};

// entries remembers successes and failures by account. store_failure, once set, answers later
// attempts to store a new token until forget_failures or reset_cache clears it.
struct CacheState {
  std::map<std::string, Entry, std::less<>> entries;
  std::optional<std::string> store_failure;
};

// The one credential cache. Its mutex is held across every secret store call, so those calls never
// overlap in this process.
struct CredentialCache {
  std::mutex mu;
  CacheState state;
};

CredentialCache& CACHE() {
  static CredentialCache c;
  return c;
}

}  // namespace

// Internal: the read with the reason kind, for save_session.
Entry read_entry(std::string_view account) {
  // Asks the secret store once for each account and remembers the answer, failures included, so
  // repeated reads of the settings do not ask a locked store again and again. Only
  // forget_failures, reset_cache, a store or a remove for the account changes what it then
  // answers.
  auto& cache = CACHE();
  std::lock_guard lock(cache.mu);
  if (auto it = cache.state.entries.find(account); it != cache.state.entries.end()) return it->second;
  auto r = guarded([&]() -> std::expected<std::optional<std::string>, std::string> {
    return os::backend().secrets.read(SERVICE, account);
  });
  Entry e;
  // Three failures are told apart from success: the call failed, no such item, or bytes that are
  // not UTF-8. Only the first sets unreachable, which lets save_session keep a reference that may
  // work later.
  if (!r) {
    debug_log::log(fmt::format("[config] secret store unavailable: {}", r.error()));
    e.result = std::unexpected(std::string(NOT_SILENT));
    e.unreachable = true;
  } else if (!*r) {
    e.result = std::unexpected(std::string(READ_FAILED));
  } else if (!valid_utf8(**r)) {
    e.result = std::unexpected(std::string(BAD_ENCODING));
  } else {
    e.result = std::move(**r);
  }
  cache.state.entries.insert_or_assign(std::string(account), e);
  return e;
}

std::expected<std::string, std::string> read(std::string_view account) { return read_entry(account).result; }

Status store(std::string_view account, std::string_view token) {
  auto& cache = CACHE();
  std::lock_guard lock(cache.mu);
  // A token already known under this account needs no second write. This is the usual case, as
  // each write of the settings passes all tokens through here.
  if (auto it = cache.state.entries.find(account);
      it != cache.state.entries.end() && it->second.result && *it->second.result == token) {
    return {};
  }
  if (cache.state.store_failure) return std::unexpected(*cache.state.store_failure);
  auto r = guarded([&]() -> Status { return os::backend().secrets.store(SERVICE, account, token); });
  if (!r) {
    debug_log::log(fmt::format("[config] secret store refused a token: {}", r.error()));
    // Remembered so that the next writes fail at once without asking the store again.
    cache.state.store_failure = std::string(STORE_FAILED);
    return std::unexpected(std::string(STORE_FAILED));
  }
  cache.state.entries.insert_or_assign(std::string(account), Entry{std::string(token), false});
  return {};
}

// The cache entry goes first, whatever the store then answers: its failure is ignored, because the
// settings no longer refer to this item.
void remove(std::string_view account) {
  auto& cache = CACHE();
  std::lock_guard lock(cache.mu);
  if (auto it = cache.state.entries.find(account); it != cache.state.entries.end()) cache.state.entries.erase(it);
  (void)guarded([&]() -> Status { return os::backend().secrets.remove(SERVICE, account); });
}

// Drops the failures only and keeps the tokens already read, so a retry asks the store just for
// what is missing.
void forget_failures() {
  auto& cache = CACHE();
  std::lock_guard lock(cache.mu);
  std::erase_if(cache.state.entries, [](const auto& kv) { return !kv.second.result; });
  cache.state.store_failure.reset();
}

void reset_cache() {
  auto& cache = CACHE();
  std::lock_guard lock(cache.mu);
  cache.state = {};
}

}  // namespace keychain

// Does not encrypt in place: the token goes to the secret store and the result is a reference to
// it. An empty token stays empty and creates no item.
std::expected<std::string, std::string> encrypt_secret(std::string_view token) {
  if (token.empty()) return std::string();
  auto account = account_for(token);
  if (auto s = keychain::store(account, token); !s) return std::unexpected(s.error());
  return std::string(REFERENCE_PREFIX) + account;
}

namespace {

struct Resolution {
  std::expected<Decoded, std::string> decoded;
  bool unreachable = false;
};

// Sorts a stored field by its form: empty is an empty token, "dpapi:" belongs to another platform
// and is an error, REFERENCE_PREFIX leads to the keychain, and other text is taken as a plain
// token with is_reference false. read_outcome uses that last mark to find tokens that must still
// be moved to the store.
Resolution resolve(std::string_view stored) {
  if (stored.empty()) return {Decoded{}, false};
  if (stored.starts_with("dpapi:")) return {std::unexpected(std::string(keychain::OTHER_PLATFORM)), false};
  if (stored.starts_with(REFERENCE_PREFIX)) {
    auto e = keychain::read_entry(stored.substr(REFERENCE_PREFIX.size()));
    if (!e.result) return {std::unexpected(e.result.error()), e.unreachable};
    return {Decoded{*e.result, true}, false};
  }
  return {Decoded{std::string(stored), false}, false};
}

}  // namespace

std::expected<Decoded, std::string> decode_secret(std::string_view stored) { return resolve(stored).decoded; }

// ---- the store ----------------------------------------------------------------------------------------

std::atomic<bool> SECRET_STORAGE_UNAVAILABLE{false};

std::expected<fs::path, std::string> config_path() {
  auto folder = paths::app_folder();
  if (!folder) return std::unexpected(std::string(NO_APP_FOLDER));
  return *folder / "config.json";
}

namespace {

struct ReadOutcome {
  Config config;                 // what read_config answers
  std::optional<Config> stored;  // the file's record with its stored token forms, when it parsed
  bool tokens_dropped = false;   // a token could not be resolved or moved; config holds none
};

// `keep_stored`: also answer the file's record as stored (only save_session needs it; a copy of a long
// history costs more than parsing it).
ReadOutcome read_outcome(bool keep_stored = false) {
  std::lock_guard lock(store_mutex());
  auto path = config_path();
  if (!path) {
    debug_log::log(fmt::format("[config] config_path() failed: {}, using defaults", path.error()));
    return {};
  }
  // A missing file ends here too: a first run gets defaults, and as the flag is left alone, these
  // can be written.
  auto text = read_file(*path);
  if (!text) {
    debug_log::log(fmt::format("[config] read failed {}: {}, using defaults", quoted(*path), text.error().second));
    return {};
  }
  auto parsed = parse_config_taking(std::move(*text));
  if (!parsed) {
    debug_log::log(fmt::format("[config] parse failed: {}, using defaults", parsed.error()));
    return {};
  }

  ReadOutcome out;
  if (keep_stored) out.stored = *parsed;
  out.config = std::move(*parsed);
  bool plain = false;
  for (auto* field : token_fields(out.config)) {
    auto r = resolve(*field);
    if (!r.decoded) {
      // exchange tells whether the flag was already set, so a lasting outage is logged once and
      // not at each read.
      if (!SECRET_STORAGE_UNAVAILABLE.exchange(true)) {
        debug_log::log(fmt::format("[config] saved session unavailable: {} (disk preserved)", r.decoded.error()));
      }
      // One failure empties all four fields, including those already resolved, so callers never
      // see half a session. The flag set above keeps this emptied record from being written over
      // the references on disk.
      clear_tokens(out.config);
      out.config.google_calendar_expires_at = 0;
      out.tokens_dropped = true;
      return out;
    }
    if (!r.decoded->is_reference && !r.decoded->token.empty()) plain = true;
    *field = std::move(r.decoded->token);
  }
  // Must come before the write below, which write_config_impl refuses while the flag is set. The
  // write also waits for the loop to end, when every field holds its real token and not a
  // reference.
  SECRET_STORAGE_UNAVAILABLE.store(false);
  if (plain) {
    if (auto w = write_config(out.config); !w) {
      SECRET_STORAGE_UNAVAILABLE.store(true);
      debug_log::log(fmt::format("[config] credential migration failed (disk preserved): {}", w.error()));
      clear_tokens(out.config);
      out.tokens_dropped = true;
    }
  }
  return out;
}

// "config.json.corrupt-20260305T140709Z" beside the file; a number follows when that name is taken.
fs::path corrupt_name(const fs::path& path, int attempt) {
  Instant now = to_instant(timing::clock().now());
  std::int64_t days = now.seconds >= 0 ? now.seconds / 86400 : (now.seconds - 86399) / 86400;
  std::int64_t sod = now.seconds - days * 86400;
  Civil c = civil_from_days(days);
  auto name = fmt::format("{}.corrupt-{:04}{:02}{:02}T{:02}{:02}{:02}Z", path.filename().string(), c.y, c.m, c.d,
                          sod / 3600, sod / 60 % 60, sod % 60);
  if (attempt > 0) name += fmt::format("-{}", attempt);
  return path.parent_path() / name;
}

// Keeps the bytes of a settings file that could not be read as a Config before it is replaced: a hard
// link under the corrupt name (config.json itself stays until the rename), else a rename.
std::optional<fs::path> keep_unreadable(const fs::path& path, bool& linked) {
  // Tries up to 100 names, as two failures in the same second give the same one. `linked` tells
  // the caller whether config.json still exists beside the copy.
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto aside = corrupt_name(path, attempt);
    if (::link(path.c_str(), aside.c_str()) == 0) {
      linked = true;
      return aside;
    }
    if (errno == EEXIST) continue;
    std::error_code ec;
    // Linking failed for another reason than a taken name. rename would replace an existing file
    // without a word, so an earlier copy has to be looked for first.
    if (fs::exists(aside, ec)) continue;
    if (::rename(path.c_str(), aside.c_str()) == 0) {
      linked = false;
      return aside;
    }
    debug_log::log(fmt::format("[config] could not keep unreadable {}: {}", quoted(path), std::strerror(errno)));
    return std::nullopt;
  }
  return std::nullopt;
}

// write_config, where `verbatim` marks token fields that already hold their stored form.
Status write_config_impl(const Config& config, std::array<bool, 4> verbatim = {}) {
  std::lock_guard lock(store_mutex());
  // While the flag is set, records come from read_config without their tokens. Writing one would
  // replace the references with empty texts and lose the session, so the write waits until a read
  // succeeds or save_session clears the flag.
  if (SECRET_STORAGE_UNAVAILABLE.load()) return std::unexpected(std::string(WRITE_REFUSED));
  auto path = config_path();
  if (!path) return std::unexpected(path.error());
  if (auto d = paths::ensure_private_dir(path->parent_path()); !d) {
    debug_log::log(fmt::format("[config] failed to create directory: {}", d.error()));
    return std::unexpected(fmt::format("Failed to create config directory: {}", d.error()));
  }

  // Works on a copy, so the caller's record keeps its real tokens. All tokens go to the secret
  // store before the file is touched: a refusal there leaves config.json as it was.
  Config stored = config;
  auto fields = token_fields(stored);
  for (size_t i = 0; i < fields.size(); ++i) {
    if (verbatim[i]) continue;
    auto s = encrypt_secret(*fields[i]);
    if (!s) return std::unexpected(s.error());
    *fields[i] = std::move(*s);
  }

  std::string bytes;
  try {
    bytes = to_pretty(stored);
  } catch (const std::exception& e) {
    debug_log::log(fmt::format("[config] failed to serialize: {}", e.what()));
    return std::unexpected(fmt::format("Failed to serialize config: {}", e.what()));
  }

  std::optional<Config> previous;
  std::optional<fs::path> aside;
  bool linked = false;
  // Reads the old file once more, for its references in stored form and to learn whether its bytes
  // must be kept aside before they are replaced.
  if (auto text = read_file(*path)) {
    if (auto p = parse_config(*text)) {
      previous = std::move(*p);
    } else {
      aside = keep_unreadable(*path, linked);
    }
  } else if (std::error_code ec; text.error().first != ENOENT && fs::is_regular_file(*path, ec)) {
    // Reached when the file exists but reading it failed, for instance with EACCES. A missing file
    // has nothing to keep.
    aside = keep_unreadable(*path, linked);
  }
  if (aside) {
    debug_log::log(fmt::format("[config] {} could not be read as settings; kept it as {}", quoted(*path),
                               quoted(*aside)));
  }

  if (auto w = paths::write_file_atomic(*path, bytes); !w) {
    debug_log::log(fmt::format("[config] failed to write {}: {}", quoted(*path), w.error()));
    if (aside && linked) ::unlink(aside->c_str());  // config.json still holds those bytes
    return std::unexpected(fmt::format("Failed to write config: {}", w.error()));
  }

  // Removes old secrets only after the new file is in place; earlier, a failed write would leave
  // config.json pointing at items already gone. When token A is replaced by B, A's reference is in
  // none of the new fields and its item goes. Comparing with all four fields keeps an item that
  // another field still uses.
  if (previous) {
    auto now_stored = token_fields(static_cast<const Config&>(stored));
    for (const auto* old : token_fields(static_cast<const Config&>(*previous))) {
      if (!old->starts_with(REFERENCE_PREFIX)) continue;
      bool still = std::any_of(now_stored.begin(), now_stored.end(), [&](const std::string* s) { return *s == *old; });
      if (!still) keychain::remove(std::string_view(*old).substr(REFERENCE_PREFIX.size()));
    }
  }
  return {};
}

}  // namespace

Config read_config() { return read_outcome().config; }

Status write_config(const Config& config) { return write_config_impl(config); }

// Holds the lock over the whole read, edit and write, so two changes cannot overwrite each other.
// An error from edit ends it before anything is written. If the tokens could not be read, edit
// still runs on the record without them, but the write is then refused.
Status update(const std::function<Status(Config&)>& edit) {
  std::lock_guard lock(store_mutex());
  Config c = read_config();
  if (auto s = edit(c); !s) return s;
  return write_config(c);
}

// Removes entries older than history_days. With 30 days the cutoff is 2,592,000 seconds ago; an
// entry exactly at the cutoff stays, and so does one whose time cannot be parsed. It changes only
// the record in memory, so the caller must write it.
void prune_history(Config& config) {
  Instant now = to_instant(timing::clock().now());
  Instant cutoff{now.seconds - static_cast<std::int64_t>(config.history_days) * 86400, now.nanos};
  std::erase_if(config.history, [&](const HistoryEntry& e) {
    auto t = parse_rfc3339(e.time);
    return t && *t < cutoff;
  });
}

Status copy_dir_recursive(const fs::path& source, const fs::path& target) {
  if (auto d = paths::ensure_private_dir(target); !d) {
    return std::unexpected(fmt::format("Failed to create directory {}: {}", quoted(target), d.error()));
  }
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return std::unexpected(fmt::format("Failed to read directory {}: {}", quoted(source), ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(fmt::format("Failed to read dir entry: {}", ec.message()));
    const auto& from = it->path();
    auto to = target / from.filename();
    std::error_code dir_ec;
    if (fs::is_directory(from, dir_ec)) {
      if (auto r = copy_dir_recursive(from, to); !r) return r;
      continue;
    }
    std::error_code copy_ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, copy_ec);
    if (copy_ec) {
      return std::unexpected(fmt::format("Failed to copy {} → {}: {}", quoted(from), quoted(to), copy_ec.message()));
    }
  }
  // An increment that fails makes the iterator equal to the end, so the loop stops as if finished;
  // only this check tells the two apart.
  if (ec) return std::unexpected(fmt::format("Failed to read dir entry: {}", ec.message()));
  return {};
}

void migrate_appdata() {
  auto current = paths::app_folder();
  if (!current) return;
  auto former = current->parent_path() / "Kestrove";
  std::error_code ec;
  if (!fs::is_directory(former, ec)) return;
  // Runs only while the new folder does not exist. symlink_status does not follow links, so even a
  // dangling link there counts as present and stops the copy.
  if (fs::symlink_status(*current, ec).type() != fs::file_type::not_found) return;
  std::fputs(fmt::format("[migration] Migrating AppData from {} to {}\n", quoted(former), quoted(*current)).c_str(),
             stderr);
  if (auto r = copy_dir_recursive(former, *current); !r) {
    std::fputs(fmt::format("[migration] ERROR copying AppData: {}\n", r.error()).c_str(), stderr);
    // Removes the half-made copy, or the check above would find a folder at the next start and
    // never try again.
    fs::remove_all(*current, ec);
    return;
  }
  std::fputs("[migration] AppData migration complete (old dir left intact)\n", stderr);
}

// ---- commands: settings and credentials ---------------------------------------------------------

std::expected<Config, std::string> load_config() {
  // The read comes first because it sets or clears the flag. The page is refused rather than given
  // a record with empty tokens, which would look like being signed out.
  Config c = read_config();
  if (SECRET_STORAGE_UNAVAILABLE.load()) return std::unexpected(std::string(LOAD_REFUSED));
  return c;
}

// The page sends back a whole record it loaded earlier. The tokens (owned by save_session and the
// calendar code) and the history (owned by the history commands) may have changed since, so the stored
// ones are kept: writing the page's copies would bring back a rotated token or drop a new dictation.
Status save_config(Config config) {
  return update([&](Config& stored) -> Status {
    // With 0 days the cutoff would be the present moment and prune_history below would remove
    // every past entry.
    if (config.history_days == 0) config.history_days = 1;
    config.saved_access_token = std::move(stored.saved_access_token);
    config.saved_refresh_token = std::move(stored.saved_refresh_token);
    config.google_calendar_access_token = std::move(stored.google_calendar_access_token);
    config.google_calendar_refresh_token = std::move(stored.google_calendar_refresh_token);
    config.google_calendar_expires_at = stored.google_calendar_expires_at;
    config.history = std::move(stored.history);
    prune_history(config);
    stored = std::move(config);
    return {};
  });
}

// Reads the file directly and parses only these fields, so no token is resolved and the secret
// store is not asked. A missing file means defaults, while an unreadable or unparsable one is an
// error.
std::expected<StartupPreferences, std::string> load_startup_preferences() {
  auto path = config_path();
  if (!path) return std::unexpected(path.error());
  std::string text;
  if (auto r = read_file(*path)) {
    text = std::move(*r);
  } else if (r.error().first == ENOENT) {
    text = "{}";
  } else {
    return std::unexpected(std::string(PREFERENCES_UNREADABLE));
  }
  auto prefs = parse_startup_preferences(text);
  if (!prefs) return std::unexpected(std::string(PREFERENCES_UNPARSABLE));
  return *prefs;
}

// Works even when the old tokens cannot be read, which update could not do, as its write would be
// refused. It therefore does its own read and write under the same lock. The new session tokens
// need nothing from the old ones; only the calendar's have to be rescued.
Status save_session(std::string_view access_token, std::string_view refresh_token, std::string_view email) {
  std::lock_guard lock(store_mutex());
  ReadOutcome read = read_outcome(/*keep_stored=*/true);
  // Clears the flag so that the write below is let through, and remembers it to put it back should
  // that write fail.
  const bool was_unavailable = SECRET_STORAGE_UNAVAILABLE.exchange(false);
  Config c = std::move(read.config);
  c.saved_access_token = std::string(access_token);
  c.saved_refresh_token = std::string(refresh_token);
  if (!email.empty()) c.last_email = std::string(email);

  // When the stored tokens could not be read, the record came back without the calendar's: resolve
  // them on their own, and keep the reference itself while the store cannot be asked, so that a new
  // sign-in does not disconnect the calendar. A reference to an item that is gone is dropped.
  std::array<bool, 4> verbatim{};
  if (read.tokens_dropped && read.stored) {
    bool kept_calendar = false;
    const std::array<std::pair<std::string*, const std::string*>, 2> calendar{{
        {&c.google_calendar_access_token, &read.stored->google_calendar_access_token},
        {&c.google_calendar_refresh_token, &read.stored->google_calendar_refresh_token},
    }};
    for (size_t i = 0; i < calendar.size(); ++i) {
      auto [field, stored] = calendar[i];
      auto r = resolve(*stored);
      if (r.decoded) {
        *field = std::move(r.decoded->token);
        kept_calendar = kept_calendar || !field->empty();
      } else if (r.unreachable) {
        *field = *stored;
        // Index 2 + i is this field's place in token_fields. Without the mark the reference would
        // be taken for a token and stored as a secret of its own.
        verbatim[2 + i] = true;
        kept_calendar = true;
      } else {
        field->clear();
      }
    }
    if (kept_calendar) c.google_calendar_expires_at = read.stored->google_calendar_expires_at;
  }

  auto w = write_config_impl(c, verbatim);
  if (!w && was_unavailable) SECRET_STORAGE_UNAVAILABLE.store(true);
  return w;
}

// Tokens that cannot be resolved come back empty, so an unavailable secret store gives false, the
// same as no session.
bool has_saved_session() { return !read_config().saved_access_token.empty(); }

// Forgetting alone would change nothing visible: the read asks the store again and then sets or
// clears SECRET_STORAGE_UNAVAILABLE by the result.
void retry_credential_storage() {
  keychain::forget_failures();
  (void)read_config();
}

// ---- commands: history ----------------------------------------------------------------------------

Status append_history(const NewHistoryEntry& in) {
  auto now = timing::clock().now();
  HistoryEntry e;
  e.time = rfc3339_utc(now);
  e.display_time = display_time(now);
  e.text = in.text;
  e.language = in.language;
  // Values equal to the usual case are left out of the entry: the style "spoken", a false
  // translated, and an empty app or audio path.
  if (in.style && *in.style != "spoken") e.style = in.style;
  if (in.translated.value_or(false)) e.translated = true;
  if (in.app && !in.app->empty()) e.app = in.app;
  if (in.audio_path && !in.audio_path->empty()) e.audio_path = in.audio_path;
  return update([&](Config& c) -> Status {
    c.history.push_back(std::move(e));
    prune_history(c);
    return {};
  });
}

// Also saves the pruned record, but ignores a failed write, since the list can be answered all the
// same. The file holds the oldest entry first; the reversal is for the answer only and comes after
// the write.
std::vector<HistoryEntry> get_history() {
  std::lock_guard lock(store_mutex());
  Config c = read_config();
  prune_history(c);
  (void)write_config(c);
  std::reverse(c.history.begin(), c.history.end());
  return std::move(c.history);
}

// Unlike get_history it prunes nothing, writes nothing, resolves no tokens and keeps the file's
// order. On failure use gets an empty span. The span lies in storage that the next call reuses, so
// it must not be kept, and use must not call read_history itself, because busy is still held.
void read_history(const std::function<void(std::span<const HistoryView>)>& use) {
  // Kept from one read to the next (see the header); one reader at a time.
  static std::mutex busy;
  static std::string buffer;
  static json_read::Doc doc;
  static std::vector<HistoryView> views;
  std::lock_guard lock(busy);
  views.clear();
  auto read = [&]() -> std::expected<void, std::string> {
    auto path = config_path();
    if (!path) return std::unexpected(fmt::format("config_path() failed: {}", path.error()));
    {
      std::lock_guard store(store_mutex());
      // Takes back the memory of the last parse, so a long history is read into a buffer that is
      // already large enough. The views were cleared before this.
      buffer = doc.release_storage();
      if (auto r = read_file_into(*path, buffer); !r) {
        return std::unexpected(fmt::format("read failed {}: {}", quoted(*path), r.error().second));
      }
    }
    if (auto r = doc.reparse(buffer); !r) return std::unexpected(fmt::format("parse failed: {}", r.error()));
    // Everything but the history into a small record, which checks it as read_config would.
    Config rest;
    auto s = config_record().read_instead(doc.root(), rest, "history", [&](json_read::Value v) {
      return json_read::list(history_record<HistoryView>())(v, views);
    });
    if (!s) return std::unexpected(fmt::format("parse failed: {}", doc.message(s.error())));
    return {};
  };
  if (auto r = read(); !r) {
    debug_log::log(fmt::format("[config] {}, using defaults", r.error()));
    views.clear();
  }
  use(views);
}

// ---- recordings folder ----------------------------------------------------------------------------

std::expected<fs::path, std::string> audio_dir() {
  auto folder = paths::app_folder();
  if (!folder) return std::unexpected(std::string(NO_APP_FOLDER));
  auto dir = *folder / "audio";
  if (auto d = paths::ensure_private_dir(dir); !d) {
    return std::unexpected(fmt::format("Could not create audio dir: {}", d.error()));
  }
  if (std::error_code ec; !fs::is_directory(dir, ec)) {
    return std::unexpected(fmt::format("Could not create audio dir: {} is not a folder", dir.string()));
  }
  return dir;
}

// With 7 days, files last changed more than 604,800 seconds ago are deleted. It goes by the file's
// own time, not by whether a history entry still names it.
void prune_audio_dir(std::uint32_t days) {
  auto dir = audio_dir();
  if (!dir) return;
  Instant now = to_instant(timing::clock().now());
  Instant cutoff{now.seconds - static_cast<std::int64_t>(days) * 86400, now.nanos};
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    struct stat st {};
    // lstat does not follow links, so links and folders are passed over and only regular files can
    // be deleted.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    Instant mtime{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int32_t>(st.st_mtim.tv_nsec)};
    if (now < mtime) continue;
    if (mtime < cutoff) ::unlink(it->path().c_str());
  }
}

namespace {

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  // Copies whole valid sequences and replaces a bad byte alone, moving on by one, so the text
  // after it is not swallowed. A cut-off E2 82 gives two replacement characters, one for each
  // byte.
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
    if (n != 0 && i + n <= s.size() && valid_utf8(s.substr(i, n))) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> write_dictation_audio(std::span<const std::uint8_t> wav, std::string_view name) {
  auto dir = audio_dir();
  if (!dir) return std::unexpected(dir.error());
  std::string file(name);
  // Characters that file systems reserve become '-', so "a/b:c" is stored as a-b-c.wav. Replacing
  // the separators also keeps the name from reaching into another folder.
  for (char& c : file) {
    if (std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) c = '-';
  }
  const fs::path path = *dir / (file + ".wav");
  auto ok = paths::write_file_atomic(path, std::string_view(reinterpret_cast<const char*>(wav.data()), wav.size()));
  if (!ok) return std::unexpected(fmt::format("Failed to write audio: {}", ok.error()));
  return lossy_utf8(path.string());
}

Status open_local_file(const fs::path& path) {
  auto r = guarded([&]() -> Status { return os::backend().opener.open_path(path); });
  if (!r) return std::unexpected(fmt::format("Could not open file: {}", r.error()));
  return {};
}

Status open_dictation_audio(std::string_view path) {
  auto dir = audio_dir();
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  // canonical resolves links and "..", so the comparison below sees where the path really leads.
  // It fails for a file that does not exist.
  auto file = fs::canonical(fs::path(path), ec);
  if (ec) return std::unexpected(fmt::format("Cannot resolve path: {}", ec.message()));
  auto folder = fs::canonical(*dir, ec);
  if (ec) return std::unexpected(fmt::format("Cannot resolve audio dir: {}", ec.message()));
  // Compares whole path components and not characters: a folder called audio-old is not taken for
  // audio, though its name begins the same way.
  auto f = file.begin();
  for (auto d = folder.begin(); d != folder.end(); ++d, ++f) {
    if (f == file.end() || *f != *d) return std::unexpected(std::string("Audio path is outside the audio directory"));
  }
  if (!fs::exists(file, ec)) return std::unexpected(std::string("Audio file no longer exists"));
  return open_local_file(file);
}

// ---- interview and copilot settings -----------------------------------------------------------------

namespace {

bool is_unicode_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f ||
         cp == 0x3000;
}

// Decodes the code point starting at s[i] (invalid bytes count as one non-space unit).
std::pair<std::uint32_t, size_t> code_point(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 1;
  if (i + n > s.size() || !valid_utf8(s.substr(i, n))) return {0xfffd, 1};
  // Masks out the lead bits: 0x7f >> 2 is 0x1f for a two-byte sequence. C2 A0 thus gives 2, then 2
  // * 64 + 0x20 = 0xa0, the no-break space.
  std::uint32_t cp = n == 1 ? c : c & (0x7f >> n);
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  return {cp, n};
}

// Trimmed of Unicode white space and lower-cased. Only ASCII letters are folded: every word compared
// against is ASCII, and no other letter lower-cases to an ASCII letter that these words contain.
std::string normalise(std::string_view s) {
  std::vector<std::pair<size_t, size_t>> units;  // offset, length of each code point
  for (size_t i = 0; i < s.size();) {
    auto [cp, n] = code_point(s, i);
    // Length 0 marks white space for the trimming below, which moves in from both ends past such
    // units. White space between words is kept, and a text of nothing else gives an empty string.
    units.emplace_back(i, is_unicode_space(cp) ? 0 : n);
    i += n;
  }
  size_t b = 0, e = units.size();
  while (b < e && units[b].second == 0) ++b;
  while (e > b && units[e - 1].second == 0) --e;
  if (b == e) return {};
  size_t from = units[b].first;
  size_t to = units[e - 1].first + units[e - 1].second;
  std::string out(s.substr(from, to - from));
  for (auto& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

}  // namespace

// Never fails: " Technical " gives technical, and an empty or unknown text gives manager. The
// engine and language below each know one other word and send the rest to their default.
std::string coerce_answer_mode(std::string_view text) {
  auto t = normalise(text);
  if (t == "technical" || t == "recruiter" || t == "project") return t;
  return "manager";
}
std::string coerce_interview_engine(std::string_view text) {
  return normalise(text) == "current" ? "current" : "hybrid";
}
std::string coerce_answer_language(std::string_view text) { return normalise(text) == "es" ? "es" : "en"; }

// Coerces on reading as well as on setting, because save_config stores the page's text unchecked
// and the file can be edited by hand. The getters for mode and language do the same.
std::string get_interview_engine() { return coerce_interview_engine(read_config().interview_engine); }
Status set_interview_engine(std::string_view engine) {
  auto v = coerce_interview_engine(engine);
  return update([&](Config& c) -> Status {
    c.interview_engine = v;
    return {};
  });
}

std::string get_interview_answer_mode() { return coerce_answer_mode(read_config().interview_answer_mode); }
Status set_interview_answer_mode(std::string_view mode) {
  auto v = coerce_answer_mode(mode);
  return update([&](Config& c) -> Status {
    c.interview_answer_mode = v;
    return {};
  });
}

std::string get_interview_answer_language() {
  return coerce_answer_language(read_config().interview_answer_language);
}
Status set_interview_answer_language(std::string_view language) {
  auto v = coerce_answer_language(language);
  return update([&](Config& c) -> Status {
    c.interview_answer_language = v;
    return {};
  });
}

InterviewProfile get_interview_profile() { return read_config().interview_profile; }
// Replaces both texts together, so an empty argument erases what was stored.
Status save_interview_profile(std::string_view about_me, std::string_view resume) {
  return update([&](Config& c) -> Status {
    c.interview_profile = InterviewProfile{std::string(about_me), std::string(resume)};
    return {};
  });
}

bool get_stealth_mode() { return read_config().stealth_mode; }
Status set_stealth_mode(bool enabled) {
  return update([&](Config& c) -> Status {
    c.stealth_mode = enabled;
    return {};
  });
}

}  // namespace config
