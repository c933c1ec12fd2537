// Insights metrics: weeks and their boundaries, the metrics rules, and the two commands over a real
// settings file with a pinned clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "app/lib.hpp"
#include "support/headless_shell.hpp"
#include "support/log_capture.hpp"
#include "core/timing.hpp"
#include "dictation/vandu.hpp"

namespace {

using config::HistoryEntry;
using nlohmann::json;

// A text that does not parse is reported as a failure naming that text, and the default Instant is
// returned, so the test runs on to its other checks instead of reading an empty optional.
config::Instant at(std::string_view rfc3339) {
  auto t = config::parse_rfc3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(config::Instant{});
}

// Style and language stay absent unless given, which the metrics count differently from an empty
// string. display_time is the same for every entry and does not follow time, so no expectation may
// rest on it.
HistoryEntry entry(std::string time, std::string text = "hello there", std::optional<std::string> style = {},
                   std::optional<std::string> language = {}) {
  HistoryEntry e;
  e.time = std::move(time);
  e.display_time = "9:30 AM, Dec 9";
  e.text = std::move(text);
  e.style = std::move(style);
  e.language = std::move(language);
  return e;
}

// Entries whose time does not parse are dropped by dated_entries before anything is counted: four
// entries with one bad time give total_sessions 3.
json metrics(const std::vector<HistoryEntry>& history) {
  auto dated = vandu::dated_entries(history);
  return vandu::compute_metrics_for_entries(dated);
}

// The space goes before every word but the first, so words(3) is "w w w" and words(0) is empty.
std::string words(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += i ? " w" : "w";
  return s;
}

// Built before main runs, by the same function the tests check. The exact-text test that splices
// it in therefore proves the layout around the speech object, not the numbers inside it.
const std::string ZERO_SPEECH = vandu::compute_metrics_for_entries({})["speech_intelligence"].dump();

// ---- weeks ----------------------------------------------------------------------------------------------

TEST(Week, StartIsMondayMidnightUtc) {
  struct Row {
    std::string_view when;
    std::string_view monday;
  };
  // The offset rows show that the moment is turned into UTC first: 01:30+02:00 on Monday 7
  // December is 23:30 UTC on Sunday, so it belongs to 30 November, while 23:30-01:00 on Sunday is
  // already Monday. The rows around 1970 cover weeks that begin before the epoch, where seconds
  // are negative and rounding must still go towards the earlier Monday.
  const Row rows[] = {
      {"2026-12-07T00:00:00Z", "2026-12-07"},          {"2026-12-06T23:59:59.999Z", "2026-11-30"},
      {"2026-12-13T23:59:59Z", "2026-12-07"},          {"2026-12-14T00:00:00Z", "2026-12-14"},
      {"2026-12-07T01:30:00+02:00", "2026-11-30"},     {"2026-12-06T23:30:00-01:00", "2026-12-07"},
      {"1970-01-01T00:00:00Z", "1969-12-29"},          {"1969-12-28T12:00:00Z", "1969-12-22"},
      {"2024-02-29T08:00:00Z", "2024-02-26"},          {"2027-01-01T00:00:00Z", "2026-12-28"},
  };
  for (const auto& r : rows) EXPECT_EQ(vandu::date_text(vandu::week_start(at(r.when))), r.monday) << r.when;
}

// One run of history_weeks. The lists starts and sessions run in parallel, one element for each
// week in the answer, so a case with two weeks needs two of both.
struct WeeksCase {
  const char* name;
  std::vector<std::string> times;
  const char* now;
  std::uint64_t weeks;
  std::vector<std::string> starts;           // week_start of each item, oldest first
  std::vector<std::uint64_t> sessions;       // total_sessions of each item
};

// The instantiation below puts "Cases/" before this suite's name, which keeps its tests apart from
// the plain HistoryWeeks test further down. A filter of HistoryWeeks.* picks the plain one alone.
class HistoryWeeks : public testing::TestWithParam<WeeksCase> {};

TEST_P(HistoryWeeks, SortEntriesIntoWeeks) {
  const auto& c = GetParam();
  std::vector<HistoryEntry> history;
  // Every entry has the default text, so the cases differ in their times alone.
  for (const auto& t : c.times) history.push_back(entry(t));
  auto out = vandu::history_weeks(history, c.weeks, at(c.now));
  // Asked for zero weeks, the answer must still be an array; a json value left at null would pass
  // an emptiness check but fails here.
  ASSERT_TRUE(out.is_array());
  std::vector<std::string> starts;
  std::vector<std::uint64_t> sessions;
  for (const auto& item : out) {
    // These conversions from json throw when the stored type is wrong, so a week_start that is not
    // a string fails the test as well.
    starts.push_back(item["week_start"]);
    sessions.push_back(item["metrics"]["total_sessions"]);
  }
  EXPECT_EQ(starts, c.starts);
  EXPECT_EQ(sessions, c.sessions);
}

// Most cases stand at Wednesday 9 December 2026, noon UTC, where two weeks cover 30 November up
// to, not including, 14 December. Entries outside that span are left out rather than moved to the
// nearest week. Of the five unparsable-case times only the last counts, since a bare date and a
// time without an offset are refused. In the year-end case, 31 December and Sunday 3 January share
// the week of 28 December, giving 0, 2 and 1.
const std::vector<WeeksCase> WEEKS_CASES = {
    {"monday_midnight_starts_the_week",
     {"2026-12-07T00:00:00Z"}, "2026-12-09T12:00:00Z", 2, {"2026-11-30", "2026-12-07"}, {0, 1}},
    {"sunday_last_second_is_the_week_before",
     {"2026-12-06T23:59:59Z", "2026-12-06T23:59:59.999Z"}, "2026-12-09T12:00:00Z", 2,
     {"2026-11-30", "2026-12-07"}, {2, 0}},
    {"offset_moves_into_the_earlier_week",
     {"2026-12-07T01:30:00+02:00"}, "2026-12-09T12:00:00Z", 2, {"2026-11-30", "2026-12-07"}, {1, 0}},
    {"now_on_sunday_night",
     {"2026-12-07T00:00:00Z", "2026-12-13T23:59:58Z"}, "2026-12-13T23:59:59Z", 1, {"2026-12-07"}, {2}},
    {"now_on_monday_midnight",
     {"2026-12-13T23:59:58Z", "2026-12-14T00:00:00Z"}, "2026-12-14T00:00:00Z", 2, {"2026-12-07", "2026-12-14"},
     {1, 1}},
    {"later_than_now_counts_in_the_current_week",
     {"2026-12-12T10:00:00Z"}, "2026-12-09T12:00:00Z", 1, {"2026-12-07"}, {1}},
    {"next_week_counts_nowhere",
     {"2026-12-14T00:00:00Z"}, "2026-12-09T12:00:00Z", 2, {"2026-11-30", "2026-12-07"}, {0, 0}},
    {"older_than_the_window_counts_nowhere",
     {"2026-11-29T23:59:59Z", "2026-11-30T00:00:00Z"}, "2026-12-09T12:00:00Z", 2, {"2026-11-30", "2026-12-07"},
     {1, 0}},
    {"unparsable_times_count_nowhere",
     {"yesterday", "", "2026-12-08", "2026-12-08T10:00:00", "2026-12-08T10:00:00Z"}, "2026-12-09T12:00:00Z", 1,
     {"2026-12-07"}, {1}},
    {"zero_weeks_is_empty", {"2026-12-08T10:00:00Z"}, "2026-12-09T12:00:00Z", 0, {}, {}},
    {"across_a_year_end",
     {"2026-12-31T10:00:00Z", "2027-01-03T10:00:00Z", "2027-01-04T10:00:00Z"}, "2027-01-05T00:00:00Z", 3,
     {"2026-12-21", "2026-12-28", "2027-01-04"}, {0, 2, 1}},
};

// The case name becomes part of the test's name, so it must be unique in the table and hold only
// letters, digits and underscores, or googletest refuses it.
INSTANTIATE_TEST_SUITE_P(Cases, HistoryWeeks, testing::ValuesIn(WEEKS_CASES),
                         [](const testing::TestParamInfo<WeeksCase>& info) { return std::string(info.param.name); });

TEST(HistoryWeeksLimits, EmptyHistoryGivesZeroWeeksSteppingBySeven) {
  // Eight weeks including the current one reach back 7 * 7 = 49 days from Monday 7 December, which
  // is 19 October.
  auto out = vandu::history_weeks({}, vandu::DEFAULT_WEEKS, at("2026-12-09T12:00:00Z"));
  ASSERT_EQ(out.size(), 8u);
  const char* starts[] = {"2026-10-19", "2026-10-26", "2026-11-02", "2026-11-09",
                          "2026-11-16", "2026-11-23", "2026-11-30", "2026-12-07"};
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(out[i]["week_start"], starts[i]);
    // A week without entries carries the full zero object, so a reader finds the same keys in
    // every item.
    EXPECT_EQ(out[i]["metrics"], vandu::compute_metrics_for_entries({}));
  }
}

TEST(HistoryWeeksLimits, WeeksAreClampedToTenYears) {
  // The first entry lies in the oldest week that is kept; the second is one second before that
  // week opens and must not be counted.
  std::vector<HistoryEntry> history = {entry("2016-12-27T10:00:00Z"), entry("2016-12-25T23:59:59Z")};
  auto out = vandu::history_weeks(history, 0xffffffffull, at("2026-12-09T12:00:00Z"));
  ASSERT_EQ(out.size(), vandu::MAX_WEEKS);
  EXPECT_EQ(out.front()["week_start"], "2016-12-26");  // 519 weeks before 2026-12-07
  EXPECT_EQ(out.front()["metrics"]["total_sessions"], 1);
  EXPECT_EQ(out.back()["week_start"], "2026-12-07");
  // One week over the maximum of 520 is clamped too, so the bound itself is checked and not just a
  // huge number.
  EXPECT_EQ(vandu::history_weeks(history, 521, at("2026-12-09T12:00:00Z")).size(), vandu::MAX_WEEKS);
}

// Weeks are computed side by side and each one's counts beside its speech pass: the outcome must be
// what each week's entries give alone, in stored order. Large enough that one week's speech pass is
// shared out to several threads.
TEST(HistoryWeeks, SideBySideWeeksEqualEachWeekAlone) {
  const config::Instant now = at("2026-12-09T18:00:00Z");
  // Filler words, capitals, sentence ends and letters of more than one byte are mixed here, so
  // text cut or joined in the wrong place has something to change in the counts.
  const char* words_of[] = {"um", "so", "I", "think", "we", "should", "basically", "ship", "it.", "Maybe?",
                            "déjà", "vu", "naïve", "kind", "of", "like", "you", "know", "report", "Q3"};
  const char* styles[] = {"casual", "professional", "technical"};
  const char* languages[] = {"en", "de", ""};
  // The seed is fixed and the raw generator output is reduced with %, because the standard fixes
  // the numbers of mt19937 but not those of its distributions. The history is thus the same on
  // every run and platform.
  std::mt19937 rng(7);
  std::vector<HistoryEntry> history;
  // Two days back from Wednesday 18:00 is Monday 18:00, so the first branch stays inside the
  // current week. The other branch reaches 77 days back while eight weeks cover under 52, so some
  // entries fall before the window and must be counted nowhere.
  for (int i = 0; i < 6000; ++i) {
    // two thirds in the current week (over a megabyte of text), the rest over eleven weeks back
    const std::int64_t back = rng() % 3 ? rng() % (2 * 86400) : rng() % (11 * 7 * 86400);
    const auto when = std::chrono::sys_seconds{std::chrono::seconds(now.seconds - back)};
    std::string text;
    for (int w = 0, n = 5 + static_cast<int>(rng() % 100); w < n; ++w) text += (w ? " " : "") + std::string(words_of[rng() % 20]);
    std::optional<std::string> style, language;
    // About a third of the entries have no style, and likewise no language, so the absent case
    // occurs inside the large weeks too.
    if (rng() % 3) style = styles[rng() % 3];
    if (rng() % 3) language = languages[rng() % 3];
    history.push_back(entry(config::rfc3339_utc(when), text, style, language));
  }
  history.push_back(entry("not a time", "skipped"));

  // as stored (out of time order), then in time order, as a history appended to usually is
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    if (pass == 1) {
      // Times with equal values keep their stored order, as the sort is stable. The entry without
      // a readable time is compared as the default Instant, which keeps the ordering consistent
      // instead of leaving it undefined.
      std::stable_sort(history.begin(), history.end(), [](const HistoryEntry& a, const HistoryEntry& b) {
        return config::parse_rfc3339(a.time).value_or(config::Instant{}) < config::parse_rfc3339(b.time).value_or(config::Instant{});
      });
    }
    const json out = vandu::history_weeks(history, 8, now);
    ASSERT_EQ(out.size(), 8u);
    const std::int64_t current = vandu::week_start(now);
    for (std::size_t k = 0; k < 8; ++k) {
      // Item 7 is the current week and item 0 starts 49 days earlier, the same layout as the
      // answer has.
      const std::int64_t start = current - static_cast<std::int64_t>(7 - k) * 7 * 86400;
      std::vector<HistoryEntry> week;
      for (const auto& e : history) {
        auto t = config::parse_rfc3339(e.time);
        // The expected week is picked by a plain scan, from its start up to but not including the
        // next Monday. It keeps stored order and shares no code with the way history_weeks groups
        // entries.
        if (t && t->seconds >= start && t->seconds < start + 7 * 86400) week.push_back(e);
      }
      SCOPED_TRACE(k);
      EXPECT_EQ(out[k]["metrics"], metrics(week));
      EXPECT_EQ(out[k]["week_start"], vandu::date_text(start));
    }
    // Guards the data itself: about 4000 of the 6000 entries land in the current week, and if that
    // number shrank the large-week path might no longer be exercised.
    EXPECT_GT(out[7]["metrics"]["total_sessions"].get<int>(), 3500);
  }
}

TEST(CurrentWeek, CountsFromMondayUpToNowBothIncluded) {
  std::vector<HistoryEntry> history = {
      entry("2026-12-06T23:59:59.999Z"),  // last week
      entry("2026-12-07T00:00:00Z"),      // start, included
      entry("2026-12-09T12:00:00Z"),      // exactly now, included
      entry("2026-12-09T12:00:00.001Z"),  // later than now (a clock change), left out here
      entry("yesterday"),
  };
  // in time order (found as one run) and reversed (gathered one by one)
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    // current_week stops at now, while history_weeks takes the whole calendar week. The entry one
    // millisecond later than now is therefore missing from the 2 here and present in the 3 below,
    // so comparison at whole seconds would not be enough.
    auto out = vandu::current_week(history, at("2026-12-09T12:00:00Z"));
    EXPECT_EQ(out["week_start"], "2026-12-07");
    EXPECT_EQ(out["metrics"]["total_sessions"], 2);
    EXPECT_EQ(vandu::history_weeks(history, 1, at("2026-12-09T12:00:00Z"))[0]["metrics"]["total_sessions"], 3);
    std::reverse(history.begin(), history.end());
  }
}

TEST(CurrentWeek, EmptyHistoryIsTheZeroObject) {
  auto out = vandu::current_week({}, at("2026-12-13T23:59:59Z"));
  // The whole text is compared, so key order, the 24 hour slots, the four style keys that exist at
  // zero and the difference between 0 and 0.0 are all fixed. The clock stands at the last second
  // of Sunday, which still belongs to 7 December.
  EXPECT_EQ(out.dump(),
            R"({"metrics":{"avg_words_per_session":0.0,"avg_wpm":0.0,"daily":[],"hourly_sessions":[0,0,0,0,0,0,0,0,0,)"
            R"(0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"language_counts":{},"speech_intelligence":)" +
                ZERO_SPEECH +
                R"(,"style_counts":{"casual":0,"professional":0,"spoken":0,"technical":0},"time_saved_seconds":0.0,)"
                R"("total_duration_seconds":0.0,"total_sessions":0,"total_words":0},"week_start":"2026-12-07"})");
}

// ---- metrics --------------------------------------------------------------------------------------------

TEST(Metrics, WorkedExample) {
  // The figures fit 15 seconds for each entry, whatever its length: three entries give 45 s, and
  // 60 words in 0.75 minutes give 80 words a minute. Time saved fits 40 words a minute less that
  // duration: 60 words take 90 s, minus 45 s leaves 45.
  auto m = metrics({entry("2026-12-08T09:00:00Z", words(10)), entry("2026-12-08T10:00:00Z", words(20)),
                    entry("2026-12-08T11:00:00Z", words(30))});
  EXPECT_EQ(m["total_words"].dump(), "60");
  EXPECT_EQ(m["total_sessions"].dump(), "3");
  EXPECT_EQ(m["total_duration_seconds"].dump(), "45.0");
  EXPECT_EQ(m["avg_wpm"].dump(), "80.0");
  EXPECT_EQ(m["time_saved_seconds"].dump(), "45.0");
  EXPECT_EQ(m["avg_words_per_session"].dump(), "20.0");
  EXPECT_EQ(m["daily"].dump(), R"([{"date":"2026-12-08","sessions":3,"time_saved_seconds":45.0,"words":60}])");

  // a date holding only the 10-word entry uses the whole list's rate
  auto split = metrics({entry("2026-12-07T09:00:00Z", words(10)), entry("2026-12-08T10:00:00Z", words(20)),
                        entry("2026-12-08T11:00:00Z", words(30))});
  // At the list's rate of 80, ten words last 7.5 s; at 40 they last 15 s, so 7.5 s are saved. Had
  // the date used its own 15 s entry, it would show 0. The second date gives 75 - 37.5 = 37.5, and
  // the two add up to the list's 45.
  EXPECT_EQ(split["daily"].dump(), R"([{"date":"2026-12-07","sessions":1,"time_saved_seconds":7.5,"words":10},)"
                                   R"({"date":"2026-12-08","sessions":2,"time_saved_seconds":37.5,"words":50}])");
}

TEST(Metrics, SpeakingRateAndTimeSavedRules) {
  struct Row {
    const char* name;
    std::vector<std::string> texts;
    const char* avg_wpm;
    const char* time_saved;
    const char* duration;
    const char* per_session;
  };
  // Ten single words would take 15 s at 40 a minute against 150 s counted, and the negative
  // difference is held at 0. Empty texts still add their 15 s each but no words. A run of
  // punctuation between spaces is a word, so the last row has 3 words in a quarter of a minute, or
  // 12 a minute.
  const Row rows[] = {
      {"ten_one_word_entries", std::vector<std::string>(10, "word"), "4.0", "0.0", "150.0", "1.0"},
      {"all_empty_texts", {"", "   ", ""}, "0.0", "0.0", "45.0", "0.0"},
      {"one_long_entry", {words(100)}, "400.0", "135.0", "15.0", "100.0"},
      {"punctuation_runs_are_words", {"... — !"}, "12.0", "0.0", "15.0", "3.0"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<HistoryEntry> history;
    for (const auto& t : r.texts) history.push_back(entry("2026-12-08T09:00:00Z", t));
    auto m = metrics(history);
    // Comparing the dumped text also checks the type: an integer 0 would print as "0" and not
    // match "0.0".
    EXPECT_EQ(m["avg_wpm"].dump(), r.avg_wpm);
    EXPECT_EQ(m["time_saved_seconds"].dump(), r.time_saved);
    EXPECT_EQ(m["total_duration_seconds"].dump(), r.duration);
    EXPECT_EQ(m["avg_words_per_session"].dump(), r.per_session);
  }
}

TEST(Metrics, StyleCounts) {
  struct Row {
    const char* name;
    std::vector<std::optional<std::string>> styles;
    const char* counts;
  };
  // Four keys exist even with no entries. An absent style is added to spoken, whereas an empty one
  // gets a key of its own, and unknown or differently cased names are kept as written. The keys
  // sort by byte, which puts "" and "Casual" ahead of "casual".
  const Row rows[] = {
      {"none", {}, R"({"casual":0,"professional":0,"spoken":0,"technical":0})"},
      {"absent_is_spoken", {std::nullopt, std::nullopt}, R"({"casual":0,"professional":0,"spoken":2,"technical":0})"},
      {"seeded_and_other",
       {"formal", "casual", "technical", "spoken", "professional"},
       R"({"casual":1,"formal":1,"professional":1,"spoken":1,"technical":1})"},
      {"empty_style_is_its_own_key", {"", ""}, R"({"":2,"casual":0,"professional":0,"spoken":0,"technical":0})"},
      {"case_kept", {"Casual"}, R"({"Casual":1,"casual":0,"professional":0,"spoken":0,"technical":0})"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<HistoryEntry> history;
    for (const auto& s : r.styles) history.push_back(entry("2026-12-08T09:00:00Z", "hi", s));
    EXPECT_EQ(metrics(history)["style_counts"].dump(), r.counts);
  }
}

TEST(Metrics, LanguageCounts) {
  std::vector<HistoryEntry> history = {
      entry("2026-12-08T09:00:00Z", "a", {}, "en"), entry("2026-12-08T09:00:00Z", "a", {}, "EN"),
      entry("2026-12-08T09:00:00Z", "a", {}, "en"), entry("2026-12-08T09:00:00Z", "a", {}, ""),
      entry("2026-12-08T09:00:00Z", "a", {}, std::nullopt), entry("2026-12-08T09:00:00Z", "a", {}, "de"),
  };
  // Four of the six entries are counted: absent and empty languages are left out, no language
  // exists at zero, and "EN" stays apart from "en".
  EXPECT_EQ(metrics(history)["language_counts"].dump(), R"({"EN":1,"de":1,"en":2})");
}

TEST(Metrics, HourlyAndDailyFollowUtc) {
  std::vector<HistoryEntry> history = {
      entry("2026-12-09T23:59:00Z", "late"),
      entry("2026-12-08T00:00:00Z", "early one"),
      entry("2026-12-09T08:30:00+09:00", "offset"),  // 23:30 UTC the day before
      entry("not a time", "ignored words here"),
  };
  auto m = metrics(history);
  ASSERT_EQ(m["hourly_sessions"].size(), 24u);
  // Hour 23 holds the late entry and the one written as 08:30+09:00, which is 23:30 UTC on 8
  // December.
  EXPECT_EQ(m["hourly_sessions"][23], 2);
  EXPECT_EQ(m["hourly_sessions"][0], 1);
  EXPECT_EQ(m["total_sessions"], 3);
  EXPECT_EQ(m["total_words"], 4);
  ASSERT_EQ(m["daily"].size(), 2u);
  // Dates come out ascending although the later one is stored first. The 8th has "early one" and
  // "offset", hence three words.
  EXPECT_EQ(m["daily"][0]["date"], "2026-12-08");
  EXPECT_EQ(m["daily"][0]["sessions"], 2);
  EXPECT_EQ(m["daily"][0]["words"], 3);
  EXPECT_EQ(m["daily"][1]["date"], "2026-12-09");
  // The entry without a readable time is missing from the speech figures as well as from the
  // totals.
  EXPECT_EQ(m["speech_intelligence"]["post_processing"]["total_entries"], 3);
  EXPECT_EQ(m["speech_intelligence"]["vocabulary"]["total_words"], 4);
}

TEST(Metrics, KeysInAscendingOrder) {
  auto m = metrics({entry("2026-12-08T09:00:00Z", "Um, like, hello.", "formal", "en")});
  std::vector<std::string> keys;
  for (const auto& [k, v] : m.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"avg_words_per_session", "avg_wpm", "daily", "hourly_sessions",
                                            "language_counts", "speech_intelligence", "style_counts",
                                            "time_saved_seconds", "total_duration_seconds", "total_sessions",
                                            "total_words"}));
  // "Um," and "like," both count, so neither the capital nor the comma hides a filler.
  EXPECT_EQ(m["speech_intelligence"]["filler_words"]["total"], 2);
}

// ---- the commands ---------------------------------------------------------------------------------------

class VanduCommands : public testing::Test {
 protected:
  void SetUp() override { timing::install(&clock_); }
  // The installed clock is a member of the fixture, so it must be taken out before the fixture is
  // destroyed.
  void TearDown() override { timing::install(nullptr); }

  // Replaces the whole settings file, not just the history. A failed write ends this helper and
  // marks the test failed, but the test's own body carries on.
  void store(std::vector<HistoryEntry> history) {
    config::Config c;
    c.history = std::move(history);
    ASSERT_TRUE(config::write_config(c).has_value());
  }

  // Wednesday noon UTC, so the current week is the one of 7 December.
  timing::ManualClock clock_{std::chrono::sys_days{std::chrono::December / 9 / 2026} + std::chrono::hours(12)};
  testing_support::HeadlessShell shell_;
};

TEST_F(VanduCommands, ReadTheSettingsFileOnEveryCall) {
  store({entry("2026-12-08T09:00:00Z", "one two three"), entry("2026-12-01T09:00:00Z", "four")});
  // The last argument names the calling window. Without a weeks argument eight weeks come back,
  // the current one at index 7 and the week of 1 December at index 6.
  auto history = lib::call("get_vandu_history", json::object(), {"main"});
  ASSERT_TRUE(history.has_value()) << history.error();
  ASSERT_EQ(history->size(), 8u);
  EXPECT_EQ((*history)[7]["week_start"], "2026-12-07");
  EXPECT_EQ((*history)[7]["metrics"]["total_words"], 3);
  EXPECT_EQ((*history)[6]["metrics"]["total_words"], 1);

  auto snapshot = lib::call("compute_vandu_snapshot", json::object(), {"main"});
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
  EXPECT_EQ((*snapshot)["week_start"], "2026-12-07");
  EXPECT_EQ((*snapshot)["metrics"]["total_sessions"], 1);

  // The file changes between two calls of the same command, so an answer remembered from the first
  // call would still show one session.
  store({});
  snapshot = lib::call("compute_vandu_snapshot", json::object(), {"main"});
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ((*snapshot)["metrics"]["total_sessions"], 0);
}

TEST_F(VanduCommands, WeeksArgument) {
  store({entry("2026-12-08T09:00:00Z")});
  auto one = lib::call("get_vandu_history", {{"weeks", 1}}, {"main"});
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0]["week_start"], "2026-12-07");

  // Zero is a valid request with an empty answer, unlike null, which counts as not given and falls
  // back to eight.
  auto none = lib::call("get_vandu_history", {{"weeks", 0}}, {"main"});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->dump(), "[]");

  auto null_weeks = lib::call("get_vandu_history", {{"weeks", nullptr}}, {"main"});
  ASSERT_TRUE(null_weeks.has_value());
  EXPECT_EQ(null_weeks->size(), 8u);

  // The largest 32-bit value is accepted and then clamped; one more, 4294967296, is refused below
  // along with negatives, fractions and numbers written as text.
  auto most = lib::call("get_vandu_history", {{"weeks", 4294967295ull}}, {"main"});
  ASSERT_TRUE(most.has_value());
  EXPECT_EQ(most->size(), vandu::MAX_WEEKS);

  for (json bad : {json(-1), json(1.5), json(4294967296ull), json("8")}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_FALSE(lib::call("get_vandu_history", {{"weeks", bad}}, {"main"}).has_value());
  }
}

TEST_F(VanduCommands, OtherWindowsGetEmptyAnswers) {
  store({entry("2026-12-08T09:00:00Z")});
  testing_support::LogCapture log;
  // A caller other than the main window gets a successful, empty answer of the command's usual
  // shape, an array here and an object below, and each call leaves one log line.
  auto history = lib::call("get_vandu_history", {{"weeks", 2}}, {"overlay"});
  ASSERT_TRUE(history.has_value());
  EXPECT_EQ(history->dump(), "[]");
  auto snapshot = lib::call("compute_vandu_snapshot", json::object(), {"copilot"});
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->dump(), "{}");
  EXPECT_EQ(log.lines_with("[security]").size(), 2u);
}

TEST_F(VanduCommands, UnreadableSettingsGiveZeroWeeks) {
  // This is the settings file the commands read. XDG_DATA_HOME must be set by now, since a path
  // cannot be built from the null that getenv gives otherwise.
  auto folder = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "Zandorvine";
  std::filesystem::create_directories(folder);
  {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the command opens the file.
    std::ofstream(folder / "config.json") << "{ not json";
  }
  auto snapshot = lib::call("compute_vandu_snapshot", json::object(), {"main"});
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ((*snapshot)["metrics"], vandu::compute_metrics_for_entries({}));
}

}  // namespace
