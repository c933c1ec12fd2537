// The Linux session notices (src/os/session_linux.cpp) on a private bus: one dbus-daemon of this program
// serves as both the system and the session bus, and a connection of the test owns the names of logind
// and of the screensavers, answers logind's GetSessionByPID and sends their signals.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gio/gio.h>

#include "os/linux.hpp"
#include "support/dbus_daemon.hpp"

namespace {

constexpr const char* LOGIN1 = "org.freedesktop.login1";
constexpr const char* SESSION_PATH = "/org/freedesktop/login1/session/c1";
constexpr const char* SESSION = "org.freedesktop.login1.Session";
constexpr const char* MARKER = "org.zandorvine.Test";

// ---- the gate alone ------------------------------------------------------------------------------------

TEST(UnlockGate, OneUnlockPerUnlockWhateverTellsOfIt) {
  struct Step {
    char what;  // 'L' lock, else the source number of an unlock notice
    bool delivered;
  };
  const std::pair<const char*, std::vector<Step>> cases[] = {
      {"nothing seen before: an unlock counts", {{'1', true}}},
      {"the same source twice counts twice", {{'1', true}, {'1', true}}},
      {"a second source of the same unlock is dropped", {{'L', false}, {'2', true}, {'1', false}, {'3', false}}},
      {"each lock opens the way for one", {{'L', false}, {'3', true}, {'2', false}, {'L', false}, {'2', true}}},
      {"locks told by several sources are one", {{'L', false}, {'L', false}, {'1', true}, {'2', false}}},
  };
  for (const auto& [name, steps] : cases) {
    SCOPED_TRACE(name);
    os::UnlockGate gate;
    for (const auto& s : steps) {
      if (s.what == 'L') {
        gate.lock();
      } else {
        EXPECT_EQ(gate.unlock(s.what - '0'), s.delivered) << s.what;
      }
    }
  }
}

// ---- on a private bus ----------------------------------------------------------------------------------

class PrivateBus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto bus = testing_support::DbusDaemon::start();
    ASSERT_TRUE(bus) << bus.error();
    daemon_ = std::move(*bus);
    const std::string& address = daemon_->address();
    // logind's bus and the desktop's are the same one here
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

    GError* error = nullptr;
    auto service = daemon_->connect();
    ASSERT_TRUE(service) << service.error();
    service_ = *service;
    // logind's one method used: this process's session
    g_dbus_connection_add_filter(
        service_,
        [](GDBusConnection* conn, GDBusMessage* message, gboolean incoming, gpointer) -> GDBusMessage* {
          if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
          GDBusMessage* reply = nullptr;
          if (g_strcmp0(g_dbus_message_get_member(message), "GetSessionByPID") == 0)
            reply = g_dbus_message_new_method_reply(message);
          else
            reply = g_dbus_message_new_method_error(message, "org.freedesktop.DBus.Error.UnknownMethod", "no");
          if (g_dbus_message_get_message_type(reply) == G_DBUS_MESSAGE_TYPE_METHOD_RETURN)
            g_dbus_message_set_body(reply, g_variant_new("(o)", SESSION_PATH));
          g_dbus_connection_send_message(conn, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
          g_object_unref(reply);
          g_object_unref(message);
          return nullptr;
        },
        nullptr, nullptr);
    for (const char* name : {LOGIN1, "org.freedesktop.ScreenSaver", "org.gnome.ScreenSaver"}) {
      GVariant* owned = g_dbus_connection_call_sync(service_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 4u),
                                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
      ASSERT_TRUE(owned) << (error ? error->message : "RequestName failed");
      guint32 reply = 0;
      g_variant_get(owned, "(u)", &reply);
      g_variant_unref(owned);
      ASSERT_EQ(reply, 1u) << name;
    }
    // The process's shared connections (the ones the notices come through) outlive this bus quietly, and
    // carry the marker that shows every notice sent before it has been handled.
    for (auto type : {G_BUS_TYPE_SYSTEM, G_BUS_TYPE_SESSION}) {
      GDBusConnection* bus = g_bus_get_sync(type, nullptr, &error);
      ASSERT_TRUE(bus) << (error ? error->message : "no bus");
      g_dbus_connection_set_exit_on_close(bus, FALSE);
      g_dbus_connection_signal_subscribe(
          bus, nullptr, MARKER, "Mark", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer) { ++marks_; },
          nullptr, nullptr);
      buses_.push_back(bus);  // held: a shared connection nobody holds is closed
    }
  }
  static void TearDownTestSuite() {
    for (auto* bus : buses_) g_object_unref(bus);
    buses_.clear();
    if (service_) {
      g_dbus_connection_close_sync(service_, nullptr, nullptr);
      g_object_unref(service_);
      service_ = nullptr;
    }
    daemon_.reset();
  }

  void SetUp() override {
    events_ = os::make_logind_session_events();
    auto ok = events_->watch([this](std::string_view reason) { heard_.emplace_back(reason); });
    ASSERT_TRUE(ok) << ok.error();
    // its match rules went to the bus without a reply: a call after them on each connection is answered
    // only once they are in place
    for (auto* bus : buses_) {
      GVariant* id = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "GetId", nullptr, G_VARIANT_TYPE("(s)"),
                                                 G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      ASSERT_TRUE(id);
      g_variant_unref(id);
    }
  }

  static void emit(const char* path, const char* iface, const char* member, GVariant* params) {
    GError* error = nullptr;
    ASSERT_TRUE(g_dbus_connection_emit_signal(service_, nullptr, path, iface, member, params, &error))
        << (error ? error->message : "emit failed");
  }
  static void locked_hint(bool value) {
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", "LockedHint", g_variant_new_boolean(value));
    emit(SESSION_PATH, "org.freedesktop.DBus.Properties", "PropertiesChanged",
         g_variant_new("(sa{sv}as)", SESSION, &changed, nullptr));
  }
  static void active_changed(const char* iface, bool active) {
    const char* path = g_str_has_prefix(iface, "org.gnome.") ? "/org/gnome/ScreenSaver" : "/org/freedesktop/ScreenSaver";
    emit(path, iface, "ActiveChanged", g_variant_new("(b)", active));
  }

  // What was heard once everything sent so far has been handled (each shared connection hands its
  // notices over in order, the marker after them).
  std::vector<std::string> heard() {
    const int want = marks_ + 2;
    emit("/org/zandorvine/Test", MARKER, "Mark", nullptr);
    g_dbus_connection_flush_sync(service_, nullptr, nullptr);
    while (marks_ < want) g_main_context_iteration(nullptr, TRUE);
    return std::exchange(heard_, {});
  }

  static inline std::unique_ptr<testing_support::DbusDaemon> daemon_;
  static inline GDBusConnection* service_ = nullptr;
  static inline int marks_ = 0;
  static inline std::vector<GDBusConnection*> buses_;
  std::unique_ptr<os::SessionEvents> events_;
  std::vector<std::string> heard_;
};

using Heard = std::vector<std::string>;

TEST_F(PrivateBus, LogindsUnlockAndWakeAreHeardAsBefore) {
  emit(SESSION_PATH, SESSION, "Unlock", nullptr);
  emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", g_variant_new("(b)", TRUE));
  emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", g_variant_new("(b)", FALSE));
  // another session's unlock is not ours
  emit("/org/freedesktop/login1/session/c2", SESSION, "Unlock", nullptr);
  EXPECT_EQ(heard(), (Heard{"unlock", "wake"}));
}

TEST_F(PrivateBus, TheSessionsLockedHintGoingFalseIsAnUnlock) {
  locked_hint(true);
  EXPECT_EQ(heard(), Heard{});
  locked_hint(false);
  EXPECT_EQ(heard(), Heard{"unlock"});
  locked_hint(true);
  locked_hint(false);
  EXPECT_EQ(heard(), Heard{"unlock"});
  // other properties, and other interfaces' LockedHint, say nothing
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&changed, "{sv}", "Active", g_variant_new_boolean(TRUE));
  emit(SESSION_PATH, "org.freedesktop.DBus.Properties", "PropertiesChanged",
       g_variant_new("(sa{sv}as)", SESSION, &changed, nullptr));
  GVariantBuilder other;
  g_variant_builder_init(&other, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&other, "{sv}", "LockedHint", g_variant_new_boolean(FALSE));
  emit(SESSION_PATH, "org.freedesktop.DBus.Properties", "PropertiesChanged",
       g_variant_new("(sa{sv}as)", "org.example.Other", &other, nullptr));
  EXPECT_EQ(heard(), Heard{});
}

TEST_F(PrivateBus, EachScreensaversActiveChangedFalseIsAnUnlock) {
  for (const char* iface : {"org.freedesktop.ScreenSaver", "org.gnome.ScreenSaver"}) {
    SCOPED_TRACE(iface);
    active_changed(iface, true);
    EXPECT_EQ(heard(), Heard{});
    active_changed(iface, false);
    EXPECT_EQ(heard(), Heard{"unlock"});
  }
}

TEST_F(PrivateBus, OneUnlockToldThreeWaysIsHeardOnce) {
  locked_hint(true);
  active_changed("org.freedesktop.ScreenSaver", true);
  emit(SESSION_PATH, SESSION, "Lock", nullptr);
  EXPECT_EQ(heard(), Heard{});
  active_changed("org.freedesktop.ScreenSaver", false);
  emit(SESSION_PATH, SESSION, "Unlock", nullptr);
  locked_hint(false);
  EXPECT_EQ(heard(), Heard{"unlock"});
  // and the next lock and unlock again once (the two buses' notices are handled in no set order between
  // them, so the late one is sent once the first has been handled)
  locked_hint(true);
  locked_hint(false);
  EXPECT_EQ(heard(), Heard{"unlock"});
  active_changed("org.gnome.ScreenSaver", false);
  EXPECT_EQ(heard(), Heard{});
}

}  // namespace
