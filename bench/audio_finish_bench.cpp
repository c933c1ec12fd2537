// Finishing a dictation, without the fixed waits: 60 s and 120 s of 48 kHz stereo float mixed to mono
// in 20 ms blocks (what the audio thread does while recording) and finished into the 16 kHz WAV (what
// the stop does); against a plain copy of the same bytes and libsoxr's quick resampler on the same mono
// input, measured in the same run. Then the back end's own cost of stop_and_transcribe: from the call to
// the first byte of the request reaching a loopback service, with the clock's waits skipped.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <soxr.h>
#include <unistd.h>

#include <atomic>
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


#include "core/service_client.hpp"
#include "dictation/audio.hpp"
#include "support/os_memory.hpp"
#include "core/timing.hpp"
#include "dictation/transcription.hpp"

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

// A loopback service that notes when the first byte of each request arrives (the moment the request
// leaves the back end), then reads it whole and answers; connections are kept alive as the client wants.
class FirstByteService {
 public:
  FirstByteService() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FirstByteService() {
    if (const int c = client_.load(); c >= 0) ::shutdown(c, SHUT_RDWR);  // the client keeps it alive
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::chrono::steady_clock::time_point first_byte() const { return first_.load(); }

 private:
  void serve() {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      client_ = c;
      std::string buf;
      char chunk[65536];
      for (bool open = true; open;) {
        // one request: head, then Content-Length bytes of body
        std::size_t head_end;
        while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
          const auto n = ::recv(c, chunk, sizeof chunk, 0);
          if (n <= 0) {
            open = false;
            break;
          }
          if (buf.empty()) first_ = std::chrono::steady_clock::now();
          buf.append(chunk, static_cast<std::size_t>(n));
        }
        if (!open) break;
        std::size_t length = 0;
        if (auto at = buf.find("Content-Length: "); at != std::string::npos && at < head_end)
          length = std::stoul(buf.substr(at + 16));
        while (buf.size() < head_end + 4 + length) {
          const auto n = ::recv(c, chunk, sizeof chunk, 0);
          if (n <= 0) {
            open = false;
            break;
          }
          buf.append(chunk, static_cast<std::size_t>(n));
        }
        if (!open) break;
        buf.erase(0, head_end + 4 + length);
        const std::string reply =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 13\r\n\r\n{\"text\":\"ok\"}";
        (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
      client_ = -1;
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> client_{-1};
  std::atomic<std::chrono::steady_clock::time_point> first_{};
  std::thread thread_;
};

void BM_StopAndTranscribeToRequest(benchmark::State& state) {
  FirstByteService service;
  service_client::configure(service.origin());
  transcription::configure(transcription::Settings{std::chrono::seconds(30)});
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
    state.SetIterationTime(std::chrono::duration<double>(service.first_byte() - t0).count());
  }
  timing::install(nullptr);
  service_client::configure(std::nullopt);
  transcription::configure(std::nullopt);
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
    if (t > 0) std::printf("stop_and_transcribe of %d s, call to the request leaving, waits skipped: %.2f ms\n", s, t);
  }
  return 0;
}
