// The push-to-talk state machine alone: sequences of shortcut events, watchdogs, recoveries and error
// notices, and what the shortcut module is told to do at each step.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dictation/push_to_talk.hpp"

namespace {

using push_to_talk::Action;
using os::KeyState;

constexpr push_to_talk::Shortcuts IDS{.dictation = 100, .answer = 200};
constexpr std::uint32_t OTHER = 300;

// Carries out a step the way the shortcut module does and writes what came out of it.
struct Machine {
  push_to_talk::State state;
  std::vector<std::uint64_t> watchdogs;  // generation handed to the watchdog of each accepted press

  // Takes one step written as a verb and an argument, such as "press D", and returns what it led
  // to. A dash means the event had no effect. An unknown verb gives "?", which no expected outcome
  // contains, so a misspelt step in the table fails its sequence.
  std::string step(const std::string& s) {
    std::istringstream in(s);
    std::string verb, arg;
    in >> verb >> arg;
    if (verb == "press" || verb == "release") {
      const std::uint32_t id = arg == "D" ? IDS.dictation : arg == "H" ? IDS.answer : OTHER;
      switch (push_to_talk::classify(IDS, id, verb == "press" ? KeyState::pressed : KeyState::released)) {
        case Action::none: return "-";
        case Action::force_answer: return "answer";
        case Action::stop_dictation: return push_to_talk::end_press(state) ? "stopped" : "-";
        case Action::start_dictation: {
          auto gen = push_to_talk::begin_press(state);
          if (!gen) return "-";
          // Only accepted presses are stored, so "watchdog 2" means the second start, not the
          // second key event. Asking for a start that never happened makes at() throw
          // std::out_of_range.
          watchdogs.push_back(*gen);
          return "started";
        }
      }
    }
    if (verb == "watchdog") {
      // the watchdog of the n-th accepted press (1-based), after its 120 seconds
      return push_to_talk::watchdog_expired(state, watchdogs.at(std::stoul(arg) - 1)) ? "stopped" : "-";
    }
    if (verb == "wake" || verb == "unlock") return push_to_talk::end_press(state) ? "stopped" : "-";
    // drop_press ends the press, but the outcome is "dropped" and not "stopped": no stop goes with
    // it, and a release that follows finds nothing held.
    if (verb == "error") return push_to_talk::drop_press(state) ? "dropped" : "-";
    return "?";
  }
};

// steps and outcomes run in parallel, one outcome for each step. The whole lists are compared, so
// a missing outcome fails the sequence as well.
struct Sequence {
  const char* name;
  std::vector<std::string> steps;
  std::vector<std::string> outcomes;
  bool held_after;
};

// In the sequence with an old watchdog the first press gets generation 1, its release raises it to
// 2 and the second press gets 3. Watchdog 1 still carries 1, so it leaves the held press alone;
// watchdog 2 carries 3 but comes after the release and finds nothing to stop.
const std::vector<Sequence> SEQUENCES = {
    {"press and release", {"press D", "release D"}, {"started", "stopped"}, false},
    {"key repeats while held give one start",
     {"press D", "press D", "press D", "release D"},
     {"started", "-", "-", "stopped"},
     false},
    {"a release without a press does nothing", {"release D"}, {"-"}, false},
    {"a second release does nothing", {"press D", "release D", "release D"}, {"started", "stopped", "-"}, false},
    {"the answer shortcut never touches push-to-talk",
     {"press D", "press H", "release H", "press H", "release D"},
     {"started", "answer", "-", "answer", "stopped"},
     false},
    {"an unknown identity does nothing", {"press X", "release X", "press D", "release X"}, {"-", "-", "started", "-"},
     true},
    {"the watchdog ends a press held for 120 s, and the release then does nothing",
     {"press D", "watchdog 1", "release D"},
     {"started", "stopped", "-"},
     false},
    {"an old watchdog leaves a newer press alone",
     {"press D", "release D", "press D", "watchdog 1", "release D", "watchdog 2"},
     {"started", "stopped", "started", "-", "stopped", "-"},
     false},
    {"wake ends a held press once", {"press D", "wake", "release D", "watchdog 1"}, {"started", "stopped", "-", "-"},
     false},
    {"unlock with nothing held does nothing, and a later press works",
     {"unlock", "press D", "release D"},
     {"-", "started", "stopped"},
     false},
    {"an error notice forgets the press without a stop", {"press D", "error", "release D", "watchdog 1"},
     {"started", "dropped", "-", "-"}, false},
    {"after an error notice a new press starts", {"press D", "error", "press D", "release D"},
     {"started", "dropped", "started", "stopped"}, false},
    {"an error notice with nothing held does nothing", {"error", "press D"}, {"-", "started"}, true},
    {"a recovery and the watchdog of the same press stop it once",
     {"press D", "unlock", "watchdog 1", "press D", "watchdog 2", "release D"},
     {"started", "stopped", "-", "started", "stopped", "-"},
     false},
};

TEST(PushToTalk, SequencesOfEvents) {
  for (const auto& seq : SEQUENCES) {
    SCOPED_TRACE(seq.name);
    Machine m;
    std::vector<std::string> got;
    for (const auto& s : seq.steps) got.push_back(m.step(s));
    EXPECT_EQ(got, seq.outcomes);
    EXPECT_EQ(m.state.press_active.load(), seq.held_after);
  }
}

// The generation becomes 1 on the press, stays 1 on the repeat, becomes 2 on the release and 3 on
// the next press, and stays 3 when an error drops that press. presses counts accepted starts only,
// so the repeat is left out and it ends at 2.
TEST(PushToTalk, EveryStartAndEveryEndRaisesTheGenerationOnce) {
  Machine m;
  EXPECT_EQ(m.step("press D"), "started");
  EXPECT_EQ(m.state.generation.load(), 1u);
  EXPECT_EQ(m.watchdogs, std::vector<std::uint64_t>{1});
  m.step("press D");  // repeat
  EXPECT_EQ(m.state.generation.load(), 1u);
  m.step("release D");
  EXPECT_EQ(m.state.generation.load(), 2u);
  m.step("press D");
  m.step("error");  // no raise
  EXPECT_EQ(m.state.generation.load(), 3u);
  EXPECT_EQ(m.state.presses.load(), 2u);
}

TEST(PushToTalk, HideActsOnlyWithoutANewerOrHeldPress) {
  Machine m;
  m.step("press D");
  m.step("release D");
  // The count is 1 here. The next accepted press makes it 2 and a release does not lower it, so
  // the hide stays refused after that release.
  const auto then = m.state.presses.load();
  EXPECT_TRUE(push_to_talk::hide_may_act(m.state, then));
  m.step("press D");  // a newer press, still held
  EXPECT_FALSE(push_to_talk::hide_may_act(m.state, then));
  m.step("release D");  // released again: still newer than the hide
  EXPECT_FALSE(push_to_talk::hide_may_act(m.state, then));
  // a hide set while a press is held does not act while that press lasts
  m.step("press D");
  // Both counts are equal at this point, 3 and 3, so it is the held press alone that makes the
  // answer false.
  EXPECT_FALSE(push_to_talk::hide_may_act(m.state, m.state.presses.load()));
}

TEST(PushToTalk, RacingEndsStopAPressExactlyOnce) {
  // A release, a watchdog and a recovery racing on one press: exactly one of them ends it.
  for (int round = 0; round < 200; ++round) {
    // Each round has a fresh state. The threads hold references to s, gen and stops, so they must
    // all be joined before the round ends. Each racer adds 1 if it ended the press and 0 if it
    // came too late.
    push_to_talk::State s;
    auto gen = push_to_talk::begin_press(s);
    ASSERT_TRUE(gen);
    std::atomic<int> stops{0};
    std::vector<std::thread> racers;
    racers.emplace_back([&] { stops += push_to_talk::end_press(s).has_value(); });
    racers.emplace_back([&] { stops += push_to_talk::watchdog_expired(s, *gen); });
    racers.emplace_back([&] { stops += push_to_talk::end_press(s).has_value(); });
    for (auto& t : racers) t.join();
    EXPECT_EQ(stops.load(), 1);
    EXPECT_FALSE(s.press_active.load());
  }
}

}  // namespace
