#include "dictation/hotkey.hpp"

#include <cmath>
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "core/config.hpp"
#include "dictation/press.hpp"
#include "core/debug_log.hpp"
#include "core/events.hpp"
#include "core/exec.hpp"
#include "core/macos.hpp"
#include "core/timers.hpp"
#include "core/timing.hpp"
#include "core/tray.hpp"

namespace hotkey {

// The watchdog's end: only for the press it was made for (see push_to_talk::watchdog_expired).
void stop_recording_for(std::uint64_t generation);

namespace {

// The push-to-talk state.
push_to_talk::State PRESS;
// Set once by init (the application is up). Recovery does nothing before.
std::atomic<bool> APP{false};
std::atomic<void (*)()> MEETING_WAKE_RECOVERY{nullptr};
std::atomic<ForceAnswer> FORCE_ANSWER{nullptr};
// The dictation shortcut's identity, and whether its key is down now: set on the shortcut facility's own
// thread, before the event waits its turn on the main thread, so a paste asks the freshest answer.
std::atomic<std::uint32_t> DICTATION_ID{0};
std::atomic<bool> KEY_HELD{false};

constexpr std::string_view OVERLAY = "overlay";
// Until an interview runs there is none to ask; this is the interview's own answer for that case.
constexpr std::string_view NO_INTERVIEW = "No active interview session";

struct Registration {
  std::string text;
  os::Chord dictation;
  os::Chord answer;
};

// Touched on the main thread only (registration, events, re-registration).
std::optional<Registration>& registration() {
  static std::optional<Registration> slot;
  return slot;
}

bool overlay_exists() { return shell::window(OVERLAY).has_value(); }

void start_press(std::uint64_t generation) {
  // the press's record begins with the window its text goes to, whatever is in front by the time it is pasted
  press::begin(generation);
  tray::set_recording_state(true);
  shell::emit(events::RECORDING_STARTED, nlohmann::json{{"press", generation}});
  if (overlay_exists()) {
    position_overlay_on_cursor();
    macos::show_without_focus(OVERLAY);
    shell::emit(events::OVERLAY_STATE, "recording");
  }
  // acts only for this press; a newer press is left alone (see push_to_talk::watchdog_expired)
  (void)timers::after(WATCHDOG_AFTER, [generation] { stop_recording_for(generation); });
}

// The interview may take its time to answer: never on the main thread, on the task pool.
void force_answer_thread() {
  try {
    exec::post_pool([] {
      auto fn = FORCE_ANSWER.load();
      auto r = fn ? fn() : std::expected<void, std::string>(std::unexpected(std::string(NO_INTERVIEW)));
      if (!r) debug_log::log("[interview] force_interview_answer_hotkey: " + r.error());
    });
  } catch (const std::system_error& e) {
    debug_log::log(fmt::format("[interview] force_interview_answer_hotkey: {}", e.what()));
  }
}

// Unregisters the dictation and the answer shortcut and registers both again; the record is unchanged.
void reregister() {
  auto& reg = registration();
  if (!reg) return;
  auto& shortcuts = os::backend().shortcuts;
  (void)shortcuts.unregister_chord(reg->dictation);
  (void)shortcuts.unregister_chord(reg->answer);
  if (auto ok = shortcuts.register_chord(reg->dictation); !ok)
    debug_log::log("[hotkey] wake recovery failed: " + ok.error());
  if (auto ok = shortcuts.register_chord(reg->answer); !ok)
    debug_log::log("[hotkey] answer wake recovery failed: " + ok.error());
}

void end_press_and_reregister() {
  stop_recording();
  try {
    shell::post_main(reregister);
  } catch (...) {
    // a loop that takes no more work: the shortcuts stay as they are
  }
}

}  // namespace

// ---- registration -------------------------------------------------------------------------------------

std::string rewrite(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const auto plus = text.find('+', start);
    auto token = text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    const auto first = token.find_first_not_of(" \t\r\n\f\v");
    const auto last = token.find_last_not_of(" \t\r\n\f\v");
    std::string_view core = first == std::string_view::npos ? std::string_view{} : token.substr(first, last - first + 1);
    std::string_view replaced = core;
    if (core == "Cmd" || core == "Command") replaced = "Super";
    else if (core == "Option") replaced = "Alt";
    if (replaced != core) {
      out += token.substr(0, first);
      out += replaced;
      out += token.substr(last + 1);
    } else {
      out += token;
    }
    if (plus == std::string_view::npos) break;
    out += '+';
    start = plus + 1;
  }
  return out;
}

std::expected<void, std::string> register_shortcut(std::string_view text) {
  const std::string rewritten = rewrite(text);
  auto dictation = os::parse_chord(rewritten);
  if (!dictation) return std::unexpected("Invalid shortcut: " + dictation.error());
  auto answer = os::parse_chord(ANSWER_SHORTCUT);
  if (!answer) return std::unexpected("Invalid shortcut: " + answer.error());
  if (dictation->id() == answer->id()) return std::unexpected(std::string(RESERVED));

  auto& shortcuts = os::backend().shortcuts;
  auto& reg = registration();
  if (!reg) {
    if (auto ok = shortcuts.open(); !ok) return std::unexpected(ok.error());
    if (auto ok = shortcuts.register_chord(*dictation); !ok) return std::unexpected("Shortcut unavailable: " + ok.error());
    if (auto ok = shortcuts.register_chord(*answer); !ok) {
      (void)shortcuts.unregister_chord(*dictation);
      return std::unexpected(ok.error());
    }
    reg = Registration{rewritten, std::move(*dictation), std::move(*answer)};
    DICTATION_ID.store(reg->dictation.id());
    return {};
  }

  if (dictation->id() == reg->dictation.id()) return {};
  if (auto ok = shortcuts.register_chord(*dictation); !ok) return std::unexpected("Shortcut unavailable: " + ok.error());
  if (auto ok = shortcuts.unregister_chord(reg->dictation); !ok) {
    (void)shortcuts.unregister_chord(*dictation);
    return std::unexpected(ok.error());
  }
  reg->dictation = std::move(*dictation);
  reg->text = rewritten;
  DICTATION_ID.store(reg->dictation.id());
  KEY_HELD.store(false);
  return {};
}

std::optional<std::string> registered_text() {
  const auto& reg = registration();
  if (!reg) return std::nullopt;
  return reg->text;
}

void init() {
  APP.store(true, std::memory_order_release);
  // The forwarder: every event the facility reports is handed to the main thread.
  os::backend().shortcuts.set_handler([](std::uint32_t id, os::KeyState state) {
    if (id != 0 && id == DICTATION_ID.load()) KEY_HELD.store(state == os::KeyState::pressed);
    try {
      shell::post_main([id, state] { handle_event(id, state); });
    } catch (...) {
      // the loop takes no more work (shutting down): the event is dropped
    }
  });
  // At start-up, on the main thread: the shortcut needs no token, and the secret store is not asked.
  const auto hotkey = config::read_without_tokens([](const config::Config& c) { return c.hotkey; });
  if (auto ok = register_shortcut(hotkey); !ok) debug_log::log("[hotkey] " + ok.error());
}

// ---- push-to-talk -------------------------------------------------------------------------------------

void handle_event(std::uint32_t chord_id, os::KeyState state) {
  const auto& reg = registration();
  if (!reg) return;
  const push_to_talk::Shortcuts ids{.dictation = reg->dictation.id(), .answer = reg->answer.id()};
  switch (push_to_talk::classify(ids, chord_id, state)) {
    case push_to_talk::Action::none: return;
    case push_to_talk::Action::stop_dictation: stop_recording(); return;
    case push_to_talk::Action::force_answer: force_answer_thread(); return;
    case push_to_talk::Action::start_dictation:
      if (auto generation = push_to_talk::begin_press(PRESS)) start_press(*generation);
      return;
  }
}

namespace {
// The press ended: its recording is taken now, off this thread, and kept for its stop; a newer press
// never has to wait for the page or the network before it records. Ended by the time limit, the key may
// still be down and the user still speaking: the pages and the overlay say so.
void announce_end(std::uint64_t press, bool by_limit = false) {
  tray::set_recording_state(false);
  nlohmann::json stopped{{"press", press}};
  if (by_limit) stopped["limit"] = true;
  shell::emit(events::RECORDING_STOPPED, stopped);
  if (overlay_exists()) shell::emit(events::OVERLAY_STATE, by_limit ? "limit" : "processing");
  try {
    exec::post_pool([press] { press::take_at_release(press); });
  } catch (const std::system_error& e) {
    debug_log::log(fmt::format("[hotkey] the recording of press {} is left to its stop: {}", press, e.what()));
  }
}
}  // namespace

void stop_recording() {
  if (auto press = push_to_talk::end_press(PRESS)) announce_end(*press);
}

void stop_recording_for(std::uint64_t generation) {
  if (push_to_talk::watchdog_expired(PRESS, generation)) announce_end(generation, true);
}

// ---- overlay ------------------------------------------------------------------------------------------

Point overlay_origin(const os::Monitor& m, double scale) {
  const auto scaled = [scale](int points) { return static_cast<std::int64_t>(std::trunc(points * scale)); };
  const std::int64_t width = m.width, height = m.height;
  const std::int64_t left = m.x + width / 2 - scaled(OVERLAY_WIDTH) / 2;
  const std::int64_t top = m.y + height - (scaled(OVERLAY_HEIGHT) + scaled(OVERLAY_BOTTOM_MARGIN));
  return {static_cast<int>(left), static_cast<int>(top)};
}

void position_overlay_on_cursor() {
  auto monitors = os::backend().screens.monitors();
  if (!monitors || monitors->empty()) return;
  // without a primary output the first one is the X server's primary by convention
  const os::Monitor* primary = &monitors->front();
  for (const auto& m : *monitors) {
    if (m.primary) {
      primary = &m;
      break;
    }
  }
  const auto info = shell::window(OVERLAY);
  const double scale = info && info->scale > 0 ? info->scale : 1.0;
  const auto at = overlay_origin(*primary, scale);
  // The shell places windows in points.
  (void)shell::set_window_position(OVERLAY, static_cast<int>(at.x / scale), static_cast<int>(at.y / scale));
}

// ---- recovery -------------------------------------------------------------------------------------------

void self_heal(std::string_view reason) {
  if (!APP.load(std::memory_order_acquire)) return;
  if (reason == "wake") {
    if (auto recover = MEETING_WAKE_RECOVERY.load()) recover();
  }
  end_press_and_reregister();
}

// ---- command bodies ----------------------------------------------------------------------------------------

std::expected<std::string, std::string> get_hotkey() {
  if (auto text = registered_text()) return *text;
  return std::unexpected(std::string(NOT_INITIALIZED));
}

std::expected<void, std::string> set_hotkey(std::string_view key) { return register_shortcut(key); }

nlohmann::json check_hotkey_conflict(std::string_view key) {
  if (os::parse_chord(key)) return nullptr;
  return std::string(CONFLICT_HINT);
}

void trigger_hotkey_self_heal() {
  if (!APP.load(std::memory_order_acquire)) return;
  end_press_and_reregister();
}

nlohmann::json get_last_foreground_app(std::uint64_t press) {
  if (auto w = press::window(press); w && *w && (*w)->name) return *(*w)->name;
  return nullptr;
}

bool dictation_key_held() { return KEY_HELD.load(); }

namespace {
// A release the facility never delivered (its grab was dropped and made again while the key was down)
// must not hold every later paste: the display is asked whether the key is still down.
bool release_lost() {
  const auto id = DICTATION_ID.load();
  if (id == 0) return false;
  const auto down = os::backend().shortcuts.is_down(id);
  if (!down || *down) return false;
  bool held = true;
  if (KEY_HELD.compare_exchange_strong(held, false))
    debug_log::log("[hotkey] the dictation shortcut's release was never delivered; its key is up");
  return true;
}
}  // namespace

std::expected<void, std::string> wait_for_release() {
  if (!KEY_HELD.load()) return {};
  if (release_lost()) return {};
  debug_log::log("[hotkey] waiting for the dictation shortcut's release");
  auto& clock = timing::clock();
  const auto limit = clock.steady_now() + RELEASE_LIMIT;
  auto ask_at = clock.steady_now() + RELEASE_CHECK_EVERY;
  while (KEY_HELD.load()) {
    const auto now = clock.steady_now();
    if (now >= limit) return std::unexpected(std::string(STILL_HELD));
    if (now >= ask_at) {
      if (release_lost()) break;
      ask_at = now + RELEASE_CHECK_EVERY;
    }
    clock.sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

void notify_overlay(std::string_view state) {
  // a microphone that stopped ends its press like any error, under its own words on the overlay
  const bool error = state == "error" || state == "mic-error";
  if (error) {
    // the press ends here, silently: its release and its watchdog will find nothing held
    (void)push_to_talk::drop_press(PRESS);
    tray::set_recording_state(false);
  }
  if (!overlay_exists()) return;
  shell::emit(events::OVERLAY_STATE, std::string(state));
  std::chrono::milliseconds delay{0};
  if (state == "done") delay = HIDE_AFTER_DONE;
  else if (error) delay = HIDE_AFTER_ERROR;
  else return;
  const auto presses_then = PRESS.presses.load(std::memory_order_acquire);
  (void)timers::after(delay, [delay, presses_then] {
    if (!push_to_talk::hide_may_act(PRESS, presses_then)) {
      debug_log::log(fmt::format("[overlay] Not hiding after {}ms delay: a newer press is under way", delay.count()));
      return;
    }
    debug_log::log(fmt::format("[overlay] Hiding after {}ms delay", delay.count()));
    (void)shell::hide_window(OVERLAY);
  });
}

bool is_press_active() { return PRESS.press_active.load(); }
std::uint64_t press_generation() { return PRESS.generation.load(); }
void set_meeting_wake_recovery(void (*recover)()) { MEETING_WAKE_RECOVERY.store(recover); }
void (*meeting_wake_recovery())() { return MEETING_WAKE_RECOVERY.load(); }
void set_force_answer(ForceAnswer force) { FORCE_ANSWER.store(force); }

void reset_for_tests() {
  registration().reset();
  APP.store(false);
  PRESS.press_active.store(false);
  PRESS.generation.store(0);
  PRESS.presses.store(0);
  MEETING_WAKE_RECOVERY.store(nullptr);
  FORCE_ANSWER.store(nullptr);
  DICTATION_ID.store(0);
  KEY_HELD.store(false);
}

}  // namespace hotkey
