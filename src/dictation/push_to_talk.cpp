#include "dictation/push_to_talk.hpp"

namespace push_to_talk {

Action classify(const Shortcuts& ids, std::uint32_t id, os::KeyState state) {
  if (state == os::KeyState::released) return id == ids.dictation ? Action::stop_dictation : Action::none;
  if (id == ids.answer) return Action::force_answer;
  if (id == ids.dictation) return Action::start_dictation;
  return Action::none;
}

std::optional<std::uint64_t> begin_press(State& s) {
  if (s.press_active.exchange(true, std::memory_order_acq_rel)) return std::nullopt;
  s.presses.fetch_add(1, std::memory_order_acq_rel);
  return s.generation.fetch_add(1, std::memory_order_acq_rel) + 1;
}

std::optional<std::uint64_t> end_press(State& s) {
  if (!s.press_active.exchange(false, std::memory_order_acq_rel)) return std::nullopt;
  return s.generation.fetch_add(1, std::memory_order_acq_rel);
}

bool watchdog_expired(State& s, std::uint64_t generation) {
  // Claiming the generation first closes the gap between looking at the counter and ending the press, in
  // which a release and a new press could slip: the new press would raise the counter and fail the claim.
  if (!s.generation.compare_exchange_strong(generation, generation + 1, std::memory_order_acq_rel)) return false;
  return s.press_active.exchange(false, std::memory_order_acq_rel);
}

bool drop_press(State& s) { return s.press_active.exchange(false, std::memory_order_acq_rel); }

bool hide_may_act(const State& s, std::uint64_t presses_then) {
  return s.presses.load(std::memory_order_acquire) == presses_then &&
         !s.press_active.load(std::memory_order_acquire);
}

}  // namespace push_to_talk
