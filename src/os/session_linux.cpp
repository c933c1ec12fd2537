// Wake and unlock notices. Wake: logind's PrepareForSleep(false) after a resume (system bus). Unlock, from
// whichever the desktop has: logind's Unlock of this process's own session (found by GetSessionByPID, else
// $XDG_SESSION_ID) and that session's LockedHint going false (system bus), and a screensaver's
// ActiveChanged(false) under its freedesktop or GNOME name (session bus). Most screen lockers send only
// one of these, some several for one unlock: UnlockGate lets one through per unlock.

#include <unistd.h>

#include <mutex>

#include <fmt/format.h>
#include <gio/gio.h>

#include "os/linux.hpp"

namespace os {

void UnlockGate::lock() { delivered_from_ = 0; }

bool UnlockGate::unlock(int source) {
  // another source telling of the unlock already delivered; the same one again is a new unlock (logind
  // sends Unlock without a Lock before it when asked to unlock a session that is not locked)
  if (delivered_from_ != 0 && delivered_from_ != source) return false;
  delivered_from_ = source;
  return true;
}

namespace {

constexpr const char* LOGIN1 = "org.freedesktop.login1";
constexpr const char* LOGIN1_PATH = "/org/freedesktop/login1";
constexpr const char* MANAGER = "org.freedesktop.login1.Manager";
constexpr const char* SESSION = "org.freedesktop.login1.Session";
constexpr const char* PROPERTIES = "org.freedesktop.DBus.Properties";
constexpr const char* SCREENSAVERS[] = {"org.freedesktop.ScreenSaver", "org.gnome.ScreenSaver"};

enum Source : int { LOGIND_UNLOCK = 1, LOCKED_HINT = 2, SCREENSAVER = 3 };

class LogindSessionEvents final : public SessionEvents {
 public:
  ~LogindSessionEvents() override {
    // unsubscribed on the thread that subscribed (whose main context delivers): no notice comes after this
    for (auto& [bus, id] : subscriptions_) g_dbus_connection_signal_unsubscribe(bus, id);
    if (system_) g_object_unref(system_);
    if (session_) g_object_unref(session_);
  }

  std::expected<void, std::string> watch(SessionHandler handler) override {
    std::lock_guard lock(mu_);
    if (!subscribed_) {
      if (auto ok = subscribe(); !ok) return ok;
      subscribed_ = true;
    }
    handlers_.push_back(std::move(handler));
    return {};
  }

 private:
  // The system bus is needed (wake and the session's own notices); the screensavers are heard where a
  // session bus is found.
  std::expected<void, std::string> subscribe() {
    GError* err = nullptr;
    system_ = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
    if (!system_) {
      std::string why = err ? err->message : "no system bus";
      if (err) g_error_free(err);
      return std::unexpected("system bus unavailable: " + why);
    }
    listen(system_, LOGIN1, MANAGER, "PrepareForSleep", LOGIN1_PATH, nullptr, &LogindSessionEvents::on_sleep);
    if (auto path = session_path()) {
      listen(system_, LOGIN1, SESSION, "Lock", path->c_str(), nullptr, &LogindSessionEvents::on_lock);
      listen(system_, LOGIN1, SESSION, "Unlock", path->c_str(), nullptr, &LogindSessionEvents::on_unlock);
      listen(system_, LOGIN1, PROPERTIES, "PropertiesChanged", path->c_str(), SESSION,
             &LogindSessionEvents::on_session_properties);
    }
    session_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (session_) {
      // any sender: lockers take these names in their own ways (some own several)
      for (const char* iface : SCREENSAVERS)
        listen(session_, nullptr, iface, "ActiveChanged", nullptr, nullptr, &LogindSessionEvents::on_screensaver);
    }
    return {};
  }

  void listen(GDBusConnection* bus, const char* sender, const char* iface, const char* member, const char* path,
              const char* arg0, GDBusSignalCallback callback) {
    subscriptions_.emplace_back(bus, g_dbus_connection_signal_subscribe(bus, sender, iface, member, path, arg0,
                                                                        G_DBUS_SIGNAL_FLAGS_NONE, callback, this,
                                                                        nullptr));
  }

  std::optional<std::string> session_path() {
    auto call = [&](const char* method, GVariant* args) -> std::optional<std::string> {
      GVariant* r = g_dbus_connection_call_sync(system_, LOGIN1, LOGIN1_PATH, MANAGER, method, args,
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

  void locked(bool now_locked, Source source) {
    bool pass = false;
    {
      std::lock_guard lock(mu_);
      if (now_locked) gate_.lock();
      else pass = gate_.unlock(source);
    }
    if (pass) deliver("unlock");
  }

  static LogindSessionEvents& of(gpointer self) { return *static_cast<LogindSessionEvents*>(self); }

  static void on_sleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                       gpointer self) {
    gboolean going_to_sleep = TRUE;
    if (g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) g_variant_get(params, "(b)", &going_to_sleep);
    if (!going_to_sleep) of(self).deliver("wake");
  }

  static void on_lock(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                      gpointer self) {
    of(self).locked(true, LOGIND_UNLOCK);
  }

  static void on_unlock(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                        gpointer self) {
    of(self).locked(false, LOGIND_UNLOCK);
  }

  // (interface, changed values, invalidated names): only a LockedHint that comes with its value counts
  static void on_session_properties(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                    GVariant* params, gpointer self) {
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(sa{sv}as)"))) return;
    GVariant* changed = g_variant_get_child_value(params, 1);
    gboolean hint = FALSE;
    const bool has = g_variant_lookup(changed, "LockedHint", "b", &hint);
    g_variant_unref(changed);
    if (has) of(self).locked(hint, LOCKED_HINT);
  }

  static void on_screensaver(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                             GVariant* params, gpointer self) {
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) return;
    gboolean active = FALSE;
    g_variant_get(params, "(b)", &active);
    of(self).locked(active, SCREENSAVER);
  }

  std::mutex mu_;
  bool subscribed_ = false;
  GDBusConnection* system_ = nullptr;
  GDBusConnection* session_ = nullptr;
  std::vector<std::pair<GDBusConnection*, guint>> subscriptions_;
  std::vector<SessionHandler> handlers_;
  UnlockGate gate_;
};

}  // namespace

std::unique_ptr<SessionEvents> make_logind_session_events() { return std::make_unique<LogindSessionEvents>(); }

}  // namespace os
