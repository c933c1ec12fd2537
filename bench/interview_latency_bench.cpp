// Back-end time from the end of an interviewer's utterance to the answer request leaving for the
// service, on loopback: the voice-activity thread runs on a manual clock, the tick that sees the last
// quiet samples is released at t0 (real time), and a loopback service notes when each request arrives.
// Without the live engine there is no fixed wait in the way: the utterance goes to /api/transcribe, whose
// instant reply is a question, and the question to /api/interview/answer. Median over 30 utterances; the
// reference, measured in the same run, is one bare request to the same server from a client made for it
// (what each of the two requests on the way costs at least).

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "core/service_client.hpp"
#include "interviews/interview_answers.hpp"
#include "interviews/interview_assist.hpp"
#include "interviews/interview_listen.hpp"
#include "interviews/interview_engine.hpp"
#include "net/http.hpp"
#include "private_home.hpp"
#include "meetings/sample_buffer.hpp"
#include "core/timing.hpp"

namespace {

using Clock = std::chrono::steady_clock;
const std::string SESSION = "0b6f3c2e-8a4d-4c1e-9f3a-2d5e7b9c1a04";

struct Arrivals {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Clock::time_point> transcribe;
  std::vector<Clock::time_point> answer;
  void note(std::vector<Clock::time_point>& list) {
    std::lock_guard lock(mu);
    list.push_back(Clock::now());
    cv.notify_all();
  }
  bool wait_for(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return transcribe.size() >= count && answer.size() >= count; });
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main() {
  auto home = bench::use_private_home();
  if (!home) return 2;
  Arrivals arrivals;
  httplib::Server server;
  server.Post("/api/transcribe", [&](const httplib::Request&, httplib::Response& res) {
    arrivals.note(arrivals.transcribe);
    res.set_content(R"({"text":"What is a mutex?"})", "application/json");
  });
  server.Post("/api/interview/answer", [&](const httplib::Request&, httplib::Response& res) {
    arrivals.note(arrivals.answer);
    res.set_content(R"({"answer":"A lock."})", "application/json");
  });
  server.Post("/ping", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  service_client::configure(origin);
  interview_engine::configure(interview_engine::Settings{"ws://127.0.0.1:1"});
  service_client::configure(origin);

  timing::ManualClock clock;
  timing::install(&clock);
  interview_assist::put_session(interview_assist::InterviewSession{"capture", SESSION, "jd", "ada@example.com", {}});
  auto buffer = std::make_shared<sample_buffer::SampleBuffer>();
  std::stop_source stop;
  std::thread vad([&] { interview_assist::vad_thread(buffer, stop.get_token(), "jd", "ada@example.com", SESSION); });
  auto asleep = [&] {
    while (clock.sleepers() < 1) std::this_thread::sleep_for(std::chrono::microseconds(50));
  };

  const std::vector<std::int16_t> loud(1600, 9000), quiet(64000, 0);
  std::vector<double> to_transcribe, to_answer;
  const int utterances = 30;
  for (int i = 0; i < utterances; ++i) {
    asleep();
    buffer->append(loud);
    clock.advance(std::chrono::milliseconds(100));
    asleep();
    buffer->append(quiet);
    const auto t0 = Clock::now();
    clock.advance(std::chrono::milliseconds(100));  // this tick ends the utterance
    if (!arrivals.wait_for(static_cast<std::size_t>(i) + 1)) {
      std::fprintf(stderr, "no request for utterance %d\n", i);
      return 1;
    }
    std::lock_guard lock(arrivals.mu);
    to_transcribe.push_back(std::chrono::duration<double, std::milli>(arrivals.transcribe.back() - t0).count());
    to_answer.push_back(std::chrono::duration<double, std::milli>(arrivals.answer.back() - t0).count());
  }
  stop.request_stop();
  vad.join();
  timing::install(nullptr);

  std::vector<double> bare;
  for (int i = 0; i < utterances; ++i) {
    net::Http client;
    net::Request req;
    req.method = "POST";
    req.url = origin + "/ping";
    req.body = "{}";
    const auto t0 = Clock::now();
    (void)client.send(req);
    bare.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  // let the last workers finish their replies before the server goes
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  server.stop();
  serving.join();
  service_client::configure(std::nullopt);
  interview_engine::configure(std::nullopt);
  service_client::configure(std::nullopt);
  interview_assist::configure_answer_service(std::nullopt);
  std::filesystem::remove_all(*home);

  const double a = median(to_answer), m = median(to_transcribe), r = median(bare);
  std::printf("utterance end to its answer request arriving (loopback, no live engine): median %.2f ms over %d "
              "utterances (its /api/transcribe request: %.2f ms); a bare request round trip from a new client: "
              "median %.2f ms (the whole way costs %.2f× that)\n",
              a, utterances, m, r, r > 0 ? a / r : 0.0);
  return 0;
}
