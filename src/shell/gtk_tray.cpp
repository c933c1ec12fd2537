// The tray icon (an app indicator, or its fallback where the desktop has no tray host) and its menu.

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <unistd.h>


#include <fmt/format.h>

#include "core/paths.hpp"
#include "os/shared_library.hpp"
#include "shell/gtk_internal.hpp"

namespace shell {

namespace {

// The indicator library is opened when the tray is made, not linked: with its menu and indicator
// libraries it is five shared libraries the way to the first window does not need (the tray is made on
// the main thread while the first page loads). Its entry points, typed as its header declares them.
struct Indicator {
  decltype(&app_indicator_new) make = nullptr;
  decltype(&app_indicator_set_title) set_title = nullptr;
  decltype(&app_indicator_set_menu) set_menu = nullptr;
  decltype(&app_indicator_set_status) set_status = nullptr;
  decltype(&app_indicator_set_icon_full) set_icon_full = nullptr;
};

// The library, opened once for the process (never closed); or why it could not be.
const std::expected<Indicator, std::string>& indicator() {
  static const std::expected<Indicator, std::string> opened = []() -> std::expected<Indicator, std::string> {
    auto lib = os::SharedLibrary::open("libayatana-appindicator3.so.1", "the tray library");
    if (!lib) return std::unexpected(lib.error());
    Indicator i;
    lib->bind(i.make, "app_indicator_new");
    lib->bind(i.set_title, "app_indicator_set_title");
    lib->bind(i.set_menu, "app_indicator_set_menu");
    lib->bind(i.set_status, "app_indicator_set_status");
    lib->bind(i.set_icon_full, "app_indicator_set_icon_full");
    if (auto all = lib->bound(); !all) return std::unexpected(all.error());
    return i;
  }();
  return opened;
}

// The indicator takes icons as files: each distinct image is written once as a PNG and named by its full
// path. (A theme folder with bare names would be simpler, but the indicator's fallback for desktops without
// a tray host reads past the icon theme's search path when one is added.)
std::expected<std::string, std::string> icon_name(gtk::TrayIcon& t, const os::Image& img) {
  std::uint64_t h = 1469598103934665603ull;
  for (auto b : img.rgba) h = (h ^ b) * 1099511628211ull;
  std::string name = fmt::format("zdv-tray-{:016x}", h ^ (std::uint64_t(img.width) << 32 | img.height));
  auto file = std::filesystem::path(t.icon_dir) / (name + ".png");
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    auto pb = gtk::to_pixbuf(img);
    if (!pb) return std::unexpected(std::string("the tray image is empty"));
    gtk::GErrorPtr err;
    gchar* png = nullptr;
    gsize size = 0;
    if (!gdk_pixbuf_save_to_buffer(pb.get(), &png, &size, "png", err.out(), nullptr))
      return std::unexpected(err.message("the tray image could not be made"));
    gtk::GCharPtr owned(png);
    // written whole and private (0600), like every file of ours
    if (auto ok = paths::write_file_atomic(file, std::string_view(png, size)); !ok) return std::unexpected(ok.error());
  }
  return file.string();
}

}  // namespace

std::expected<void, std::string> GtkShell::create_tray(TraySpec spec) {
  return impl_->sync([&]() -> std::expected<void, std::string> {
    if (impl_->tray) return std::unexpected(std::string("the tray icon exists already"));
    const auto& api = indicator();
    if (!api) return std::unexpected(api.error());
    auto t = std::make_unique<gtk::TrayIcon>();
    t->id = spec.id;
    t->on_menu = std::move(spec.on_menu);
    auto dir = std::filesystem::path(g_get_user_runtime_dir()) / fmt::format("zandorvine-tray-{}", ::getpid());
    if (auto ok = paths::ensure_private_dir(dir); !ok) return std::unexpected(ok.error());
    t->icon_dir = dir.string();
    auto name = icon_name(*t, spec.icon);
    if (!name) return std::unexpected(name.error());

    t->menu = gtk_menu_new();
    for (const auto& item : spec.menu) {
      GtkWidget* mi = item.separator() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.text.c_str());
      if (!mi) return std::unexpected(std::string("a menu item could not be made"));
      gtk_widget_set_sensitive(mi, item.enabled);
      if (!item.separator()) {
        t->items[item.id] = mi;
        auto* id = g_strdup(item.id.c_str());
        g_object_set_data_full(G_OBJECT(mi), "zdv-id", id, g_free);
        g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem* m, gpointer p) {
                           auto* tray = static_cast<gtk::TrayIcon*>(p);
                           const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(m), "zdv-id"));
                           if (tray->on_menu && id) tray->on_menu(id);
                         }),
                         t.get());
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(t->menu), mi);
    }
    gtk_widget_show_all(t->menu);

    t->indicator = api->make(t->id.c_str(), name->c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!t->indicator) return std::unexpected(std::string("the tray icon could not be made"));
    api->set_title(t->indicator, spec.tooltip.c_str());
    api->set_menu(t->indicator, GTK_MENU(t->menu));
    api->set_status(t->indicator, APP_INDICATOR_STATUS_ACTIVE);
    impl_->tray = std::move(t);
    return {};
  });
}

bool GtkShell::Impl::tray_host_present() const {
  if (!tray || !tray->indicator) return false;
  gboolean connected = FALSE;
  g_object_get(tray->indicator, "connected", &connected, nullptr);
  if (connected) return true;
  // the fallback icon embeds itself where a window owns the screen's system tray selection
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  GdkScreen* screen = gdk_display_get_default_screen(display);
  Display* x = gdk_x11_display_get_xdisplay(display);
  const std::string selection = fmt::format("_NET_SYSTEM_TRAY_S{}", gdk_x11_screen_get_screen_number(screen));
  return XGetSelectionOwner(x, XInternAtom(x, selection.c_str(), False)) != None;
}

bool GtkShell::has_tray(std::string_view id) const {
  return impl_->sync([&] { return impl_->tray && impl_->tray->id == id; });
}

// Runs body on the main thread with the tray of that id.
#define ZDV_ON_TRAY(...)                                                                                    \
  return impl_->sync([&]() -> std::expected<void, std::string> {                                            \
    if (!impl_->tray || impl_->tray->id != id) return std::unexpected("tray not found: " + std::string(id)); \
    gtk::TrayIcon& t = *impl_->tray;                                                                        \
    __VA_ARGS__;                                                                                            \
    return {};                                                                                              \
  })

std::expected<void, std::string> GtkShell::set_tray_icon(std::string_view id, const os::Image& icon) {
  ZDV_ON_TRAY({
    auto name = icon_name(t, icon);
    if (!name) return std::unexpected(name.error());
    indicator()->set_icon_full(t.indicator, name->c_str(), "Zandorvine");
  });
}
std::expected<void, std::string> GtkShell::set_tray_tooltip(std::string_view id, std::string_view text) {
  ZDV_ON_TRAY(indicator()->set_title(t.indicator, std::string(text).c_str()));
}
std::expected<void, std::string> GtkShell::set_tray_item_text(std::string_view id, std::string_view item,
                                                              std::string_view text) {
  ZDV_ON_TRAY({
    auto it = t.items.find(item);
    if (it == t.items.end()) return std::unexpected("menu item not found: " + std::string(item));
    gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), std::string(text).c_str());
  });
}
#undef ZDV_ON_TRAY

}  // namespace shell
