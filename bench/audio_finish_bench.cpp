// Finishing a dictation, without the fixed waits: 60 s and 120 s of 48 kHz stereo float mixed to mono
// in 20 ms blocks (what the audio thread does while recording) and finished into the 16 kHz WAV (what
// the stop does); against a plain copy of the same bytes and libsoxr's quick resampler on the same mono
// input, measured in the same run. Then the back end's own cost of stop_and_transcribe: from the call to
// the request's arrival at a loopback service, with the clock's waits skipped.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <soxr.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include <httplib.h>

#include "audio.hpp"
#include "os/memory.hpp"
#include "timing.hpp"
#include "transcription.hpp"

namespace {

constexpr std::uint32_t RATE = 48000;

// Something like speech: a few partials that wander, and a little noise, on both channels.
std::vector<float> stereo(int seconds) {
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  const std::size_t frames = static_cast<std::size_t>(RATE) * seconds;
  std::vector<float> out(frames * 2);
  for (std::size_t f = 0; f < frames; ++f) {
    const double t = static_cast<double>(f) / RATE;
    const double pitch = 140 + 30 * std::sin(2 * M_PI * 0.7 * t);
    const float v = static_cast<float>(0.3 * std::sin(2 * M_PI * pitch * t) + 0.15 * std::sin(2 * M_PI * 2.1 * pitch * t) +
                                       0.05 * std::sin(2 * M_PI * 3.3 * pitch * t));
    out[2 * f] = v + noise(rng);
    out[2 * f + 1] = 0.8f * v + noise(rng);
  }
  return out;
}

const std::vector<float>& input(int seconds) {
  static std::map<int, std::vector<float>> cache;
  auto& v = cache[seconds];
  if (v.empty()) v = stereo(seconds);
  return v;
}

std::vector<float> mono(const std::vector<float>& interleaved) {
  audio::RecordingState st(RATE, 2, interleaved.size() / 2);
  audio::append_block(st, interleaved);
  return std::move(st.samples);
}

// The audio thread's share: 20 ms blocks into a reserved store.
void BM_MixDown(benchmark::State& state) {
  const auto& in = input(static_cast<int>(state.range(0)));
  const std::size_t block = RATE / 50 * 2;
  for (auto _ : state) {
    audio::RecordingState st(RATE, 2, in.size() / 2);
    for (std::size_t at = 0; at < in.size(); at += block)
      audio::append_block(st, std::span<const float>(in).subspan(at, std::min(block, in.size() - at)));
    benchmark::DoNotOptimize(st.samples.data());
  }
}

// The stop's share: no-signal check (on the measure kept while recording), high-pass, resampling,
// zeros, WAV.
void BM_Finish(benchmark::State& state) {
  const auto& in = input(static_cast<int>(state.range(0)));
  audio::RecordingState recorded(RATE, 2, in.size() / 2);
  audio::append_block(recorded, in);
  const audio::Signal captured = recorded.captured();
  std::vector<float> copy(recorded.samples.size());
  for (auto _ : state) {
    state.PauseTiming();
    copy.assign(recorded.samples.begin(), recorded.samples.end());
    state.ResumeTiming();
    auto wav = audio::finish_recording(std::move(copy), RATE, captured);
    benchmark::DoNotOptimize(wav->data());
  }
}

// Reference: a plain copy of the same stereo bytes.
void BM_Copy(benchmark::State& state) {
  const auto& in = input(static_cast<int>(state.range(0)));
  std::vector<float> out(in.size());
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), in.size() * sizeof(float));
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}

// Reference: libsoxr's quick resampler, 48 kHz to 16 kHz, on the same mono samples.
void BM_Soxr(benchmark::State& state) {
  const auto samples = mono(input(static_cast<int>(state.range(0))));
  std::vector<float> out(samples.size() / 3 + 16);
  const soxr_quality_spec_t q = soxr_quality_spec(SOXR_QQ, 0);
  for (auto _ : state) {
    std::size_t done = 0;
    soxr_error_t e = soxr_oneshot(RATE, 16000, 1, samples.data(), samples.size(), nullptr, out.data(), out.size(),
                                  &done, nullptr, &q, nullptr);
    if (e) state.SkipWithError(e);
    benchmark::DoNotOptimize(out.data());
  }
}

// Medians of a few repetitions: other work on the machine only ever adds time.
#define REPEATED ->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_MixDown)->Arg(60)->Arg(120) REPEATED;
BENCHMARK(BM_Finish)->Arg(60)->Arg(120) REPEATED;
BENCHMARK(BM_Copy)->Arg(60)->Arg(120) REPEATED;
BENCHMARK(BM_Soxr)->Arg(60)->Arg(120) REPEATED;

// ---- the back end's own cost of a stop_and_transcribe -------------------------------------------

// A clock that skips the short fixed waits (the stop's tail and checks), so what is left is the back
// end's work; long ones (the two-minute limit) still wait, until stopped.
class NoWaits final : public timing::Clock {
 public:
  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point steady_now() override { return std::chrono::steady_clock::now(); }
  bool sleep_for(std::chrono::steady_clock::duration d, std::stop_token stop) override {
    if (d < std::chrono::seconds(10)) return !stop.stop_requested();
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
  }
};

void BM_StopAndTranscribeToRequest(benchmark::State& state) {
  httplib::Server server;
  std::atomic<std::int64_t> arrived{0};
  server.Post("/api/transcribe", [&](const httplib::Request&, httplib::Response& res) {
    arrived = std::chrono::steady_clock::now().time_since_epoch().count();
    res.set_content(R"({"text":"ok"})", "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread listener([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();
  transcription::configure(transcription::Settings{"http://127.0.0.1:" + std::to_string(port), std::chrono::seconds(30)});
  NoWaits clock;
  timing::install(&clock);
  auto& mem = os::install_memory_backend();

  const auto samples = mono(input(static_cast<int>(state.range(0))));
  transcription::DictationOptions options;
  options.email = "bench@example.com";
  options.token = "token";
  for (auto _ : state) {
    (void)audio::start_recording_blocking(std::nullopt);  // the memory microphone: 48 kHz mono
    mem.mic.push(samples);
    mem.mic.flush();
    const auto t0 = std::chrono::steady_clock::now();
    auto r = transcription::stop_and_transcribe(options);
    if (!r) state.SkipWithError(r.error().c_str());
    const auto t1 = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(arrived.load()));
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  timing::install(nullptr);
  transcription::configure(std::nullopt);
  server.stop();
  listener.join();
}
BENCHMARK(BM_StopAndTranscribeToRequest)->Arg(10)->Arg(120)->UseManualTime() REPEATED;

// Keeps each benchmark's median real time for the ratios printed at the end.
class Reporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Aggregate || r.aggregate_name != "median") continue;
      std::string name = r.run_name.str();  // "BM_Finish/120/repeats:5": the figures go by "BM_Finish/120"
      if (auto at = name.find("/repeats:"); at != std::string::npos) {
        const auto end = name.find('/', at + 1);
        name.erase(at, end == std::string::npos ? std::string::npos : end - at);
      }
      ms[name] = r.GetAdjustedRealTime();
    }
  }
  std::map<std::string, double> ms;
};

}  // namespace

int main(int argc, char** argv) {
  // The finishing logs as it goes: keep those lines out of the user's log and off the screen.
  const auto home = std::filesystem::temp_directory_path() / ("zdv-bench-" + std::to_string(::getpid()));
  ::setenv("XDG_DATA_HOME", home.c_str(), 1);
  const int saved = ::dup(2);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 2);

  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  ::dup2(saved, 2);
  std::filesystem::remove_all(home);
  auto& m = reporter.ms;
  for (int s : {60, 120}) {
    const auto n = std::to_string(s);
    const double finish = m["BM_Finish/" + n], mix = m["BM_MixDown/" + n];
    const double copy = m["BM_Copy/" + n], soxr = m["BM_Soxr/" + n];
    if (finish <= 0 || copy <= 0 || soxr <= 0) continue;
    std::printf("%3d s of 48 kHz stereo: finishing %.2f ms (+ mix-down %.2f ms while recording) = %.2f ms; "
                "%.1f× a plain copy of its bytes (%.2f ms), %.2f× libsoxr's quick resampler alone (%.2f ms)\n",
                s, finish, mix, finish + mix, (finish + mix) / copy, copy, finish / soxr, soxr);
  }
  for (int s : {10, 120}) {
    const double t = m["BM_StopAndTranscribeToRequest/" + std::to_string(s) + "/manual_time"];
    if (t > 0) std::printf("stop_and_transcribe of %d s, call to request arrival, waits skipped: %.2f ms\n", s, t);
  }
  return 0;
}
