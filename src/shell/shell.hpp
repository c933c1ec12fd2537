#pragma once
// What modules see of the desktop shell: events to the pages, work handed to the main (GTK) thread, and
// window operations by label. The real shell installs a Host at start-up; tests install HeadlessShell.

#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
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

class Host {
 public:
  virtual ~Host() = default;
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
  virtual void emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) = 0;
  // Queues fn for the main thread. Must not run it inline unless the caller may block on it.
  virtual void post_main(std::function<void()> fn) = 0;
  virtual bool on_main_thread() const = 0;

  virtual std::optional<WindowInfo> window(std::string_view label) const = 0;
  virtual std::expected<void, std::string> show_window(std::string_view label) = 0;
  virtual std::expected<void, std::string> hide_window(std::string_view label) = 0;
  virtual std::expected<void, std::string> set_window_position(std::string_view label, int x, int y) = 0;
  virtual std::expected<void, std::string> set_window_size(std::string_view label, int width, int height) = 0;

  // Window building and the rest of the window operations the program's own code needs.
  virtual std::expected<void, std::string> create_window(const WindowSpec& spec) = 0;
  // From now on a close request of the window hides it instead.
  virtual std::expected<void, std::string> hide_on_close(std::string_view label) = 0;
  virtual std::expected<void, std::string> focus_window(std::string_view label) = 0;
  virtual std::expected<void, std::string> unminimize_window(std::string_view label) = 0;
  // Raises and shows the window without taking the keyboard focus from the application in front.
  virtual std::expected<void, std::string> show_without_focus(std::string_view label) = 0;
  virtual std::expected<void, std::string> set_min_size(std::string_view label, int width, int height) = 0;
  virtual std::expected<void, std::string> center_window(std::string_view label) = 0;

  // The tray icon: built once; later changes by its id. Failing to build one is an error; a desktop
  // without a tray host is not (the shell then shows what it can).
  virtual std::expected<void, std::string> create_tray(TraySpec spec) = 0;
  virtual bool has_tray(std::string_view id) const = 0;
  virtual std::expected<void, std::string> set_tray_icon(std::string_view id, const os::Image& icon) = 0;
  virtual std::expected<void, std::string> set_tray_tooltip(std::string_view id, std::string_view text) = 0;
  virtual std::expected<void, std::string> set_tray_item_text(std::string_view id, std::string_view item,
                                                              std::string_view text) = 0;

  // Ends the event loop; the process exits with the code.
  virtual void exit(int code) = 0;
};

// Installs the process-wide host (not owned). nullptr restores the built-in one, which drops events and
// runs main-thread work inline; it exists so that code running before the shell is up cannot crash.
void install(Host* host);
Host& host();

inline void emit(std::string_view event, const nlohmann::json& payload) { host().emit(event, payload); }
inline void emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) {
  host().emit_to(label, event, payload);
}

// Runs f on the main thread and returns its future. Never wait on it from the main thread itself.
template <class F>
auto on_main(F&& f) -> std::future<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
  auto fut = task->get_future();
  host().post_main([task] { (*task)(); });
  return fut;
}

}  // namespace shell
