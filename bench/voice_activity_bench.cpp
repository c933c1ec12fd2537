// The voice-activity tick of an interview: reading the tick's new samples out of the capture's shared
// buffer and deciding on them (RMS, open, grow, end), per 100 ms of 16 kHz audio, as a ratio to real
// time; against a plain copy of the same 1,600 samples measured in the same run (the least any tick
// does). Also the allocations per tick once running, counted by the global allocator, over quiet ticks
// and over whole cycles of speech and quiet (where only a growing or finished utterance allocates).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "meetings/sample_buffer.hpp"
#include "interviews/voice_activity.hpp"

namespace {
std::atomic<std::size_t> ALLOCATIONS{0};
}

void* operator new(std::size_t n) {
  ALLOCATIONS.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr std::size_t TICK = 1600;  // 100 ms at 16 kHz
// A cycle: 2 s of speech, then 5 s of quiet (the utterance ends 4 s into it).
constexpr std::size_t SPEECH_TICKS = 20, QUIET_TICKS = 50;

std::vector<std::int16_t> tick_of(bool speech, std::size_t k) {
  std::vector<std::int16_t> b(TICK);
  for (std::size_t i = 0; i < TICK; ++i) {
    const double t = static_cast<double>(k * TICK + i);
    b[i] = static_cast<std::int16_t>((speech ? 6000 : 40) * std::sin(0.07 * t));
  }
  return b;
}

struct Quiet final : voice_activity::Listener {
  std::size_t ended = 0;
  void audio(std::span<const std::int16_t> chunk) override { benchmark::DoNotOptimize(chunk.data()); }
  void speech_started(float) override {}
  void utterance_ended(std::vector<std::int16_t> s) override { ended += s.size() > 0; }
};

// A whole cycle appended to a buffer, then read back tick by tick: the loop's work without its sleep.
struct Rig {
  sample_buffer::SampleBuffer buffer;
  std::vector<std::vector<std::int16_t>> ticks;
  Rig() {
    for (std::size_t k = 0; k < SPEECH_TICKS + QUIET_TICKS; ++k) ticks.push_back(tick_of(k < SPEECH_TICKS, k));
  }
};

struct Tick {
  voice_activity::Detector detector;
  Quiet listener;
  std::vector<std::int16_t> chunk;
  std::size_t position = 0;
  Tick() { chunk.reserve(4096); }
  void run(const sample_buffer::SampleBuffer& buffer) {
    chunk.clear();
    position = buffer.read_from(position, chunk).value();
    detector.push(chunk, listener);
  }
};

void BM_Tick(benchmark::State& state) {
  Rig rig;
  Tick tick;
  std::size_t k = 0;
  for (auto _ : state) {
    state.PauseTiming();
    rig.buffer.append(rig.ticks[k]);
    k = (k + 1) % rig.ticks.size();
    state.ResumeTiming();
    tick.run(rig.buffer);
  }
}
BENCHMARK(BM_Tick);

void BM_CopyReference(benchmark::State& state) {
  const auto from = tick_of(true, 0);
  std::vector<std::int16_t> to(TICK);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), TICK * sizeof(std::int16_t));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CopyReference);

template <class F>
double median_ns(F f, int rounds = 31, int per_round = 20000) {
  std::vector<double> v;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < per_round; ++i) f();
    v.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / per_round);
  }
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // The tick's own cost: each tick's samples are appended to the buffer outside the timing, as the
  // capture thread does between ticks; the median over rounds of 40 speech-and-quiet cycles.
  Rig rig;
  const std::size_t cycles = 40;
  std::vector<double> per_tick;
  for (int round = 0; round < 9; ++round) {
    sample_buffer::SampleBuffer buffer;
    Tick tick;
    double ns = 0;
    for (std::size_t c = 0; c < cycles; ++c) {
      for (const auto& t : rig.ticks) {
        buffer.append(t);
        const auto t0 = std::chrono::steady_clock::now();
        tick.run(buffer);
        ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
      }
    }
    per_tick.push_back(ns / static_cast<double>(cycles * rig.ticks.size()));
  }
  std::sort(per_tick.begin(), per_tick.end());
  const double tick_ns = per_tick[per_tick.size() / 2];
  const auto from = tick_of(true, 0);
  std::vector<std::int16_t> to(TICK);
  const double copy_ns = median_ns([&] {
    std::memcpy(to.data(), from.data(), TICK * sizeof(std::int16_t));
    benchmark::DoNotOptimize(to.data());
  });

  // Allocations once running (the appends, which are the capture thread's, are not counted): the first
  // cycle warms up the chunk's room and the first utterance.
  sample_buffer::SampleBuffer buffer;
  Tick tick;
  for (const auto& t : rig.ticks) {
    buffer.append(t);
    tick.run(buffer);
  }
  std::size_t quiet_allocs = 0, quiet_ticks = 0, all_allocs = 0, all_ticks = 0;
  for (std::size_t c = 1; c < cycles; ++c) {
    for (const auto& t : rig.ticks) {
      buffer.append(t);
      const bool open = tick.detector.in_utterance();
      const std::size_t a = ALLOCATIONS.load();
      tick.run(buffer);
      const std::size_t n = ALLOCATIONS.load() - a;
      all_allocs += n;
      ++all_ticks;
      if (!open && !tick.detector.in_utterance()) {
        quiet_allocs += n;
        ++quiet_ticks;
      }
    }
  }
  const double all_per_tick = static_cast<double>(all_allocs) / static_cast<double>(all_ticks);

  std::printf("voice-activity tick per 100 ms of 16 kHz audio: %.0f ns = %.5f %% of real time "
              "(a plain copy of the same samples: %.0f ns; the tick costs %.1f× that)\n",
              tick_ns, tick_ns / 1e8 * 100, copy_ns, tick_ns / copy_ns);
  std::printf("allocations per tick once running: %.3f on quiet ticks outside utterances (%zu ticks), "
              "%.3f over whole speech-and-quiet cycles (the utterance growing and handed over)\n",
              static_cast<double>(quiet_allocs) / static_cast<double>(quiet_ticks), quiet_ticks, all_per_tick);
  std::printf("utterances found: %zu\n", tick.listener.ended);
  return 0;
}
