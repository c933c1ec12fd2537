// The process and the toolkit: preparing a quick start, gtk_init, the web context every view shares,
// the event loop, and starting the program anew.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <stop_token>
#include <system_error>

#include <fmt/format.h>

#include "core/debug_log.hpp"
#include "core/paths.hpp"
#include "shell/assets.hpp"
#include "shell/gtk_internal.hpp"
#include "shell/icons.hpp"
#include "shell/updater.hpp"

extern "C" int XInitThreads(void);  // from libX11; its header's macros would clash here

namespace shell::gtk {

GObjectPtr<GdkPixbuf> to_pixbuf(const os::Image& img) {
  if (img.width == 0 || img.height == 0 || img.rgba.size() < size_t(img.width) * img.height * 4) return nullptr;
  auto* copy = static_cast<guchar*>(g_memdup2(img.rgba.data(), img.rgba.size()));
  return adopt(gdk_pixbuf_new_from_data(copy, GDK_COLORSPACE_RGB, TRUE, 8, int(img.width), int(img.height),
                                        int(img.width) * 4, [](guchar* p, gpointer) { g_free(p); }, nullptr));
}

// Looks up the accessibility bus and starts its registry, so that WebKit finds both running. The thread
// is joined when the event loop has ended (or the shell goes away); the lookups are cancelled first, so
// that the join never waits for a bus that does not answer.
class BusWarmup {
 public:
  BusWarmup() : cancel_(adopt(g_cancellable_new())) {
    thread_ = std::jthread([c = cancel_.get()] { run(c); });
  }
  ~BusWarmup() {
    g_cancellable_cancel(cancel_.get());
    if (thread_.joinable()) thread_.join();
  }

 private:
  static void run(GCancellable* cancel) {
    constexpr int kWaitMs = 25000;
    auto bus = adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, cancel, nullptr));
    if (!bus) return;
    GVariantPtr reply(g_dbus_connection_call_sync(bus.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                  "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                                  G_DBUS_CALL_FLAGS_NONE, kWaitMs, cancel, nullptr));
    bus.reset();
    if (!reply) return;
    // The web process then asks the accessibility bus for its registry and waits for that to start too.
    const char* address = nullptr;
    g_variant_get(reply.get(), "(&s)", &address);
    auto a11y = adopt(g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancel, nullptr));
    reply.reset();
    if (!a11y) return;
    GVariantPtr started(g_dbus_connection_call_sync(
        a11y.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "StartServiceByName",
        g_variant_new("(su)", "org.a11y.atspi.Registry", 0u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kWaitMs,
        cancel, nullptr));
    g_dbus_connection_close_sync(a11y.get(), nullptr, nullptr);
  }

  GObjectPtr<GCancellable> cancel_;
  std::jthread thread_;
};

namespace {

// Started before the shell exists; the shell takes it over and ends it with the event loop.
std::unique_ptr<BusWarmup> WARMUP;

}  // namespace

}  // namespace shell::gtk

namespace shell {

// Start-up time goes mostly to loading and initialising libraries (page faults are dear), and the web
// process cannot start before the web context and the first view exist. So:
// - GTK would open GLX at gtk_init() only to learn whether it could offer GL, loading the whole software
//   renderer on the main thread; no window here draws with GL (pages draw on the CPU, see create_window).
//   The web process runs GTK too and would probe again. The variable is removed once the main window
//   (and with it the web process) exists, so programs we start later do not inherit it.
// - WebKit checks at web context creation whether views could take GPU buffers from the web process,
//   initialising EGL before the web process is even started. Without compositing no such buffers exist;
//   with the check off, the renderer loads after the web process has been started, in parallel with it.
// - WebKit asks the session bus for the accessibility bus before it starts the web process, and the first
//   asker waits until that bus has been started; the web process then waits for the bus's registry.
//   Starting both from a thread of our own at once overlaps those waits with everything before the first
//   view; WebKit then finds them running (as they usually are already in a full desktop session).
// - Files are private (0700/0600) whoever makes them: the mask is set before any library or WebKit helper
//   process exists; programs we start get the user's own mask back.
void GtkShell::prepare_process() {
  paths::restrict_umask();
  ::setenv("GDK_GL", "disable", 1);
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
  if (g_getenv("AT_SPI_BUS_ADDRESS") || !g_getenv("DBUS_SESSION_BUS_ADDRESS")) return;
  try {
    gtk::WARMUP = std::make_unique<gtk::BusWarmup>();
  } catch (const std::system_error&) {
    // no thread: WebKit asks on its own, only later
  }
}

bool GtkShell::init_toolkit(int& argc, char**& argv) {
  // Global shortcuts, off-screen parking and windows that take no focus need X11.
  ::setenv("GDK_BACKEND", "x11", 1);
  XInitThreads();
  g_set_prgname("zandorvine");
  g_set_application_name("Zandorvine");
  return gtk_init_check(&argc, &argv);
}

GtkShell::GtkShell(const app_manifest::AppManifest& manifest, Wiring wiring)
    : impl_(std::make_unique<Impl>(manifest, std::move(wiring))) {
  impl_->self = this;
  impl_->main_thread = std::this_thread::get_id();
  impl_->state_file = saved_state::state_file();

  // Persistent web storage (the pages' local storage outlives the process) inside the application folder.
  // Both folders are made private before WebKit fills them (it makes its own 0755/0644), and what an
  // earlier version left open is closed now.
  std::string data_dir, cache_dir;
  if (auto dir = paths::app_folder()) data_dir = (*dir / "webkit").string();
  cache_dir = (std::filesystem::path(g_get_user_cache_dir()) / "zandorvine").string();
  for (const auto& dir : {data_dir, cache_dir}) {
    if (auto ok = paths::ensure_private_tree(dir); !ok) debug_log::log("[shell] " + ok.error());
  }
  auto data = gtk::adopt(webkit_website_data_manager_new("base-data-directory",
                                                         data_dir.empty() ? nullptr : data_dir.c_str(),
                                                         "base-cache-directory", cache_dir.c_str(), nullptr));
  impl_->context = gtk::adopt(webkit_web_context_new_with_website_data_manager(data.get()));
  // The document viewer model has no memory cache: every module a page preloads was fetched and
  // decompressed a second time when imported, and each window's page fetched the shared chunks anew.
  // With the browser model they are kept once in the shared web process (measured: no more memory).
  webkit_web_context_set_cache_model(impl_->context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  gtk::register_scheme(impl_->context.get());

  if (auto icon = gtk::to_pixbuf(default_window_icon())) gtk_window_set_default_icon(icon.get());

  // Handled on the loop, not in a raw handler: the program ends as through its own quit (window state
  // saved, the tray's icon folder removed) and not in the middle of anything.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    impl_->signal_sources.push_back(g_unix_signal_add(
        sig,
        [](gpointer p) -> gboolean {
          debug_log::log("[shell] ending on a signal");
          static_cast<GtkShell*>(p)->exit(0);
          return G_SOURCE_CONTINUE;
        },
        this));
  }
}

GtkShell::~GtkShell() {
  // windows belong to GTK; drop the bookkeeping without touching them after the loop has ended
  for (auto& [_, w] : impl_->windows) {
    if (w->save_timer) g_source_remove(w->save_timer);
    g_signal_handlers_disconnect_by_data(w->window, w.get());
  }
  impl_->windows.clear();
  if (impl_->main_ready_timer) g_source_remove(impl_->main_ready_timer);
  for (guint id : impl_->signal_sources) g_source_remove(id);
  gtk::WARMUP.reset();
}

// ---- the loop -----------------------------------------------------------------------------------------

void GtkShell::post_main(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

bool GtkShell::on_main_thread() const { return std::this_thread::get_id() == impl_->main_thread; }

void GtkShell::set_before_restart(std::function<void()> fn) { impl_->before_restart = std::move(fn); }

void GtkShell::exit(int code) {
  post_main([this, code] {
    impl_->exit_code = code;
    for (auto& [_, w] : impl_->windows) {
      if (w->keeps_state) impl_->save_state(*w);
    }
    if (impl_->running) gtk_main_quit();
  });
}

int GtkShell::run() {
  impl_->running = true;
  gtk_main();
  impl_->running = false;
  gtk::WARMUP.reset();
  if (impl_->tray) {
    std::error_code ec;
    std::filesystem::remove_all(impl_->tray->icon_dir, ec);
  }
  return impl_->exit_code;
}

}  // namespace shell

namespace shell::gtk {

std::expected<void, std::string> Win::restart() {
  auto* shell = impl->self;
  // after an update the running image is the old, unlinked file: start the program file anew
  auto exe = updater::program_file();
  if (!exe) return std::unexpected(std::string("restart failed: the program file cannot be found"));
  if (impl->before_restart) impl->before_restart();
  gchar* argv[] = {const_cast<gchar*>(exe->c_str()), nullptr};
  GErrorPtr err;
  auto user_umask = [](gpointer) { paths::apply_user_umask(); };
  if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DEFAULT, user_umask, nullptr, nullptr, err.out())) {
    auto text = fmt::format("restart failed: {}", err.message("the program could not be started"));
    debug_log::log("[shell] " + text);
    return std::unexpected(text);
  }
  shell->exit(0);
  return {};
}

}  // namespace shell::gtk
