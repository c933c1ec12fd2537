#include "dictation/clipboard.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "core/debug_log.hpp"
#include "core/macos.hpp"
#include "core/text.hpp"
#include "shell/shell.hpp"
#include "core/timing.hpp"
#include "dictation/hotkey.hpp"
#include "dictation/press.hpp"
#include "testing_hooks.hpp"

namespace clipboard {
namespace {

// How a terminal pastes in its default settings.
enum class TerminalPaste : std::uint8_t {
  control_shift_v,       // the clipboard
  shift_insert_primary,  // the primary selection (X Toolkit and rxvt family)
};

struct Terminal {
  std::string_view window_class;  // WM_CLASS class or instance name, lower case
  TerminalPaste paste;
};

constexpr Terminal TERMINALS[] = {
    {"alacritty", TerminalPaste::control_shift_v},
    {"blackbox", TerminalPaste::control_shift_v},
    {"com.mitchellh.ghostty", TerminalPaste::control_shift_v},
    {"com.raggesilver.blackbox", TerminalPaste::control_shift_v},
    {"contour", TerminalPaste::control_shift_v},
    {"cool-retro-term", TerminalPaste::control_shift_v},
    {"cosmic-term", TerminalPaste::control_shift_v},
    {"deepin-terminal", TerminalPaste::control_shift_v},
    {"eterm", TerminalPaste::shift_insert_primary},
    {"foot", TerminalPaste::control_shift_v},
    {"footclient", TerminalPaste::control_shift_v},
    {"ghostty", TerminalPaste::control_shift_v},
    {"gnome-terminal", TerminalPaste::control_shift_v},
    {"gnome-terminal-server", TerminalPaste::control_shift_v},
    {"guake", TerminalPaste::control_shift_v},
    {"hyper", TerminalPaste::control_shift_v},
    {"kgx", TerminalPaste::control_shift_v},
    {"kitty", TerminalPaste::control_shift_v},
    {"konsole", TerminalPaste::control_shift_v},
    {"lxterminal", TerminalPaste::control_shift_v},
    {"mate-terminal", TerminalPaste::control_shift_v},
    {"org.gnome.console", TerminalPaste::control_shift_v},
    {"org.gnome.ptyxis", TerminalPaste::control_shift_v},
    {"org.wezfurlong.wezterm", TerminalPaste::control_shift_v},
    {"ptyxis", TerminalPaste::control_shift_v},
    {"qterminal", TerminalPaste::control_shift_v},
    {"roxterm", TerminalPaste::control_shift_v},
    {"rxvt", TerminalPaste::shift_insert_primary},
    {"sakura", TerminalPaste::control_shift_v},
    {"st", TerminalPaste::control_shift_v},
    {"st-256color", TerminalPaste::control_shift_v},
    {"tabby", TerminalPaste::control_shift_v},
    {"terminator", TerminalPaste::control_shift_v},
    {"terminology", TerminalPaste::control_shift_v},
    {"termite", TerminalPaste::control_shift_v},
    {"tilda", TerminalPaste::control_shift_v},
    {"tilix", TerminalPaste::control_shift_v},
    {"urxvt", TerminalPaste::shift_insert_primary},
    {"uxterm", TerminalPaste::shift_insert_primary},
    {"warp", TerminalPaste::control_shift_v},
    {"dev.warp.warp", TerminalPaste::control_shift_v},
    {"wezterm", TerminalPaste::control_shift_v},
    {"xfce4-terminal", TerminalPaste::control_shift_v},
    {"xterm", TerminalPaste::shift_insert_primary},
    {"yakuake", TerminalPaste::control_shift_v},
    {"zutty", TerminalPaste::control_shift_v},
};

const Terminal* find_terminal(std::string_view window_class) {
  const auto name = text::ascii_lower(window_class);
  for (const auto& t : TERMINALS)
    if (t.window_class == name) return &t;
  return nullptr;
}

const Terminal* terminal_in_front(const std::optional<os::AppInfo>& front) {
  if (!front) return nullptr;
  if (auto* t = find_terminal(front->id)) return t;
  return front->name ? find_terminal(*front->name) : nullptr;
}

bool accessibility_granted() { return macos::permission_status().accessibility == os::Access::granted; }

}  // namespace

bool is_terminal(std::string_view window_class) { return find_terminal(window_class) != nullptr; }

os::Selection paste_selection(const std::optional<os::AppInfo>& front) {
  const auto* t = terminal_in_front(front);
  return t && t->paste == TerminalPaste::shift_insert_primary ? os::Selection::primary : os::Selection::clipboard;
}

std::expected<std::string, std::string> chord_for(char key, const std::optional<os::AppInfo>& front) {
  const auto* terminal = terminal_in_front(front);
  const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(key)));
  if (!terminal) return fmt::format("Control+{}", upper);
  if (upper == 'Z') return std::unexpected(std::string(NO_UNDO_IN_TERMINAL));
  if (upper == 'V' && terminal->paste == TerminalPaste::shift_insert_primary) return std::string("Shift+Insert");
  return fmt::format("Control+Shift+{}", upper);
}

std::expected<void, std::string> press_shortcut(char key) {
  if (!shell::on_main_thread()) return std::unexpected(std::string(NOT_MAIN_THREAD));
  auto& backend = os::backend();
  auto chord = chord_for(key, backend.foreground.frontmost());
  if (!chord) return std::unexpected(chord.error());
  return backend.keys.send(*chord);
}

std::expected<void, std::string> send_shortcut(char key) {
  if (!accessibility_granted()) return std::unexpected(std::string(KEYS_NEED_ACCESSIBILITY));

  // A keystroke the caller no longer waits for must not arrive later, at some random moment. A task the
  // loop drops unrun breaks its promise: the caller hears that it was cancelled.
  struct Task {
    std::promise<std::expected<void, std::string>> reply;
    // 0 waiting, 1 running, 2 abandoned by the caller
    std::shared_ptr<std::atomic<int>> phase = std::make_shared<std::atomic<int>>(0);
    char key = 0;
  };
  auto task = std::make_shared<Task>();
  task->key = key;
  auto phase = task->phase;
  auto answer = task->reply.get_future();
  // The limit runs from before the hand-over, so it never starts late behind a slow scheduler.
  auto& clock = timing::clock();
  const auto deadline = clock.steady_now() + KEYSTROKE_LIMIT;
  try {
    shell::post_main([task = std::move(task)] {
      int waiting = 0;
      if (!task->phase->compare_exchange_strong(waiting, 1)) return;
      task->reply.set_value(press_shortcut(task->key));
    });
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Failed to schedule keyboard shortcut: {}", e.what()));
  }

  // Waited for on the injectable clock, so the limit can be tested without waiting for it.
  for (;;) {
    if (answer.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready) break;
    if (clock.steady_now() >= deadline) {
      int waiting = 0;
      if (phase->compare_exchange_strong(waiting, 2)) return std::unexpected(std::string(TIMED_OUT));
      break;  // it is being sent right now: its answer comes at once
    }
  }
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return std::unexpected(std::string(CANCELLED));
  }
}

namespace {

std::string_view name_of(os::Selection which) {
  return which == os::Selection::primary ? "primary selection" : "clipboard";
}

enum class Read : std::uint8_t { by_target, by_someone, not_read };

// After the keystroke: by_target once the target fetched the text and then left it alone for
// SETTLE_AFTER_READ; not_read when no fetch came within RESTORE_LIMIT. Where the clipboard does not name
// who fetched, any fetch counts (by_someone: a clipboard manager's as well as the target's).
Read wait_until_read(os::Clipboard& board, std::uint64_t window, const os::ClipboardFetches& before) {
  const bool named = before.by_window.has_value();
  auto count = [named](const os::ClipboardFetches& f) { return named ? f.by_window.value_or(0) : f.all; };
  auto& clock = timing::clock();
  const auto limit = clock.steady_now() + RESTORE_LIMIT;
  auto seen = count(before);
  std::optional<std::chrono::steady_clock::time_point> last_read;
  for (;;) {
    const auto now = clock.steady_now();
    // a fetch past the limit no longer holds the text: a reader that never stops must not either
    const auto f = board.fetches(window);
    if (const auto n = f ? count(*f) : seen; n != seen && now < limit) {
      // what the settle must cover: the gap between one reader's fetches
      if (last_read)
        debug_log::log(fmt::format("[paste] fetched again, {} ms after the fetch before",
                                   std::chrono::duration_cast<std::chrono::milliseconds>(now - *last_read).count()));
      seen = n;
      last_read = now;
    }
    if (last_read ? now - *last_read >= SETTLE_AFTER_READ : now >= limit)
      return !last_read ? Read::not_read : named ? Read::by_target : Read::by_someone;
    clock.sleep_for(std::chrono::milliseconds(10));
  }
}

// Puts the former contents back where the dictated text still is; a copy made meanwhile is kept.
void bring_back(os::Clipboard& board, const std::vector<os::Selection>& used, std::vector<os::ClipboardContents>& saved) {
  for (std::size_t i = 0; i < used.size(); ++i) {
    auto r = board.restore(used[i], std::move(saved[i]));
    if (!r)
      debug_log::log(fmt::format("[paste] the former {} could not be brought back: {}", name_of(used[i]), r.error()));
    else if (*r == os::Restored::left_to_new_owner)
      debug_log::log(fmt::format("[paste] something else was copied to the {} during the paste; it is kept and the "
                                 "former contents are not brought back",
                                 name_of(used[i])));
  }
}

// SET_ASIDE_CAP, unless a test holds it smaller (SetAsideCap).
std::atomic<std::size_t> SET_ASIDE_LIMIT{SET_ASIDE_CAP};

}  // namespace

SetAsideCap::SetAsideCap(std::size_t bytes) : before_(SET_ASIDE_LIMIT.exchange(bytes)) {}
SetAsideCap::~SetAsideCap() { SET_ASIDE_LIMIT.store(before_); }

std::expected<Pasted, std::string> paste_blocking(std::string_view text) {
  if (!accessibility_granted()) return std::unexpected(std::string(PASTE_NEEDS_ACCESSIBILITY));
  auto& backend = os::backend();
  auto& board = backend.clipboard;
  const auto front = backend.foreground.frontmost();
  // Terminals that paste the primary selection get the text there as well; the clipboard always has it.
  std::vector<os::Selection> used{os::Selection::clipboard};
  if (paste_selection(front) == os::Selection::primary) used.push_back(os::Selection::primary);
  // What cannot be set aside whole is not pasted over: the user's copy never comes back in part.
  std::vector<os::ClipboardContents> saved;
  std::size_t room = SET_ASIDE_LIMIT.load();
  for (auto which : used) {
    auto got = board.save(which, room);
    if (!got) {
      debug_log::log(fmt::format("[paste] what is on the {} could not be set aside ({}{}); nothing is pasted",
                                 name_of(which), got.error().too_large ? "larger than the cap: " : "",
                                 got.error().detail));
      return std::unexpected(std::string(got.error().too_large ? TOO_LARGE : NOT_SET_ASIDE));
    }
    room -= got->size();
    saved.push_back(std::move(*got));
  }
  for (std::size_t i = 0; i < used.size(); ++i) {
    if (auto ok = board.write_text(text, used[i], os::Keeping::passing); !ok) {
      debug_log::log("[paste] failed to set clipboard text: " + ok.error());
      used.resize(i);
      bring_back(board, used, saved);
      return std::unexpected("Failed to set clipboard text: " + ok.error());
    }
  }
  auto& clock = timing::clock();
  clock.sleep_for(BEFORE_KEYSTROKE);
  const std::uint64_t window = front ? front->window : 0;
  // counted before the keystroke: a clipboard manager's fetch right after the write is not the target's
  const auto before = board.fetches(window);
  auto sent = send_shortcut('v');
  auto pasted = Pasted::not_known;
  if (sent && !before) {
    clock.sleep_for(BEFORE_RESTORE);
    debug_log::log("[paste] the clipboard does not tell when the text is fetched: whether the window in front "
                   "took it is not known");
  } else if (!sent) {
    clock.sleep_for(BEFORE_RESTORE);
  } else {
    switch (wait_until_read(board, window, *before)) {
      case Read::by_target:
        pasted = Pasted::taken;
        break;
      case Read::by_someone:
        debug_log::log(fmt::format("[paste] the text was fetched, but by which program is not known ({}): it may "
                                   "have been a clipboard manager, not the window in front",
                                   window == 0 ? "no window of the application in front"
                                               : "the clipboard does not name who fetches"));
        break;
      case Read::not_read:
        debug_log::log(fmt::format("[paste] the window in front did not fetch the dictated text within {} ms; the "
                                   "former contents come back",
                                   RESTORE_LIMIT.count()));
        sent = std::unexpected(std::string(NOT_READ));
        break;
    }
  }
  bring_back(board, used, saved);
  if (!sent) return std::unexpected(sent.error());
  return pasted;
}

namespace {

// Held through a whole paste: two at once would each take the other's text for the former contents.
std::mutex PASTE_MU;

}  // namespace

std::expected<void, std::string> paste_text(std::string_view text, std::uint64_t press) {
  debug_log::log(fmt::format("[paste] starting, text_len={}, press={}", text.size(), press));
  std::expected<Pasted, std::string> r;
  try {
    std::unique_lock one(PASTE_MU, std::defer_lock);
    auto& clock = timing::clock();
    const auto limit = clock.steady_now() + PASTE_QUEUE_LIMIT;
    for (bool told = false; !one.try_lock(); told = true) {
      if (!told) debug_log::log("[paste] waiting for the paste before to finish");
      if (clock.steady_now() >= limit) {
        debug_log::log("[paste] failed: the paste before did not finish in time");
        return std::unexpected(std::string(PASTE_QUEUE_TIMED_OUT));
      }
      clock.sleep_for(std::chrono::milliseconds(10));
    }
    // While the shortcut is held for the next dictation its key grab would take the keystroke, and the
    // user is still in the window they speak into: nothing is brought forward before the release.
    if (auto released = hotkey::wait_for_release(); !released) r = std::unexpected(released.error());
    else if (auto forward = press::Forward::bring(press); !forward) r = std::unexpected(forward.error());
    else r = paste_blocking(text);  // the focus goes back as `forward` goes
  } catch (const std::exception& e) {
    debug_log::log(fmt::format("[paste] task join error: {}", e.what()));
    press::end(press);
    return std::unexpected(fmt::format("Task join error: {}", e.what()));
  }
  press::end(press);  // the press's paste is over, whatever came of it
  if (!r) {
    debug_log::log("[paste] failed: " + r.error());
    return std::unexpected(r.error());
  }
  // without knowing who fetched the text, success is not claimed
  debug_log::log(*r == Pasted::taken ? "[paste] success"
                                     : "[paste] sent; whether the window in front took the text is not known");
  return {};
}

std::expected<void, std::string> send_undo_keystroke() {
  debug_log::log("[undo] sending the undo keystroke");
  std::expected<void, std::string> r;
  try {
    r = send_shortcut('z');
  } catch (const std::exception& e) {
    debug_log::log(fmt::format("[undo] task join error: {}", e.what()));
    return std::unexpected(fmt::format("Task join error: {}", e.what()));
  }
  if (r) debug_log::log("[undo] success");
  else debug_log::log("[undo] failed: " + r.error());
  return r;
}

}  // namespace clipboard
