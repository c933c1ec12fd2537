#pragma once
// The desktop shell on GTK 3 and WebKitGTK 4.1 (X11): windows with one web view each, the embedded
// pages under zandorvine://localhost, the bridge between pages and commands, events with a queue per
// window, the shell's plugin commands, the tray, and the saved state of the main window. Its files:
//   gtk_startup.cpp        the process and the toolkit, the web context, the event loop, restart
//   gtk_window.cpp         building windows, the window operations, the main window's saved state
//   gtk_window_plugin.cpp  the plugin:window|… commands, a table of names
//   gtk_bridge.cpp         bridge messages from the pages, and events to them
//   gtk_scheme.cpp         the zandorvine: scheme and navigation kept to it
//   gtk_tray.cpp           the tray icon and its menu
//   gtk_internal.hpp       what those files share; gtk_raii.hpp the owners of GLib/WebKit references
//
// Every GTK call happens on the main thread. The Host operations may be called from any thread: off the
// main thread they are carried over to it and awaited (never from the main thread itself).

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "core/app_manifest.hpp"
#include "shell/bridge.hpp"
#include "shell/shell.hpp"

namespace shell {

class GtkShell final : public Host {
 public:
  // Call first thing in main(), before gtk_init() and before any other thread starts: sets the process
  // up for a quick start (GL that GTK would probe at start-up and never use is left alone, and the
  // accessibility bus WebKit asks for is looked up in the background, on a thread the shell owns and
  // joins when the event loop ends).
  static void prepare_process();
  // Then, on the main thread: X11 for GDK, threads for Xlib, the program's name, gtk_init. False when
  // the display cannot be opened.
  static bool init_toolkit(int& argc, char**& argv);

  // What the shell is handed at start-up from above it (it includes no module).
  struct Wiring {
    bridge::Dispatch dispatch;           // runs a page's command
    bridge::EventWindows event_windows;  // where an event sent to every window goes
  };

  // Call on the main thread after init_toolkit().
  GtkShell(const app_manifest::AppManifest& manifest, Wiring wiring);
  ~GtkShell() override;

  void emit(std::string_view event, const nlohmann::json& payload) override;
  void emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) override;
  void post_main(std::function<void()> fn) override;
  bool on_main_thread() const override;
  void exit(int code) override;

  std::optional<WindowInfo> window(std::string_view label) const override;
  std::expected<void, std::string> show_window(std::string_view label) override;
  std::expected<void, std::string> hide_window(std::string_view label) override;
  std::expected<void, std::string> set_window_position(std::string_view label, int x, int y) override;
  std::expected<void, std::string> set_window_size(std::string_view label, int width, int height) override;
  std::expected<void, std::string> create_window(const WindowSpec& spec) override;
  std::expected<void, std::string> hide_on_close(std::string_view label) override;
  std::expected<void, std::string> focus_window(std::string_view label) override;
  std::expected<void, std::string> unminimize_window(std::string_view label) override;
  std::expected<void, std::string> show_without_focus(std::string_view label) override;
  std::expected<void, std::string> set_min_size(std::string_view label, int width, int height) override;
  std::expected<void, std::string> center_window(std::string_view label) override;
  std::expected<void, std::string> destroy_window(std::string_view label) override;
  std::expected<std::optional<MonitorInfo>, std::string> monitor_of(std::string_view label) const override;
  std::expected<std::optional<MonitorInfo>, std::string> primary_monitor() const override;
  std::expected<void, std::string> set_window_position_physical(std::string_view label, int x, int y) override;

  std::expected<void, std::string> create_tray(TraySpec spec) override;
  bool has_tray(std::string_view id) const override;
  std::expected<void, std::string> set_tray_icon(std::string_view id, const os::Image& icon) override;
  std::expected<void, std::string> set_tray_tooltip(std::string_view id, std::string_view text) override;
  std::expected<void, std::string> set_tray_item_text(std::string_view id, std::string_view item,
                                                      std::string_view text) override;

  // Creates "main" from the application description, over it the saved state of the last run.
  std::expected<void, std::string> create_main_window();
  // Runs fn on the main thread once the main page has said it is ready, or 3 s after the first such
  // call when it never does (a page that failed to load); at once (posted) when it has already.
  void when_main_ready(std::function<void()> fn);
  // Runs the event loop until exit(); answers the exit code.
  int run();
  // Called just before the process replaces itself or ends (restart): saves, releases what it holds.
  void set_before_restart(std::function<void()> fn);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace shell
