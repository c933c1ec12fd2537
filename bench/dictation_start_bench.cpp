// How much of a dictation's first words the start loses: a tone starts playing into a private PulseAudio
// server's microphone as the start is called, after a quiet spell; the recording should hold every sample
// from the moment the start was called to the stop (and the stop's tail). What it lacks is what a user
// would have lost. Measured at
// rest and with every CPU kept busy by spinning threads (a build beside the dictation), against the time
// a bare stream readied ahead takes to start in the same conditions and run.

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <span>
#include <thread>
#include <vector>

#include "dictation/audio.hpp"
#include "os/linux.hpp"
#include "os/microphone_linux.hpp"
#include "private_home.hpp"
#include "support/os_memory.hpp"
#include "support/pulse_server.hpp"
#include "core/wav.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Milliseconds of sound the dictation lacks: the time from the call to the stop, and the tail, less what
// it recorded.
double lost_ms(const testing_support::PulseServer& server, const std::filesystem::path& tone) {
  std::jthread player([&] { (void)server.play(tone); });
  const auto called = Clock::now();
  if (!audio::start_recording_blocking(std::nullopt)) return -1;
  std::this_thread::sleep_for(1s);
  const auto stopping = Clock::now();
  auto bytes = audio::stop_recording_internal();
  if (!bytes) return -1;
  auto sent = wav::read(std::span<const std::uint8_t>(*bytes));
  if (!sent) return -1;
  const double recorded = static_cast<double>(sent->samples.size() - audio::SILENCE_SAMPLES) / 16.0;
  return std::max(0.0, ms(stopping - called) + 160.0 - recorded);
}

// A bare stream opened ahead (corked) and started: the time its start takes.
double bare_start_ms(os::Microphone& mic) {
  auto device = mic.default_device();
  if (!device) return -1;
  auto format = mic.default_format(*device);
  if (!format) return -1;
  auto stream = mic.open(*device, *format, [](std::span<const float>) {}, [](const std::string&) {});
  if (!stream) return -1;
  const auto called = Clock::now();
  if (!(*stream)->start()) return -1;
  return ms(Clock::now() - called);
}

struct Busy {
  std::atomic<bool> on{true};
  std::vector<std::jthread> spinners;
  explicit Busy(unsigned n) {
    for (unsigned i = 0; i < n; ++i)
      spinners.emplace_back([this] {
        volatile unsigned long x = 0;
        while (on.load(std::memory_order_relaxed)) x = x + 1;
      });
  }
  ~Busy() { on = false; }
};

}  // namespace

int main() {
  auto home = bench::use_private_home();
  auto server = testing_support::PulseServer::start();
  if (!server) {
    std::fprintf(stderr, "dictation_start_bench: %s\n", server.error().c_str());
    return 0;
  }
  const auto tone = (*server)->folder() / "tone.wav";
  {
    auto w = wav::FileWriter::create(tone, {.channels = 2, .rate = 48000});
    if (!w) return 1;
    std::vector<float> block;
    for (std::size_t f = 0; f < 48000 * 2; ++f) {
      const auto v = static_cast<float>(0.5 * std::sin(6.283185307179586 * 440.0 * static_cast<double>(f) / 48000));
      block.push_back(v);
      block.push_back(v);
    }
    if (!w->write(std::span<const float>(block)) || !w->finish()) return 1;
  }
  auto& mem = os::install_memory_backend();
  auto mic = os::make_pulse_microphone();
  auto perms = os::make_linux_permissions();
  os::Backend backend{*mic,        mem.system_audio, mem.clipboard, mem.keys,    mem.shortcuts, mem.foreground,
                      mem.secrets, mem.opener,       *perms,        mem.screens, mem.session,   mem.autostart};
  os::install(backend);
  audio::prepare();

  constexpr int ROUNDS = 7;
  const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  for (bool loaded : {false, true}) {
    std::vector<double> lost, bare;
    {
      std::unique_ptr<Busy> busy;
      if (loaded) busy = std::make_unique<Busy>(2 * cpus);
      for (int round = 0; round < ROUNDS; ++round) {  // interleaved
        std::this_thread::sleep_for(3s);  // quiet: the source falls back to its idle latency
        lost.push_back(lost_ms(**server, tone));
        bare.push_back(bare_start_ms(*mic));
      }
    }
    const double l = median(lost), b = median(bare);
    std::printf("dictation start, %s: first sound lost %.1f ms (median of %d, min %.1f, max %.1f); "
                "a bare readied stream's start %.1f ms; ratio %.2f\n",
                loaded ? "every CPU busy" : "at rest", l, ROUNDS, *std::min_element(lost.begin(), lost.end()),
                *std::max_element(lost.begin(), lost.end()), b, b > 0 ? l / b : 0.0);
  }
  audio::stand_down();
  os::install_memory_backend();
  std::error_code ec;
  if (home) std::filesystem::remove_all(*home, ec);
  return 0;
}
