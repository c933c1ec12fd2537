// Insights over a large history: get_vandu_history(8) and compute_vandu_snapshot over 50,000 dictations
// of realistic text, each call reading and parsing the settings file as the commands do. Alongside, the
// parts: the settings read alone and the speech metrics alone (the reference the totals compare with).
//
// Two layouts of the same entries: all in the current week so far (the snapshot's worst case: every
// entry counted) and spread over the eight weeks of the history.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/config.hpp"
#include "private_home.hpp"
#include "core/speech_metrics.hpp"
#include "core/timing.hpp"
#include "dictation/vandu.hpp"

namespace {

constexpr std::size_t ENTRIES = 50'000;

// Wednesday 2026-12-09 18:00:00 UTC: the week so far holds two and three quarter days.
const auto NOW = std::chrono::sys_days{std::chrono::December / 9 / 2026} + std::chrono::hours(18);

const char* const COMMON[] = {
    "the", "a", "to", "and", "of", "I", "you", "we", "it", "is", "that", "for", "on", "with", "this", "be",
    "are", "have", "will", "can", "just", "so", "but", "not", "at", "in", "our", "they", "there", "was", "do",
    "if", "me", "my", "your", "what", "about", "all", "get", "would", "like", "one", "out", "up", "time", "know",
    "think", "need", "make", "want", "next", "week", "meeting", "team", "project", "update", "email", "send",
    "review", "draft", "notes", "customer", "launch", "budget", "schedule", "tomorrow", "today", "Monday",
    "Friday", "quarter", "numbers", "report", "design", "feedback", "call", "follow", "question", "issue",
    "fix", "release", "deadline", "plan", "priority", "discuss", "agenda", "proposal", "contract", "invoice",
    "pricing", "roadmap", "hiring", "interview", "candidate", "onboarding", "support", "ticket", "bug",
    "feature", "deploy", "server", "database", "dashboard", "metrics", "growth", "sales", "marketing",
    "campaign", "content", "blog", "post", "slides", "deck", "presentation", "document", "summary", "thanks",
    "please", "let", "us", "them", "their", "should", "could", "really", "quite", "very", "also", "still",
    "already", "soon", "later", "again", "because", "before", "after", "while", "since", "until", "maybe",
    "probably", "actually", "basically", "um", "uh", "right", "kind", "sort", "mean", "guess", "believe",
    "seems", "sure", "perhaps", "okay", "yes", "no", "great", "good", "fine", "important", "quick", "small",
    "large", "new", "old", "first", "last", "other", "same", "different", "possible", "available",
    "Anna", "Ben", "Chloé", "Dmitri", "Esra", "Fatima", "Jürgen", "Kenji", "Lucía", "Zoë", "Berlin", "Zürich",
    "café", "naïve", "résumé", "déjà", "vu", "Q3", "2027", "15%", "v2.4", "10:30", "e-mail", "follow-up",
};
const char* const SUFFIXES[] = {"", "", "", "", "s", "ed", "ing", "er", "ly"};
const char* const ENDINGS[] = {".", ".", ".", ".", "?", "!", "…", ""};
const char* const STYLES[] = {"professional", "casual", "technical"};
const char* const APPS[] = {"Slack", "Mail", "Notes", "Chrome", "Code", "Docs"};

std::string sentence(std::mt19937_64& rng) {
  std::uniform_int_distribution<int> length(4, 22);
  std::uniform_int_distribution<std::size_t> word(0, std::size(COMMON) - 1);
  std::uniform_int_distribution<std::size_t> suffix(0, std::size(SUFFIXES) - 1);
  std::uniform_int_distribution<int> percent(0, 99);
  std::string s;
  int n = length(rng);
  for (int i = 0; i < n; ++i) {
    std::string w = COMMON[word(rng)];
    if (w.size() > 3 && percent(rng) < 25) w += SUFFIXES[suffix(rng)];
    if (i == 0 && w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 'a' + 'A');
    if (i > 0) s += percent(rng) < 1 ? "  " : " ";
    s += w;
    int p = percent(rng);
    if (i + 1 < n && p < 8) s += ",";
    else if (i + 1 < n && p < 9) s += " —";
    else if (i + 1 < n && p < 10) s += "’s";
  }
  return s + ENDINGS[std::uniform_int_distribution<std::size_t>(0, std::size(ENDINGS) - 1)(rng)];
}

std::string dictation(std::mt19937_64& rng) {
  int sentences = std::uniform_int_distribution<int>(1, 4)(rng);
  std::string text;
  for (int i = 0; i < sentences; ++i) {
    if (i) text += ' ';
    text += sentence(rng);
  }
  return text;
}

// 50,000 entries, oldest first, between `from` and NOW.
config::Config make_config(std::chrono::sys_seconds from) {
  std::mt19937_64 rng(20261209);
  config::Config c;
  c.history_days = 60;
  c.history.reserve(ENTRIES);
  const std::chrono::sys_seconds end = std::chrono::floor<std::chrono::seconds>(NOW);
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(end - from);
  std::uniform_int_distribution<int> percent(0, 99);
  for (std::size_t i = 0; i < ENTRIES; ++i) {
    auto at = from + span * static_cast<std::int64_t>(i) / static_cast<std::int64_t>(ENTRIES);
    config::HistoryEntry e;
    e.time = config::rfc3339_utc(at);
    e.display_time = config::display_time(at);
    e.text = dictation(rng);
    e.language = percent(rng) < 90 ? "en" : "de";
    if (int p = percent(rng); p < 40) e.style = STYLES[p % 3];
    if (percent(rng) < 5) e.translated = true;
    if (int p = percent(rng); p < 70) e.app = APPS[p % 6];
    if (percent(rng) < 10) e.audio_path = fmt::format("/home/user/.local/share/Zandorvine/audio/{}.wav", i);
    c.history.push_back(std::move(e));
  }
  return c;
}

timing::ManualClock& pinned_clock() {
  static timing::ManualClock c{NOW};
  return c;
}

// Writes the settings file of the chosen layout when it is not the one on disk.
void use_layout(int layout) {
  static int written = -1;
  if (written == layout) return;
  const std::int64_t now = std::chrono::floor<std::chrono::seconds>(NOW).time_since_epoch().count();
  const std::chrono::sys_seconds monday{std::chrono::seconds(vandu::week_start({now, 0}))};
  auto from = layout == 0 ? monday : monday - std::chrono::weeks(7);
  if (auto r = config::write_config(make_config(from)); !r) {
    fmt::print(stderr, "could not write the settings: {}\n", r.error());
    std::exit(1);
  }
  written = layout;
}

const char* layout_name(int layout) { return layout == 0 ? "week" : "8weeks"; }

// Wall time (the speech pass shares large inputs out to threads), in milliseconds, with the best of the
// repetitions beside the mean: on a busy machine the best run is the one least disturbed.
void timed(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ComputeStatistics("min", [](const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
  });
}

void BM_GetVanduHistory8(benchmark::State& state) {
  use_layout(static_cast<int>(state.range(0)));
  state.SetLabel(layout_name(static_cast<int>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(vandu::get_vandu_history(8));
}
BENCHMARK(BM_GetVanduHistory8)->Arg(0)->Arg(1)->Apply(timed);

void BM_ComputeVanduSnapshot(benchmark::State& state) {
  use_layout(static_cast<int>(state.range(0)));
  state.SetLabel(layout_name(static_cast<int>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(vandu::compute_vandu_snapshot());
}
BENCHMARK(BM_ComputeVanduSnapshot)->Arg(0)->Arg(1)->Apply(timed);

// The parts, for reference.
void BM_ReadSettingsOnly(benchmark::State& state) {
  use_layout(0);
  for (auto _ : state) benchmark::DoNotOptimize(config::read_config());
}
BENCHMARK(BM_ReadSettingsOnly)->Apply(timed);

// The history as the two commands read it (views into the parsed file), without the metrics.
void BM_ReadHistoryOnly(benchmark::State& state) {
  use_layout(0);
  for (auto _ : state) {
    config::read_history([](std::span<const config::HistoryView> views) { benchmark::DoNotOptimize(views.size()); });
  }
}
BENCHMARK(BM_ReadHistoryOnly)->Apply(timed);

// The insights computed over a history already in memory: the commands' cost beside the settings read.
void BM_HistoryWeeksInMemory(benchmark::State& state) {
  use_layout(static_cast<int>(state.range(0)));
  state.SetLabel(layout_name(static_cast<int>(state.range(0))));
  const config::Config c = config::read_config();
  const std::int64_t now = std::chrono::floor<std::chrono::seconds>(NOW).time_since_epoch().count();
  for (auto _ : state) benchmark::DoNotOptimize(vandu::history_weeks(c.history, 8, {now, 0}));
}
BENCHMARK(BM_HistoryWeeksInMemory)->Arg(0)->Arg(1)->Apply(timed);

void BM_CurrentWeekInMemory(benchmark::State& state) {
  use_layout(0);
  const config::Config c = config::read_config();
  const std::int64_t now = std::chrono::floor<std::chrono::seconds>(NOW).time_since_epoch().count();
  for (auto _ : state) benchmark::DoNotOptimize(vandu::current_week(c.history, {now, 0}));
}
BENCHMARK(BM_CurrentWeekInMemory)->Apply(timed);

// The settings file read and parsed into a Config once, nothing more: what read_config costs at least.
void BM_ParseSettingsOnly(benchmark::State& state) {
  use_layout(0);
  auto path = config::config_path();
  for (auto _ : state) {
    std::ifstream in(*path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    benchmark::DoNotOptimize(config::parse_config(text));
  }
}
BENCHMARK(BM_ParseSettingsOnly)->Apply(timed);

void BM_SpeechMetricsOnly(benchmark::State& state) {
  use_layout(0);
  config::Config c = config::read_config();
  std::vector<speech_metrics::Entry> entries;
  for (const auto& e : c.history) entries.push_back({e.text, e.style ? std::optional<std::string_view>(*e.style) : std::nullopt});
  std::size_t bytes = 0;
  for (const auto& e : entries) bytes += e.text.size();
  for (auto _ : state) benchmark::DoNotOptimize(speech_metrics::compute_speech_intelligence(entries));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}
BENCHMARK(BM_SpeechMetricsOnly)->Apply(timed);

}  // namespace

int main(int argc, char** argv) {
  const auto home = bench::use_private_home();
  if (!home) return 2;
  timing::install(&pinned_clock());

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  use_layout(0);
  std::error_code ec;
  auto file = config::config_path();
  if (file) fmt::print("settings file: {:.1f} MB, {} entries\n", std::filesystem::file_size(*file, ec) / 1e6, ENTRIES);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  timing::install(nullptr);
  std::filesystem::remove_all(*home, ec);
  return 0;
}
