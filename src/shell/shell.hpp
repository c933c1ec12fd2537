#pragma once
// What modules see of the desktop shell: events to the pages, work handed to the main (GTK) thread,
// window operations by label and the tray. The real shell installs itself at start-up; tests install
// HeadlessShell.

#include <expected>
#include <functional>
#include <future>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "os/os.hpp"

namespace shell {

// Positions and sizes are logical points unless a name says physical; physical = logical × scale.
struct WindowInfo {
  std::string label;
  int x = 0;  // outer position
  int y = 0;
  int width = 0;  // inner size
  int height = 0;
  bool visible = false;
  bool focused = false;
  bool minimized = false;
  bool maximized = false;
  double scale = 1.0;         // device pixels per logical point of the window's monitor
  int outer_width = 0;        // with the frame, when the window has one; else the inner size
  int outer_height = 0;
};

// A monitor in physical pixels (logical × scale).
struct MonitorInfo {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  double scale = 1.0;
};

// A window the program builds in code. Unset optionals leave the window system's default.
struct WindowSpec {
  std::string label;
  std::string page;  // embedded page with any query: "overlay.html", "index.html?oauth-hint=1"
  std::string title;
  int width = 800;   // inner size
  int height = 600;
  std::optional<int> min_width{}, min_height{};
  std::optional<int> x{}, y{};
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool visible = true;
  bool focus = true;      // takes the focus when it is first shown
  bool focusable = true;  // can take the focus at all
  bool shadow = true;
  bool skip_taskbar = false;
  // Where the screen is not composited, a transparent window's clear pixels would show black: cut it
  // (drawing and input) to a rounded rectangle of this corner radius. 0 leaves it whole.
  int shape_radius = 0;
  // The page is loaded the first time the window is shown, not at creation: a window the user may
  // never open costs no page memory. Until then events for it are dropped (a page loaded later asks
  // for the state it needs); from the show on they queue until the page is ready.
  bool load_on_show = false;
};

// One entry of the tray menu: a separator has an empty id.
struct TrayItem {
  std::string id;
  std::string text;
  bool enabled = true;
  bool separator() const { return id.empty(); }
};

struct TraySpec {
  std::string id;
  os::Image icon;
  std::string tooltip;
  std::vector<TrayItem> menu;
  // Menu clicks, on the main thread, with the item's id.
  std::function<void(std::string_view id)> on_menu;
};

// The three faces of the shell. Modules reach them through events(), windows() and tray() (or the free
// functions below); the real shell and the test shell implement all three (Host).

// The event loop: events to the pages, work for the main thread, the end of the process.
class Events {
 public:
  virtual ~Events() = default;
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
  virtual void emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) = 0;
  // Queues fn for the main thread. Must not run it inline unless the caller may block on it.
  virtual void post_main(std::function<void()> fn) = 0;
  virtual bool on_main_thread() const = 0;
  // Ends the event loop; the process exits with the code.
  virtual void exit(int code) = 0;
};

// Windows by label: every window operation the program's own code needs lives here.
class Windows {
 public:
  virtual ~Windows() = default;
  virtual std::optional<WindowInfo> window(std::string_view label) const = 0;
  virtual std::expected<void, std::string> show_window(std::string_view label) = 0;
  virtual std::expected<void, std::string> hide_window(std::string_view label) = 0;
  virtual std::expected<void, std::string> set_window_position(std::string_view label, int x, int y) = 0;
  virtual std::expected<void, std::string> set_window_size(std::string_view label, int width, int height) = 0;
  virtual std::expected<void, std::string> create_window(const WindowSpec& spec) = 0;
  // From now on a close request of the window hides it instead (where a tray host shows the icon that
  // brings it back; elsewhere the request quits the program, see close_action).
  virtual std::expected<void, std::string> hide_on_close(std::string_view label) = 0;
  virtual std::expected<void, std::string> focus_window(std::string_view label) = 0;
  virtual std::expected<void, std::string> unminimize_window(std::string_view label) = 0;
  // Raises and shows the window without taking the keyboard focus from the application in front.
  virtual std::expected<void, std::string> show_without_focus(std::string_view label) = 0;
  virtual std::expected<void, std::string> set_min_size(std::string_view label, int width, int height) = 0;
  virtual std::expected<void, std::string> center_window(std::string_view label) = 0;
  // Destroys the window at once (no close request is made, so hide_on_close does not apply).
  virtual std::expected<void, std::string> destroy_window(std::string_view label) = 0;
  // The monitor the window stands on (the one it overlaps most); nothing when it lies wholly off screen,
  // as a window parked at (-10000, -10000) does.
  virtual std::expected<std::optional<MonitorInfo>, std::string> monitor_of(std::string_view label) const {
    (void)label;
    return std::unexpected(std::string("monitors are not available"));
  }
  // The display's primary monitor, else its first; nothing when it has none.
  virtual std::expected<std::optional<MonitorInfo>, std::string> primary_monitor() const {
    return std::unexpected(std::string("monitors are not available"));
  }
  // Moves the window's outer position given in physical pixels.
  virtual std::expected<void, std::string> set_window_position_physical(std::string_view label, int x, int y) {
    return set_window_position(label, x, y);
  }
};

// What a close request of a window does. A window that hides on close is only hidden where a tray host
// shows the icon (whose menu opens it again and has Quit); with no host nothing would bring it back or
// end the program, so the request quits.
enum class CloseAction { close, hide, quit };
CloseAction close_action(bool hides_on_close, bool tray_host);

// The index of the monitor that a rectangle overlaps most (the first of equals); nothing when it overlaps
// none, as a window parked at (-10000, -10000) does. The rectangle and the monitors in one unit.
std::optional<std::size_t> monitor_under(int x, int y, int width, int height, std::span<const MonitorInfo> monitors);

// The tray icon: built once; later changes by its id. Failing to build one is an error; a desktop
// without a tray host is not (the shell then shows what it can).
class Tray {
 public:
  virtual ~Tray() = default;
  virtual std::expected<void, std::string> create_tray(TraySpec spec) = 0;
  virtual bool has_tray(std::string_view id) const = 0;
  virtual std::expected<void, std::string> set_tray_icon(std::string_view id, const os::Image& icon) = 0;
  virtual std::expected<void, std::string> set_tray_tooltip(std::string_view id, std::string_view text) = 0;
  virtual std::expected<void, std::string> set_tray_item_text(std::string_view id, std::string_view item,
                                                              std::string_view text) = 0;
};

// A shell that is all three at once.
class Host : public Events, public Windows, public Tray {};

// Installs the process-wide shell (not owned). nullptr restores the built-in one, which drops events,
// runs main-thread work inline and knows no window; it exists so that code running before the shell is
// up cannot crash.
void install(Host* host);
void install(std::nullptr_t);
// Replaces the event loop alone (a test's own main thread); install(nullptr) undoes it.
void install(Events* events);
Events& events();
Windows& windows();
Tray& tray();

inline void emit(std::string_view event, const nlohmann::json& payload) { events().emit(event, payload); }
inline void emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) {
  events().emit_to(label, event, payload);
}
inline void post_main(std::function<void()> fn) { events().post_main(std::move(fn)); }
inline bool on_main_thread() { return events().on_main_thread(); }

// Runs f on the main thread and returns its future. Never wait on it from the main thread itself.
template <class F>
auto on_main(F&& f) -> std::future<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
  auto fut = task->get_future();
  events().post_main([task] { (*task)(); });
  return fut;
}

// Window operations by label.
inline std::optional<WindowInfo> window(std::string_view label) { return windows().window(label); }
inline std::expected<void, std::string> show_window(std::string_view label) { return windows().show_window(label); }
inline std::expected<void, std::string> hide_window(std::string_view label) { return windows().hide_window(label); }
inline std::expected<void, std::string> focus_window(std::string_view label) { return windows().focus_window(label); }
inline std::expected<void, std::string> set_window_position(std::string_view label, int x, int y) {
  return windows().set_window_position(label, x, y);
}
inline std::expected<void, std::string> set_window_size(std::string_view label, int width, int height) {
  return windows().set_window_size(label, width, height);
}
inline std::expected<void, std::string> destroy_window(std::string_view label) {
  return windows().destroy_window(label);
}

}  // namespace shell
