// The live interview engine's delay from an audio slice handed to it to its frame at a loopback peer:
// the slice is fed while the worker sleeps between passes, its 20 ms pause ends at once (manual clock),
// and the peer notes the frame's arrival. Median over many slices, against the same frame sent straight
// through the WebSocket client to the same peer, and from a bare socket (the floor of any sender),
// measured in the same run. Then, in real time, the engine's CPU and context switches per second of
// audio (a slice every 100 ms, as the voice-activity thread hands them over; and, for the share of its
// 20 ms passes, the same engine given no audio) against a bare sender that
// builds the same message and sends it from a thread paced the same way. Both against the reference,
// Python's websockets (bench/ws_reference.py): a slice handed from another thread to its event loop, whose
// sender makes the same message and sends it to the same peer.

#include <pthread.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "core/service_client.hpp"
#include "interviews/interview_engine.hpp"
#include "net/websocket.hpp"
#include "private_home.hpp"
#include "python_reference.hpp"
#include "raw_ws_sender.hpp"
#include "support/ws_server.hpp"
#include "core/timing.hpp"

// Every allocation of the process, counted, so the run can say how many one slice costs.
namespace {
std::atomic<long> ALLOCATIONS{0};
}
void* operator new(std::size_t n) {
  ALLOCATIONS.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// the malloc above is what these free; the compiler cannot see the pairing
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr int SLICES = 400;
constexpr int AUDIO_SECONDS = 4;

// Notes when each audio message arrives.
struct Arrivals {
  std::mutex mu;
  std::vector<steady::time_point> at;
  std::size_t count() {
    std::lock_guard lock(mu);
    return at.size();
  }
  steady::time_point wait_for(std::size_t n) {
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (at.size() >= n) return at[n - 1];
      }
      std::this_thread::yield();
    }
  }
};

double median_us(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// CPU time and context switches.
struct Usage {
  double cpu_ms = 0;
  long switches = 0;
  Usage operator-(const Usage& o) const { return {cpu_ms - o.cpu_ms, switches - o.switches}; }
};

Usage process_usage() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  rusage r{};
  ::getrusage(RUSAGE_SELF, &r);
  return {static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6, r.ru_nvcsw + r.ru_nivcsw};
}

Usage thread_usage(pthread_t thread, pid_t tid) {
  Usage u;
  clockid_t id;
  timespec t{};
  if (::pthread_getcpuclockid(thread, &id) == 0 && ::clock_gettime(id, &t) == 0) {
    u.cpu_ms = static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
  }
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
      u.switches += std::stol(line.substr(line.find(':') + 1));
    }
  }
  return u;
}

// The thread of the peer's connection, which the usage leaves out.
struct PeerThread {
  std::mutex mu;
  pthread_t thread{};
  pid_t tid = 0;
  void note() {
    std::lock_guard lock(mu);
    thread = ::pthread_self();
    tid = ::gettid();
  }
  Usage usage() {
    std::lock_guard lock(mu);
    return thread_usage(thread, tid);
  }
};

// The usage of every thread of the process but this one and the peer's, while `each` runs every 100 ms
// on a thread of its own for AUDIO_SECONDS; per second of audio.
template <class F>
Usage paced_usage(PeerThread& peer, F each) {
  const pthread_t self = ::pthread_self();
  const pid_t self_tid = ::gettid();
  auto others = [&] { return process_usage() - thread_usage(self, self_tid) - peer.usage(); };
  const Usage before = others();
  std::thread pacer([&] {
    auto next = steady::now();
    for (int i = 0; i < AUDIO_SECONDS * 10; ++i) {
      next += 100ms;
      std::this_thread::sleep_until(next);
      each();
    }
  });
  pacer.join();
  const Usage used = others() - before;
  return {used.cpu_ms / AUDIO_SECONDS, used.switches / AUDIO_SECONDS};
}

}  // namespace

int main() {
  const auto home = bench::use_private_home();  // the engine's log lines go to a debug.log of its own
  Arrivals arrivals;
  arrivals.at.reserve(3 * SLICES + 16);
  PeerThread peer_thread;
  testing_support::WsServer peer([&](testing_support::WsConn& c) {
    if (!c.read_upgrade() || !c.accept()) return;
    peer_thread.note();
    while (auto m = c.read()) {
      if (m->close) break;
      if (m->data.starts_with(R"({"setup")")) {
        c.send_text(R"({"setupComplete":{}})");
        continue;
      }
      if (!m->data.starts_with(R"({"realtime_input":{"audio")")) continue;
      std::lock_guard lock(arrivals.mu);
      arrivals.at.push_back(steady::now());
    }
  });
  httplib::Server tokens;
  tokens.Post(std::string(interview_engine::TOKEN_PATH), [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"token":"bench"})", "application/json");
  });
  int port = tokens.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { tokens.listen_after_bind(); });
  while (!tokens.is_running()) std::this_thread::yield();

  const std::string slice(interview_engine::SLICE_BYTES, '\x01');
  std::string frame;
  interview_engine::audio_message(frame, slice);

  // the reference: the same frame through the client alone
  std::vector<double> direct;
  direct.reserve(SLICES);
  long direct_allocations = 0;  // the peer's and the client's own, per frame: the floor of the engine's
  {
    auto ws = net::WebSocket::open({.url = peer.url("/direct")});
    if (!ws) {
      std::fprintf(stderr, "cannot open: %s\n", ws.error().c_str());
      return 1;
    }
    for (int i = 0; i < SLICES; ++i) {
      const auto before = arrivals.count();
      const long allocated_before = ALLOCATIONS.load();
      const auto t0 = steady::now();
      (void)(*ws)->send_text(frame);
      if (i >= 10) direct_allocations -= allocated_before;
      direct.push_back(std::chrono::duration<double, std::micro>(arrivals.wait_for(before + 1) - t0).count());
      if (i >= 10) direct_allocations += ALLOCATIONS.load();
    }
    (*ws)->close();
  }
  // the floor: the same frame from a bare socket
  std::vector<double> bare;
  bare.reserve(SLICES);
  {
    bench::RawWsSender sender(peer.port(), "/bare");
    if (!sender.ok()) {
      std::fprintf(stderr, "the bare socket was not upgraded\n");
      return 1;
    }
    for (int i = 0; i < SLICES; ++i) {
      const auto before = arrivals.count();
      const auto t0 = steady::now();
      (void)sender.send(frame, true);
      bare.push_back(std::chrono::duration<double, std::micro>(arrivals.wait_for(before + 1) - t0).count());
    }
  }

  // the reference: Python's websockets, a slice handed to its sender at each line
  const std::vector<double> python = bench::python_latency_us({"latency", peer.url("/python"), "audio-json"}, SLICES, arrivals);
  if (python.empty()) {
    std::fprintf(stderr, "the Python reference did not run (/usr/bin/python3 with python3-websockets)\n");
    return 1;
  }

  // the engine: each slice is fed just before the worker's pause comes to its end
  timing::ManualClock clock;
  timing::install(&clock);
  service_client::configure("http://127.0.0.1:" + std::to_string(port));
  interview_engine::configure(interview_engine::Settings{peer.url()});
  std::unique_ptr<interview_engine::LiveEngine> engine;
  {
    std::atomic<bool> started{false};
    std::thread starting([&] {
      auto e = interview_engine::LiveEngine::start("bench@example.com", "token", "bench-session");
      if (e) engine = std::move(*e);
      else std::fprintf(stderr, "cannot start: %s\n", e.error().c_str());
      started = true;
    });
    while (!started) {
      if (clock.sleepers() > 0) clock.advance(interview_engine::LOOP_PAUSE);
      std::this_thread::sleep_for(1ms);
    }
    starting.join();
  }
  if (!engine) return 1;
  auto feed = engine->feed();
  auto worker_asleep = [&] {
    while (clock.sleepers() != 1) std::this_thread::yield();
  };
  const std::size_t before_engine = arrivals.count();
  std::vector<double> engine_us;
  engine_us.reserve(SLICES);
  long allocations = 0;
  for (int i = 0; i < SLICES; ++i) {
    worker_asleep();
    const long allocated_before = ALLOCATIONS.load();
    const auto t0 = steady::now();
    feed.audio(slice);
    clock.advance(interview_engine::LOOP_PAUSE);
    const auto arrived = arrivals.wait_for(before_engine + static_cast<std::size_t>(i) + 1);
    worker_asleep();  // the worker's pass is over
    // the first passes warm the buffers up; the peer's own note of the arrival is not the engine's
    if (i >= 10) allocations += ALLOCATIONS.load() - allocated_before;
    engine_us.push_back(std::chrono::duration<double, std::micro>(arrived - t0).count());
  }
  auto stopped = std::async(std::launch::async, [&] { engine->stop(); });
  while (stopped.wait_for(1ms) != std::future_status::ready) {
    if (clock.sleepers() > 0) clock.advance(10ms);
  }
  timing::install(nullptr);
  engine.reset();

  // in real time: the engine against Python's websockets and a bare sender, each fed a slice every 100 ms;
  // Python's process measures itself
  Usage python_usage;
  {
    bench::PythonReference py({"paced", peer.url("/python"), std::to_string(AUDIO_SECONDS)});
    const std::string out = py.finish();
    if (std::sscanf(out.c_str(), "%lf %ld", &python_usage.cpu_ms, &python_usage.switches) != 2) {
      std::fprintf(stderr, "the Python reference did not run (/usr/bin/python3 with python3-websockets)\n");
      return 1;
    }
  }
  Usage bare_usage;
  {
    bench::RawWsSender sender(peer.port(), "/bare");
    if (!sender.ok()) {
      std::fprintf(stderr, "the bare socket was not upgraded\n");
      return 1;
    }
    std::string message;
    bare_usage = paced_usage(peer_thread, [&] {
      interview_engine::audio_message(message, slice);
      (void)sender.send(message, true);
    });
  }
  Usage engine_usage, resting_usage;  // the second: the same engine given no audio, its passes alone
  {
    auto live = interview_engine::LiveEngine::start("bench@example.com", "token", "bench-session");
    if (!live) {
      std::fprintf(stderr, "cannot start: %s\n", live.error().c_str());
      return 1;
    }
    auto live_feed = (*live)->feed();
    resting_usage = paced_usage(peer_thread, [] {});
    engine_usage = paced_usage(peer_thread, [&] { (void)live_feed.audio(slice); });
    (*live)->stop();
  }
  tokens.stop();
  serving.join();

  const double s = median_us(engine_us), d = median_us(direct), b = median_us(bare), p = median_us(python);
  std::printf("live interview engine, a 3,200-byte slice handed to it to its frame at a loopback peer, beyond the "
              "%lld ms pass: median %.1f us over %d slices (Python's websockets: %.1f us, ratio %.2f, target <= 2; "
              "client alone: %.1f us, ratio %.2f; bare socket: %.1f us, ratio %.2f); allocations per slice in the "
              "whole process once running: %.2f (client alone: %.2f)\n",
              static_cast<long long>(interview_engine::LOOP_PAUSE.count()), s, SLICES, p, s / p, d, s / d, b, s / b,
              static_cast<double>(allocations) / (SLICES - 10), static_cast<double>(direct_allocations) / (SLICES - 10));
  std::printf("live interview engine, per second of audio in real time: CPU %.2f ms, %ld context switches (Python's "
              "websockets: %.2f ms, %ld; ratio of CPU %.2f, target <= 1.2; bare sender: %.2f ms, %ld; ratio of CPU "
              "%.2f); of which its passes at rest, with no audio: %.2f ms, %ld\n",
              engine_usage.cpu_ms, engine_usage.switches, python_usage.cpu_ms, python_usage.switches,
              engine_usage.cpu_ms / python_usage.cpu_ms, bare_usage.cpu_ms, bare_usage.switches,
              engine_usage.cpu_ms / bare_usage.cpu_ms, resting_usage.cpu_ms, resting_usage.switches);
  if (home) {
    std::error_code ec;
    std::filesystem::remove_all(*home, ec);
  }
  return 0;
}
