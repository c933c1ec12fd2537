// A heavy user's settings: 100,000 dictations in config.json and four tokens behind references in the
// secret store (the in-memory one).
// - The getters (config::get_stealth_mode, config::get_interview_answer_mode) against a plain stat() of the
//   file and a read of its bytes.
// - The writes on the command thread (config::append_history, config::set_stealth_mode) against writing
//   the file's bytes to disk the way the store replaces it (paths::write_file_atomic), in the same run.
// - The resident memory over 100 appends made on a thread of their own, as the command thread makes them.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/config.hpp"
#include "core/paths.hpp"
#include "private_home.hpp"
#include "support/os_memory.hpp"

namespace {

constexpr std::size_t ENTRIES = 100'000;
int memory_appends = 100;  // --memory-appends=N: fewer, for the old writer's rounds

// A record with every token set and 100,000 entries of ordinary length (about 200 bytes of text each),
// one every 45 s up to now: 52 days, inside history_days, so an append prunes none.
config::Config make_config() {
  const auto now = std::chrono::system_clock::now();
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
    e.time = config::rfc3339_utc(now - std::chrono::seconds(45 * (ENTRIES - i)));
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

config::NewHistoryEntry dictation() {
  return {.text = "Please send the quarterly numbers to the team before Friday, and let them know the review "
                  "moved to next week. Thanks for the notes on the draft.",
          .language = "en",
          .app = "Mail"};
}

void BM_AppendHistory(benchmark::State& state) {
  for (auto _ : state) {
    if (auto s = config::append_history(dictation()); !s) state.SkipWithError(s.error().c_str());
  }
}
BENCHMARK(BM_AppendHistory)->Iterations(10)->UseRealTime();

void BM_ToggleSetting(benchmark::State& state) {
  bool on = config::get_stealth_mode();
  for (auto _ : state) {
    on = !on;
    if (auto s = config::set_stealth_mode(on); !s) state.SkipWithError(s.error().c_str());
  }
}
BENCHMARK(BM_ToggleSetting)->Iterations(10)->UseRealTime();

// The references.
// The file's bytes written beside it as the store writes a file: a temporary file, fsync, a rename.
void BM_WriteFileBytes(benchmark::State& state) {
  const auto path = *config::config_path();
  const std::string bytes = *paths::read_file(path);
  const auto beside = path.parent_path() / "reference.json";
  for (auto _ : state) {
    if (auto w = paths::write_file_atomic(beside, bytes); !w) state.SkipWithError(w.error().c_str());
  }
}
BENCHMARK(BM_WriteFileBytes)->Iterations(10)->UseRealTime();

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
      if (r.run_type == Run::RT_Iteration) us[r.run_name.function_name] = r.GetAdjustedRealTime() / 1000.0;
    }
  }
  std::map<std::string, double> us;
};

// Resident set in KiB.
long resident_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The resident set after each of memory_appends appends, made on a thread of their own (the allocator
// gives such a thread an arena of its own, as it does the command thread).
std::vector<long> resident_over_appends() {
  std::vector<long> kib{resident_kib()};
  std::jthread worker([&] {
    for (int i = 0; i < memory_appends; ++i) {
      if (auto s = config::append_history(dictation()); !s) {
        fmt::print(stderr, "append failed: {}\n", s.error());
        return;
      }
      kib.push_back(resident_kib());
    }
  });
  worker.join();
  return kib;
}

}  // namespace

int main(int argc, char** argv) {
  const auto home = bench::use_private_home();
  if (!home) return 2;
  os::install_memory_backend();

  constexpr std::string_view appends_flag = "--memory-appends=";
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with(appends_flag)) {
      memory_appends = std::max(11, std::atoi(argv[i] + appends_flag.size()));
      std::copy(argv + i + 1, argv + argc, argv + i);
      --argc;
      break;
    }
  }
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
  const auto kib = resident_over_appends();
  const double file_mb = std::filesystem::file_size(*config::config_path(), ec) / 1e6;
  std::filesystem::remove_all(*home, ec);

  auto& m = reporter.us;
  const double stat_us = m["BM_StatFile"], read_us = m["BM_ReadFileBytes"];
  for (const char* name : {"BM_GetStealthMode", "BM_GetInterviewAnswerMode"}) {
    const double t = m[name];
    if (t <= 0 || stat_us <= 0 || read_us <= 0) continue;
    std::printf("%s: %.2f µs a call; %.1f× a stat() of the file (%.2f µs), %.4f× a read of its bytes (%.1f µs)\n",
                name + 3, t, t / stat_us, stat_us, t / read_us, read_us);
  }
  const double write_us = m["BM_WriteFileBytes"];
  for (const char* name : {"BM_AppendHistory", "BM_ToggleSetting"}) {
    const double t = m[name];
    if (t <= 0 || write_us <= 0) continue;
    std::printf("%s: %.1f ms a call; %.2f× writing the file's bytes to disk (%.1f ms; target ≤ 3×)\n", name + 3,
                t / 1000, t / write_us, write_us / 1000);
  }
  if (kib.size() == static_cast<std::size_t>(memory_appends) + 1) {
    // Flat: after the first ten appends (which may still size the buffers) it grows by less than a tenth of
    // the file over the rest.
    const long most = *std::max_element(kib.begin(), kib.end());
    const double growth_mb = (kib.back() - kib[10]) / 1024.0;
    std::printf("resident memory over %d appends: %.1f MB before, %.1f MB after the 10th, %.1f MB after the last "
                "(most %.1f MB); growth over the last %d: %.1f MB, %.2f× the file (%.1f MB; target < 0.1×)\n",
                memory_appends, kib.front() / 1024.0, kib[10] / 1024.0, kib.back() / 1024.0, most / 1024.0,
                memory_appends - 10, growth_mb, growth_mb / file_mb, file_mb);
  }
  return 0;
}
