/*
 * Checks who may call what: the permission functions get a command name, a caller's two labels and
 * a page address, or an address to open, and must answer with a value or with the exact refusal
 * text. The tests climb from the parts to the whole: pattern matching, page origin and the
 * splitting of plugin names first, then the application's own permission set, then grants and
 * scopes built by hand and passed as a first argument. They share nothing but a constant page
 * address and leave no state behind, so their order does not matter.
 */
#include "shell/permissions.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using shell::permissions::Caller;
using shell::permissions::check_command;
using shell::permissions::check_open_url;
using shell::permissions::Origin;
using shell::permissions::origin_of;
using shell::permissions::pattern_matches;

// A page the origin test below counts as local. With it as the caller's address, a refusal has to
// come from the window label or the command, not from where the page was loaded.
constexpr std::string_view kLocalPage = "zandorvine://localhost/index.html";

// A pattern must cover the whole text, so "main" does not take "main2". A star may stand for
// nothing at all: "copilot-*" takes "copilot-", but not "copilot", which lacks the dash.
TEST(PatternMatch, WholeTextCaseSensitiveStarMatchesAnyRun) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // Some rows fail a matcher that never goes back. For "a*b*c" on "abcbc" the second star has to
  // take "cb"; stopping at the first c would leave "bc" over. For "*ab" on "aab" the star must
  // take one a after first trying none.
  const Case cases[] = {
      {"main", "main", true},
      {"main", "main2", false},
      {"main", "Main", false},
      {"copilot-*", "copilot-1", true},
      {"copilot-*", "copilot-12", true},
      {"copilot-*", "copilot-", true},
      {"copilot-*", "copilot", false},
      {"copilot-*", "Copilot-1", false},
      {"copilot-*", "copilots", false},
      {"copilot", "copilots", false},
      {"*", "", true},
      {"", "", true},
      {"", "x", false},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "abcbc", true},
      {"a*b*c", "aXbY", false},
      {"*ab", "aab", true},
      {"**", "anything", true},
      {"https://*", "https://example.org/a/b?c", true},
      {"https://*", "https://", true},
      {"http://*", "https://example.org", false},
      {"mailto:*", "MAILTO:someone@example.org", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pattern_matches(c.pattern, c.text), c.match) << c.pattern << " vs " << c.text;
  }
}

// Scheme and host are compared without regard to case, and the host as a whole: a longer host name
// that merely begins with "localhost", or an added port, makes the page remote. A query or a
// missing path changes nothing. An empty address counts as remote, so a page of unknown origin
// gets the lesser standing.
TEST(Origin, OnlyTheApplicationsOwnPagesAreLocal) {
  EXPECT_EQ(origin_of("zandorvine://localhost/index.html"), Origin::local);
  EXPECT_EQ(origin_of("zandorvine://localhost/index.html?oauth-hint=1"), Origin::local);
  EXPECT_EQ(origin_of("zandorvine://localhost"), Origin::local);
  EXPECT_EQ(origin_of("ZANDORVINE://LocalHost/copilot.html"), Origin::local);
  EXPECT_EQ(origin_of("zandorvine://localhost.evil.example/index.html"), Origin::remote);
  EXPECT_EQ(origin_of("zandorvine://localhost:8080/index.html"), Origin::remote);
  EXPECT_EQ(origin_of("https://localhost/index.html"), Origin::remote);
  EXPECT_EQ(origin_of("http://127.0.0.1:1420/"), Origin::remote);
  EXPECT_EQ(origin_of("about:blank"), Origin::remote);
  EXPECT_EQ(origin_of(""), Origin::remote);
}

// Only the first bar after the prefix separates, so "plugin:a|b|c" gives "a" and "b|c". The prefix
// is case sensitive, and a name without it gives no value, which is how an application command
// differs from a plugin command.
TEST(PluginCommandName, SplitsAtTheFirstBar) {
  auto c = shell::permissions::split_plugin_command("plugin:window|set_size");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->plugin, "window");
  EXPECT_EQ(c->command, "set_size");
  auto odd = shell::permissions::split_plugin_command("plugin:a|b|c");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->plugin, "a");
  EXPECT_EQ(odd->command, "b|c");
  EXPECT_FALSE(shell::permissions::split_plugin_command("load_config"));
  EXPECT_FALSE(shell::permissions::split_plugin_command("Plugin:window|show"));
}

// The application's permission set, window by window.
TEST(PermissionSet, GrantsByWindowLabel) {
  struct Case {
    const char* window;
    const char* command;
    bool allowed;
  };
  // The rows pin both sides of each boundary: a command one window has is tried from windows that
  // lack it, and labels close to a pattern are tried too. "copilot-" is granted event|listen,
  // while "copilots" and "Copilot-1" are not. A changed grant needs its row changed here.
  const Case cases[] = {
      {"main", "plugin:updater|check", true},
      {"overlay", "plugin:updater|check", false},
      {"copilot", "plugin:updater|check", false},
      {"copilot-3", "plugin:updater|check", false},
      {"main", "plugin:window|close", true},  // its close button: hidden to the tray, or quit without one
      {"main", "plugin:window|destroy", false},
      {"copilot", "plugin:window|close", true},
      {"copilot-5", "plugin:window|close", true},
      {"copilot-5", "plugin:window|destroy", true},
      {"copilot", "plugin:window|set_theme", false},
      {"main", "plugin:window|set_theme", true},
      {"main", "plugin:window|set_background_color", true},
      {"overlay", "plugin:window|set_background_color", false},
      {"main", "plugin:event|listen", true},
      {"overlay", "plugin:event|listen", true},
      {"copilot", "plugin:event|listen", true},
      {"copilot-12", "plugin:event|emit", true},
      {"copilot-", "plugin:event|listen", true},
      {"Copilot-1", "plugin:event|listen", false},
      {"copilots", "plugin:event|listen", false},
      {"tray_menu", "plugin:event|listen", false},
      {"main", "plugin:window|internal_toggle_maximize", true},
      {"overlay", "plugin:window|internal_toggle_maximize", true},
      {"copilot", "plugin:window|toggle_maximize", false},
      // only the frameless main window is resized from its page
      {"main", "plugin:window|start_resize_dragging", true},
      {"copilot", "plugin:window|start_resize_dragging", false},
      {"overlay", "plugin:window|start_resize_dragging", false},
      {"main", "plugin:opener|open_url", true},
      {"copilot", "plugin:opener|open_url", false},
      {"main", "plugin:process|restart", true},
      {"overlay", "plugin:process|exit", false},
      {"main", "plugin:autostart|enable", true},
      {"main", "plugin:resources|close", true},
      {"overlay", "plugin:menu|popup", true},
      // the window-state plugin works without commands from the pages
      {"main", "plugin:window-state|save_window_state", false},
      {"copilot", "plugin:window-state|restore_state", false},
      // granted beyond the base set: what the pages call
      {"main", "plugin:window|set_focus", true},
      {"main", "plugin:window|unminimize", true},
      {"copilot", "plugin:window|unmaximize", true},
      {"copilot-2", "plugin:window|set_size", true},
      {"overlay", "plugin:window|set_size", false},
      {"main", "plugin:window|set_size", false},
      {"oauth_hint", "plugin:event|listen", true},
      {"oauth_hint", "plugin:event|unlisten", true},
      {"oauth_hint", "plugin:event|emit", false},
      {"oauth_hint", "plugin:window|show", false},
      {"oauth_hint", "plugin:app|version", false},
      // malformed names match no grant
      {"main", "plugin:window", false},
      {"main", "plugin:|show", false},
      {"main", "plugin:window|", false},
      {"main", "plugin:window|Show", false},
  };
  for (const auto& c : cases) {
    // The same label serves as window and as webview, so these rows cannot tell which of the two a
    // grant matched; the test with hand-made grants below keeps them apart.
    auto r = check_command(c.command, Caller{c.window, c.window, kLocalPage});
    EXPECT_EQ(r.has_value(), c.allowed) << c.window << " " << c.command;
    // The error may be read only when there is one. A command wrongly allowed has already been
    // reported by the line above, and asking its result for an error would be undefined behaviour.
    if (!c.allowed && !r) {
      EXPECT_EQ(r.error(), std::string("Command ") + c.command + " not allowed by ACL");
    }
  }
}

// A name without the plugin prefix passes for a label no grant mentions and for a remote page
// alike. A yes for such a name therefore tells nothing about the window or the page that called.
TEST(PermissionSet, ApplicationCommandsAreNeverLookedUp) {
  for (const char* window : {"main", "oauth_hint", "nobody"}) {
    // Both elements need the same type for the braced list to be deduced, hence the explicit
    // string_view around the second address.
    for (std::string_view page : {kLocalPage, std::string_view("https://remote.example/")}) {
      EXPECT_TRUE(check_command("load_config", Caller{window, window, page}).has_value()) << window << page;
    }
  }
}

// The main window may call event|listen from a local page, as the table above shows, so the
// address is the sole reason for these refusals. The last address has the application's scheme but
// another host: the scheme alone is not enough.
TEST(PermissionSet, RemotePagesGetNothingEvenInTheMainWindow) {
  for (const char* url : {"https://remote.example/index.html", "http://localhost:1420/", "about:blank",
                          "zandorvine://elsewhere/index.html"}) {
    auto r = check_command("plugin:event|listen", Caller{"main", "main", url});
    ASSERT_FALSE(r.has_value()) << url;
    EXPECT_EQ(r.error(), "Command plugin:event|listen not allowed by ACL");
  }
}

// The first grant names webviews and no windows and is for local pages; the second names a window
// and is for one remote site. Each call below changes one thing about a caller that would be
// admitted.
TEST(PermissionSet, WebviewPatternsAndRemoteAddressesOfAGrant) {
  std::vector<app_manifest::Grant> grants{
      {"views", {}, {"panel-*"}, true, {}, {"plugin:window|show"}},
      {"site", {"main"}, {}, false, {"https://docs.example/*"}, {"plugin:window|hide"}},
  };
  EXPECT_TRUE(check_command(grants, "plugin:window|show", Caller{"x", "panel-1", kLocalPage}).has_value());
  // The labels are swapped: "panel-1" is now the window, and a webview pattern must not match a
  // window label.
  EXPECT_FALSE(check_command(grants, "plugin:window|show", Caller{"panel-1", "x", kLocalPage}).has_value());
  EXPECT_TRUE(check_command(grants, "plugin:window|hide", Caller{"main", "main", "https://docs.example/a"}).has_value());
  // a grant for listed remote addresses does not cover the local pages, and the reverse
  EXPECT_FALSE(check_command(grants, "plugin:window|hide", Caller{"main", "main", kLocalPage}).has_value());
  // The webview label fits, but this grant lists no remote addresses, so the page's address
  // refuses it.
  EXPECT_FALSE(
      check_command(grants, "plugin:window|show", Caller{"x", "panel-1", "https://docs.example/a"}).has_value());
}

// The address must begin with an admitted scheme exactly as written. Capitals or a leading space
// are enough for a refusal, unlike in the origin check, which ignores case.
TEST(OpenerScope, AdmitsWebMailAndPhoneAddressesOnly) {
  for (const char* ok : {"https://example.org/a?b=c", "http://example.org", "mailto:help@example.org",
                         "tel:+15551234567"}) {
    EXPECT_TRUE(check_open_url(ok).has_value()) << ok;
  }
  for (const char* refused : {"file:///etc/passwd", "ftp://example.org/file", "javascript:alert(1)",
                              "HTTPS://example.org", "", " https://example.org"}) {
    auto r = check_open_url(refused);
    ASSERT_FALSE(r.has_value()) << refused;
    EXPECT_EQ(r.error(), std::string("Not allowed to open url ") + refused);
  }
}

TEST(OpenerScope, DenyWinsOverAllow) {
  app_manifest::UrlScope scope{{"https://*"}, {"https://blocked.example/*"}};
  EXPECT_TRUE(check_open_url(scope, "https://fine.example/").has_value());
  EXPECT_FALSE(check_open_url(scope, "https://blocked.example/x").has_value());
}

}  // namespace
