/*
 * Implements the shell::Host interface without any windowing system behind it, so code under test
 * can call the shell freely. Its only state is an event counter and a per-thread main-thread flag.
 * Window and tray calls store nothing, so a later query doesn't reflect them.
 */
#pragma once
// The shell for harnesses that reach code which shows windows or sends events: every window exists (800
// × 600) and every operation succeeds; events are only counted. Main-thread work runs inline on the
// caller, flagged as the main thread meanwhile.

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/shell.hpp"

namespace fuzz_support {

class QuietShell final : public shell::Host {
 public:
  // Atomic because events can come from a server thread while the harness thread reads. Nothing
  // here resets it, so compare readings around a step: 3 before and 4 after means one event.
  std::atomic<long> events{0};  // emitted, to every window or to one

  void emit(std::string_view, const nlohmann::json&) override { ++events; }
  void emit_to(std::string_view, std::string_view, const nlohmann::json&) override { ++events; }
  // fn has finished when this returns. Restoring the earlier value instead of false keeps the flag
  // set for the rest of an outer task when a nested call returns.
  void post_main(std::function<void()> fn) override {
    const bool was = main_;
    main_ = true;
    fn();
    main_ = was;
  }
  bool on_main_thread() const override { return main_; }
  // Never empty, whatever the label, and a preceding set_window_size doesn't change the size
  // reported.
  std::optional<shell::WindowInfo> window(std::string_view label) const override {
    shell::WindowInfo info;
    info.label = std::string(label);
    info.width = 800;
    info.height = 600;
    return info;
  }
  std::expected<void, std::string> show_window(std::string_view) override { return {}; }
  std::expected<void, std::string> hide_window(std::string_view) override { return {}; }
  std::expected<void, std::string> set_window_position(std::string_view, int, int) override { return {}; }
  std::expected<void, std::string> set_window_size(std::string_view, int, int) override { return {}; }
  std::expected<void, std::string> create_window(const shell::WindowSpec&) override { return {}; }
  std::expected<void, std::string> hide_on_close(std::string_view) override { return {}; }
  std::expected<void, std::string> focus_window(std::string_view) override { return {}; }
  std::expected<void, std::string> unminimize_window(std::string_view) override { return {}; }
  std::expected<void, std::string> show_without_focus(std::string_view) override { return {}; }
  std::expected<void, std::string> set_min_size(std::string_view, int, int) override { return {}; }
  std::expected<void, std::string> center_window(std::string_view) override { return {}; }
  std::expected<void, std::string> destroy_window(std::string_view) override { return {}; }
  std::expected<void, std::string> create_tray(shell::TraySpec) override { return {}; }
  bool has_tray(std::string_view) const override { return true; }
  std::expected<void, std::string> set_tray_icon(std::string_view, const os::Image&) override { return {}; }
  std::expected<void, std::string> set_tray_tooltip(std::string_view, std::string_view) override { return {}; }
  std::expected<void, std::string> set_tray_item_text(std::string_view, std::string_view, std::string_view) override {
    return {};
  }
  // Returns to the caller, so the process survives for the next input.
  void exit(int) override {}

 private:
  // Per thread, so a task running on one thread doesn't make another look like the main thread.
  static inline thread_local bool main_ = false;
};

}  // namespace fuzz_support
