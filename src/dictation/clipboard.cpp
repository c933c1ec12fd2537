#include "dictation/clipboard.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <exception>
#include <future>
#include <memory>

#include <fmt/format.h>

#include "core/debug_log.hpp"
#include "core/macos.hpp"
#include "core/text.hpp"
#include "shell/shell.hpp"
#include "core/timing.hpp"

namespace clipboard {
namespace {

// Window classes (WM_CLASS class or instance name) of terminal emulators, lower case.
constexpr std::string_view TERMINALS[] = {
    "alacritty",       "blackbox",          "com.mitchellh.ghostty", "com.raggesilver.blackbox",
    "contour",         "cool-retro-term",   "cosmic-term",           "deepin-terminal",
    "eterm",           "foot",              "footclient",            "ghostty",
    "gnome-terminal",  "gnome-terminal-server", "guake",             "hyper",
    "kgx",             "kitty",             "konsole",               "lxterminal",
    "mate-terminal",   "org.gnome.console", "org.gnome.ptyxis",      "org.wezfurlong.wezterm",
    "ptyxis",          "qterminal",         "roxterm",               "rxvt",
    "sakura",          "st",                "st-256color",           "tabby",
    "terminator",      "terminology",       "termite",               "tilda",
    "tilix",           "urxvt",             "uxterm",                "warp",
    "dev.warp.warp",   "wezterm",           "xfce4-terminal",        "xterm",
    "yakuake",         "zutty",
};

bool accessibility_granted() { return macos::permission_status().accessibility == os::Access::granted; }

}  // namespace

bool is_terminal(std::string_view window_class) {
  const auto name = text::ascii_lower(window_class);
  return std::find(std::begin(TERMINALS), std::end(TERMINALS), name) != std::end(TERMINALS);
}

std::expected<std::string, std::string> chord_for(char key, const std::optional<os::AppInfo>& front) {
  const bool terminal = front && (is_terminal(front->id) || (front->name && is_terminal(*front->name)));
  const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(key)));
  if (!terminal) return fmt::format("Control+{}", upper);
  if (key == 'v' || key == 'V') return std::string("Control+Shift+V");
  if (key == 'z' || key == 'Z') return std::unexpected(std::string(NO_UNDO_IN_TERMINAL));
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

std::expected<void, std::string> paste_blocking(std::string_view text) {
  if (!accessibility_granted()) return std::unexpected(std::string(PASTE_NEEDS_ACCESSIBILITY));
  auto& board = os::backend().clipboard;
  // A clipboard whose text cannot be read is treated as holding none: the dictated text then stays.
  std::optional<std::string> saved;
  if (auto current = board.read_text()) saved = std::move(*current);
  if (auto ok = board.write_text(text); !ok) {
    debug_log::log("[paste] failed to set clipboard text: " + ok.error());
    return std::unexpected("Failed to set clipboard text: " + ok.error());
  }
  auto& clock = timing::clock();
  clock.sleep_for(BEFORE_KEYSTROKE);
  // counted before the keystroke: a clipboard manager's fetch right after the write is not the target's
  const auto fetched_before = board.fetches();
  auto sent = send_shortcut('v');
  if (!sent || !fetched_before) {
    clock.sleep_for(BEFORE_RESTORE);
  } else {
    const auto limit = clock.steady_now() + RESTORE_LIMIT;
    while (board.fetches().value_or(0) <= *fetched_before && clock.steady_now() < limit)
      clock.sleep_for(std::chrono::milliseconds(10));
    if (board.fetches().value_or(0) <= *fetched_before)
      debug_log::log(fmt::format("[paste] the dictated text was not fetched within {} ms; the former text comes back",
                                 RESTORE_LIMIT.count()));
  }
  if (saved) (void)board.write_text(*saved);
  return sent;
}

std::expected<void, std::string> paste_text(std::string_view text) {
  debug_log::log(fmt::format("[paste] starting, text_len={}", text.size()));
  std::expected<void, std::string> r;
  try {
    r = paste_blocking(text);
  } catch (const std::exception& e) {
    debug_log::log(fmt::format("[paste] task join error: {}", e.what()));
    return std::unexpected(fmt::format("Task join error: {}", e.what()));
  }
  if (r) debug_log::log("[paste] success");
  else debug_log::log("[paste] failed: " + r.error());
  return r;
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
