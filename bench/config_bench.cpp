// Settings getters over a long history: config::get_stealth_mode and config::get_interview_answer_mode with
// 50,000 dictations in config.json and four tokens behind references in the secret store (the in-memory
// one). Beside them, in the same run, the references they are compared with: a plain stat() of the file
// and a read of the file's bytes.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <fmt/format.h>

#include "core/config.hpp"
#include "private_home.hpp"
#include "support/os_memory.hpp"

namespace {

constexpr std::size_t ENTRIES = 50'000;

// A record with every token set and 50,000 entries of ordinary length (about 200 bytes of text each).
config::Config make_config() {
  config::Config c;
  c.history_days = 60;
  c.saved_access_token = "access-token";
  c.saved_refresh_token = "refresh-token";
  c.google_calendar_access_token = "calendar-access";
  c.google_calendar_refresh_token = "calendar-refresh";
  c.google_calendar_expires_at = 1'900'000'000;
  c.interview_answer_mode = "technical";
  c.history.reserve(ENTRIES);
  for (std::size_t i = 0; i < ENTRIES; ++i) {
    config::HistoryEntry e;
    e.time = fmt::format("2026-12-{:02}T{:02}:{:02}:{:02}+00:00", 1 + i % 9, i % 24, i % 60, i % 59);
    e.display_time = "6:00 PM, Dec 9";
    e.text = fmt::format("Dictation number {}: please send the quarterly numbers to the team before Friday, "
                         "and let them know the review moved to next week. Thanks for the notes on the draft.",
                         i);
    e.language = "en";
    if (i % 3 == 0) e.app = "Mail";
    c.history.push_back(std::move(e));
  }
  return c;
}

void BM_GetStealthMode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(config::get_stealth_mode());
}
BENCHMARK(BM_GetStealthMode);

void BM_GetInterviewAnswerMode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(config::get_interview_answer_mode());
}
BENCHMARK(BM_GetInterviewAnswerMode);

// The references.
void BM_StatFile(benchmark::State& state) {
  const auto path = *config::config_path();
  struct stat st {};
  for (auto _ : state) benchmark::DoNotOptimize(::stat(path.c_str(), &st));
}
BENCHMARK(BM_StatFile);

void BM_ReadFileBytes(benchmark::State& state) {
  const auto path = *config::config_path();
  std::string buffer;
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    ::fstat(fd, &st);
    buffer.resize(static_cast<std::size_t>(st.st_size));
    benchmark::DoNotOptimize(::read(fd, buffer.data(), buffer.size()));
    ::close(fd);
  }
}
BENCHMARK(BM_ReadFileBytes);

// Keeps each benchmark's time per call (µs) for the ratios printed at the end.
class Reporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration) us[r.run_name.str()] = r.GetAdjustedRealTime() / 1000.0;
    }
  }
  std::map<std::string, double> us;
};

}  // namespace

int main(int argc, char** argv) {
  const auto home = bench::use_private_home();
  if (!home) return 2;
  os::install_memory_backend();

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (auto w = config::write_config(make_config()); !w) {
    fmt::print(stderr, "could not write the settings: {}\n", w.error());
    return 1;
  }
  std::error_code ec;
  fmt::print("settings file: {:.1f} MB, {} entries\n", std::filesystem::file_size(*config::config_path(), ec) / 1e6,
             ENTRIES);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::filesystem::remove_all(*home, ec);

  auto& m = reporter.us;
  const double stat_us = m["BM_StatFile"], read_us = m["BM_ReadFileBytes"];
  for (const char* name : {"BM_GetStealthMode", "BM_GetInterviewAnswerMode"}) {
    const double t = m[name];
    if (t <= 0 || stat_us <= 0 || read_us <= 0) continue;
    std::printf("%s: %.2f µs a call; %.1f× a stat() of the file (%.2f µs), %.4f× a read of its bytes (%.1f µs)\n",
                name + 3, t, t / stat_us, stat_us, t / read_us, read_us);
  }
  return 0;
}
