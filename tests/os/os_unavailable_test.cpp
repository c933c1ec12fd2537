// With no backend installed (this program never installs one) every facility says it is not there: each
// fallible call fails with its "not available" text, and the calls that cannot fail answer "nothing".
// Nothing may succeed the way the tests' in-memory backend would.

#include "os/unavailable.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/config.hpp"
#include "os/os.hpp"
#include "support/log_capture.hpp"

namespace {

// The error of a call, or "(succeeded)".
template <class T>
std::string error_of(const std::expected<T, std::string>& r) {
  // The text for success matches none of the expected messages, so a call that wrongly succeeds
  // shows up as an ordinary mismatch instead of reading error() from a result that holds none.
  // Only the success flag and the error are touched, so this also works for results whose value
  // type is void.
  return r ? "(succeeded)" : r.error();
}

// One row of the table below: a label for failure output, the call to make, and the exact error
// text it must give.
struct Case {
  const char* call;
  // Type erasure lets lambdas with and without captures share one vector. Each one reduces its
  // result to a string, so calls with different value types can be compared in the same way.
  std::function<std::string(os::Backend&)> run;
  // A view that owns nothing; the rows fill it from string literals, which live as long as the
  // program.
  std::string_view text;
};

// Runs each row against the installed backend and compares whole messages, so a change of wording
// in a facility must be repeated here.
TEST(NoBackend, EveryFallibleCallAnswersThatItsFacilityIsNotAvailable) {
  const os::InputDevice device{"mic", "Microphone", true};
  const os::AudioFormat format{};
  // The registration row expects this chord's text inside its message, so the two must be changed
  // together.
  auto chord = *os::parse_chord("Control+Shift+Space");
  auto ignore_data = [](std::span<const float>) {};
  auto ignore_error = [](const std::string&) {};

  // Several lambdas capture the locals above by reference, which holds because the rows run before
  // this scope ends. A new fallible call needs its own row, as nothing here discovers calls by
  // itself.
  const std::vector<Case> cases{
      {"mic.devices", [](os::Backend& b) { return error_of(b.mic.devices()); }, "The microphone is not available"},
      {"mic.default_format", [&](os::Backend& b) { return error_of(b.mic.default_format(device)); },
       "The microphone is not available"},
      {"mic.open", [&](os::Backend& b) { return error_of(b.mic.open(device, format, ignore_data, ignore_error)); },
       "The microphone is not available"},
      {"system_audio.open",
       [&](os::Backend& b) { return error_of(b.system_audio.open(format, ignore_data, ignore_error)); },
       "System audio is not available"},
      {"clipboard.save",
       [](os::Backend& b) {
         // The error here is a structure with a detail field, not a plain string, so error_of does
         // not accept it and the same check is written out by hand.
         auto r = b.clipboard.save(os::Selection::clipboard, 1000);
         return r ? "(succeeded)" : r.error().detail;
       },
       "The clipboard is not available"},
      {"clipboard.write_text",
       [](os::Backend& b) { return error_of(b.clipboard.write_text("hello", os::Selection::clipboard, os::Keeping::lasting)); },
       "The clipboard is not available"},
      {"clipboard.restore",
       [](os::Backend& b) { return error_of(b.clipboard.restore(os::Selection::clipboard, {})); },
       "The clipboard is not available"},
      {"keys.send", [](os::Backend& b) { return error_of(b.keys.send("Control+V")); },
       "Sending keystrokes is not available"},
      {"shortcuts.open", [](os::Backend& b) { return error_of(b.shortcuts.open()); },
       "Global shortcuts are not available"},
      {"shortcuts.register_chord", [&](os::Backend& b) { return error_of(b.shortcuts.register_chord(chord)); },
       "Could not register Control+Shift+Space: global shortcuts are not available"},
      {"shortcuts.unregister_chord", [&](os::Backend& b) { return error_of(b.shortcuts.unregister_chord(chord)); },
       "Global shortcuts are not available"},
      {"foreground.activate", [](os::Backend& b) { return error_of(b.foreground.activate(4242)); },
       "Switching applications is not available"},
      {"secrets.read", [](os::Backend& b) { return error_of(b.secrets.read("service", "account")); },
       "The secret store is not available"},
      {"secrets.store", [](os::Backend& b) { return error_of(b.secrets.store("service", "account", "data")); },
       "The secret store is not available"},
      {"secrets.remove", [](os::Backend& b) { return error_of(b.secrets.remove("service", "account")); },
       "The secret store is not available"},
      {"opener.open_uri", [](os::Backend& b) { return error_of(b.opener.open_uri("https://example.com/")); },
       "Opening files and links is not available"},
      {"opener.open_path", [](os::Backend& b) { return error_of(b.opener.open_path("/tmp/a.txt")); },
       "Opening files and links is not available"},
      {"opener.reveal", [](os::Backend& b) { return error_of(b.opener.reveal("/tmp/a.txt")); },
       "Opening files and links is not available"},
      {"permissions.open_settings",
       [](os::Backend& b) { return error_of(b.permissions.open_settings(os::Permission::microphone)); },
       "The permission settings are not available"},
      {"screens.monitors", [](os::Backend& b) { return error_of(b.screens.monitors()); },
       "Screen capture is not available"},
      {"screens.capture", [](os::Backend& b) { return error_of(b.screens.capture(1)); },
       "Screen capture is not available"},
      {"session.watch", [](os::Backend& b) { return error_of(b.session.watch([](std::string_view) {})); },
       "Session notices are not available"},
      {"autostart.is_enabled", [](os::Backend& b) { return error_of(b.autostart.is_enabled()); },
       "Launch at login is not available"},
      {"autostart.enable", [](os::Backend& b) { return error_of(b.autostart.enable()); },
       "Launch at login is not available"},
      {"autostart.disable", [](os::Backend& b) { return error_of(b.autostart.disable()); },
       "Launch at login is not available"},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ does not stop the loop, so one run reports every row that differs, each with its
    // label.
    EXPECT_EQ(c.run(os::backend()), c.text) << c.call;
  }
  // the same object the Linux backend takes single facilities from
  EXPECT_EQ(&os::backend().system_audio, &os::unavailable_backend().system_audio);
}

TEST(NoBackend, CallsWithoutAnErrorPathAnswerNothingAndGrantNothing) {
  auto& b = os::backend();
  EXPECT_EQ(b.mic.default_device(), std::nullopt);
  EXPECT_EQ(b.foreground.frontmost(), std::nullopt);
  EXPECT_FALSE(b.clipboard.fetches(0x400001).has_value());
  // The extra parentheses keep the preprocessor from splitting the braced list at its commas into
  // further macro arguments.
  EXPECT_EQ(b.permissions.status(), (os::PermissionState{os::Access::denied, os::Access::denied, os::Access::denied}));
  for (auto p : {os::Permission::microphone, os::Permission::screen, os::Permission::accessibility}) {
    EXPECT_EQ(b.permissions.request(p), os::Access::denied);
  }
  EXPECT_EQ(b.permissions.status().microphone, os::Access::denied);  // a request changed nothing

  // a handler is taken, and never called: registering fails, so no chord can be pressed
  bool called = false;
  // The handler is set before the registration attempt, so a call made during that attempt would
  // also flip the flag.
  b.shortcuts.set_handler([&](std::uint32_t, os::KeyState) { called = true; });
  // Only the failure matters here; the message for a refused chord is compared in the table test.
  EXPECT_FALSE(b.shortcuts.register_chord(*os::parse_chord("F8")));
  EXPECT_FALSE(called);
}

// Follows the failure one layer up: the config module turns the backend's message into its own
// error value and keeps the original text for the log.
TEST(NoBackend, AModuleSeesTheStoreAsUnreachableNotEmpty) {
  // An empty in-memory store would answer "no saved sign-in"; here the store cannot be asked at all,
  // and the log says why.
  testing_support::LogCapture log;
  // The log capture has to exist before this read, since the line checked at the end is written
  // during it.
  auto token = config::keychain::read(config::account_for("ana@example.com"));
  // ASSERT rather than EXPECT, because error() below may only be read when the result holds no
  // token.
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error(), config::keychain::NOT_SILENT);
  // Comparing the whole list also proves that the failure is logged exactly once. The part after
  // the prefix is the same text the secrets.read row expects, so rewording it affects both tests.
  EXPECT_EQ(log.lines_with("[config]"),
            std::vector<std::string>{"[config] secret store unavailable: The secret store is not available"});
}

}  // namespace
