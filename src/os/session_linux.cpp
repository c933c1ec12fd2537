// Wake and unlock notices from logind over the system bus: the manager's PrepareForSleep(false) after
// a resume, and Unlock of this process's own session (found by GetSessionByPID, else $XDG_SESSION_ID).

#include <unistd.h>

#include <mutex>

#include <fmt/format.h>
#include <gio/gio.h>

#include "os/linux.hpp"

namespace os {
namespace {

constexpr const char* LOGIN1 = "org.freedesktop.login1";
constexpr const char* LOGIN1_PATH = "/org/freedesktop/login1";
constexpr const char* MANAGER = "org.freedesktop.login1.Manager";
constexpr const char* SESSION = "org.freedesktop.login1.Session";

class LogindSessionEvents final : public SessionEvents {
 public:
  ~LogindSessionEvents() override {
    // the subscriptions live for the process; the connection is a shared singleton
    if (bus_) g_object_unref(bus_);
  }

  std::expected<void, std::string> watch(SessionHandler handler) override {
    std::lock_guard lock(mu_);
    if (!bus_) {
      if (auto ok = subscribe(); !ok) return ok;
    }
    handlers_.push_back(std::move(handler));
    return {};
  }

 private:
  std::expected<void, std::string> subscribe() {
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
    if (!bus) {
      std::string why = err ? err->message : "no system bus";
      if (err) g_error_free(err);
      return std::unexpected("system bus unavailable: " + why);
    }
    bus_ = bus;
    g_dbus_connection_signal_subscribe(bus_, LOGIN1, MANAGER, "PrepareForSleep", LOGIN1_PATH, nullptr,
                                       G_DBUS_SIGNAL_FLAGS_NONE, &LogindSessionEvents::on_sleep, this, nullptr);
    if (auto path = session_path()) {
      g_dbus_connection_signal_subscribe(bus_, LOGIN1, SESSION, "Unlock", path->c_str(), nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, &LogindSessionEvents::on_unlock, this, nullptr);
    }
    return {};
  }

  std::optional<std::string> session_path() {
    auto call = [&](const char* method, GVariant* args) -> std::optional<std::string> {
      GVariant* r = g_dbus_connection_call_sync(bus_, LOGIN1, LOGIN1_PATH, MANAGER, method, args,
                                                G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
      if (!r) return std::nullopt;
      const char* path = nullptr;
      g_variant_get(r, "(&o)", &path);
      std::string out = path ? path : "";
      g_variant_unref(r);
      return out;
    };
    if (auto p = call("GetSessionByPID", g_variant_new("(u)", static_cast<guint32>(::getpid())))) return p;
    if (const char* id = g_getenv("XDG_SESSION_ID"); id && *id) return call("GetSession", g_variant_new("(s)", id));
    return std::nullopt;
  }

  void deliver(std::string_view reason) {
    std::vector<SessionHandler> targets;
    {
      std::lock_guard lock(mu_);
      targets = handlers_;
    }
    for (auto& h : targets) h(reason);
  }

  static void on_sleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                       gpointer self) {
    gboolean going_to_sleep = TRUE;
    if (g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) g_variant_get(params, "(b)", &going_to_sleep);
    if (!going_to_sleep) static_cast<LogindSessionEvents*>(self)->deliver("wake");
  }

  static void on_unlock(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                        gpointer self) {
    static_cast<LogindSessionEvents*>(self)->deliver("unlock");
  }

  std::mutex mu_;
  GDBusConnection* bus_ = nullptr;
  std::vector<SessionHandler> handlers_;
};

}  // namespace

std::unique_ptr<SessionEvents> make_logind_session_events() { return std::make_unique<LogindSessionEvents>(); }

}  // namespace os
