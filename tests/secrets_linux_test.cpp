// The Secret Service facility against a real gnome-keyring (tests/secrets_linux.sh starts one in a
// private D-Bus session and runs the Keyring cases with ZDV_KEYRING=1), and with no service at all.

#include "os/secrets_linux.hpp"

#include <gtest/gtest.h>

#include <libsecret/secret.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "config.hpp"
#include "paths.hpp"
#include "support/os_memory.hpp"
#include "testing_hooks.hpp"

namespace {

namespace fs = std::filesystem;
// One half of the lookup key: items are found by service and account together.
constexpr std::string_view SERVICE = "com.zandorvine.app";

// The item's data, or "(none)" when there is no such item, or "(error)".
std::string read_text(std::string_view service, std::string_view account) {
  // An error and an absent item are different results: a failed read has no value at all, while a
  // successful read of a missing item holds an empty optional.
  auto r = os::linux_secrets().read(service, account);
  if (!r) return "(error)";
  return r->value_or("(none)");
}

// Only the presence of the variable counts, so even an empty value selects the keyring tests.
bool keyring_session() { return std::getenv("ZDV_KEYRING") != nullptr; }

// What another program sees: the secret-tool command line, asking by the same two attributes.
std::string secret_tool_lookup(std::string_view account) {
  // The account goes into the shell command unquoted, so it must hold no spaces or shell
  // characters. Error output is dropped, and a missing item therefore comes back as an empty
  // string.
  std::string cmd = fmt::format("secret-tool lookup service {} account {} 2>/dev/null", SERVICE, account);
  std::string out;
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
  // Builds a backend from the memory backend's parts with only the secret store exchanged. The
  // keychain cache is reset after the install, so that later reads reach the keyring instead of
  // values remembered from an earlier test.
  WithLinuxSecrets() {
    auto& m = os::install_memory_backend();
    backend_ = std::make_unique<os::Backend>(os::Backend{m.mic, m.system_audio, m.clipboard, m.keys, m.shortcuts,
                                                         m.foreground, os::linux_secrets(), m.opener, m.permissions,
                                                         m.screens, m.session, m.autostart});
    os::install(*backend_);
    config::keychain::reset_cache();
    config::SECRET_STORAGE_UNAVAILABLE = false;
  }
  // The memory backend goes back in before backend_ is freed, because members are destroyed after
  // the destructor's body. The installed backend is thus never a deleted one.
  ~WithLinuxSecrets() { os::install(os::memory_backend().backend()); }

 private:
  std::unique_ptr<os::Backend> backend_;
};

class Keyring : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running.
    if (!keyring_session()) GTEST_SKIP() << "needs the keyring session of tests/secrets_linux.sh";
  }
};

TEST_F(Keyring, StoreReadReplaceRemove) {
  auto& s = os::linux_secrets();
  const std::string account = config::account_for("round-trip");
  EXPECT_EQ(read_text(SERVICE, account), "(none)");
  ASSERT_TRUE(s.store(SERVICE, account, "first"));
  EXPECT_EQ(read_text(SERVICE, account), "first");
  EXPECT_EQ(secret_tool_lookup(account), "first");
  // Storing under the same two attributes replaces the item. The value has a two-byte UTF-8
  // character and a final newline, and both must come back unchanged.
  ASSERT_TRUE(s.store(SERVICE, account, "second \xc3\xa9\n"));
  EXPECT_EQ(read_text(SERVICE, account), "second \xc3\xa9\n");
  // The account matches but the service does not, so nothing is found.
  EXPECT_EQ(read_text("another.service", account), "(none)");
  ASSERT_TRUE(s.remove(SERVICE, account));
  EXPECT_EQ(read_text(SERVICE, account), "(none)");
  EXPECT_EQ(secret_tool_lookup(account), "");
  EXPECT_TRUE(s.remove(SERVICE, account));  // already gone
}

TEST_F(Keyring, ItemsWrittenByOthersAreReadIncludingBytesThatAreNotText) {
  const std::string account = "written-elsewhere";
  // The shell's printf turns the octal escape into the single byte 0xFF, which cannot occur in
  // valid UTF-8.
  std::string cmd = fmt::format("printf 'abc\\377' | secret-tool store --label=x service {} account {}", SERVICE, account);
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(read_text(SERVICE, account), "abc\xff");
  WithLinuxSecrets store;
  // The facility hands the bytes over as they are; it is the keychain layer above it that insists
  // on text.
  EXPECT_EQ(config::keychain::read(account).error(), "Invalid saved credential encoding");
  // The keyring outlives the test, so the item is removed by hand.
  ASSERT_TRUE(os::linux_secrets().remove(SERVICE, account));
}

TEST_F(Keyring, SettingsRoundTripThroughTheKeyring) {
  WithLinuxSecrets store;
  config::Config c;
  // The quotes inside the token check that it survives escaping on its way through storage.
  c.saved_access_token = "access-\"token\"";
  c.saved_refresh_token = "refresh";
  // Both fields hold the same value, and the account is derived from the value, so they share one
  // keyring item.
  c.google_calendar_refresh_token = "refresh";
  ASSERT_TRUE(config::write_config(c));

  std::ifstream in(*config::config_path());
  std::stringstream text;
  text << in.rdbuf();
  // The closing quote is part of the search so that a key such as saved_refresh_token does not
  // match; only a value ending in the secret would.
  EXPECT_EQ(text.str().find("refresh\""), std::string::npos);
  EXPECT_NE(text.str().find("keychain:" + config::account_for("refresh")), std::string::npos);
  EXPECT_EQ(secret_tool_lookup(config::account_for(c.saved_access_token)), c.saved_access_token);

  config::keychain::reset_cache();  // as a new process would
  EXPECT_EQ(config::read_config(), c);
  EXPECT_FALSE(config::SECRET_STORAGE_UNAVAILABLE);

  // Clearing the session removes the access token's item, but the shared refresh item stays while
  // another field refers to it.
  ASSERT_TRUE(config::save_session("", "", ""));
  EXPECT_EQ(secret_tool_lookup(config::account_for(c.saved_access_token)), "");
  EXPECT_EQ(secret_tool_lookup(config::account_for("refresh")), "refresh");  // the calendar still uses it
  c.google_calendar_refresh_token = "";
  // This drops the last reference, and with it the item.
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
  ASSERT_TRUE(s.store(SERVICE, account, "locked"));

  GError* error = nullptr;
  // The flag loads the collections with the service; the list taken below depends on it.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  ASSERT_NE(service, nullptr) << (error ? error->message : "");
  GList* collections = secret_service_get_collections(service);
  GList* locked = nullptr;
  ASSERT_GE(secret_service_lock_sync(service, collections, nullptr, &locked, &error), 1) << (error ? error->message : "");
  // Both lists own references to their elements, so the elements are released along with the list
  // nodes.
  g_list_free_full(locked, g_object_unref);
  g_list_free_full(collections, g_object_unref);
  g_object_unref(service);

  EXPECT_FALSE(s.read(SERVICE, account));
  // An item that never existed is an error here too, not "(none)": behind a lock, absence cannot
  // be confirmed.
  EXPECT_FALSE(s.read(SERVICE, "never-stored"));
  EXPECT_FALSE(s.store(SERVICE, config::account_for("new"), "new"));
  EXPECT_FALSE(s.remove(SERVICE, account));

  WithLinuxSecrets store;
  EXPECT_EQ(config::keychain::read(account).error(),
            "Keychain could not be accessed silently. Unlock your login Keychain, then choose Try again.");
}

TEST(NoSecretService, EverythingIsUnavailable) {
  if (keyring_session()) GTEST_SKIP() << "a keyring is running";
  // No session bus to find a service on (and none to start one through).
  ::setenv("DBUS_SESSION_BUS_ADDRESS", fmt::format("unix:path={}/no-bus", std::getenv("HOME")).c_str(), 1);
  ::unsetenv("DISPLAY");
  auto& s = os::linux_secrets();
  auto r = s.read(SERVICE, "a");
  ASSERT_FALSE(r);
  // The failure must carry a message, not just the fact of failing.
  EXPECT_FALSE(r.error().empty());
  EXPECT_FALSE(s.store(SERVICE, "a", "t"));
  EXPECT_FALSE(s.remove(SERVICE, "a"));

  WithLinuxSecrets store;
  ASSERT_TRUE(paths::ensure_private_dir(config::config_path()->parent_path()));
  // The file is written by hand because no secret can be stored here. It holds only a reference to
  // a keyring item. The temporary stream is closed at the end of the statement, so the text is on
  // disk before read_config opens the file.
  std::ofstream(*config::config_path()) << fmt::format(
      R"({{"hotkey":"A","history_days":7,"last_email":"","onboarding_complete":false,"launch_at_startup":false,)"
      R"("saved_access_token":"keychain:{}","saved_refresh_token":"","history":[]}})",
      config::account_for("t"));
  // The same unresolved reference has two outcomes: read_config carries on with an empty token and
  // raises the flag, while load_config returns an error.
  EXPECT_EQ(config::read_config().saved_access_token, "");
  EXPECT_TRUE(config::SECRET_STORAGE_UNAVAILABLE);
  EXPECT_EQ(config::load_config().error(), "Your saved sign-in could not be read. Sign in again to continue.");
}

}  // namespace
