#include "dictation/press.hpp"

#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "core/config.hpp"
#include "core/debug_log.hpp"
#include "core/macos.hpp"
#include "core/timing.hpp"
#include "dictation/audio.hpp"
#include "shell/shell.hpp"
#include "testing_hooks.hpp"

namespace press {
namespace {

void log(std::string_view line) { debug_log::log(line); }

using Taken = std::expected<recorder::Take, std::string>;

struct Record {
  // begin() ran: the window below is the one in front at the press (nothing: none was)
  bool begun = false;
  std::optional<os::AppInfo> window;
  // the release's take: under way (nothing yet) or made
  bool taking = false;
  std::optional<Taken> taken;
  // a failed transcription's recording, not handed out yet
  std::optional<std::string> failed;
};

// The window a paste brought forward, and the one the user was in then.
struct Forwarded {
  os::AppInfo brought;
  std::optional<os::AppInfo> user;
};

struct Table {
  std::mutex mu;
  std::map<Number, Record> presses;  // by number: the oldest first
  Number pushed_out = 0;  // every press up to this one that the table lacks was pushed out
  std::optional<Forwarded> forward;
};
Table& TABLE() {
  static Table t;
  return t;
}

// What a pushed-out press leaves behind is let go outside the table's lock.
struct Gone {
  Number press = 0;
  bool recording = false;
  std::optional<std::string> failed;
};

void let_go(const std::vector<Gone>& gone) {
  for (const auto& g : gone) {
    if (g.recording && audio::holds(g.press)) (void)audio::abort_recording(g.press);
    if (g.failed) {
      log(fmt::format("[press] the failed recording of press {} was never asked for; it is removed", g.press));
      if (auto removed = config::remove_dictation_audio(*g.failed); !removed)
        log(fmt::format("[press] could not remove it: {}", removed.error()));
    }
  }
}

// Under the lock: the press's record, made when it is new (and pushing the oldest out past KEPT); nothing
// for a press pushed out already.
Record* touch(Table& t, Number press, std::vector<Gone>& gone) {
  if (auto it = t.presses.find(press); it != t.presses.end()) return &it->second;
  if (press <= t.pushed_out) return nullptr;
  Record* r = &t.presses[press];
  while (t.presses.size() > KEPT) {
    auto oldest = t.presses.begin();
    log(fmt::format("[press] press {} is pushed out by newer presses", oldest->first));
    gone.push_back({oldest->first, true, std::move(oldest->second.failed)});
    t.pushed_out = std::max(t.pushed_out, oldest->first);
    t.presses.erase(oldest);
  }
  return r;
}


// The press's window as a paste or Redo needs it: there, or why not.
std::expected<os::AppInfo, std::string> known_window(Number press) {
  auto w = window(press);
  if (!w) return std::unexpected(w.error());
  if (!*w) return std::unexpected(std::string(NO_WINDOW));
  return **w;
}

// The activation on the main thread, then the wait until the window is in front.
std::expected<void, std::string> activate(const os::AppInfo& app) {
  std::expected<void, std::string> asked;
  try {
    asked = shell::on_main([app] { return macos::activate(app); }).get();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!asked) return asked;
  // The window manager activates in its own time: wait until the window is in front, never paste into
  // another one.
  auto& clock = timing::clock();
  const auto limit = clock.steady_now() + ACTIVATION_LIMIT;
  for (;;) {
    const auto front = macos::frontmost();
    if (front && macos::same_window(*front, app)) break;
    if (clock.steady_now() >= limit) {
      log(fmt::format("[press] the window did not come to the front within {} ms",
                      std::chrono::duration_cast<std::chrono::milliseconds>(ACTIVATION_LIMIT).count()));
      return std::unexpected(std::string(NOT_IN_FRONT));
    }
    clock.sleep_for(std::chrono::milliseconds(10));
  }
  clock.sleep_for(SETTLE);
  return {};
}

// After a paste, the focus goes back to the window the user was in (unless the user moved on meanwhile),
// and this waits until it is there, up to ACTIVATION_LIMIT.
void give_back(const Forwarded& was) {
  if (!was.user) return;
  // the user moved on meanwhile: their choice stands
  if (const auto front = macos::frontmost(); front && !macos::same_window(*front, was.brought)) return;
  log("[press] the paste is done; the focus goes back to the window the user was in");
  try {
    if (auto back = shell::on_main([user = *was.user] { return macos::activate(user); }).get(); !back) {
      log(fmt::format("[press] the focus could not go back: {}", back.error()));
      return;
    }
  } catch (const std::exception& e) {
    log(fmt::format("[press] the focus could not go back: {}", e.what()));
    return;
  }
  auto& clock = timing::clock();
  const auto limit = clock.steady_now() + ACTIVATION_LIMIT;
  for (;;) {
    // the user's window, or another one the user went to meanwhile
    if (const auto front = macos::frontmost(); front && !macos::same_window(*front, was.brought)) return;
    if (clock.steady_now() >= limit) {
      log(fmt::format("[press] the window the user was in did not come back to the front within {} ms",
                      std::chrono::duration_cast<std::chrono::milliseconds>(ACTIVATION_LIMIT).count()));
      return;
    }
    clock.sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

void forget_presses() {
  auto& t = TABLE();
  std::lock_guard lock(t.mu);
  t.presses.clear();
  t.pushed_out = 0;
  t.forward.reset();
}

// ---- the window -------------------------------------------------------------------------------------

void begin(Number press) {
  auto& t = TABLE();
  std::vector<Gone> gone;
  {
    std::lock_guard lock(t.mu);
    // read under the lock, so that a paste's focus cannot come back between this read and the check below
    auto front = macos::frontmost();
    // The window a paste brought forward is the program's doing, and so is no window in front while the
    // window manager moves the focus to it or back: the press is meant for the user's window.
    if (t.forward && (!front || macos::same_window(*front, t.forward->brought))) {
      log(fmt::format("[press] press {} began while a paste had its window forward; it keeps the user's window",
                      press));
      front = t.forward->user;
    }
    if (Record* r = touch(t, press, gone)) {
      r->begun = true;
      r->window = std::move(front);
    }
  }
  let_go(gone);
}

std::expected<std::optional<os::AppInfo>, std::string> window(Number press) {
  auto& t = TABLE();
  std::lock_guard lock(t.mu);
  auto it = t.presses.find(press);
  if (it == t.presses.end()) {
    if (press <= t.pushed_out) return std::unexpected(std::string(WINDOW_FORGOTTEN));
    return std::optional<os::AppInfo>{};  // never begun: none was seen in front
  }
  return it->second.window;
}

std::expected<void, std::string> bring_forward(Number press) {
  auto app = known_window(press);
  if (!app) return std::unexpected(app.error());
  return activate(*app);
}

std::expected<Forward, std::string> Forward::bring(Number press) {
  auto app = known_window(press);
  if (!app) return std::unexpected(app.error());
  const auto front = macos::frontmost();
  Forward f;
  if (front && macos::same_window(*front, *app)) return f;  // already in front: nothing to give back
  log(fmt::format("[press] the window of press {} is not in front; bringing it forward", press));
  {
    auto& t = TABLE();
    std::lock_guard lock(t.mu);
    t.forward = Forwarded{*app, front};
  }
  f.active_ = true;
  if (auto done = activate(*app); !done) return std::unexpected(done.error());  // f gives the focus back
  return f;
}

Forward::Forward(Forward&& other) noexcept : active_(std::exchange(other.active_, false)) {}

Forward::~Forward() {
  if (!active_) return;
  auto& t = TABLE();
  std::optional<Forwarded> was;
  {
    std::lock_guard lock(t.mu);
    was = t.forward;
  }
  // The record stays until the focus is back: a press that begins meanwhile meets the window brought
  // forward, or none while the window manager switches, and is meant for the user's window all the same.
  // (Pastes run one at a time, so no newer one has a record yet.)
  if (was) give_back(*was);
  std::lock_guard lock(t.mu);
  t.forward.reset();
}

// ---- the recording ---------------------------------------------------------------------------------

std::expected<void, std::string> start_recording(Number press, std::optional<std::uint64_t> device_index) {
  auto& t = TABLE();
  std::vector<Gone> gone;
  bool known = false;
  {
    std::lock_guard lock(t.mu);
    known = touch(t, press, gone) != nullptr;
  }
  let_go(gone);
  if (!known) return std::unexpected(std::string(RECORDING_DROPPED));
  return audio::start_recording_blocking(device_index, press);
}

void take_at_release(Number press) {
  auto& t = TABLE();
  std::vector<Gone> gone;
  {
    // a press whose start has not come yet is left to its stop, which waits for that start
    if (!audio::holds(press)) return;
    std::lock_guard lock(t.mu);
    Record* r = touch(t, press, gone);
    if (!r || r->taking || r->taken) return;
    r->taking = true;
  }
  let_go(gone);
  log(fmt::format("[press] the release of press {} takes its recording", press));
  Taken taken = audio::take_recording(press);
  std::lock_guard lock(t.mu);
  auto it = t.presses.find(press);
  if (it == t.presses.end() || !it->second.taking) return;  // pushed out or ended meanwhile
  it->second.taking = false;
  it->second.taken = std::move(taken);
}

std::expected<recorder::Take, std::string> take(Number press) {
  auto& t = TABLE();
  std::vector<Gone> gone;
  bool mine = false;
  {
    std::lock_guard lock(t.mu);
    Record* r = touch(t, press, gone);
    if (!r) {
      log(fmt::format("[press] the recording of press {} was let go: the press was pushed out", press));
      return std::unexpected(std::string(RECORDING_DROPPED));
    }
    if (r->taken) return std::exchange(r->taken, std::nullopt).value();
    if (!r->taking) mine = r->taking = true;
  }
  let_go(gone);
  if (mine) {
    Taken taken = audio::take_recording(press);
    std::lock_guard lock(t.mu);
    if (auto it = t.presses.find(press); it != t.presses.end()) it->second.taking = false;
    return taken;
  }
  auto& clock = timing::clock();
  const auto limit = clock.steady_now() + TAKE_LIMIT;
  for (;;) {
    {
      std::lock_guard lock(t.mu);
      auto it = t.presses.find(press);
      if (it == t.presses.end()) {
        log(fmt::format("[press] the recording of press {} was let go: the press was pushed out", press));
        return std::unexpected(std::string(RECORDING_DROPPED));
      }
      if (it->second.taken) return std::exchange(it->second.taken, std::nullopt).value();
      if (!it->second.taking) return std::unexpected(std::string(recorder::TOO_SHORT));  // ended meanwhile
    }
    if (clock.steady_now() >= limit) break;
    clock.sleep_for(std::chrono::milliseconds(10));
  }
  log(fmt::format("[press] the recording of press {} was not taken within {} s", press, TAKE_LIMIT.count()));
  return std::unexpected(std::string(NOT_TAKEN_IN_TIME));
}

// ---- a failed dictation's recording -----------------------------------------------------------------

void keep_failed(Number press, std::string path) {
  auto& t = TABLE();
  std::vector<Gone> gone;
  {
    std::lock_guard lock(t.mu);
    if (Record* r = touch(t, press, gone)) {
      if (r->failed) gone.push_back({press, false, std::exchange(r->failed, std::nullopt)});
      r->failed = std::move(path);
    } else {
      gone.push_back({press, false, std::move(path)});
    }
  }
  let_go(gone);
}

std::optional<std::string> take_failed(Number press) {
  auto& t = TABLE();
  std::lock_guard lock(t.mu);
  auto it = t.presses.find(press);
  if (it == t.presses.end()) return std::nullopt;
  return std::exchange(it->second.failed, std::nullopt);
}

// ---- the end ----------------------------------------------------------------------------------------

bool end(Number press) {
  auto& t = TABLE();
  bool dropped = false;
  {
    std::lock_guard lock(t.mu);
    if (auto it = t.presses.find(press); it != t.presses.end()) {
      dropped = it->second.taken.has_value();
      it->second.taken.reset();
      it->second.taking = false;
    }
  }
  if (audio::holds(press)) dropped = audio::abort_recording(press) || dropped;
  return dropped;
}

}  // namespace press
