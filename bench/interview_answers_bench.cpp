// A streamed answer's delay on its way to the page: a loopback service writes "data: {"delta":…}" pieces
// a few milliseconds apart, generate_answer reads and forwards each one, and the shell's part of an
// event (the payload written as JSON text, handed to a main thread, broadcast and put in the copilot
// window's queue) notes when it lands. Median over many pieces, against the same pieces read by a bare
// streamed request to the same service that only notes when each arrives, measured in the same run.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "core/service_client.hpp"
#include "core/events.hpp"
#include "interviews/interview_answers.hpp"
#include "interviews/interview_assist.hpp"
#include "net/http.hpp"
#include "private_home.hpp"
#include "shell/bridge.hpp"
#include "shell/shell.hpp"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;
namespace ia = interview_assist;

constexpr int PIECES = 250;
constexpr int ROUNDS = 4;
constexpr auto PAUSE = 3ms;

// When the service wrote each piece of the current reply.
struct Sent {
  std::mutex mu;
  std::vector<steady::time_point> at;
};

// The shell's own path of an event, without GTK: the payload written as JSON text, a hop to a main thread
// of its own, the broadcast and the window's queue, where the arrival is noted.
class QueueShell final : public shell::Events {
 public:
  QueueShell() : main_([this](std::stop_token st) { loop(st); }) {}
  ~QueueShell() override {
    main_.request_stop();
    cv_.notify_all();
  }
  void emit(std::string_view event, const nlohmann::json& payload) override {
    post_main([this, event = std::string(event), text = shell::bridge::payload_text(payload)] {
      const std::vector<std::string> open{"main", "copilot"};
      const auto windows = [](std::string_view name) {
        const auto* e = events::find(name);
        return e ? e->windows : std::vector<std::string_view>{};
      };
      for (const auto& label : shell::bridge::broadcast_targets(event, windows, open)) {
        if (label == "copilot") {
          copilot_.deliver(event, text);  // not ready yet: queued
          std::lock_guard lock(arrived_mu);
          arrived.push_back(steady::now());
        }
      }
    });
  }
  void emit_to(std::string_view, std::string_view, const nlohmann::json&) override {}
  void post_main(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }
  bool on_main_thread() const override { return std::this_thread::get_id() == main_.get_id(); }
  void exit(int) override {}

  std::mutex arrived_mu;
  std::vector<steady::time_point> arrived;

 private:
  void loop(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      cv_.wait(lock, st, [this] { return !jobs_.empty(); });
      while (!jobs_.empty()) {
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        lock.lock();
      }
    }
  }
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> jobs_;
  shell::bridge::EventQueue copilot_;
  std::jthread main_;
};

double median_us(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::vector<double> delays(const std::vector<steady::time_point>& sent, const std::vector<steady::time_point>& got) {
  std::vector<double> out;
  for (std::size_t i = 0; i < std::min(sent.size(), got.size()); ++i) {
    out.push_back(std::chrono::duration<double, std::micro>(got[i] - sent[i]).count());
  }
  return out;
}

}  // namespace

int main() {
  const auto home = bench::use_private_home();  // the answer's log lines go to a debug.log of its own
  Sent sent;
  httplib::Server server;
  server.Post("/api/interview/answer", [&](const httplib::Request&, httplib::Response& res) {
    {
      std::lock_guard lock(sent.mu);
      sent.at.clear();
    }
    res.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
      for (int i = 0; i < PIECES; ++i) {
        std::this_thread::sleep_for(PAUSE);
        const std::string line = "data: {\"delta\":\"word " + std::to_string(i) + " \"}\n\n";
        {
          std::lock_guard lock(sent.mu);
          sent.at.push_back(steady::now());
        }
        if (!sink.write(line.data(), line.size())) return false;
      }
      sink.write("data: {\"done\":true}\n\n", 20);
      sink.done();
      return true;
    });
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(1ms);
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);

  QueueShell events;
  shell::install(&events);
  service_client::configure(origin);
  ia::put_session(ia::InterviewSession{.capture_id = "bench", .session_id = "bench-session",
                                       .job_description = "", .email = "bench@example.org",
                                       .stop = {}});

  std::vector<double> ours, reference;
  for (int round = 0; round < ROUNDS; ++round) {
    // the answer, forwarded piece by piece
    {
      std::lock_guard lock(events.arrived_mu);
      events.arrived.clear();
    }
    const auto number = ia::answer_slot().next_number();
    auto answer = ia::generate_answer("How fast?", "", "", "", "bench@example.org", "token", number, "bench-session");
    if (!answer) {
      std::fprintf(stderr, "answer failed: %s\n", answer.error().message.c_str());
      return 1;
    }
    for (;;) {  // the last events may still be on their way to the main thread
      std::lock_guard lock(events.arrived_mu);
      if (events.arrived.size() >= PIECES) break;
    }
    {
      std::scoped_lock lock(sent.mu, events.arrived_mu);
      auto d = delays(sent.at, events.arrived);
      ours.insert(ours.end(), d.begin(), d.end());
    }

    // the reference: the same reply read bare
    std::vector<steady::time_point> got;
    std::string pending;
    net::Http client;
    auto bare = client.stream({.method = "POST", .url = origin + "/api/interview/answer", .body = "{}"},
                              [&](std::string_view chunk) {
                                pending.append(chunk);
                                for (auto nl = pending.find("\n\n"); nl != std::string::npos; nl = pending.find("\n\n")) {
                                  got.push_back(steady::now());
                                  pending.erase(0, nl + 2);
                                }
                                return true;
                              });
    if (!bare) return 1;
    got.resize(std::min<std::size_t>(got.size(), PIECES));  // not the done line
    std::lock_guard lock(sent.mu);
    auto d = delays(sent.at, got);
    reference.insert(reference.end(), d.begin(), d.end());
  }

  const double m = median_us(ours);
  const double r = median_us(reference);
  std::printf("streamed delta to the page's queue: median %.1f us over %zu pieces (target 2000 us)\n", m, ours.size());
  std::printf("reference, the same pieces read bare:  median %.1f us over %zu pieces\n", r, reference.size());
  std::printf("ratio %.2f, added %.1f us\n", m / r, m - r);

  shell::install(nullptr);
  server.stop();
  serving.join();
  if (home) std::filesystem::remove_all(*home);
  return m <= 2000 ? 0 : 1;
}
