// The live interview engine's delay from an audio slice handed to it to its frame at a loopback peer:
// the slice is fed while the worker sleeps between passes, its 20 ms pause ends at once (manual clock),
// and the peer notes the frame's arrival. Median over many slices, against the same frame sent straight
// through the WebSocket client to the same peer, measured in the same run.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>

#include "core/service_client.hpp"
#include "interviews/interview_engine.hpp"
#include "net/websocket.hpp"
#include "private_home.hpp"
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

}  // namespace

int main() {
  const auto home = bench::use_private_home();  // the engine's log lines go to a debug.log of its own
  Arrivals arrivals;
  arrivals.at.reserve(2 * SLICES + 16);
  testing_support::WsServer peer([&](testing_support::WsConn& c) {
    if (!c.read_upgrade() || !c.accept()) return;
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
  tokens.stop();
  serving.join();

  const double s = median_us(engine_us), d = median_us(direct);
  std::printf("live interview engine, a 3,200-byte slice handed to it to its frame at a loopback peer, beyond the "
              "%lld ms pass: median %.1f us over %d slices (client alone: %.1f us; ratio %.2f); allocations per "
              "slice in the whole process once running: %.2f (client alone: %.2f)\n",
              static_cast<long long>(interview_engine::LOOP_PAUSE.count()), s, SLICES, d, s / d,
              static_cast<double>(allocations) / (SLICES - 10), static_cast<double>(direct_allocations) / (SLICES - 10));
  if (home) {
    std::error_code ec;
    std::filesystem::remove_all(*home, ec);
  }
  return 0;
}
