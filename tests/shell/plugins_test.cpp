// The shell's plugin commands behind the permission set, against a recording window context and the
// in-memory platform.

#include <cmath>
#include <optional>

#include <gtest/gtest.h>

#include "shell/plugins.hpp"
#include "support/os_memory.hpp"

namespace {

using command_types::json;

// Takes the place of a real window: every action asked of it becomes one line of text in the log.
// Comparing the whole log then shows which calls arrived, in what order and with what arguments,
// and also that nothing else arrived.
class RecordingContext final : public shell::plugins::Context {
 public:
  std::string_view label() const override { return "main"; }
  void listen(std::string_view e, std::int64_t id) override { log.push_back(fmt("listen", e, id)); }
  void unlisten(std::string_view e, std::int64_t id) override { log.push_back(fmt("unlisten", e, id)); }
  // The payload is written as JSON text, so a string keeps its quotes in the log and an absent
  // payload shows as null.
  void emit(std::string_view e, const json& p) override { log.push_back("emit " + std::string(e) + " " + p.dump()); }
  void emit_to(std::string_view t, std::string_view e, const json& p) override {
    log.push_back("emit_to " + std::string(t) + " " + std::string(e) + " " + p.dump());
  }
  // Records just the command name and answers null as a success; the arguments are dropped, so a
  // test of window commands cannot check them through the log.
  command_types::Result window_op(std::string_view c, const json&) override {
    log.push_back("window " + std::string(c));
    return json(nullptr);
  }
  void exit(int code) override { log.push_back("exit " + std::to_string(code)); }
  std::expected<void, std::string> restart() override {
    // Logged before the failure is decided, so an attempt that fails leaves its line as well.
    log.push_back("restart");
    if (restart_fails) return std::unexpected(std::string("restart failed: no such file"));
    return {};
  }
  // Set by a test to make the next restarts fail; the context of each new test starts with it off.
  bool restart_fails = false;

  std::vector<std::string> log;

 private:
  static std::string fmt(const char* what, std::string_view e, std::int64_t id) {
    return std::string(what) + " " + std::string(e) + " " + std::to_string(id);
  }
};

class Plugins : public ::testing::Test {
 protected:
  // Runs before each test body, so that opener and autostart commands reach the in-memory platform
  // instead of the desktop. The fixture keeps only a pointer to the backend and does not own it.
  void SetUp() override { mem = &os::install_memory_backend(); }
  // Calls the plugins directly, without asking the permission set, so a test can try commands
  // whatever the window's grants. Leaving out the arguments sends an empty object, not null.
  command_types::Result run(std::string_view plugin, std::string_view command, json args = json::object()) {
    // The qualified name is needed: a plain run would find this member and not the function under
    // test.
    return shell::plugins::run(ctx, plugin, command, args);
  }
  RecordingContext ctx;
  os::MemoryBackend* mem = nullptr;
};

// The arguments must arrive unchanged and in call order. The "ping" call leaves out its payload,
// which is no error: the event goes out with null.
TEST_F(Plugins, EventCommandsReachTheWindowWithTheirArguments) {
  EXPECT_TRUE(run("event", "listen", {{"event", "tray-navigate"}, {"id", 3}}));
  EXPECT_TRUE(run("event", "unlisten", {{"event", "tray-navigate"}, {"id", 3}}));
  EXPECT_TRUE(run("event", "emit", {{"event", "theme-changed"}, {"payload", "dark"}}));
  EXPECT_TRUE(run("event", "emit", {{"event", "ping"}}));
  EXPECT_TRUE(run("event", "emit_to", {{"target", "copilot-2"}, {"event", "copilot-mode-sync"}, {"payload", {{"m", 1}}}}));
  EXPECT_EQ(ctx.log, (std::vector<std::string>{"listen tray-navigate 3", "unlisten tray-navigate 3",
                                               "emit theme-changed \"dark\"", "emit ping null",
                                               "emit_to copilot-2 copilot-mode-sync {\"m\":1}"}));
}

// An absent event and an empty one get the same message, while target is only required to be a
// text. Each message names the full command and the key at fault.
TEST_F(Plugins, EventCommandsRefuseMissingArguments) {
  struct Case {
    const char* command;
    json args;
    const char* error;
  };
  for (const auto& c : {Case{"listen", {{"id", 1}}, "invalid arguments for command plugin:event|listen: key event must be a non-empty text"},
                        Case{"listen", {{"event", "e"}}, "invalid arguments for command plugin:event|listen: key id must be a whole number"},
                        Case{"emit", {{"event", ""}}, "invalid arguments for command plugin:event|emit: key event must be a non-empty text"},
                        Case{"emit_to", {{"event", "e"}}, "invalid arguments for command plugin:event|emit_to: key target must be a text"}}) {
    auto r = run("event", c.command, c.args);
    ASSERT_FALSE(r) << c.command;
    EXPECT_EQ(r.error(), c.error);
  }
  // Arguments are checked before the window is touched, so a refused call leaves no line in the
  // log.
  EXPECT_TRUE(ctx.log.empty());
}

// The scope decides before the platform is asked: the application's own page address is refused
// like a file or a script, and the platform's list afterwards holds the four allowed addresses
// alone.
TEST_F(Plugins, OpenerOpensOnlyWhatItsScopeAllows) {
  for (auto url : {"https://zandorvine.example/help", "http://example.org", "mailto:help@zandorvine.example",
                   "tel:+15551234"}) {
    EXPECT_TRUE(run("opener", "open_url", {{"url", url}})) << url;
  }
  for (auto url : {"file:///etc/passwd", "ftp://example.org/x", "javascript:alert(1)", "zandorvine://localhost/"}) {
    auto r = run("opener", "open_url", {{"url", url}});
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error(), std::string("Not allowed to open url ") + url);
  }
  EXPECT_EQ(mem->opener.opened(), (std::vector<std::string>{"https://zandorvine.example/help", "http://example.org",
                                                            "mailto:help@zandorvine.example", "tel:+15551234"}));
  // The address that follows is within the scope, so the error comes from the platform, and its
  // text must reach the caller unchanged.
  mem->opener.fail("no browser");
  EXPECT_EQ(run("opener", "open_url", {{"url", "https://a.example"}}).error(), "no browser");
}

// A relative path would depend on the working directory of the process, so it is refused and never
// reaches the platform; the list of revealed paths holds one entry.
TEST_F(Plugins, RevealTakesAnAbsolutePathOnly) {
  EXPECT_TRUE(run("opener", "reveal_item_in_dir", {{"path", "/tmp/x.wav"}}));
  EXPECT_FALSE(run("opener", "reveal_item_in_dir", {{"path", "relative/x.wav"}}));
  EXPECT_EQ(mem->opener.revealed(), (std::vector<std::filesystem::path>{"/tmp/x.wav"}));
}

// An exit without a code means 0. A code given as text is refused, not converted, so the log shows
// a single "exit 3".
TEST_F(Plugins, ProcessAutostartAndAppCommands) {
  EXPECT_TRUE(run("process", "exit", {{"code", 3}}));
  EXPECT_TRUE(run("process", "exit"));
  EXPECT_TRUE(run("process", "restart"));
  EXPECT_FALSE(run("process", "exit", {{"code", "3"}}));
  // Compared before the failing restart below, which would add a second "restart" line.
  EXPECT_EQ(ctx.log, (std::vector<std::string>{"exit 3", "exit 0", "restart"}));
  ctx.restart_fails = true;  // the page hears of a restart that did not happen
  auto failed = run("process", "restart");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "restart failed: no such file");

  EXPECT_EQ(*run("autostart", "is_enabled"), json(false));
  EXPECT_TRUE(run("autostart", "enable"));
  EXPECT_EQ(*run("autostart", "is_enabled"), json(true));
  EXPECT_TRUE(run("autostart", "disable"));
  // Read from the backend itself, so the test does not rely on is_enabled to prove that disable
  // took effect.
  EXPECT_FALSE(mem->autostart.enabled());
  mem->autostart.fail("read-only home");
  EXPECT_EQ(run("autostart", "enable").error(), "read-only home");

  // These answers are spelled out here, so a change of the application's version, name or
  // identifier has to be made in this test too.
  EXPECT_EQ(*run("app", "version"), json("2.7.1"));
  EXPECT_EQ(*run("app", "name"), json("Zandorvine"));
  EXPECT_EQ(*run("app", "identifier"), json("com.zandorvine.app"));
}

// A window command is handed on by its name. Being allowed and being offered are separate matters:
// the permission set grants updater|check to the main window, yet here it is answered with an
// error.
TEST_F(Plugins, WindowCommandsGoToTheCallingWindowAndTheRestIsNotOffered) {
  EXPECT_TRUE(run("window", "minimize"));
  EXPECT_EQ(ctx.log, (std::vector<std::string>{"window minimize"}));
  for (auto [plugin, command] : {std::pair{"updater", "check"}, {"menu", "new"}, {"tray", "set_icon"}}) {
    auto r = run(plugin, command);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::string("plugin:") + plugin + "|" + command + " is not available on this platform");
  }
}

// start_resize_dragging's direction names, as the main page's edge handles send them, to the edge pulled.
TEST(ResizeEdge, DirectionNamesMapToTheirEdgeAndNothingElseIsTaken) {
  using shell::plugins::ResizeEdge;
  // All eight edges and corners are listed, so swapped names, such as NorthEast giving north_west,
  // show up as a wrong edge.
  const std::pair<const char*, ResizeEdge> cases[] = {
      {"North", ResizeEdge::north},          {"South", ResizeEdge::south},
      {"East", ResizeEdge::east},            {"West", ResizeEdge::west},
      {"NorthEast", ResizeEdge::north_east}, {"NorthWest", ResizeEdge::north_west},
      {"SouthEast", ResizeEdge::south_east}, {"SouthWest", ResizeEdge::south_west},
  };
  for (const auto& [name, edge] : cases) {
    auto got = shell::plugins::resize_edge(json{{"direction", name}});
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(*got, edge) << name;
  }
  // Names are matched by exact case: "north" and "Northeast" fail as surely as an empty text, a
  // number or a missing key. Only part of the message is compared, so the list of names after
  // North may change its form without breaking this test.
  for (const json& bad : {json::object(), json{{"direction", "north"}}, json{{"direction", "Northeast"}},
                          json{{"direction", ""}}, json{{"direction", 3}}, json{{"edge", "North"}}}) {
    auto got = shell::plugins::resize_edge(bad);
    ASSERT_FALSE(got) << bad.dump();
    EXPECT_NE(got.error().find("key direction must be one of North"), std::string::npos) << got.error();
  }
}


// The window plugin's numbers: rounded to whole points; what an int cannot hold is no number at all
// (it used to wrap around into some other place on the screen).
TEST(WindowArguments, NumbersAreRoundedAndMustFitAnInt) {
  // Halves go away from zero: 12.5 gives 13 and -12.5 gives -13. The ends of the int range are
  // accepted and 2147483648 is already too much. 4294967396 is 2^32 + 100 and would wrap to 100;
  // 18446744073709551615 would turn into -1 if read as signed, so it must be refused before any
  // narrowing. A number written as text is not parsed.
  const std::pair<json, std::optional<int>> cases[] = {
      {json{{"x", 12}}, 12},
      {json{{"x", 12.5}}, 13},
      {json{{"x", -12.5}}, -13},
      {json{{"x", 2147483647}}, 2147483647},
      {json{{"x", -2147483648.0}}, -2147483648},
      {json{{"x", 2147483648.0}}, std::nullopt},
      {json{{"x", 4294967396.0}}, std::nullopt},
      {json{{"x", -1e300}}, std::nullopt},
      {json{{"x", 18446744073709551615ULL}}, std::nullopt},
      {json{{"x", "12"}}, std::nullopt},
      {json{{"y", 1}}, std::nullopt},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(shell::plugins::int_arg(args, "x"), want) << args.dump();
}

// set_background_color's list: fractions clamped to 0–1; a list with anything but numbers in its first
// four places is no colour (reading it threw on the main thread and ended the program).
TEST(WindowArguments, ColourListsGiveFractionsAndAnythingElseNothing) {
  // Compares within a small tolerance, because a division such as 51/255 need not give the same
  // double as the literal 0.2.
  auto near = [](const shell::plugins::Rgba& c, double r, double g, double b, double a) {
    return std::abs(c.red - r) < 1e-9 && std::abs(c.green - g) < 1e-9 && std::abs(c.blue - b) < 1e-9 &&
           std::abs(c.alpha - a) < 1e-9;
  };
  // Channels are divided by 255, so 51 gives 0.2, and a list of three gets an alpha of 1.
  auto c = shell::plugins::color_components(json{{"color", {255, 0, 51}}});
  ASSERT_TRUE(c);
  EXPECT_TRUE(near(*c, 1, 0, 0.2, 1));
  // -4 is clamped to 0 and 300 to 1, while 127.5 becomes 0.5. An alpha of 0 that was given must
  // stay 0 and not be taken for a missing one.
  c = shell::plugins::color_components(json{{"color", {-4, 300, 127.5, 0}}});
  ASSERT_TRUE(c);
  EXPECT_TRUE(near(*c, 0, 1, 0.5, 0));
  // A fifth element is ignored, even one that is not a number.
  c = shell::plugins::color_components(json{{"color", {1, 2, 3, 255, "extra"}}});
  ASSERT_TRUE(c);
  // Fewer than three numbers give no colour. A fourth place that is not a number spoils the whole
  // list; it does not fall back to an alpha of 1.
  for (const json& none : {json::object(), json{{"color", "#121212"}}, json{{"color", {1, 2}}},
                           json{{"color", {"a", 1, 2}}}, json{{"color", {1, 2, nullptr}}},
                           json{{"color", {1, 2, 3, "x"}}}, json{{"color", {{"r", 1}}}}}) {
    EXPECT_FALSE(shell::plugins::color_components(none)) << none.dump();
  }
}

}  // namespace
