// The Secret Service facility against a real gnome-keyring (tests/secrets_linux.sh starts one in a
// private D-Bus session and runs the Keyring cases with ZDV_KEYRING=1), and with no service at all.

#include "os/secrets_linux.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libsecret/secret.h>

#include <array>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/config.hpp"
#include "core/paths.hpp"
#include "support/dbus_daemon.hpp"
#include "support/drive_clock.hpp"
#include "support/log_capture.hpp"
#include "support/os_memory.hpp"
#include "testing_hooks.hpp"
#include "core/timing.hpp"

namespace {

namespace fs = std::filesystem;
// The value of the "service" attribute under which these tests store their items. The secret-tool
// commands below pass the same value, so both sides address the same item.
constexpr std::string_view SERVICE = "com.zandorvine.app";

// The item's data, or "(none)" when there is no such item, or "(error)".
std::string read_text(std::string_view service, std::string_view account) {
  // The answer has two layers: the outer one fails when the store could not be asked, the inner
  // one is empty when it was asked and has no such item. Keeping "(error)" and "(none)" apart lets
  // a test tell an unreachable store from a missing secret.
  auto r = os::linux_secrets().read(service, account);
  if (!r) return "(error)";
  return r->value_or("(none)");
}

// Only the variable's presence counts, so even an empty ZDV_KEYRING turns the Keyring cases on and
// the cases without a service off.
bool keyring_session() { return std::getenv("ZDV_KEYRING") != nullptr; }

// What another program sees: the secret-tool command line, asking by the same two attributes.
std::string secret_tool_lookup(std::string_view account) {
  // The two values go into the shell command unquoted, so an account passed here must be a plain
  // word without spaces or shell characters. Error output is dropped; a lookup that finds nothing
  // shows as empty text.
  std::string cmd = fmt::format("secret-tool lookup service {} account {} 2>/dev/null", SERVICE, account);
  std::string out;
  // Output is appended by the count read, not as a C string, so a zero byte would not cut it
  // short. If the command cannot be started the result is empty too, the same as for an item that
  // is not there.
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    std::array<char, 256> buf;
    while (size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    ::pclose(p);
  }
  return out;
}

// The Linux secret store under the memory backend's other facilities, for the settings store.
class WithLinuxSecrets {
 public:
  // The memory backend goes in first because its parts fill every place but the secrets. Then the
  // mixed backend is installed, and the keychain cache and the "unavailable" flag are cleared, so
  // that nothing an earlier test read or failed to read answers for the real store.
  WithLinuxSecrets() {
    auto& m = os::install_memory_backend();
    backend_ = std::make_unique<os::Backend>(os::Backend{m.mic, m.system_audio, m.clipboard, m.keys, m.shortcuts,
                                                         m.foreground, os::linux_secrets(), m.opener, m.permissions,
                                                         m.screens, m.session, m.autostart});
    os::install(*backend_);
    config::keychain::reset_cache();
    config::reset_secret_storage_unavailable();
  }
  // This body runs before the members are destroyed, so the memory backend is in place again
  // before backend_ is freed and the installed backend is not left dangling.
  ~WithLinuxSecrets() { os::install(os::memory_backend().backend()); }

 private:
  // Owned here so that the installed backend lives as long as this object; a local in the
  // constructor would be gone while still installed.
  std::unique_ptr<os::Backend> backend_;
};

class Keyring : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!keyring_session()) GTEST_SKIP() << "needs the keyring session of tests/secrets_linux.sh";
  }
};

// Follows one account through its whole life and compares two views of it: what the facility reads
// back and what a separate program finds.
TEST_F(Keyring, StoreReadReplaceRemove) {
  auto& s = os::linux_secrets();
  const std::string account = config::account_for("round-trip");
  EXPECT_EQ(read_text(SERVICE, account), "(none)");
  ASSERT_TRUE(s.store(SERVICE, account, "first"));
  EXPECT_EQ(read_text(SERVICE, account), "first");
  EXPECT_EQ(secret_tool_lookup(account), "first");
  // Storing under the same account replaces the value. The new one has a two-byte UTF-8 letter and
  // a final newline, so a store that trimmed or re-encoded text would fail the next comparison.
  ASSERT_TRUE(s.store(SERVICE, account, "second \xc3\xa9\n"));
  EXPECT_EQ(read_text(SERVICE, account), "second \xc3\xa9\n");
  // The account exists at this point, but under another service, so finding nothing shows that
  // both attributes take part in the match.
  EXPECT_EQ(read_text("another.service", account), "(none)");
  ASSERT_TRUE(s.remove(SERVICE, account));
  EXPECT_EQ(read_text(SERVICE, account), "(none)");
  EXPECT_EQ(secret_tool_lookup(account), "");
  EXPECT_TRUE(s.remove(SERVICE, account));  // already gone
}

TEST_F(Keyring, ItemsWrittenByOthersAreReadIncludingBytesThatAreNotText) {
  const std::string account = "written-elsewhere";
  // The doubled backslash leaves \377 for the shell's printf, which writes it as the single byte
  // 0xff. The stored secret is therefore four bytes, a b c 0xff, and not valid UTF-8.
  std::string cmd = fmt::format("printf 'abc\\377' | secret-tool store --label=x service {} account {}", SERVICE, account);
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(read_text(SERVICE, account), "abc\xff");
  WithLinuxSecrets store;
  // The two layers differ on purpose here: the facility above hands back the raw bytes, while the
  // keychain layer on top accepts only text and reports 0xff as an encoding error.
  EXPECT_EQ(config::keychain::read(account).error(), "Invalid saved credential encoding");
  ASSERT_TRUE(os::linux_secrets().remove(SERVICE, account));
}

// Follows tokens from the settings into the keyring and back. The file holds references of the
// form "keychain:" plus an account, and an item must stay as long as one setting still refers to
// its token.
TEST_F(Keyring, SettingsRoundTripThroughTheKeyring) {
  WithLinuxSecrets store;
  config::Config c;
  c.saved_access_token = "access-\"token\"";
  // The same token in two settings gives the same account, since account_for is computed from the
  // token alone. Both settings thus share one keyring item, which the removals below depend on.
  c.saved_refresh_token = "refresh";
  c.google_calendar_refresh_token = "refresh";
  ASSERT_TRUE(config::write_config(c));

  std::ifstream in(*config::config_path());
  std::stringstream text;
  text << in.rdbuf();
  // The closing quote is part of the search: a token written in the clear would end in refresh",
  // while the setting names continue with _token after that word and do not match.
  EXPECT_EQ(text.str().find("refresh\""), std::string::npos);
  EXPECT_NE(text.str().find("keychain:" + config::account_for("refresh")), std::string::npos);
  EXPECT_EQ(secret_tool_lookup(config::account_for(c.saved_access_token)), c.saved_access_token);

  config::keychain::reset_cache();  // as a new process would
  EXPECT_EQ(config::read_config(), c);
  EXPECT_FALSE(config::secret_storage_unavailable());

  // Clearing the session drops the last use of the access token, so its item goes at once.
  ASSERT_TRUE(config::save_session("", "", ""));
  EXPECT_EQ(secret_tool_lookup(config::account_for(c.saved_access_token)), "");
  EXPECT_EQ(secret_tool_lookup(config::account_for("refresh")), "refresh");  // the calendar still uses it
  c.google_calendar_refresh_token = "";
  // With the calendar's token cleared as well, no setting refers to "refresh" any more, and this
  // update must remove the shared item.
  ASSERT_TRUE(config::update([](config::Config& r) -> config::Status {
    r.google_calendar_refresh_token.clear();
    return {};
  }));
  EXPECT_EQ(secret_tool_lookup(config::account_for("refresh")), "");
}

// Runs last in its program (the script runs it on its own): the keyring stays locked afterwards.
TEST_F(Keyring, ALockedKeyringIsUnavailableWithoutAPrompt) {
  auto& s = os::linux_secrets();
  const std::string account = config::account_for("locked");
  // Stored while the keyring is still open, so the failing read further down concerns an item that
  // does exist.
  ASSERT_TRUE(s.store(SERVICE, account, "locked"));

  GError* error = nullptr;
  // The flag makes libsecret load the collections while connecting; without it the list fetched
  // next would be null and there would be nothing to lock.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  ASSERT_NE(service, nullptr) << (error ? error->message : "");
  GList* collections = secret_service_get_collections(service);
  GList* locked = nullptr;
  // The call returns how many collections it locked. Fewer than one would leave the keyring open,
  // and the checks below would then test nothing, so the test stops here.
  ASSERT_GE(secret_service_lock_sync(service, collections, nullptr, &locked, &error), 1) << (error ? error->message : "");
  g_list_free_full(locked, g_object_unref);
  g_list_free_full(collections, g_object_unref);
  g_object_unref(service);

  EXPECT_FALSE(s.read(SERVICE, account));
  // An item that was never stored must also give an error, not "no such item": a locked store
  // cannot be taken as proof that something is absent.
  EXPECT_FALSE(s.read(SERVICE, "never-stored"));
  EXPECT_FALSE(s.store(SERVICE, config::account_for("new"), "new"));
  EXPECT_FALSE(s.remove(SERVICE, account));

  WithLinuxSecrets store;
  EXPECT_EQ(config::keychain::read(account).error(),
            "Keychain could not be accessed silently. Unlock your login Keychain, then choose Try again.");
}

// Checks both levels without a bus: the facility fails each call with a reason, and the settings
// store turns that into an empty token, a raised flag and a text for the user.
TEST(NoSecretService, EverythingIsUnavailable) {
  if (keyring_session()) GTEST_SKIP() << "a keyring is running";
  // No session bus to find a service on (and none to start one through).
  ::setenv("DBUS_SESSION_BUS_ADDRESS", fmt::format("unix:path={}/no-bus", std::getenv("HOME")).c_str(), 1);
  ::unsetenv("DISPLAY");
  auto& s = os::linux_secrets();
  auto r = s.read(SERVICE, "a");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  EXPECT_FALSE(s.store(SERVICE, "a", "t"));
  EXPECT_FALSE(s.remove(SERVICE, "a"));

  WithLinuxSecrets store;
  // The folder has to exist before the file is written, because opening an ofstream does not
  // create folders.
  ASSERT_TRUE(paths::ensure_private_dir(config::config_path()->parent_path()));
  // Doubled braces are literal ones for fmt, so the single {} takes the account. The file then
  // refers to a saved token that no store can supply.
  std::ofstream(*config::config_path()) << fmt::format(
      R"({{"hotkey":"A","history_days":7,"last_email":"","onboarding_complete":false,"launch_at_startup":false,)"
      R"("saved_access_token":"keychain:{}","saved_refresh_token":"","history":[]}})",
      config::account_for("t"));
  // read_config still returns settings, with the token left empty, and raises the flag;
  // load_config further down reports the same condition as an error.
  EXPECT_EQ(config::read_config().saved_access_token, "");
  EXPECT_TRUE(config::secret_storage_unavailable());
  EXPECT_EQ(config::load_config().error(), "Your saved sign-in could not be read. Sign in again to continue.");
}

// ---- a Secret Service that never answers ------------------------------------------------------------

// A private session bus (its own dbus-daemon, ended by its process id) on which a connection of this
// process owns org.freedesktop.secrets and drops every call it receives unanswered: a hung store. The
// clock is a manual one, moved on whenever somebody waits on it, so the 3 s limit passes in milliseconds.
class HungSecretService : public ::testing::Test {
 protected:
  // The order matters: the bus address is set before the shared connection is opened, the filter
  // is in place before the name is taken, and the manual clock comes last, so that starting the
  // daemon and connecting are not timed by it.
  void SetUp() override {
    if (keyring_session()) GTEST_SKIP() << "a keyring is running";
    auto daemon = testing_support::DbusDaemon::start();
    ASSERT_TRUE(daemon) << daemon.error();
    daemon_ = std::move(*daemon);
    const std::string& address = daemon_->address();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

    // The process's shared session connection (the one libsecret uses) must not end the process when
    // this bus goes away at the end of the test.
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    ASSERT_TRUE(bus) << (error ? error->message : "no session bus");
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    g_object_unref(bus);

    auto service = daemon_->connect();
    ASSERT_TRUE(service) << service.error();
    service_ = *service;
    // Added before the name is requested, so no call can slip past it. Without it GDBus would
    // itself answer calls to unknown objects with an error, and the service would look broken
    // instead of silent.
    g_dbus_connection_add_filter(
        service_,
        [](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) -> GDBusMessage* {
          // Only incoming method calls are swallowed. Replies must pass, or the RequestName call
          // below would wait for its own answer until its timeout.
          if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
            // A filter owns the message it is given, so one that returns null must release it.
            g_object_unref(message);  // taken, never answered
            return nullptr;
          }
          return message;
        },
        nullptr, nullptr);
    GVariant* owned = g_dbus_connection_call_sync(
        service_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.secrets", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, &error);
    ASSERT_TRUE(owned) << (error ? error->message : "RequestName failed");
    guint32 reply = 0;
    g_variant_get(owned, "(u)", &reply);
    g_variant_unref(owned);
    // Reply 1 means this connection became the owner of the name. With any other reply the calls
    // under test could reach some other service.
    ASSERT_EQ(reply, 1u) << "org.freedesktop.secrets is owned by someone else";
    timing::install(&clock_);
  }
  // Also runs when SetUp skipped or stopped early, hence the null check. The clock is taken out
  // before the member is destroyed, and the connection is closed before its daemon ends.
  void TearDown() override {
    timing::install(nullptr);
    if (service_) {
      g_dbus_connection_close_sync(service_, nullptr, nullptr);
      g_object_unref(service_);
    }
    daemon_.reset();
  }
  template <class F>
  auto drive(F f) {
    // Runs f while the manual clock is moved on for it, and returns f's result. A call that waits
    // for the hung service needs this to reach its limit.
    return testing_support::drive_clock(clock_, std::move(f));
  }

  timing::ManualClock clock_;
  std::unique_ptr<testing_support::DbusDaemon> daemon_;
  // An owned reference, released in TearDown; null until the connection is made.
  GDBusConnection* service_ = nullptr;
};

// Each of the three operations has to hit the limit by itself and name it in its error, so one
// that waited without a limit would show here.
TEST_F(HungSecretService, EveryCallGivesUpAtItsLimitAndTheStoreCountsAsUnavailable) {
  auto& s = os::linux_secrets();
  const std::string silent = "the Secret Service did not answer within 3 s";
  auto read = drive([&] { return s.read(SERVICE, "a"); });
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), silent);
  auto stored = drive([&] { return s.store(SERVICE, "a", "t"); });
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), silent);
  auto removed = drive([&] { return s.remove(SERVICE, "a"); });
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), silent);

  // The settings store: the saved sign-in cannot be read, with the usual texts and retry path.
  WithLinuxSecrets store;
  ASSERT_TRUE(paths::ensure_private_dir(config::config_path()->parent_path()));
  std::ofstream(*config::config_path()) << fmt::format(
      R"({{"hotkey":"A","history_days":7,"last_email":"","onboarding_complete":false,"launch_at_startup":false,)"
      R"("saved_access_token":"keychain:{}","saved_refresh_token":"","history":[]}})",
      config::account_for("t"));
  // Capture starts after the direct calls, so the lines counted below come from the settings
  // store.
  testing_support::LogCapture log;
  EXPECT_EQ(drive([] { return config::read_config(); }).saved_access_token, "");
  EXPECT_TRUE(config::secret_storage_unavailable());
  EXPECT_EQ(config::keychain::read(config::account_for("t")).error(),
            "Keychain could not be accessed silently. Unlock your login Keychain, then choose Try again.");
  EXPECT_EQ(config::load_config().error(), "Your saved sign-in could not be read. Sign in again to continue.");
  const auto lines = log.lines_with("[config] secret store unavailable");
  // Three reads fail above, through read_config, keychain::read and load_config, yet the log holds
  // one line: the failure is reported once, not for each read.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[config] secret store unavailable: " + silent);
  // Removed so that a later test in this program does not find settings that refer to an
  // unreadable token.
  std::filesystem::remove(*config::config_path());
}

}  // namespace

// ---- the keyring manager's name, from the desktop entries installed

namespace {

struct EntryCase {
  const char* what;
  std::vector<std::pair<std::string, std::string>> files;  // path under the data folders' root, content
  // Empty when no name is to be found.
  std::optional<std::string> expected;
};

TEST(KeyringManagerName, ComesFromTheFirstDataFolderWithAnEntry) {
  const std::vector<EntryCase> cases = {
      {"nothing installed", {}, std::nullopt},
      {"the current id", {{"sys/applications/org.gnome.seahorse.Application.desktop",
                           "[Desktop Entry]\nName[de]=Passwörter und Schlüssel\nName=Passwords and Keys\nExec=seahorse\n"}},
       "Passwords and Keys"},
      {"the older id, CRLF lines", {{"sys/applications/seahorse.desktop", "[Desktop Entry]\r\nName=Passwords and Keys\r\n"}},
       "Passwords and Keys"},
      {"Name of another group ignored",
       {{"sys/applications/seahorse.desktop", "[Desktop Action new]\nName=New Keyring\n[Desktop Entry]\nName=Keys\n"}},
       "Keys"},
      {"the user's folder comes first",
       {{"user/applications/seahorse.desktop", "[Desktop Entry]\nName=Mine\n"},
        {"sys/applications/org.gnome.seahorse.Application.desktop", "[Desktop Entry]\nName=Passwords and Keys\n"}},
       "Mine"},
      {"hidden by the user",
       {{"user/applications/org.gnome.seahorse.Application.desktop", "[Desktop Entry]\nName=X\nHidden=true\n"},
        {"sys/applications/org.gnome.seahorse.Application.desktop", "[Desktop Entry]\nName=Passwords and Keys\n"}},
       std::nullopt},
      {"an entry without a name", {{"sys/applications/seahorse.desktop", "[Desktop Entry]\nExec=seahorse\n"}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    // The process id keeps programs running side by side out of each other's folder. All cases
    // share this path, so it is emptied before each one as well as after it.
    const auto root = std::filesystem::temp_directory_path() / fmt::format("zdv-entries-{}", ::getpid());
    std::filesystem::remove_all(root);
    for (const auto& [path, content] : c.files) {
      std::filesystem::create_directories((root / path).parent_path());
      std::ofstream(root / path) << content;
    }
    // The user's folder is listed first and so takes precedence. In the "hidden by the user" case
    // the search must end at the hidden entry: going on to sys would give "Passwords and Keys"
    // instead of nothing.
    EXPECT_EQ(os::keyring_manager_name({root / "user", root / "sys"}), c.expected) << c.what;
    std::filesystem::remove_all(root);
  }
}

TEST(KeyringManagerName, DataFoldersFollowTheDesktopsVariables) {
  // The values are copied into strings because the pointer getenv returns may no longer be valid
  // once setenv changes the variable.
  const auto keep_home = std::getenv("XDG_DATA_HOME") ? std::optional<std::string>(std::getenv("XDG_DATA_HOME")) : std::nullopt;
  const auto keep_dirs = std::getenv("XDG_DATA_DIRS") ? std::optional<std::string>(std::getenv("XDG_DATA_DIRS")) : std::nullopt;
  ::setenv("XDG_DATA_HOME", "/h/data", 1);
  ::setenv("XDG_DATA_DIRS", "/a:relative:/b", 1);
  // The user's folder leads, then the listed ones in their order. "relative" is dropped because it
  // is not an absolute path.
  EXPECT_EQ(os::desktop_data_dirs(), (std::vector<std::filesystem::path>{"/h/data", "/a", "/b"}));
  ::unsetenv("XDG_DATA_DIRS");
  // With XDG_DATA_DIRS unset the two standard system folders take its place, while the user's
  // folder stays first.
  EXPECT_EQ(os::desktop_data_dirs(), (std::vector<std::filesystem::path>{"/h/data", "/usr/local/share", "/usr/share"}));
  // A variable that was not set before is unset again rather than set to empty. The checks above
  // do not stop the test on failure, so this restoring runs either way.
  keep_home ? (void)::setenv("XDG_DATA_HOME", keep_home->c_str(), 1) : (void)::unsetenv("XDG_DATA_HOME");
  keep_dirs ? (void)::setenv("XDG_DATA_DIRS", keep_dirs->c_str(), 1) : (void)::unsetenv("XDG_DATA_DIRS");
}

}  // namespace
