// Opening URIs and files with the desktop's default handlers through GIO: no shell is involved, so
// nothing in a URI can become a command.

#include <fmt/format.h>
#include <gio/gio.h>

#include "os/linux.hpp"
#include "core/paths.hpp"

namespace os {
namespace {

std::string gio_error(GError* err, std::string_view fallback) {
  std::string why = err ? err->message : std::string(fallback);
  if (err) g_error_free(err);
  return why;
}

class GioOpener final : public Opener {
 public:
  std::expected<void, std::string> open_uri(std::string_view uri) override {
    std::string text(uri);
    GError* err = nullptr;
    const paths::UserUmask user_mask;  // the browser or viewer is the user's program, not ours
    if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &err))
      return std::unexpected(gio_error(err, "no application opens this address"));
    return {};
  }

  std::expected<void, std::string> open_path(const std::filesystem::path& path) override {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return std::unexpected(fmt::format("{} does not exist", path.string()));
    return open_uri(file_uri(path));
  }

  std::expected<void, std::string> reveal(const std::filesystem::path& path) override {
    GError* err = nullptr;
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err)) {
      GVariantBuilder uris;
      g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
      g_variant_builder_add(&uris, "s", file_uri(path).c_str());
      GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                "org.freedesktop.FileManager1", "ShowItems",
                                                g_variant_new("(ass)", &uris, ""), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
      g_object_unref(bus);
      if (r) {
        g_variant_unref(r);
        return {};
      }
    } else if (err) {
      g_error_free(err);
    }
    return open_path(path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path());
  }
};

}  // namespace

std::unique_ptr<Opener> make_gio_opener() { return std::make_unique<GioOpener>(); }

}  // namespace os
