#pragma once
// The push-to-talk state of dictation, as a pure unit: which shortcut events start or end a press, and
// which of the press's watchdogs, recoveries and error notices may end it. It knows nothing of windows,
// events, the tray or the display; the shortcut module carries out what it answers.
//
// A press starts and ends exactly once whatever races: the active flag changes only by atomic exchange
// and the generation counter (raised at every start and every end) lets a watchdog tell whether the
// press it was made for is still the current one.

#include <atomic>
#include <cstdint>
#include <optional>

#include "os/os.hpp"

namespace push_to_talk {

struct State {
  std::atomic<bool> press_active{false};
  std::atomic<std::uint64_t> generation{0};
  // Presses begun so far: a pending overlay hide acts only when no press began after it was set.
  std::atomic<std::uint64_t> presses{0};
};

// The identities of the two registered shortcuts.
struct Shortcuts {
  std::uint32_t dictation = 0;
  std::uint32_t answer = 0;
};

// What one shortcut event asks for.
enum class Action {
  none,
  start_dictation,  // an accepted press: the carrier saves the foreground, shows the overlay, …
  stop_dictation,   // the dictation shortcut's release: end the press if one is held
  force_answer,     // the answer shortcut's press: ask the running interview for an answer
};

// Only the dictation shortcut's release ends a press; every press of the answer shortcut asks for an
// answer, whatever the push-to-talk state; other identities do nothing.
Action classify(const Shortcuts& ids, std::uint32_t id, os::KeyState state);

// Begins a press. Answers the generation its watchdog must hold, or nothing when a press is held
// already (a key repeat or a second press), which changes nothing.
std::optional<std::uint64_t> begin_press(State& s);

// Ends the held press: its number when this call ended it (the carrier then tells everyone once);
// nothing when none was held.
std::optional<std::uint64_t> end_press(State& s);

// The watchdog of the press that began with `generation`: ends that press only if nothing started or
// ended a press since. True when it ended it.
bool watchdog_expired(State& s, std::uint64_t generation);

// An error notice: forgets a held press without raising the generation, so neither its release nor its
// watchdog will end it (no "stopped" notice follows). True when a press was held.
bool drop_press(State& s);

// A pending hide set when `presses_then` presses had begun acts only if no press began since and none is
// held now.
bool hide_may_act(const State& s, std::uint64_t presses_then);

}  // namespace push_to_talk
