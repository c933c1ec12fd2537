#pragma once
// The shell for tests, all three of its interfaces (events, windows, tray): records every emitted event
// with its target, keeps window records, and runs main-thread work inline on the calling thread (flagged
// as the main thread while it runs).
// Window and tray operations change the records and are logged in call order (calls()), so a test can
// check what a module asked of the shell and in which order.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace testing_support {

struct EmittedEvent {
  std::string target;  // "*" for every window, else the window label
  std::string event;
  nlohmann::json payload;
};

struct HeadlessTray {
  shell::TraySpec spec;
  os::Image icon;
  std::string tooltip;
  std::map<std::string, std::string, std::less<>> item_texts;  // id -> current text
};

class HeadlessShell final : public shell::Host {
 public:
  HeadlessShell();   // installs itself
  ~HeadlessShell();  // uninstalls itself

  void emit(std::string_view event, const nlohmann::json& payload) override;
  void emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) override;
  void post_main(std::function<void()> fn) override;
  bool on_main_thread() const override;

  std::optional<shell::WindowInfo> window(std::string_view label) const override;
  std::expected<void, std::string> show_window(std::string_view label) override;
  std::expected<void, std::string> hide_window(std::string_view label) override;
  std::expected<void, std::string> set_window_position(std::string_view label, int x, int y) override;
  std::expected<void, std::string> set_window_size(std::string_view label, int width, int height) override;

  std::expected<void, std::string> create_window(const shell::WindowSpec& spec) override;
  std::expected<void, std::string> hide_on_close(std::string_view label) override;
  std::expected<void, std::string> focus_window(std::string_view label) override;
  std::expected<void, std::string> unminimize_window(std::string_view label) override;
  std::expected<void, std::string> show_without_focus(std::string_view label) override;
  std::expected<void, std::string> set_min_size(std::string_view label, int width, int height) override;
  std::expected<void, std::string> center_window(std::string_view label) override;
  std::expected<void, std::string> destroy_window(std::string_view label) override;
  // The monitor a window overlaps most, of those set_monitors gave (none by default: no screen at all).
  std::expected<std::optional<shell::MonitorInfo>, std::string> monitor_of(std::string_view label) const override;
  // The first of those set_monitors gave.
  std::expected<std::optional<shell::MonitorInfo>, std::string> primary_monitor() const override;
  // Logged as "set_window_position_physical <label>"; the record's position takes the values as they are.
  std::expected<void, std::string> set_window_position_physical(std::string_view label, int x, int y) override;

  std::expected<void, std::string> create_tray(shell::TraySpec spec) override;
  bool has_tray(std::string_view id) const override;
  std::expected<void, std::string> set_tray_icon(std::string_view id, const os::Image& icon) override;
  std::expected<void, std::string> set_tray_tooltip(std::string_view id, std::string_view text) override;
  std::expected<void, std::string> set_tray_item_text(std::string_view id, std::string_view item,
                                                      std::string_view text) override;
  void exit(int code) override;

  void add_window(shell::WindowInfo info);
  std::vector<EmittedEvent> events() const;
  std::vector<EmittedEvent> events_named(std::string_view event) const;
  int main_thread_runs() const;

  // Every window and tray operation in call order, e.g. "create_window overlay", "hide overlay",
  // "hide_on_close main", "create_tray zdv-tray", "focus main", "tray_item zdv-tray tray-update-status".
  std::vector<std::string> calls() const;
  std::optional<shell::WindowSpec> spec(std::string_view label) const;  // what create_window was given
  std::optional<std::pair<int, int>> min_size(std::string_view label) const;
  std::optional<HeadlessTray> tray(std::string_view id) const;
  std::optional<int> exit_code() const;

  // The user acts: a close request (hidden when hide_on_close was asked, else the window goes away),
  // a minimise, a tray menu click (runs the tray's handler on this thread as the main thread).
  void request_close(std::string_view label);
  void minimize(std::string_view label);
  void click_tray_item(std::string_view tray_id, std::string_view item);
  void set_monitors(std::vector<shell::MonitorInfo> monitors);
  // Makes every monitor_of and primary_monitor fail with the text (nothing: answers again).
  void fail_monitor_query(std::optional<std::string> error);
  // Makes the next operation of that name fail with the text ("set_window_size", "create_window overlay").
  void fail_next(std::string op, std::string error);
  // Runs before every create_window, outside the shell's lock, on the calling thread (a test holds a
  // build there to see what another thread does meanwhile).
  void on_create_window(std::function<void(const shell::WindowSpec&)> hook);

 private:
  std::optional<std::string> take_failure(std::string_view op, std::string_view label);

  mutable std::mutex mu_;
  std::vector<EmittedEvent> events_;
  std::map<std::string, shell::WindowInfo, std::less<>> windows_;
  std::map<std::string, shell::WindowSpec, std::less<>> specs_;
  std::map<std::string, std::pair<int, int>, std::less<>> min_sizes_;
  std::set<std::string, std::less<>> hide_on_close_;
  std::map<std::string, HeadlessTray, std::less<>> trays_;
  std::map<std::string, std::string, std::less<>> failures_;
  std::vector<std::string> calls_;
  std::function<void(const shell::WindowSpec&)> create_hook_;
  std::vector<shell::MonitorInfo> monitors_;
  std::optional<std::string> monitor_failure_;
  std::optional<int> exit_code_;
  int main_runs_ = 0;
};

}  // namespace testing_support
