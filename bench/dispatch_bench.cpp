// Cost of one command through the surface: argument reading, window check, serial thread hand-off.

#include <benchmark/benchmark.h>

#include "commands/commands.hpp"
#include "app/lib.hpp"

static void BM_ReadArgs(benchmark::State& state) {
  const auto* c = commands::find("stop_and_transcribe");
  lib::json args = {{"email", "a@b.c"}, {"token", "t"}, {"style", "pro"}, {"customVocabulary", {"a", "b", "c"}}};
  for (auto _ : state) benchmark::DoNotOptimize(commands::read_args(*c, args));
}
BENCHMARK(BM_ReadArgs);

static void BM_InlineCommandRoundTrip(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(lib::call("get_capture_activity", lib::json::object(), {"main"}));
}
BENCHMARK(BM_InlineCommandRoundTrip);

BENCHMARK_MAIN();
