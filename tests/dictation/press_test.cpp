// The record of a press from the key going down to its paste (press.*): its window and its recording's
// take under one cap, an abort that ends one press only, and the texts of a recording let go, not taken
// in time, and of a window forgotten. On the scripted microphone, the in-memory foreground, a manual
// clock and the headless shell.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/timing.hpp"
#include "dictation/audio.hpp"
#include "dictation/press.hpp"
#include "support/drive_clock.hpp"
#include "support/eventually.hpp"
#include "support/headless_shell.hpp"
#include "support/os_memory.hpp"
#include "testing_hooks.hpp"

namespace {

using namespace std::chrono_literals;

timing::ManualClock& manual() {
  static auto* clock = new timing::ManualClock();
  return *clock;
}

class Press : public ::testing::Test {
 protected:
  void SetUp() override {
    mem = &os::install_memory_backend();
    mem->mic.set_devices({{{"a", "Desk", true}, os::AudioFormat{16000, 1, "F32"}, {}, {}},
                          {{"b", "Headset", false}, os::AudioFormat{16000, 1, "F32"}, {}, {}}});
    timing::install(&manual());
    audio::forget_recordings();
    press::forget_presses();
  }
  void TearDown() override {
    mem->mic.hold_opens(false);
    audio::forget_recordings();
    press::forget_presses();
    os::install_memory_backend();
    timing::install(nullptr);
  }
  // The press begins in the window in front, starts its recording and says `samples` of speech.
  void speak(press::Number n, std::size_t samples) {
    press::begin(n);
    ASSERT_TRUE(press::start_recording(n, std::nullopt));
    ASSERT_TRUE(mem->mic.push(std::vector<float>(samples, 0.25f)));
    mem->mic.flush();
  }
  // What the press's stop gets: its samples, or the text of why not.
  std::string stop(press::Number n) {
    auto taken = testing_support::drive_clock(manual(), [n] { return press::take(n); });
    return taken ? std::to_string(taken->samples.size()) + " samples" : taken.error();
  }
  void release(press::Number n) {
    testing_support::drive_clock(manual(), [n] { press::take_at_release(n); });
  }

  testing_support::HeadlessShell shell;
  os::MemoryBackend* mem = nullptr;
};

// One cap for everything a press keeps: the 16 newest presses. The 17th press pushes the first out, its
// recording and its window with it, and each says so in its own words; the 9th keeps its recording (no
// second, smaller cap in the recorder or among the takes).
TEST_F(Press, APressPushedOutSaysSoAndTheNewerOnesKeepTheirRecordings) {
  const os::AppInfo editor{.pid = 7, .name = "gedit", .id = "Gedit", .window = 0x400007};
  mem->foreground.set_frontmost(editor);
  for (press::Number n = 1; n <= press::KEPT + 1; ++n) speak(n, 160 * n);
  EXPECT_FALSE(audio::holds(1));  // the recorder lets it go too

  struct Case {
    press::Number press;
    std::string stop;
    std::expected<std::optional<std::string>, std::string> window;  // its name, or why none is known
  };
  const std::vector<Case> cases = {
      {1, std::string(press::RECORDING_DROPPED), std::unexpected(std::string(press::WINDOW_FORGOTTEN))},
      {2, "320 samples", "gedit"},
      {9, "1440 samples", "gedit"},
      {17, "2720 samples", "gedit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.press);
    EXPECT_EQ(stop(c.press), c.stop);
    auto w = press::window(c.press);
    if (c.window) {
      ASSERT_TRUE(w && *w);
      EXPECT_EQ((*w)->name, *c.window);
    } else {
      EXPECT_EQ(w, std::unexpected(c.window.error()));
    }
  }
  auto forward = std::async(std::launch::async, [&] { return press::bring_forward(1); });
  EXPECT_EQ(forward.get(), std::unexpected(std::string(press::WINDOW_FORGOTTEN)));
  EXPECT_NE(press::RECORDING_DROPPED, audio::TOO_SHORT);
}

// An abort names its press: it ends that press's recording, or the take its release made, and leaves
// every other press's alone.
TEST_F(Press, AnAbortEndsItsOwnPressOnly) {
  struct Case {
    std::string what;
    bool first_released, second_released;  // before press 1 aborts
  };
  const std::vector<Case> cases = {
      {"both still held", false, false},
      {"the first released: its take goes", true, false},
      {"both released", true, true},
  };
  press::Number base = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    speak(base + 1, 3200);
    speak(base + 2, 1600);
    if (c.first_released) release(base + 1);
    if (c.second_released) release(base + 2);
    EXPECT_TRUE(press::end(base + 1));
    EXPECT_FALSE(press::end(base + 1));  // nothing left the second time
    EXPECT_EQ(stop(base + 1), audio::TOO_SHORT);
    EXPECT_EQ(stop(base + 2), "1600 samples");
    base += 2;
  }
}

// A start that opens its device holds the recorder's lock through no round trip: the release of the
// press before takes its recording meanwhile, and its stop gets it.
TEST_F(Press, AStartStillOpeningItsDeviceDoesNotHoldUpTheTakeBeforeIt) {
  speak(1, 3200);
  mem->mic.hold_opens(true);
  press::begin(2);
  auto second = std::async(std::launch::async, [] { return press::start_recording(2, 1); });  // the headset
  ASSERT_TRUE(testing_support::eventually([this] { return mem->mic.opens_waiting() == 1; }));
  release(1);
  EXPECT_EQ(stop(1), "3200 samples");
  mem->mic.hold_opens(false);
  EXPECT_TRUE(second.get());
}

// A take that does not come in time is not "too short": the stop says the recording could not be
// finished in time.
TEST_F(Press, ATakeThatDoesNotComeInTimeSaysSo) {
  mem->mic.hold_opens(true);
  press::begin(1);
  auto start = std::async(std::launch::async, [] { return press::start_recording(1, std::nullopt); });
  ASSERT_TRUE(testing_support::eventually([this] { return mem->mic.opens_waiting() == 1; }));
  // the release's take waits for the start, look by look on the clock
  auto released = std::async(std::launch::async, [] { press::take_at_release(1); });
  ASSERT_TRUE(testing_support::eventually([] { return manual().sleepers() >= 1; }));
  auto stopped = std::async(std::launch::async, [] { return press::take(1); });
  ASSERT_TRUE(testing_support::eventually([] { return manual().sleepers() >= 2; }));
  manual().advance(press::TAKE_LIMIT);
  auto r = stopped.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), press::NOT_TAKEN_IN_TIME);
  mem->mic.hold_opens(false);
  while (released.wait_for(1ms) != std::future_status::ready) manual().advance(50ms);
  EXPECT_TRUE(start.get());
}

// A failed dictation's recording stays with its own press: a newer press neither empties it nor takes it.
TEST_F(Press, AFailedRecordingBelongsToItsPress) {
  press::begin(1);
  press::keep_failed(1, "/nowhere/one.wav");
  press::begin(2);
  EXPECT_FALSE(press::end(1));  // a bail keeps it for its "Try again"
  EXPECT_EQ(press::take_failed(2), std::nullopt);
  EXPECT_EQ(press::take_failed(1), "/nowhere/one.wav");
  EXPECT_EQ(press::take_failed(1), std::nullopt);  // handed out once
}

}  // namespace
