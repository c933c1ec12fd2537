// The microphone recorder on its own (the dictation's use of it is in audio_test): its data path, and a
// recorder that is not dictation's, with its own limit, log tag and hooks, on the scripted microphone, a
// manual clock and the timer service.

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>
#include <random>
#include <thread>

#include "dictation/audio.hpp"
#include "core/exec.hpp"
#include "core/platform.hpp"
#include "core/recorder.hpp"
#include "support/drive_clock.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/os_memory.hpp"
#include "core/timers.hpp"
#include "core/timing.hpp"

namespace {

using namespace std::chrono_literals;

// ---- the data path ----------------------------------------------------------------------------------

TEST(DataPath, MonoMeanPartialFramesAndLevel) {
  recorder::RecordingState stereo(48000, 2, 100);
  const std::vector<float> seven = {0.2f, 0.4f, -1.0f, 1.0f, 0.5f, 0.0f, 0.9f};
  float level = recorder::append_block(stereo, seven);
  EXPECT_EQ(stereo.samples, (std::vector<float>{0.3f, 0.0f, 0.25f}));
  EXPECT_FLOAT_EQ(level, std::sqrt((0.09f + 0.0625f) / 3));

  recorder::RecordingState none(16000, 0, 10);  // a device that reports no channels counts as mono
  EXPECT_EQ(recorder::append_block(none, std::vector<float>{1.0f, 1.0f}), 1.0f);
  EXPECT_EQ(none.samples, (std::vector<float>{1.0f, 1.0f}));

  EXPECT_EQ(recorder::append_block(none, std::vector<float>{2.0f, -3.0f}), 1.0f);  // capped
  EXPECT_EQ(recorder::append_block(none, {}), 0.0f);
  recorder::RecordingState three(16000, 3, 10);
  EXPECT_EQ(recorder::append_block(three, std::vector<float>{0.5f, 0.5f}), 0.0f);  // no whole frame
  EXPECT_TRUE(three.samples.empty());
}

TEST(DataPath, TheRunningMeasureIsTheMeasureOfTheStore) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1.5f, 1.5f);
  recorder::RecordingState s(44100, 2, 10000);
  for (int b = 0; b < 40; ++b) {
    std::vector<float> block(2 * (b * 37 % 1000) + (b % 2));  // some with a lone trailing sample
    for (auto& v : block) v = u(rng);
    if (b == 7) block[0] = std::numeric_limits<float>::quiet_NaN();
    recorder::append_block(s, block);
  }
  ASSERT_EQ(s.samples.size(), s.samples.capacity());  // full: later samples were dropped, and not counted
  const auto a = s.captured(), b = audio::measure(s.samples);
  EXPECT_EQ(a.peak, b.peak);
  EXPECT_TRUE(std::isnan(b.rms) ? std::isnan(a.rms) : a.rms == b.rms);
  recorder::RecordingState empty(16000, 1, 4);
  EXPECT_EQ(empty.captured().peak, 0.0f);
  EXPECT_EQ(empty.captured().rms, 0.0f);
}

TEST(DataPath, TheStoreNeverGrowsPastItsReserve) {
  recorder::RecordingState s(16000, 1, 5);
  const float* before = s.samples.data();
  const std::size_t cap = s.samples.capacity();
  recorder::append_block(s, std::vector<float>{0.1f, 0.1f, 0.1f});
  const float level = recorder::append_block(s, std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f});
  EXPECT_EQ(s.samples.size(), cap);
  EXPECT_EQ(s.samples.data(), before);
  EXPECT_FLOAT_EQ(level, 0.5f);  // the level still covers the whole buffer
}

// ---- a recorder of its own ------------------------------------------------------------------------

timing::ManualClock& manual() {
  static auto* clock = new timing::ManualClock();
  return *clock;
}

class OwnRecorder : public ::testing::Test {
 protected:
  void SetUp() override {
    mem = &os::install_memory_backend();
    timing::install(&manual());
  }
  void TearDown() override {
    rec.abort();
    other.abort();
    os::install_memory_backend();
    timing::install(nullptr);
  }
  std::expected<recorder::Take, std::string> take(recorder::Recorder& r) {
    return testing_support::drive_clock(manual(), [&r] { return r.take(); });
  }
  recorder::Hooks hooks() {
    return {.on_stream_error = [this](const std::string& e) { errors.push_back(e); },
            .on_auto_stop = [this] { ++auto_stops; }};
  }

  os::MemoryBackend* mem = nullptr;
  recorder::Recorder rec{"[meeting]", {.auto_stop_after = 5s, .capacity = 6s}};
  recorder::Recorder other{"[session_mic]"};
  std::vector<std::string> errors;
  std::atomic<int> auto_stops{0};
};

TEST_F(OwnRecorder, TakesItsSamplesAndSpeaksWithItsOwnTag) {
  mem->mic.set_devices({{{"a", "Desk", true}, os::AudioFormat{16000, 2, "F32"}, {}, {}}});
  testing_support::LogCapture log;
  ASSERT_TRUE(rec.start(std::nullopt, hooks()));
  EXPECT_TRUE(rec.recording);
  EXPECT_FALSE(audio::is_recording());  // dictation's recorder knows nothing of it
  ASSERT_TRUE(mem->mic.push(std::vector<float>(640, 0.5f)));
  mem->mic.flush();
  EXPECT_FLOAT_EQ(rec.level.load(), 0.5f);
  auto t = take(rec);
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->rate, 16000u);
  EXPECT_EQ(t->samples, std::vector<float>(320, 0.5f));
  EXPECT_EQ(t->captured.peak, 0.5f);
  EXPECT_FALSE(rec.recording);
  EXPECT_EQ(rec.level.load(), 0.0f);
  EXPECT_EQ(mem->mic.live(), 0u);
  EXPECT_EQ(log.lines_with("[meeting]"),
            (std::vector<std::string>{"[meeting] Device='Desk' rate=16000 ch=2 fmt=F32",
                                      "[meeting] Recording started successfully (opened a new stream)"}));
  EXPECT_TRUE(log.lines_with("[audio]").empty());
  EXPECT_EQ(take(rec).error(), recorder::TOO_SHORT);
}

// A busy machine's sound server hands samples on late: a take waits past its tail, up to CATCH_UP, for
// what was said before the stop, and no longer than that for samples that never come.
TEST_F(OwnRecorder, ATakeWaitsForSamplesTheSoundServerHandsOnLate) {
  mem->mic.set_devices({{{"a", "Desk", true}, os::AudioFormat{16000, 1, "F32"}, {}, {}}});
  // no limit: its timer would sleep on the clock too, and only the take may
  recorder::Recorder mine{"[meeting]", {.auto_stop = false}};
  for (const bool late_ones_come : {true, false}) {
    SCOPED_TRACE(late_ones_come ? "the late samples come" : "they never come");
    ASSERT_TRUE(mine.start(std::nullopt, hooks()));
    ASSERT_TRUE(mem->mic.push(std::vector<float>(8000, 0.5f)));  // half of the second recorded
    mem->mic.flush();
    manual().advance(1s);
    const auto stop = manual().steady_now();
    auto taking = std::async(std::launch::async, [&mine] { return mine.take(); });
    ASSERT_TRUE(testing_support::eventually([] { return manual().sleepers() > 0; }));
    manual().advance(recorder::Recorder::TAIL);  // the tail ends with half a second missing
    ASSERT_TRUE(testing_support::eventually([&] {
      return manual().sleepers() > 0 || taking.wait_for(0s) == std::future_status::ready;
    }));
    ASSERT_EQ(manual().sleepers(), 1) << "the take did not wait past its tail";
    if (late_ones_come) {
      ASSERT_TRUE(mem->mic.push(std::vector<float>(8000, 0.25f)));
      mem->mic.flush();
    }
    while (taking.wait_for(1ms) != std::future_status::ready) {
      if (manual().sleepers() > 0) manual().advance(20ms);
    }
    auto t = taking.get();
    ASSERT_TRUE(t) << t.error();
    const auto waited = manual().steady_now() - stop;
    if (late_ones_come) {
      ASSERT_EQ(t->samples.size(), 16000u);
      EXPECT_EQ(t->samples.back(), 0.25f);
      EXPECT_LT(waited, recorder::Recorder::TAIL + recorder::Recorder::CATCH_UP);
    } else {
      EXPECT_EQ(t->samples.size(), 8000u);
      EXPECT_GE(waited, recorder::Recorder::TAIL + recorder::Recorder::CATCH_UP);
      EXPECT_LE(waited, recorder::Recorder::TAIL + recorder::Recorder::CATCH_UP + 20ms);
    }
  }
}

// The stream readied ahead (corked: nothing arrives before the start) serves the next start on the
// default input; every take or abort readies the next; a start on another input opens that one.
TEST_F(OwnRecorder, AStreamReadiedAheadServesTheNextStartOnTheDefaultInput) {
  mem->mic.set_devices({{{"a", "Desk", true}, os::AudioFormat{16000, 1, "F32"}, {}, {}},
                        {{"b", "Headset", false}, os::AudioFormat{16000, 1, "F32"}, {}, {}}});
  // The readying runs on the task pool and opens the device before the recorder holds the stream: it is
  // held once the n-th stream is open and the one that ran the tail before it has given way (one live).
  auto readied = [this](std::size_t n) {
    return testing_support::eventually([&] { return mem->mic.opened() == n && mem->mic.live() == 1; });
  };
  rec.prepare();
  EXPECT_EQ(mem->mic.opened(), 1u);
  EXPECT_EQ(mem->mic.live(), 1u);
  EXPECT_FALSE(mem->mic.streaming());

  ASSERT_TRUE(rec.start(std::nullopt, hooks()));
  EXPECT_EQ(mem->mic.opened(), 1u);  // the ready one
  EXPECT_TRUE(mem->mic.streaming());
  ASSERT_TRUE(mem->mic.push(std::vector<float>(320, 0.25f)));
  mem->mic.flush();
  auto t = take(rec);
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->samples, std::vector<float>(320, 0.25f));
  ASSERT_TRUE(readied(2)) << mem->mic.opened() << " opened, " << mem->mic.live() << " live";  // after the take
  EXPECT_EQ(mem->mic.last_device()->id, "a");

  ASSERT_TRUE(rec.start(1, hooks()));  // the headset, by its position
  EXPECT_EQ(mem->mic.opened(), 3u);
  EXPECT_EQ(mem->mic.live(), 1u);  // the ready stream on the desk microphone went
  EXPECT_EQ(mem->mic.last_device()->id, "b");
  EXPECT_TRUE(rec.abort());
  ASSERT_TRUE(readied(4)) << mem->mic.opened() << " opened, " << mem->mic.live() << " live";
  EXPECT_EQ(mem->mic.last_device()->id, "a");

  rec.stand_down();
  exec::shutdown();  // no readying still under way
  EXPECT_EQ(mem->mic.live(), 0u);
}

// A start does not wait for a readying under way: it opens its own stream, the readied one is closed
// when it lands, and the stream that ran the last tail does not run on beside a recording on another input.
TEST_F(OwnRecorder, AStartDuringAReadyingLeavesOneStreamOpen) {
  mem->mic.set_devices({{{"a", "Desk", true}, os::AudioFormat{16000, 1, "F32"}, {}, {}},
                        {{"b", "Headset", false}, os::AudioFormat{16000, 1, "F32"}, {}, {}}});
  rec.prepare();
  ASSERT_TRUE(rec.start(std::nullopt, hooks()));
  mem->mic.hold_opens(true);
  ASSERT_TRUE(take(rec));  // its stream runs on, unattached; the next readying waits in its open
  ASSERT_TRUE(testing_support::eventually([this] { return mem->mic.opens_waiting() == 1; }));
  std::jthread headset([this] { EXPECT_TRUE(rec.start(1, hooks())); });
  ASSERT_TRUE(testing_support::eventually([this] { return mem->mic.opens_waiting() == 2; }));
  EXPECT_EQ(mem->mic.live(), 0u);  // the tail's stream went with the start that had no use for it
  mem->mic.hold_opens(false);
  headset.join();
  EXPECT_TRUE(testing_support::eventually([this] { return mem->mic.live() == 1; })) << mem->mic.live() << " live";
  EXPECT_TRUE(rec.holds(0));
  rec.stand_down();
  EXPECT_TRUE(rec.abort());
  exec::shutdown();
  EXPECT_EQ(mem->mic.live(), 0u);
}

// The device went away under a recording and nothing could be readied after its take: once the device is
// back, the next start records on a stream of its own, not on the failed one that ran the tail.
TEST_F(OwnRecorder, AFailedStreamServesNoLaterStart) {
  const std::vector<os::MemoryInputDevice> desk{{{"a", "Desk", true}, os::AudioFormat{16000, 1, "F32"}, {}, {}}};
  mem->mic.set_devices(desk);
  rec.prepare();
  ASSERT_TRUE(rec.start(std::nullopt, hooks()));
  ASSERT_TRUE(mem->mic.push(std::vector<float>(320, 0.25f)));
  ASSERT_TRUE(mem->mic.disconnect());
  mem->mic.flush();
  ASSERT_EQ(errors.size(), 1u);
  mem->mic.set_devices({});
  auto t = take(rec);
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->samples, std::vector<float>(320, 0.25f));  // what came before the failure
  exec::shutdown();  // the readying after the take found no device

  mem->mic.set_devices(desk);
  ASSERT_TRUE(rec.start(std::nullopt, hooks()));
  ASSERT_TRUE(mem->mic.push(std::vector<float>(320, 0.5f)));
  mem->mic.flush();
  auto again = take(rec);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->samples, std::vector<float>(320, 0.5f));
  rec.stand_down();
  exec::shutdown();  // no readying still under way when the recorder goes
}

TEST_F(OwnRecorder, ItsLimitAndItsHooks) {
  ASSERT_TRUE(rec.start(std::nullopt, hooks()));
  EXPECT_EQ(rec.generation.load(), 1u);
  testing_support::advance_timers(manual(), 4999ms);
  EXPECT_EQ(auto_stops, 0);
  testing_support::advance_timers(manual(), 1ms);
  EXPECT_EQ(auto_stops, 1);
  EXPECT_EQ(mem->mic.live(), 0u);  // released; the recording waits for its take
  EXPECT_TRUE(rec.recording);
  ASSERT_TRUE(take(rec));

  ASSERT_TRUE(rec.start(std::nullopt, hooks()));
  ASSERT_TRUE(mem->mic.disconnect());
  mem->mic.flush();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("no longer available"), std::string::npos);
  EXPECT_TRUE(rec.recording);
  EXPECT_TRUE(rec.abort());
  EXPECT_FALSE(rec.abort());
  testing_support::drain_timers(manual());
  EXPECT_EQ(auto_stops, 1);
}

TEST_F(OwnRecorder, EveryRecordingHoldsTheGateUntilItEnds) {
  EXPECT_FALSE(platform::get_capture_activity());
  ASSERT_TRUE(rec.start(std::nullopt, hooks()));
  ASSERT_TRUE(other.start(std::nullopt, {}));
  EXPECT_TRUE(platform::get_capture_activity());
  ASSERT_TRUE(take(rec));
  EXPECT_TRUE(platform::get_capture_activity());  // the other one still records
  EXPECT_EQ(platform::begin_update_install().error(), platform::FINISH_ACTIVITY_FIRST);
  EXPECT_TRUE(other.abort());
  EXPECT_FALSE(platform::get_capture_activity());

  mem->mic.set_devices({});
  EXPECT_FALSE(rec.start(std::nullopt, hooks()));
  EXPECT_FALSE(rec.recording);
  EXPECT_FALSE(platform::get_capture_activity());
}

}  // namespace
