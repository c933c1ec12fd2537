// The foreground application, showing without focus, and the permissions with their commands, over the
// in-memory platform and HeadlessShell.

#include <gtest/gtest.h>

#include "app/lib.hpp"
#include "core/macos.hpp"
#include "core/platform.hpp"
#include "support/headless_shell.hpp"
#include "support/os_memory.hpp"

namespace {

using os::Access;
using os::Permission;
using testing_support::HeadlessShell;

class Macos : public ::testing::Test {
 protected:
  void SetUp() override { mem = &os::install_memory_backend(); }
  HeadlessShell shell;
  os::MemoryBackend* mem = nullptr;
};

// The window in front, and activation given to a window or, where only its process is known, to that
// process; only on the main thread.
TEST_F(Macos, TellsTheFrontWindowAndActivatesOne) {
  EXPECT_FALSE(macos::frontmost());
  const os::AppInfo firefox{4242, "firefox", "firefox"};
  mem->foreground.set_frontmost(firefox);
  ASSERT_TRUE(macos::frontmost());
  EXPECT_EQ(macos::frontmost()->pid, 4242);

  EXPECT_FALSE(macos::activate(firefox));  // not on the main thread: does nothing
  EXPECT_TRUE(mem->foreground.activations().empty());
  shell.post_main([&] { (void)macos::activate(firefox); });
  EXPECT_EQ(mem->foreground.activations(), (std::vector<std::int32_t>{4242}));

  // a process gone is not activated, and says so
  const os::AppInfo xterm{77, std::nullopt, "xterm"};
  mem->foreground.set_frontmost(xterm);
  mem->foreground.quit(77);
  std::expected<void, std::string> activated;
  shell.post_main([&] { activated = macos::activate(xterm); });
  EXPECT_EQ(activated, std::unexpected(std::string(macos::FOREGROUND_GONE)));
  EXPECT_EQ(mem->foreground.activations(), (std::vector<std::int32_t>{4242}));

  // a window without a process id is activated by its window
  const os::AppInfo xclock{0, "XClock", "XClock", 0x600001};
  mem->foreground.set_frontmost(xclock);
  mem->foreground.set_frontmost(firefox);
  shell.post_main([&] { (void)macos::activate(xclock); });
  EXPECT_EQ(mem->foreground.window_activations(), (std::vector<std::uint64_t>{0x600001}));
  EXPECT_EQ(mem->foreground.frontmost()->name, "XClock");

  // the same window where the window is known, else the same process
  EXPECT_TRUE(macos::same_window(xclock, xclock));
  EXPECT_FALSE(macos::same_window(os::AppInfo{0, "XClock", "XClock", 0x600002}, xclock));
  EXPECT_TRUE(macos::same_window(os::AppInfo{4242, "firefox", "firefox", 0x700001}, firefox));
  EXPECT_FALSE(macos::same_window(xterm, firefox));
}

TEST_F(Macos, ShowsWithoutFocusOnlyOnTheMainThread) {
  shell.add_window({.label = "overlay", .width = 216, .height = 36});
  macos::show_without_focus("overlay");
  EXPECT_FALSE(shell.window("overlay")->visible);
  shell.post_main([] { macos::show_without_focus("overlay"); });
  EXPECT_TRUE(shell.window("overlay")->visible);
  EXPECT_FALSE(shell.window("overlay")->focused);
}

TEST_F(Macos, GuardsAdmitOnlyAGrantedPermission) {
  EXPECT_TRUE(macos::require_microphone());
  EXPECT_TRUE(macos::require_screen());
  for (auto state : {Access::denied, Access::not_determined}) {
    mem->permissions.set(Permission::microphone, state);
    mem->permissions.set(Permission::screen, state);
    EXPECT_EQ(macos::require_microphone().error(), macos::MICROPHONE_REQUIRED);
    EXPECT_EQ(macos::require_screen().error(), macos::SCREEN_REQUIRED);
  }
}

TEST_F(Macos, AHungSoundServerIsNotReportedAsAMissingPermission) {
  mem->permissions.set(Permission::microphone, Access::denied);
  mem->permissions.set_microphone_problem(os::MicrophoneProblem::sound_server_silent);
  EXPECT_EQ(macos::require_microphone().error(),
            "The sound server does not answer. Check that PulseAudio or PipeWire is running, then retry.");
  mem->permissions.set_microphone_problem(os::MicrophoneProblem::none);
  EXPECT_EQ(macos::require_microphone().error(), macos::MICROPHONE_REQUIRED);
}

TEST_F(Macos, RequestsFollowTheKindOfPermission) {
  for (auto kind : {"Microphone", "", "camera"}) EXPECT_EQ(macos::request_permission(kind).error(), "Unknown permission");

  // microphone: asked when not denied, its settings opened when denied
  mem->permissions.set(Permission::microphone, Access::not_determined);
  EXPECT_TRUE(macos::request_permission("microphone"));
  mem->permissions.set(Permission::microphone, Access::denied);
  EXPECT_TRUE(macos::request_permission("microphone"));
  EXPECT_EQ(mem->permissions.requests(), (std::vector<Permission>{Permission::microphone}));
  EXPECT_EQ(mem->permissions.settings_opened(), (std::vector<Permission>{Permission::microphone}));

  // screen: settings only when the request does not grant it
  mem->permissions.set(Permission::screen, Access::denied);
  mem->permissions.on_request(Permission::screen, Access::denied);
  mem->permissions.fail_open_settings("no settings application");
  EXPECT_EQ(macos::request_permission("screen").error(), "no settings application");
  mem->permissions.fail_open_settings(std::nullopt);
  mem->permissions.on_request(Permission::screen, Access::granted);
  const auto opened = mem->permissions.settings_opened().size();
  EXPECT_TRUE(macos::request_permission("screen"));
  EXPECT_EQ(mem->permissions.settings_opened().size(), opened);

  // accessibility: always succeeds, opens nothing
  mem->permissions.set(Permission::accessibility, Access::denied);
  EXPECT_TRUE(macos::request_permission("accessibility"));
  EXPECT_EQ(mem->permissions.settings_opened().size(), opened);
}

TEST_F(Macos, PermissionAndCapabilityCommandsCheckTheirWindows) {
  mem->permissions.set(Permission::microphone, Access::not_determined);
  auto status = lib::call("get_permission_status", {}, {"main"});
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (lib::json{{"microphone", "not_determined"}, {"screen", "granted"}, {"accessibility", "granted"}}));
  EXPECT_EQ(platform::permissions_json(mem->permissions.status()).dump(),
            R"({"microphone":"not_determined","screen":"granted","accessibility":"granted"})");
  EXPECT_EQ(lib::call("get_permission_status", {}, {"copilot"}).error(), lib::WINDOW_REFUSED);

  const std::string caps =
      R"({"os":"linux","system_audio":true,"stealth_mode":false,"default_dictation_hotkey":"Control+Shift+Space","answer_hotkey":"Control+Shift+H","keyring_app":null})";
  EXPECT_EQ(platform::capabilities_json().dump(), caps);
  for (auto label : {"main", "copilot", "overlay"}) {
    auto r = lib::call("get_platform_capabilities", {}, {label});
    ASSERT_TRUE(r) << label;
    EXPECT_EQ(*r, lib::json::parse(caps));
  }
  for (auto label : {"copilot-1", "oauth_hint"})
    EXPECT_EQ(lib::call("get_platform_capabilities", {}, {label}).error(), lib::WINDOW_REFUSED) << label;
  // where the desktop has a keyring manager, the pages can send the user there (the command answers
  // what it found first for the rest of the run)
  mem->secrets.set_manager_name("Passwords and Keys");
  EXPECT_EQ(platform::get_platform_capabilities().at("keyring_app"), "Passwords and Keys");
  mem->secrets.set_manager_name(std::nullopt);

  // request_permission runs its body on the main thread
  const int before = shell.main_thread_runs();
  EXPECT_EQ(lib::call("request_permission", {{"kind", "Microphone"}}, {"main"}).error(), "Unknown permission");
  EXPECT_EQ(shell.main_thread_runs(), before + 1);
  EXPECT_TRUE(lib::call("request_permission", {{"kind", "accessibility"}}, {"main"})->is_null());

  mem->permissions.set(Permission::microphone, Access::denied);
  EXPECT_TRUE(lib::call("open_privacy_settings", {}, {"main"})->is_null());
  EXPECT_EQ(mem->permissions.settings_opened().back(), Permission::microphone);
}

}  // namespace
