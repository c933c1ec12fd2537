// The live stream's delay beyond its send cycle: a capture block (20 ms of audio) enters the shared
// sample buffer, the sender's 250 ms sleep ends at once (manual clock), and the frame arrives at a
// loopback peer. Median over many blocks, against the same frame sent straight through the WebSocket
// client to the same peer, from a bare socket (the floor of any sender), and by Python's websockets (the
// reference: a block handed from another thread to its event loop, whose sender sends it), measured in the
// same run.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>

#include "core/service_client.hpp"
#include "meetings/deepgram_ws.hpp"
#include "net/websocket.hpp"
#include "private_home.hpp"
#include "python_reference.hpp"
#include "raw_ws_sender.hpp"
#include "support/ws_server.hpp"
#include "core/timing.hpp"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr int BLOCKS = 400;
constexpr std::size_t BLOCK_SAMPLES = 320;

// Notes when each binary message arrives.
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
  const auto home = bench::use_private_home();  // the stream's log lines go to a debug.log of its own
  Arrivals arrivals;
  testing_support::WsServer peer([&](testing_support::WsConn& c) {
    if (!c.read_upgrade() || !c.accept()) return;
    while (auto m = c.read()) {
      if (m->close) break;
      if (m->text) continue;
      std::lock_guard lock(arrivals.mu);
      arrivals.at.push_back(steady::now());
    }
  });
  httplib::Server keys;
  keys.Get("/api/meeting/deepgram-key", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"mode":"direct","key":"bench"})", "application/json");
  });
  int port = keys.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { keys.listen_after_bind(); });
  while (!keys.is_running()) std::this_thread::yield();

  // the reference: the same frame through the client alone
  std::vector<double> direct;
  {
    auto ws = net::WebSocket::open({.url = peer.url("/v1/listen")});
    if (!ws) {
      std::fprintf(stderr, "cannot open: %s\n", ws.error().c_str());
      return 1;
    }
    const std::string frame(BLOCK_SAMPLES * 2, '\x01');
    for (int i = 0; i < BLOCKS; ++i) {
      const auto before = arrivals.count();
      const auto t0 = steady::now();
      (void)(*ws)->send_binary(frame);
      direct.push_back(std::chrono::duration<double, std::micro>(arrivals.wait_for(before + 1) - t0).count());
    }
    (*ws)->close();
  }
  // the floor: the same frame from a bare socket
  std::vector<double> bare;
  {
    bench::RawWsSender sender(peer.port(), "/v1/listen");
    if (!sender.ok()) {
      std::fprintf(stderr, "the bare socket was not upgraded\n");
      return 1;
    }
    const std::string frame(BLOCK_SAMPLES * 2, '\x01');
    for (int i = 0; i < BLOCKS; ++i) {
      const auto before = arrivals.count();
      const auto t0 = steady::now();
      (void)sender.send(frame, false);
      bare.push_back(std::chrono::duration<double, std::micro>(arrivals.wait_for(before + 1) - t0).count());
    }
  }

  // the reference: Python's websockets, a block handed to its sender at each line
  const std::vector<double> python = bench::python_latency_us({"latency", peer.url("/v1/listen"), "pcm"}, BLOCKS, arrivals);
  if (python.empty()) {
    std::fprintf(stderr, "the Python reference did not run (/usr/bin/python3 with python3-websockets)\n");
    return 1;
  }

  // the stream: each block enters the buffer just before the sender's cycle comes round
  timing::ManualClock clock;
  timing::install(&clock);
  service_client::configure("http://127.0.0.1:" + std::to_string(port));
  deepgram_ws::configure(deepgram_ws::Settings{peer.url()});
  auto buffer = std::make_shared<sample_buffer::SampleBuffer>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  const std::size_t before_stream = arrivals.count();
  auto running = std::async(std::launch::async, [&] {
    return deepgram_ws::run_deepgram_stream("bench", buffer, stop, "bench@example.com", "token");
  });
  auto sender_asleep = [&] {
    while (clock.sleepers() != 1) std::this_thread::yield();
  };
  // connected once the open's own wait is over and the sender sleeps
  while (clock.sleepers() == 0) std::this_thread::yield();
  std::this_thread::sleep_for(200ms);
  sender_asleep();
  std::vector<double> streamed;
  const std::vector<std::int16_t> block(BLOCK_SAMPLES, 1000);
  for (int i = 0; i < BLOCKS; ++i) {
    sender_asleep();
    buffer->append(block);
    const auto t0 = steady::now();
    clock.advance(deepgram_ws::SEND_CYCLE);
    streamed.push_back(
        std::chrono::duration<double, std::micro>(arrivals.wait_for(before_stream + static_cast<std::size_t>(i) + 1) - t0)
            .count());
  }
  stop->store(true);
  while (running.wait_for(1ms) != std::future_status::ready) {
    if (clock.sleepers() > 0) clock.advance(10ms);
  }
  timing::install(nullptr);
  keys.stop();
  serving.join();

  const double s = median_us(streamed), d = median_us(direct), b = median_us(bare), p = median_us(python);
  std::printf("live stream, a block entering the buffer to its frame at a loopback peer, beyond the %lld ms send "
              "cycle: median %.1f us over %d blocks (Python's websockets: %.1f us, ratio %.2f, target <= 2; client "
              "alone: %.1f us, ratio %.2f; bare socket: %.1f us, ratio %.2f)\n",
              static_cast<long long>(deepgram_ws::SEND_CYCLE.count()), s, BLOCKS, p, s / p, d, s / d, b, s / b);
  if (home) {
    std::error_code ec;
    std::filesystem::remove_all(*home, ec);
  }
  return 0;
}
