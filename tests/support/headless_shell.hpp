#pragma once
// The shell for tests: records every emitted event with its target, keeps window records, and runs
// main-thread work inline on the calling thread (flagged as the main thread while it runs).

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace testing_support {

struct EmittedEvent {
  std::string target;  // "*" for every window, else the window label
  std::string event;
  nlohmann::json payload;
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

  void add_window(shell::WindowInfo info);
  std::vector<EmittedEvent> events() const;
  std::vector<EmittedEvent> events_named(std::string_view event) const;
  int main_thread_runs() const;

 private:
  mutable std::mutex mu_;
  std::vector<EmittedEvent> events_;
  std::map<std::string, shell::WindowInfo, std::less<>> windows_;
  int main_runs_ = 0;
};

}  // namespace testing_support
