// The meeting capture's costs. (1) Memory of a 2-hour capture's shared sample buffer, as a ratio to its
// raw size (16 kHz × 2 bytes: 115.2 MB an hour), against a plain growing vector of the same samples (which
// doubles, copying everything it holds each time), measured in the same run. (2) CPU time of the capture
// thread per minute of audio, as a ratio to real time: a capture on the in-memory facilities fed a minute
// of 20 ms system-audio buffers (the microphone track runs beside it), the capture thread's own CPU clock
// read around its loop; and, apart, the idle cost of its 100 ms polls over a second of real time.
// (3) Resident memory of a 4-hour capture against a 1-minute one: each capture in a process of its own
// (this program again), fed through the capture loop as fast as it takes it, with its track on disk;
// VmRSS and VmHWM from /proc once all is in, and VmHWM again after a replay from sample 0 as the live
// stream's sender reads it after a reconnection. Rounds alternate the two lengths.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "meetings/capture_macos.hpp"
#include "meetings/deepgram_ws.hpp"
#include "meetings/sample_buffer.hpp"
#include "meetings/session_mic.hpp"
#include "support/os_memory.hpp"

namespace {

constexpr std::size_t RATE = 16000;
constexpr std::size_t BLOCK = 320;  // 20 ms

std::vector<std::int16_t> block_of(std::size_t n) {
  std::vector<std::int16_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::int16_t>(8000 * std::sin(0.05 * static_cast<double>(i)));
  return b;
}

// ---- memory of a long capture --------------------------------------------------------------------------

struct Memory {
  double buffer_ratio = 0, vector_ratio = 0, vector_peak_ratio = 0;
};

Memory memory_of(std::chrono::hours length) {
  const std::size_t total = RATE * static_cast<std::size_t>(std::chrono::seconds(length).count());
  const auto b = block_of(BLOCK);
  const double raw = static_cast<double>(total) * 2;
  Memory m;
  {
    sample_buffer::SampleBuffer buffer;
    for (std::size_t n = 0; n < total; n += BLOCK) buffer.append(b);
    m.buffer_ratio = static_cast<double>(buffer.bytes_reserved()) / raw;
  }
  {
    // the reference: what a growing vector holds at the end, and at its last regrowth (old and new at once)
    std::vector<std::int16_t> v;
    std::size_t peak = 0;
    for (std::size_t n = 0; n < total; n += BLOCK) {
      const std::size_t before = v.capacity();
      v.insert(v.end(), b.begin(), b.end());
      if (v.capacity() != before) peak = std::max(peak, (before + v.capacity()) * sizeof(std::int16_t));
    }
    m.vector_ratio = static_cast<double>(v.capacity() * sizeof(std::int16_t)) / raw;
    m.vector_peak_ratio = static_cast<double>(peak) / raw;
  }
  return m;
}

// Appending a minute of 20 ms buffers: the chunked buffer against the growing vector.
void BM_AppendMinute_Chunked(benchmark::State& state) {
  const auto b = block_of(BLOCK);
  for (auto _ : state) {
    sample_buffer::SampleBuffer buffer;
    for (std::size_t n = 0; n < RATE * 60; n += BLOCK) buffer.append(b);
    benchmark::DoNotOptimize(buffer.size());
  }
}
BENCHMARK(BM_AppendMinute_Chunked)->Unit(benchmark::kMillisecond);

void BM_AppendMinute_Vector(benchmark::State& state) {
  const auto b = block_of(BLOCK);
  for (auto _ : state) {
    std::vector<std::int16_t> v;
    for (std::size_t n = 0; n < RATE * 60; n += BLOCK) v.insert(v.end(), b.begin(), b.end());
    benchmark::DoNotOptimize(v.data());
  }
}
BENCHMARK(BM_AppendMinute_Vector)->Unit(benchmark::kMillisecond);

// The callback's work for a minute of audio (on the sound server's thread, not the capture thread).
void BM_ConvertMinute(benchmark::State& state) {
  std::vector<float> f(BLOCK);
  for (std::size_t i = 0; i < BLOCK; ++i) f[i] = static_cast<float>(0.3 * std::sin(0.05 * static_cast<double>(i)));
  for (auto _ : state) {
    for (std::size_t n = 0; n < RATE * 60; n += BLOCK) benchmark::DoNotOptimize(capture_macos::copy_samples(f));
  }
}
BENCHMARK(BM_ConvertMinute)->Unit(benchmark::kMillisecond);

// ---- CPU of the capture thread ---------------------------------------------------------------------------

double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct CaptureCpu {
  double fed_seconds = 0;  // capture thread CPU for the minute of audio
  double idle_seconds = 0; // capture thread CPU over one real second with no audio
  double idle_real = 0;
};

// The session's microphone track, as the meeting capture hands it to the loop.
struct SessionMic final : capture_macos::MicrophoneTrack {
  std::expected<void, std::string> start() override {
    if (auto started = session_mic::start_session_mic_recording_internal(); !started)
      return std::unexpected(started.error());
    return {};
  }
  bool heard() override { return session_mic::heard(); }
  std::expected<void, std::string> health() override { return session_mic::check_health(); }
  void drop_backlog() override { session_mic::drop_backlog(); }
};

// Runs capture_loop on a thread of its own; `feed` runs meanwhile on this thread, then the stop.
template <class Feed>
double capture_thread_cpu(os::MemoryBackend& mem, const std::filesystem::path& wav, Feed feed) {
  mem.system_audio.script({{}});
  mem.mic.script({{}});
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto buffer = std::make_shared<sample_buffer::SampleBuffer>();
  capture_macos::ReadyChannel ready;
  SessionMic mic;
  std::atomic<float> level{0};
  double cpu = 0;
  std::thread t([&] {
    const double before = thread_cpu_seconds();
    (void)capture_macos::capture_loop(std::nullopt, wav, stop, buffer, ready, mic, level);
    cpu = thread_cpu_seconds() - before;
  });
  (void)ready.wait_for(std::chrono::seconds(10));
  feed(buffer);
  stop->store(true);
  t.join();
  (void)session_mic::stop_session_mic_recording_internal();
  return cpu;
}

CaptureCpu capture_cpu(const std::filesystem::path& dir) {
  auto& mem = os::install_memory_backend();
  CaptureCpu out;
  std::vector<float> f(BLOCK);
  for (std::size_t i = 0; i < BLOCK; ++i) f[i] = static_cast<float>(0.3 * std::sin(0.05 * static_cast<double>(i)));
  out.fed_seconds = capture_thread_cpu(mem, dir / "fed.wav", [&](const sample_buffer::Shared& buffer) {
    // a minute of 20 ms buffers, 100 at a time (the channel holds 128), each batch taken in before the next
    const std::size_t blocks = RATE * 60 / BLOCK;
    for (std::size_t sent = 0; sent < blocks;) {
      const std::size_t batch = std::min<std::size_t>(100, blocks - sent);
      for (std::size_t i = 0; i < batch; ++i) mem.system_audio.push(f);
      sent += batch;
      while (buffer->size() < sent * BLOCK) std::this_thread::yield();
    }
  });
  const auto t0 = std::chrono::steady_clock::now();
  out.idle_seconds = capture_thread_cpu(mem, dir / "idle.wav", [](const sample_buffer::Shared&) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
  });
  out.idle_real = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return out;
}

// ---- resident memory of a long capture --------------------------------------------------------------------

// A field of /proc/self/status in KiB.
long status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// One capture of `seconds` fed in one-second buffers; prints "rss hwm replay_hwm" in KiB.
int resident_child(std::size_t seconds, const std::filesystem::path& wav) {
  auto& mem = os::install_memory_backend();
  const std::vector<float> second(RATE, 0.25f);
  std::size_t fed = 0;
  long rss = 0, hwm = 0;
  capture_thread_cpu(mem, wav, [&](const sample_buffer::Shared& buffer) {
    while (fed < seconds) {
      const std::size_t batch = std::min<std::size_t>(100, seconds - fed);
      for (std::size_t i = 0; i < batch; ++i) mem.system_audio.push(second);
      fed += batch;
      while (buffer->size() < fed * RATE) std::this_thread::yield();
    }
    rss = status_kib("VmRSS");
    hwm = status_kib("VmHWM");
    // the sender's replay: everything from sample 0, a piece at a time
    std::vector<std::int16_t> samples;
    for (std::size_t at = 0; at < buffer->size();) {
      samples.clear();
      at = buffer->read_from(at, samples, deepgram_ws::READ_PIECE_SAMPLES).value();
    }
  });
  std::printf("%ld %ld %ld\n", rss, hwm, status_kib("VmHWM"));
  std::filesystem::remove(wav);
  return 0;
}

struct Resident {
  double rss_mb = 0, hwm_mb = 0, replay_hwm_mb = 0;
};

Resident run_resident(const std::string& self, std::size_t seconds) {
  const std::string command = "'" + self + "' --resident " + std::to_string(seconds);
  Resident r;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    long rss = 0, hwm = 0, replay = 0;
    if (std::fscanf(p, "%ld %ld %ld", &rss, &hwm, &replay) == 3) r = {rss * 1.024e-3, hwm * 1.024e-3, replay * 1.024e-3};  // KiB to MB
    ::pclose(p);
  }
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--resident") {
    const char* data = std::getenv("XDG_DATA_HOME");
    if (!data) return 1;
    return resident_child(std::stoul(argv[2]), std::filesystem::path(data) / "resident.wav");
  }
  // The capture logs as it goes and writes its tracks: keep both out of the user's folders.
  const auto home = std::filesystem::temp_directory_path() / ("zdv-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  ::setenv("XDG_DATA_HOME", home.c_str(), 1);
  const int saved = ::dup(2);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 2);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const Memory m = memory_of(std::chrono::hours(2));
  const CaptureCpu c = capture_cpu(home);
  // a minute and four hours, alternating
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  constexpr int ROUNDS = 3;
  std::vector<double> grown, grown_peak, replay_peak, minute_rss;
  for (int round = 0; round < ROUNDS; ++round) {
    const Resident minute = run_resident(self, 60);
    const Resident hours = run_resident(self, 4 * 3600);
    minute_rss.push_back(minute.rss_mb);
    grown.push_back(hours.rss_mb - minute.rss_mb);
    grown_peak.push_back(hours.hwm_mb - minute.hwm_mb);
    replay_peak.push_back(hours.replay_hwm_mb - hours.hwm_mb);
  }

  ::dup2(saved, 2);
  std::filesystem::remove_all(home);
  std::printf("2 h capture, shared sample buffer: %.4f× its raw size (230.4 MB); a growing vector of the same "
              "samples: %.3f× at the end, %.3f× while it last regrew (old and new copies at once)\n",
              m.buffer_ratio, m.vector_ratio, m.vector_peak_ratio);
  const double idle_per_minute = c.idle_seconds / c.idle_real * 60;
  std::printf("capture thread, one minute of 16 kHz audio: %.2f ms CPU (%.4f %% of real time); idle polling "
              "adds %.2f ms a minute; together %.4f %% of real time\n",
              c.fed_seconds * 1e3, c.fed_seconds / 60 * 100, idle_per_minute * 1e3,
              (c.fed_seconds + idle_per_minute) / 60 * 100);
  const auto [lo, hi] = std::minmax_element(grown.begin(), grown.end());
  std::printf("4 h capture against a 1-minute one (%d rounds, medians; the 1-minute one: %.1f MB resident): "
              "%.1f MB more resident (spread %.1f–%.1f), %.3f× the 64 MB allowed, %.4f× its raw audio (460.8 MB); "
              "peak %.1f MB more; a replay from sample 0 raises the peak by %.1f MB\n",
              ROUNDS, median(minute_rss), median(grown), *lo, *hi, median(grown) / 64, median(grown) / 460.8,
              median(grown_peak), median(replay_peak));
  return 0;
}
