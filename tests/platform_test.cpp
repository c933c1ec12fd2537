// The capture and update gate, with real threads where the order of events matters.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <thread>

#include "audio.hpp"
#include "interview_assist.hpp"
#include "lib.hpp"
#include "meeting_capture.hpp"
#include "meeting_transcription.hpp"
#include "platform.hpp"
#include "session_mic.hpp"

namespace {

using namespace std::chrono_literals;

// The refusal begin_capture gives while an install is flagged. Tests compare the whole text, so a
// change of wording in the gate has to be made here as well.
constexpr std::string_view UPDATING = "An update is being installed. Retry after it finishes.";
// Returned for running activity and also for a second begin_update_install during an install, so
// this text alone does not tell the two causes apart.
constexpr std::string_view FINISH = "Finish recording, interview, or meeting processing before installing or restarting.";
constexpr std::string_view BROKEN = "Update state unavailable";

// The activity flags belong to the whole process, so they are cleared before and after each test.
// The gate is a member and therefore new for each test: one that a test breaks for good cannot
// affect the next. The process-wide platform::UPDATE_GATE is not reset here.
class Gate : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    audio::IS_RECORDING = false;
    meeting_capture::IS_MEETING_CAPTURING = false;
    session_mic::IS_SESSION_MIC_RECORDING = false;
    interview_assist::IS_INTERVIEW_ACTIVE = false;
    // This one is a count rather than a flag: zero means idle, and the tests below treat both 1
    // and 2 as activity.
    meeting_transcription::PROCESSING = 0;
  }
  platform::Gate gate;
};

TEST_F(Gate, EachKindOfActivityBlocksAnInstall) {
  struct Case {
    const char* name;
    std::function<void()> start;
  };
  const std::vector<Case> cases = {
      {"dictation", [] { audio::IS_RECORDING = true; }},
      {"meeting capture", [] { meeting_capture::IS_MEETING_CAPTURING = true; }},
      {"session microphone", [] { session_mic::IS_SESSION_MIC_RECORDING = true; }},
      {"interview", [] { interview_assist::IS_INTERVIEW_ACTIVE = true; }},
      {"meeting transcription", [] { meeting_transcription::PROCESSING = 1; }},
  };
  // Each kind runs with the others cleared, so its own flag must be what causes the refusal.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    EXPECT_FALSE(platform::get_capture_activity());
    c.start();
    EXPECT_TRUE(platform::get_capture_activity());
    auto r = gate.begin_update_install();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), FINISH);
    EXPECT_FALSE(gate.installing());
    clear();
    // Succeeds only if the refusal above left no install flag behind. Ending it again matters too,
    // or the next case would be refused because of the install and not its own activity.
    ASSERT_TRUE(gate.begin_update_install().has_value());
    ASSERT_TRUE(gate.end_update_install().has_value());
  }
}

TEST_F(Gate, InstallFlagRefusesCapturesUntilEnded) {
  ASSERT_TRUE(gate.begin_update_install().has_value());
  auto second = gate.begin_update_install();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), FINISH);

  auto capture = gate.begin_capture();
  ASSERT_FALSE(capture.has_value());
  EXPECT_EQ(capture.error(), UPDATING);

  ASSERT_TRUE(gate.end_update_install().has_value());
  // The returned hold is a temporary, released at the end of this statement.
  EXPECT_TRUE(gate.begin_capture().has_value());
}

TEST_F(Gate, EndWithoutBeginChangesNothing) {
  ASSERT_TRUE(gate.end_update_install().has_value());
  EXPECT_FALSE(gate.installing());
  EXPECT_TRUE(gate.begin_capture().has_value());
}

TEST_F(Gate, AnInstallWaitsForAStartAndThenSeesItsFlag) {
  std::latch held(1);
  std::promise<void> release;
  std::thread start([&] {
    // The hold lives until the lambda returns, so the recording flag is already up when the gate
    // is released.
    auto hold = gate.begin_capture();
    ASSERT_TRUE(hold.has_value());
    audio::IS_RECORDING = true;  // a start raises its flag while it holds the gate
    held.count_down();
    release.get_future().wait();
  });
  // Without this wait the install could reach the gate first, find no activity and succeed.
  held.wait();
  auto install = std::async(std::launch::async, [&] { return gate.begin_update_install(); });
  EXPECT_EQ(install.wait_for(50ms), std::future_status::timeout) << "the install must wait for the start";
  // Releasing lets the thread return and drop its hold. The waiting install then gets the gate,
  // reads the raised flag and answers FINISH.
  release.set_value();
  start.join();
  auto r = install.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), FINISH);
  EXPECT_FALSE(gate.installing());
}

TEST_F(Gate, ACaptureDuringAnInstallIsRefusedOnEveryThread) {
  ASSERT_TRUE(gate.begin_update_install().has_value());
  std::vector<std::future<std::string>> starts;
  for (int i = 0; i < 8; ++i) {
    starts.push_back(std::async(std::launch::async, [&] {
      auto r = gate.begin_capture();
      if (r) {
        audio::IS_RECORDING = true;
        return std::string("started");
      }
      return r.error();
    }));
  }
  for (auto& s : starts) EXPECT_EQ(s.get(), UPDATING);
  // A refused start returns before raising its flag, so eight refusals must leave it down.
  EXPECT_FALSE(audio::IS_RECORDING);
}

// The hold is destroyed while the exception unwinds the stack, which marks the gate as broken,
// much like a poisoned lock. From then on all three operations answer BROKEN, even ending an
// install.
TEST_F(Gate, AnExceptionWhileHeldBreaksTheGateForGood) {
  try {
    auto hold = gate.begin_capture();
    ASSERT_TRUE(hold.has_value());
    throw std::runtime_error("start failed abnormally");
  } catch (const std::runtime_error&) {
  }
  auto capture = gate.begin_capture();
  ASSERT_FALSE(capture.has_value());
  EXPECT_EQ(capture.error(), BROKEN);
  EXPECT_EQ(gate.begin_update_install().error(), BROKEN);
  EXPECT_EQ(gate.end_update_install().error(), BROKEN);
}

TEST_F(Gate, AReleasedHoldDoesNotBreakTheGateDuringUnwinding) {
  // A hold released before an exception is thrown (or one moved from) leaves the gate usable.
  try {
    { auto hold = gate.begin_capture(); }
    // The inner scope has already destroyed the hold, so no exception was in flight when it was
    // released.
    throw std::runtime_error("later failure");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(gate.begin_capture().has_value());
}

// The last argument of lib::call names the calling window. The commands act on the process-wide
// gate, so the install begun here must also be ended here.
TEST_F(Gate, CommandsFromAnotherWindowLeaveTheFlagAlone) {
  auto r = lib::call("begin_update_install", lib::json::object(), {"overlay"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "This action is not available from this window.");
  EXPECT_FALSE(platform::UPDATE_GATE.installing());

  ASSERT_TRUE(lib::call("begin_update_install", lib::json::object(), {"main"}).has_value());
  EXPECT_TRUE(platform::UPDATE_GATE.installing());
  EXPECT_EQ(platform::begin_capture().error(), UPDATING);
  ASSERT_TRUE(lib::call("end_update_install", lib::json::object(), {"main"}).has_value());
  EXPECT_FALSE(platform::UPDATE_GATE.installing());

  meeting_transcription::PROCESSING = 2;
  EXPECT_EQ(lib::call("get_capture_activity", lib::json::object(), {"main"}).value(), lib::json(true));
}

}  // namespace
