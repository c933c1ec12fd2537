/*
 * Holds the process-wide pointers through which the program reaches the shell, and two pure
 * decisions about windows. events(), windows() and tray() each load their own atomic pointer;
 * install() changes all three, or the event loop alone. Until a shell is installed, and again
 * after install(nullptr), they point to a built-in host, so the accessors have an object to return
 * even before start-up.
 */
#include "shell/shell.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>

namespace shell {
namespace {

// Operations on windows and the tray fail with a text instead of pretending to work. The monitor
// queries aren't overridden, so the defaults in Windows answer that monitors are not available.
class DetachedHost final : public Host {
 public:
  void emit(std::string_view, const nlohmann::json&) override {}
  void emit_to(std::string_view, std::string_view, const nlohmann::json&) override {}
  // fn has finished when this returns, so a future from on_main is ready at once and waiting on it
  // can't block. on_main_thread answers true to match.
  void post_main(std::function<void()> fn) override { fn(); }
  bool on_main_thread() const override { return true; }
  std::optional<WindowInfo> window(std::string_view) const override { return std::nullopt; }
  std::expected<void, std::string> show_window(std::string_view label) override { return missing(label); }
  std::expected<void, std::string> hide_window(std::string_view label) override { return missing(label); }
  std::expected<void, std::string> set_window_position(std::string_view label, int, int) override {
    return missing(label);
  }
  std::expected<void, std::string> set_window_size(std::string_view label, int, int) override {
    return missing(label);
  }
  std::expected<void, std::string> create_window(const WindowSpec&) override {
    return std::unexpected(std::string("the window shell is not running"));
  }
  std::expected<void, std::string> hide_on_close(std::string_view label) override { return missing(label); }
  std::expected<void, std::string> focus_window(std::string_view label) override { return missing(label); }
  std::expected<void, std::string> unminimize_window(std::string_view label) override { return missing(label); }
  std::expected<void, std::string> show_without_focus(std::string_view label) override { return missing(label); }
  std::expected<void, std::string> set_min_size(std::string_view label, int, int) override { return missing(label); }
  std::expected<void, std::string> center_window(std::string_view label) override { return missing(label); }
  std::expected<void, std::string> destroy_window(std::string_view label) override { return missing(label); }
  std::expected<void, std::string> create_tray(TraySpec) override {
    return std::unexpected(std::string("the window shell is not running"));
  }
  bool has_tray(std::string_view) const override { return false; }
  std::expected<void, std::string> set_tray_icon(std::string_view id, const os::Image&) override {
    return missing(id);
  }
  std::expected<void, std::string> set_tray_tooltip(std::string_view id, std::string_view) override {
    return missing(id);
  }
  std::expected<void, std::string> set_tray_item_text(std::string_view id, std::string_view, std::string_view) override {
    return missing(id);
  }
  // There is no event loop to end here, so the process ends on the calling thread and the call
  // doesn't return.
  void exit(int code) override { std::exit(code); }

 private:
  static std::expected<void, std::string> missing(std::string_view label) {
    return std::unexpected("window not found: " + std::string(label));
  }
};

DetachedHost detached;
std::atomic<Events*> current_events{&detached};
std::atomic<Windows*> current_windows{&detached};
std::atomic<Tray*> current_tray{&detached};

}  // namespace

// tray_host matters only for a window that hides on close; without a tray host such a window gives
// quit.
CloseAction close_action(bool hides_on_close, bool tray_host) {
  if (!hides_on_close) return CloseAction::close;
  return tray_host ? CloseAction::hide : CloseAction::quit;
}

std::optional<std::size_t> monitor_under(int x, int y, int width, int height, std::span<const MonitorInfo> monitors) {
  // in 64 bits: a far-off parking place plus a size must not wrap
  const auto overlap = [](long long a, long long a_len, long long b, long long b_len) {
    return std::min(a + a_len, b + b_len) - std::max(a, b);
  };
  std::optional<std::size_t> best;
  long long best_area = 0;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const MonitorInfo& m = monitors[i];
    const long long dx = overlap(x, width, m.x, m.width);
    const long long dy = overlap(y, height, m.y, m.height);
    // Both signs are tested because two negatives would multiply to a positive area: a 50 × 50
    // window at (-100, -100) has dx = dy = -50 against a monitor at (0, 0). The strict comparison
    // keeps the first of equals.
    if (dx > 0 && dy > 0 && dx * dy > best_area) {
      best_area = dx * dy;
      best = i;
    }
  }
  return best;
}

// The host isn't owned, so it must outlive its use, including references already taken from the
// accessors. The three stores are separate: a thread reading between them can see the new events
// and the old windows. Release pairs with the accessors' acquire, so whoever gets the new pointer
// also sees the host as set up before this call.
void install(Host* h) {
  if (!h) h = &detached;
  current_events.store(h, std::memory_order_release);
  current_windows.store(h, std::memory_order_release);
  current_tray.store(h, std::memory_order_release);
}
void install(Events* e) { current_events.store(e ? e : &detached, std::memory_order_release); }
// A bare nullptr converts equally well to Host* and Events*, so the call would be ambiguous
// without this overload. The cast picks the Host version, which resets all three pointers.
void install(std::nullptr_t) { install(static_cast<Host*>(nullptr)); }
Events& events() { return *current_events.load(std::memory_order_acquire); }
Windows& windows() { return *current_windows.load(std::memory_order_acquire); }
Tray& tray() { return *current_tray.load(std::memory_order_acquire); }

}  // namespace shell
