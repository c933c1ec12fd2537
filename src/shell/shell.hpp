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

#include <nlohmann/json.hpp>

namespace shell {

struct WindowInfo {
  std::string label;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool visible = false;
  bool focused = false;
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
