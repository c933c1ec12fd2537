#include "dictation/vandu.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <future>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "core/speech_metrics.hpp"
#include "core/timing.hpp"

namespace vandu {
namespace {

using json = nlohmann::json;

constexpr std::int64_t DAY = 86'400;
constexpr std::int64_t WEEK = 7 * DAY;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Counts by key in ascending byte order; looked up by view so that a known key costs no allocation.
using Counts = std::map<std::string, std::uint32_t, std::less<>>;

void add(Counts& counts, std::string_view key) {
  if (auto it = counts.find(key); it != counts.end()) {
    ++it->second;
  } else {
    counts.emplace(std::string(key), 1);
  }
}

Counts seeded_styles() { return {{"casual", 0}, {"professional", 0}, {"spoken", 0}, {"technical", 0}}; }

double not_below_zero(double v) { return v > 0 ? v : 0.0; }

config::Instant to_instant(std::chrono::system_clock::time_point tp) {
  auto secs = std::chrono::floor<std::chrono::seconds>(tp);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(tp - secs).count();
  return {secs.time_since_epoch().count(), static_cast<std::int32_t>(nanos)};
}

json week_item(json metrics, std::int64_t start) {
  return json{{"metrics", std::move(metrics)}, {"week_start", date_text(start)}};
}

}  // namespace

namespace {
template <class Entry>
void dated(std::span<const Entry> history, std::vector<DatedEntry>& out) {
  out.clear();
  out.reserve(history.size());
  for (std::size_t i = 0; i < history.size(); ++i) {
    const auto& e = history[i];
    // A long history's times lie far apart in memory: without this, each is a wait for memory.
    if (i + 16 < history.size()) __builtin_prefetch(history[i + 16].time.data());
    auto t = config::parse_rfc3339(e.time);
    if (!t) continue;
    DatedEntry d{.time = *t, .text = e.text, .style = std::nullopt, .language = std::nullopt};
    if (e.style) d.style = *e.style;
    if (e.language) d.language = *e.language;
    out.push_back(d);
  }
}
template <class Entry>
std::vector<DatedEntry> dated(std::span<const Entry> history) {
  std::vector<DatedEntry> out;
  dated(history, out);
  return out;
}

// The entries of [from, to), in stored order. A history is mostly kept in time order (each dictation is
// appended): then they are one run of `entries`; else they are gathered into `spare`.
std::span<const DatedEntry> between(std::span<const DatedEntry> entries, bool in_order, std::int64_t from,
                                    std::int64_t to, std::vector<DatedEntry>& spare) {
  auto before = [](const DatedEntry& e, std::int64_t s) { return e.time.seconds < s; };
  if (in_order) {
    auto b = std::lower_bound(entries.begin(), entries.end(), from, before);
    auto e = std::lower_bound(b, entries.end(), to, before);
    return {b, e};
  }
  spare.clear();
  for (const DatedEntry& e : entries) {
    if (e.time.seconds >= from && e.time.seconds < to) spare.push_back(e);
  }
  return spare;
}

bool in_time_order(std::span<const DatedEntry> entries) {
  return std::is_sorted(entries.begin(), entries.end(),
                        [](const DatedEntry& a, const DatedEntry& b) { return a.time < b.time; });
}
}  // namespace

std::vector<DatedEntry> dated_entries(std::span<const config::HistoryEntry> history) { return dated(history); }
std::vector<DatedEntry> dated_entries(std::span<const config::HistoryView> history) { return dated(history); }

std::int64_t week_start(config::Instant t) {
  std::int64_t day = floor_div(t.seconds, DAY);
  // 1970-01-01 was a Thursday: offset 3 from Monday
  std::int64_t offset = day + 3 - floor_div(day + 3, 7) * 7;
  return (day - offset) * DAY;
}

std::string date_text(std::int64_t seconds) {
  std::chrono::sys_days day{std::chrono::days{floor_div(seconds, DAY)}};
  std::chrono::year_month_day ymd{day};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

json compute_metrics_for_entries(std::span<const DatedEntry> entries) {
  std::vector<speech_metrics::Entry> speech;
  speech.reserve(entries.size());
  for (const DatedEntry& e : entries) speech.push_back({e.text, e.style});
  // The speech pass splits every text at white space anyway: its run counts are the words counted here.
  // It is the long part: the counts below are made meanwhile.
  std::vector<std::uint64_t> words(entries.size());
  auto speech_pass = std::async(std::launch::async, [&] { return speech_metrics::compute_speech_intelligence(speech, words); });

  std::array<std::uint32_t, 24> hourly{};
  Counts styles = seeded_styles();
  Counts languages;
  // Neighbouring entries mostly share their style and language: the last count is tried first.
  auto same = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (a[i] != b[i]) return false;
    return true;
  };
  std::uint32_t* last_style = nullptr;
  std::string_view last_style_key;
  std::uint32_t* last_language = nullptr;
  std::string_view last_language_key;
  auto count = [&](Counts& counts, std::string_view key, std::uint32_t*& last, std::string_view& last_key) {
    if (last != nullptr && same(key, last_key)) {
      ++*last;
      return;
    }
    add(counts, key);
    last = &counts.find(key)->second;
    last_key = key;
  };
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const DatedEntry& e = entries[i];
    if (i + 16 < entries.size()) {  // as in dated(): the style and language texts lie far apart
      if (const auto& later = entries[i + 16]; later.style) __builtin_prefetch(later.style->data());
      if (const auto& later = entries[i + 16]; later.language) __builtin_prefetch(later.language->data());
    }
    std::int64_t day = floor_div(e.time.seconds, DAY);
    ++hourly[static_cast<std::size_t>((e.time.seconds - day * DAY) / 3600)];
    count(styles, e.style ? *e.style : std::string_view("spoken"), last_style, last_style_key);
    if (e.language && !e.language->empty()) count(languages, *e.language, last_language, last_language_key);
  }
  json speech_intelligence = speech_pass.get();

  struct Day {
    std::uint64_t words = 0;
    std::uint64_t sessions = 0;
  };
  std::map<std::int64_t, Day> days;
  std::uint64_t total_words = 0;
  Day* today = nullptr;
  std::int64_t today_number = 0;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    total_words += words[k];
    const std::int64_t number = floor_div(entries[k].time.seconds, DAY);
    if (today == nullptr || number != today_number) {
      today = &days[number];
      today_number = number;
    }
    today->words += words[k];
    today->sessions += 1;
  }

  const double n = static_cast<double>(entries.size());
  const double w = static_cast<double>(total_words);
  double total_duration = n * 15.0;
  double avg_wpm = total_duration > 0 ? w / total_duration * 60 : 0.0;
  double speaking = avg_wpm > 0 ? w / avg_wpm * 60 : 0.0;
  double time_saved = not_below_zero(w / 40 * 60 - speaking);
  double avg_words = entries.empty() ? 0.0 : w / n;

  struct Row {
    std::string date;
    Day day;
  };
  std::vector<Row> rows;
  rows.reserve(days.size());
  for (const auto& [day, counts] : days) rows.push_back({date_text(day * DAY), counts});
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.date < b.date; });
  json daily = json::array();
  for (const Row& r : rows) {
    double dw = static_cast<double>(r.day.words);
    double saved = not_below_zero(dw / 40 * 60 - (avg_wpm > 0 ? dw / avg_wpm * 60 : 0));
    daily.push_back(
        {{"date", r.date}, {"sessions", r.day.sessions}, {"time_saved_seconds", saved}, {"words", r.day.words}});
  }

  json out = json::object();
  out["avg_words_per_session"] = avg_words;
  out["avg_wpm"] = avg_wpm;
  out["daily"] = std::move(daily);
  out["hourly_sessions"] = hourly;
  out["language_counts"] = json::object();
  for (const auto& [k, v] : languages) out["language_counts"][k] = v;
  out["speech_intelligence"] = std::move(speech_intelligence);
  out["style_counts"] = json::object();
  for (const auto& [k, v] : styles) out["style_counts"][k] = v;
  out["time_saved_seconds"] = time_saved;
  out["total_duration_seconds"] = total_duration;
  out["total_sessions"] = static_cast<std::uint64_t>(entries.size());
  out["total_words"] = total_words;
  return out;
}

json history_weeks_of(std::span<const DatedEntry> entries, std::uint64_t weeks, config::Instant now) {
  weeks = std::min(weeks, MAX_WEEKS);
  json out = json::array();
  if (weeks == 0) return out;

  const std::int64_t current = week_start(now);
  // Each entry falls in at most one week (the last one reaches into the future: later entries count in
  // none, earlier ones than the first week neither).
  const bool in_order = in_time_order(entries);
  std::vector<std::vector<DatedEntry>> spare(weeks);
  auto week = [&](std::size_t k) {
    const std::int64_t start = current - static_cast<std::int64_t>(k) * WEEK;
    return between(entries, in_order, start, start + WEEK, spare[k]);
  };

  // The weeks share nothing: they are computed side by side.
  std::vector<std::future<json>> metrics;
  metrics.reserve(weeks);
  for (std::size_t k = weeks; k-- > 0;) {
    const auto policy = week(k).empty() ? std::launch::deferred : std::launch::async;
    metrics.push_back(std::async(policy, [entries = week(k)] { return compute_metrics_for_entries(entries); }));
  }
  for (std::size_t k = weeks, i = 0; k-- > 0; ++i) {
    out.push_back(week_item(metrics[i].get(), current - static_cast<std::int64_t>(k) * WEEK));
  }
  return out;
}

json history_weeks(std::span<const config::HistoryEntry> history, std::uint64_t weeks, config::Instant now) {
  return history_weeks_of(dated_entries(history), weeks, now);
}

json current_week_of(std::span<const DatedEntry> entries, config::Instant now) {
  const config::Instant start{week_start(now), 0};
  std::vector<DatedEntry> spare;
  std::span<const DatedEntry> week;
  if (in_time_order(entries)) {
    auto b = std::lower_bound(entries.begin(), entries.end(), start,
                              [](const DatedEntry& e, const config::Instant& t) { return e.time < t; });
    auto e = std::upper_bound(b, entries.end(), now,
                              [](const config::Instant& t, const DatedEntry& e) { return t < e.time; });
    week = {b, e};
  } else {
    for (const DatedEntry& e : entries) {
      if (e.time >= start && e.time <= now) spare.push_back(e);
    }
    week = spare;
  }
  return week_item(compute_metrics_for_entries(week), start.seconds);
}

json current_week(std::span<const config::HistoryEntry> history, config::Instant now) {
  return current_week_of(dated_entries(history), now);
}

namespace {
// The dated list of the last call, kept for the next: fresh memory for a long history costs more here
// than the dating itself. One call at a time uses it.
struct Scratch {
  std::mutex busy;
  std::vector<DatedEntry> dated;
};
Scratch& scratch() {
  static Scratch s;
  return s;
}
}  // namespace

// The history straight from the settings file, as views: a long history is not copied.
json get_vandu_history(std::optional<std::uint64_t> weeks) {
  const config::Instant now = to_instant(timing::clock().now());
  json out;
  config::read_history([&](std::span<const config::HistoryView> history) {
    std::lock_guard lock(scratch().busy);
    dated(history, scratch().dated);
    out = history_weeks_of(scratch().dated, weeks.value_or(DEFAULT_WEEKS), now);
  });
  return out;
}

json compute_vandu_snapshot() {
  const config::Instant now = to_instant(timing::clock().now());
  json out;
  config::read_history([&](std::span<const config::HistoryView> history) {
    std::lock_guard lock(scratch().busy);
    dated(history, scratch().dated);
    out = current_week_of(scratch().dated, now);
  });
  return out;
}

}  // namespace vandu
