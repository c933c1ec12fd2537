#pragma once
// What the GTK shell's files share: the shell's state (GtkShell::Impl), one record per window (Win) and
// the tray icon's, and the signal handlers that creating a window connects. Main thread only.

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shell/bridge.hpp"
#include "shell/gtk_raii.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/plugins.hpp"
#include "shell/saved_state.hpp"

namespace shell::gtk {

using command_types::json;
using command_types::Result;

inline constexpr std::string_view PAGE_ORIGIN = "zandorvine://localhost/";

inline bool own_page(const char* uri) { return uri && std::string_view(uri).starts_with(PAGE_ORIGIN); }

inline std::expected<void, std::string> missing(std::string_view label) {
  return std::unexpected("window not found: " + std::string(label));
}

// A pixbuf of its own copy of the image; nothing for an empty image.
GObjectPtr<GdkPixbuf> to_pixbuf(const os::Image& img);

struct Win;

struct TrayIcon {
  std::string id;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::map<std::string, GtkWidget*, std::less<>> items;
  std::function<void(std::string_view)> on_menu;
  std::string icon_dir;
};

// The page-side start-up: the accessibility buses looked up from a thread of its own (see
// GtkShell::prepare_process). It owns that thread: stop() cuts the lookups short and joins it.
class BusWarmup;

}  // namespace shell::gtk

namespace shell {

struct GtkShell::Impl {
  GtkShell* self = nullptr;
  const app_manifest::AppManifest& manifest;
  Wiring wiring;
  gtk::GObjectPtr<WebKitWebContext> context;
  WebKitWebView* first_view = nullptr;
  std::map<std::string, std::unique_ptr<gtk::Win>, std::less<>> windows;
  std::thread::id main_thread;
  int exit_code = 0;
  bool running = false;
  std::unique_ptr<gtk::TrayIcon> tray;
  // Whether a tray host shows our icon now: the indicator is connected to a status-notifier host, or its
  // fallback icon has a system tray (XEmbed) to sit in. Main thread.
  bool tray_host_present() const;
  std::optional<std::filesystem::path> state_file;
  std::function<void()> before_restart;
  // Pages of other windows, and the work handed to when_main_ready, wait until the main page is ready
  // (or a while has passed): four pages starting at once in the one web process, or the main thread busy
  // building windows while the main page loads, would hold up the page the user looks at.
  std::vector<std::pair<std::string, std::string>> deferred;  // label, uri
  std::vector<std::function<void()>> after_main_ready;
  bool main_ready = false;
  guint main_ready_timer = 0;
  void arm_main_ready_timer();
  // SIGTERM, SIGINT and SIGHUP end the loop like a quit, so the clean-up after it runs.
  std::vector<guint> signal_sources;

  Impl(const app_manifest::AppManifest& m, Wiring w) : manifest(m), wiring(std::move(w)) {}

  gtk::Win* find(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  // Runs f on the main thread and waits for it (directly when already there).
  template <class F>
  auto sync(F&& f) -> std::invoke_result_t<F> {
    if (std::this_thread::get_id() == main_thread) return f();
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto fut = task->get_future();
    self->post_main([task] { (*task)(); });
    return fut.get();
  }

  void main_page_ready();                                                        // gtk_window.cpp
  void load_page(gtk::Win& w, const std::string& uri);                           // gtk_window.cpp
  void deliver(gtk::Win& w, std::string_view event, const std::string& payload);  // gtk_bridge.cpp
  void save_state(gtk::Win& w);                                                  // gtk_window.cpp
  void schedule_save(gtk::Win& w);
};

}  // namespace shell

namespace shell::gtk {

struct Win final : plugins::Context {
  GtkShell::Impl* impl = nullptr;
  std::string label_;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  bridge::EventQueue queue;
  bool hide_on_close = false;
  std::string unloaded_uri;  // a page loaded on the window's first show, until then
  // A move asked for while the window was hidden after having been shown: GTK puts such a window back where
  // it was when it is shown again, so the move is made once more right after the show.
  std::optional<std::pair<int, int>> move_on_show;
  void move(int x, int y) {
    gtk_window_move(gtk(), x, y);
    if (!gtk_widget_get_mapped(window)) move_on_show.emplace(x, y);
  }
  void show() {
    gtk_widget_show(window);
    if (auto at = std::exchange(move_on_show, std::nullopt)) gtk_window_move(gtk(), at->first, at->second);
  }
  bool keeps_state = false;
  guint save_timer = 0;
  gint64 crash_window_start = 0;
  int crashes = 0;
  saved_state::WindowState normal;  // size and place while neither maximised nor full screen

  std::string_view label() const override { return label_; }
  void listen(std::string_view event, std::int64_t id) override { queue.listen(event, id); }
  void unlisten(std::string_view event, std::int64_t id) override { queue.unlisten(event, id); }
  void emit(std::string_view event, const json& payload) override { impl->self->emit(event, payload); }
  void emit_to(std::string_view target, std::string_view event, const json& payload) override {
    impl->self->emit_to(target, event, payload);
  }
  Result window_op(std::string_view command, const json& args) override;  // gtk_window_plugin.cpp
  void exit(int code) override { impl->self->exit(code); }
  std::expected<void, std::string> restart() override;  // gtk_startup.cpp

  GtkWindow* gtk() const { return GTK_WINDOW(window); }
  GdkWindowState state() const {
    GdkWindow* g = gtk_widget_get_window(window);
    return g ? gdk_window_get_state(g) : GdkWindowState(0);
  }
};

// Signal handlers of a window's web view (gtk_bridge.cpp, gtk_scheme.cpp).
gboolean on_ipc(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer win);
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer win);
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer win);
// Serves zandorvine://localhost/… from the embedded assets and registers the scheme secure and
// CORS-enabled on the context (gtk_scheme.cpp).
void register_scheme(WebKitWebContext* context);

}  // namespace shell::gtk
