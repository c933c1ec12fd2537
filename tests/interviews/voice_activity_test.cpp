// Voice activity on synthetic audio: the threshold, the end of an utterance, the order of what the
// listener hears within one tick, and the loop over a growing sample buffer on a manual clock.

#include "interviews/voice_activity.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "support/log_capture.hpp"
#include "core/timing.hpp"

namespace {

using namespace std::chrono_literals;
namespace va = voice_activity;
using Samples = std::vector<std::int16_t>;

constexpr std::size_t TICK_SAMPLES = 1600;  // 100 ms at 16 kHz

Samples tone(std::size_t n, std::int16_t amplitude) {
  Samples s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<std::int16_t>(i % 2 ? amplitude : -amplitude);
  return s;
}
Samples loud(std::size_t n = TICK_SAMPLES) { return tone(n, 8000); }
Samples quiet(std::size_t n = TICK_SAMPLES) { return tone(n, 100); }

// Writes down what it hears, in order: "a1600", "start", "end65600".
struct Heard final : va::Listener {
  std::vector<std::string> log;
  std::vector<Samples> utterances;
  std::atomic<int> chunks{0};
  void audio(std::span<const std::int16_t> chunk) override {
    log.push_back(fmt::format("a{}", chunk.size()));
    ++chunks;
  }
  void speech_started(float) override { log.push_back("start"); }
  void utterance_ended(Samples s) override {
    log.push_back(fmt::format("end{}", s.size()));
    utterances.push_back(std::move(s));
  }
};

TEST(VoiceActivity, RmsIsOnSamplesOver32768AndTheThresholdIsStrict) {
  EXPECT_EQ(va::rms({}), 0.0f);
  EXPECT_FLOAT_EQ(va::rms(tone(100, 16384)), 0.5f);
  EXPECT_FLOAT_EQ(va::rms(Samples(10, -32768)), 1.0f);
  // 0.012 × 32768 = 393.2: a constant 393 is quiet, 394 speech.
  struct Case {
    std::int16_t amplitude;
    bool speech;
  };
  for (const Case c : {Case{393, false}, Case{-393, false}, Case{394, true}, Case{-394, true}, Case{0, false}}) {
    va::Detector d;
    Heard h;
    d.push(Samples(TICK_SAMPLES, c.amplitude), h);
    EXPECT_EQ(d.in_utterance(), c.speech) << c.amplitude;
  }
  // A chunk whose float RMS is exactly the threshold counts as quiet.
  va::Detector d;
  Heard h;
  Samples exact(TICK_SAMPLES, 0);
  for (std::int16_t a = 380; a < 410; ++a) {
    exact.assign(TICK_SAMPLES, a);
    if (va::rms(exact) == va::SPEECH_RMS) break;
  }
  if (va::rms(exact) == va::SPEECH_RMS) {
    d.push(exact, h);
    EXPECT_FALSE(d.in_utterance());
  }
}

// Sequences of ticks and what the listener hears.
TEST(VoiceActivity, UtterancesEndAfter64000QuietSamples) {
  struct Case {
    const char* what;
    std::vector<Samples> ticks;
    std::vector<std::size_t> utterances;  // their lengths
    bool open_at_end;
  };
  auto many = [](Samples s, int n) { return std::vector<Samples>(static_cast<std::size_t>(n), s); };
  auto cat = [](std::initializer_list<std::vector<Samples>> parts) {
    std::vector<Samples> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const std::vector<Case> cases = {
      {"one loud tick, then 4 s of quiet", cat({{loud()}, many(quiet(), 40)}), {1600 + 64000}, false},
      {"one quiet sample short of the end", cat({{loud()}, many(quiet(), 39), {quiet(1599)}}), {}, true},
      {"quiet only: nothing opens", many(quiet(), 100), {}, false},
      {"a shorter pause keeps one utterance", cat({{loud()}, many(quiet(), 39), {loud()}, many(quiet(), 40)}),
       {1600 + 39 * 1600 + 1600 + 64000}, false},
      {"a backlog of quiet in one tick ends it", cat({{loud()}, {quiet(70000)}}), {1600 + 70000}, false},
      {"two utterances", cat({{loud()}, many(quiet(), 40), many(quiet(), 5), {loud(), loud()}, many(quiet(), 40)}),
       {65600, 3200 + 64000}, false},
  };
  for (const auto& c : cases) {
    va::Detector d;
    Heard h;
    for (const auto& t : c.ticks) d.push(t, h);
    std::vector<std::size_t> got;
    for (const auto& u : h.utterances) got.push_back(u.size());
    EXPECT_EQ(got, c.utterances) << c.what;
    EXPECT_EQ(d.in_utterance(), c.open_at_end) << c.what;
    EXPECT_EQ(h.chunks.load(), static_cast<int>(c.ticks.size())) << c.what << ": every chunk is heard as audio";
  }
}

TEST(VoiceActivity, AudioComesBeforeTheMarkerOfItsTick) {
  va::Detector d;
  Heard h;
  d.push(quiet(), h);
  d.push(loud(800), h);
  d.push(loud(), h);
  d.push(quiet(32000), h);
  d.push(quiet(32000), h);
  EXPECT_EQ(h.log, (std::vector<std::string>{"a1600", "a800", "start", "a1600", "a32000", "a32000", "end66400"}));
  // The utterance is its first loud chunk to its last quiet one, unchanged.
  ASSERT_EQ(h.utterances.size(), 1u);
  EXPECT_EQ(h.utterances[0].front(), loud(800).front());
  EXPECT_EQ(h.utterances[0].back(), quiet(32000).back());
  EXPECT_EQ(d.quiet_samples(), 0u);
}

// The loop on a manual clock: each tick reads what the buffer gained; the first reads the backlog.
TEST(VoiceActivity, TheLoopReadsWhatTheBufferGainedEachTick) {
  timing::ManualClock clock;
  timing::install(&clock);
  testing_support::LogCapture logs;
  sample_buffer::SampleBuffer buffer;
  buffer.append(loud(5000));  // gathered before the interview started
  Heard h;
  std::stop_source stop;
  std::jthread loop([&] { va::run(buffer, stop.get_token(), h); });
  auto asleep = [&] {
    while (clock.sleepers() != 1) std::this_thread::sleep_for(100us);
  };
  auto tick = [&](std::optional<Samples> more) {
    asleep();
    if (more) buffer.append(*more);
    clock.advance(va::TICK);
    asleep();
  };
  tick(std::nullopt);  // the backlog, as one chunk
  tick(std::nullopt);  // nothing new: nothing heard
  for (int i = 0; i < 40; ++i) tick(quiet());
  for (int i = 0; i < 8; ++i) tick(std::nullopt);  // tick 50 has no new samples
  stop.request_stop();
  loop.join();  // the sleep wakes at once
  timing::install(nullptr);

  EXPECT_EQ(h.chunks.load(), 41);
  ASSERT_EQ(h.utterances.size(), 1u);
  EXPECT_EQ(h.utterances[0].size(), 5000u + 64000u);
  EXPECT_EQ(h.log[0], "a5000");
  EXPECT_EQ(h.log[1], "start");
  const auto lines = logs.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[interview] VAD tick=50 buf_len=69000 cursor=69000 (no new samples)"),
            lines.end());
}

}  // namespace
