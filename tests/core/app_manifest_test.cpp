/*
 * Checks the description embedded in the program, then the reader that turns such a text into an
 * AppManifest, then semantic versions. The first tests read one shared manifest through M() and
 * compare it with literals written here, so a deliberate change to the description needs the
 * matching change in this code. The fault tests leave that manifest alone: they edit a JSON copy
 * of the embedded text, dump it and parse the result afresh. Version tests call parse_semver
 * directly and rely on its ordering operators.
 */
#include "core/app_manifest.hpp"

#include <algorithm>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using app_manifest::AppManifest;
using app_manifest::SemVer;
using ojson = nlohmann::ordered_json;

const AppManifest& M() { return app_manifest::manifest(); }

// Linear search by identifier. The pointer aims into m.grants, so it holds only while that
// manifest lives unchanged, and it is null for an unknown identifier; callers assert on it before
// they dereference it.
const app_manifest::Grant* grant(const AppManifest& m, std::string_view id) {
  for (const auto& g : m.grants) {
    if (g.identifier == id) return &g;
  }
  return nullptr;
}

// Collects six bits per character and emits a byte as soon as eight are held. For "TWFu", T (19)
// and W (22) make twelve bits; the upper eight are 77, 'M', and four stay for the next byte.
// Decoding ends at the first '=', and a character outside the alphabet, a newline included, gives
// "<invalid>".
std::string base64_decode(std::string_view in) {
  static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned buf = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    auto pos = chars.find(c);
    if (pos == std::string::npos) return "<invalid>";
    // Old bits are not cleared: they shift out of the unsigned value, and the 0xFF mask below
    // picks out the byte wanted.
    buf = (buf << 6) | unsigned(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((buf >> bits) & 0xFF));
    }
  }
  return out;
}

TEST(AppManifest, EmbeddedDescriptionReads) {
  // Parsed directly here, so a fault in the embedded text shows up with the reader's own message.
  auto m = app_manifest::parse(app_manifest::embedded_text());
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(&app_manifest::manifest(), &app_manifest::manifest());  // built once
}

TEST(AppManifest, Identity) {
  const auto& id = M().identity;
  EXPECT_EQ(id.product_name, "Zandorvine");
  EXPECT_EQ(id.version, "2.7.1");
  EXPECT_EQ(id.identifier, "com.zandorvine.app");
  // The version text and its parsed parts are both checked, since later comparisons work on the
  // parts.
  EXPECT_EQ(id.semver, (SemVer{2, 7, 1, "", ""}));
  EXPECT_EQ(M().icons.front(), "icons/32x32.png");
  EXPECT_EQ(M().icons.size(), 5u);
}

TEST(AppManifest, MainWindow) {
  ASSERT_EQ(M().windows.size(), 1u);
  const auto* w = M().window("main");
  // The checks below dereference w, so a missing window has to end the test here.
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(M().window("overlay"), nullptr);
  EXPECT_TRUE(w->create);
  EXPECT_EQ(w->url, "index.html");
  EXPECT_EQ(w->title, "Zandorvine");
  EXPECT_EQ(w->width, 1240);
  EXPECT_EQ(w->height, 800);
  EXPECT_EQ(w->min_width, 720);
  EXPECT_EQ(w->min_height, 520);
  EXPECT_FALSE(w->max_width);
  EXPECT_FALSE(w->max_height);
  EXPECT_FALSE(w->x);
  EXPECT_FALSE(w->y);
  EXPECT_TRUE(w->center);
  EXPECT_TRUE(w->resizable && w->maximizable && w->minimizable && w->closable);
  EXPECT_FALSE(w->fullscreen || w->maximized);
  EXPECT_TRUE(w->visible && w->focus && w->focusable);
  // X11: the page draws the title area and window buttons, the window has no frame
  EXPECT_FALSE(w->decorations);
  EXPECT_FALSE(w->transparent || w->always_on_top || w->always_on_bottom || w->skip_taskbar);
  EXPECT_FALSE(w->theme);
  EXPECT_EQ(w->title_bar_style, "overlay");
  EXPECT_TRUE(w->hidden_title);
  ASSERT_TRUE(w->traffic_light_position);
  EXPECT_EQ(w->traffic_light_position->x, 16);
  EXPECT_EQ(w->traffic_light_position->y, 24);
  EXPECT_FALSE(w->zoom_hotkeys_enabled);
  EXPECT_FALSE(w->browser_extensions_enabled);
  EXPECT_FALSE(w->incognito);  // local storage outlives a restart
  EXPECT_FALSE(w->use_https_scheme);
  EXPECT_TRUE(w->drag_drop_enabled);
}

// The expected policy is built from the manifest's own service origins, so moving a service does
// not break this test, while a changed directive, source or order does. It also shows that
// csp_text() puts "; " between directives, nothing after the last one, and leaves no ${name}
// placeholder unresolved.
TEST(AppManifest, ContentSecurityPolicy) {
  const auto& s = M().services;
  std::string expected = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self' " +
                         s.service_api + " " + s.hosted_auth + "; img-src 'self' data: blob: " + s.user_images +
                         "; font-src 'self' data:; media-src 'self' blob:; object-src 'none'; base-uri 'self'; "
                         "form-action 'self'";
  EXPECT_EQ(M().csp_text(), expected);
}

// Paths are appended straight to an origin, as in the updater endpoint: service_api followed by
// "/api/version". A trailing slash would give "//api/version".
TEST(AppManifest, ServiceOriginsAreOriginsWithoutTrailingSlash) {
  const auto& s = M().services;
  for (const std::string* o : {&s.service_api, &s.hosted_auth, &s.live_speech, &s.live_interview, &s.google_accounts,
                               &s.google_oauth, &s.google_calendar}) {
    EXPECT_NE(o->find("://"), std::string::npos) << *o;
    EXPECT_FALSE(o->ends_with('/')) << *o;
  }
}

TEST(AppManifest, HostedAuthPublicKeyIsASetting) {
  EXPECT_FALSE(M().service_keys.hosted_auth.empty());
}

// Only the shape is compared, lengths and suffix, so another client of the same form passes
// without a change here.
TEST(AppManifest, GoogleClientIsASettingOfTheInstalledApplicationsForm) {
  const auto& g = M().google_client;
  EXPECT_EQ(g.client_id.size(), 72u);
  EXPECT_TRUE(g.client_id.ends_with(".apps.googleusercontent.com"));
  EXPECT_EQ(g.client_secret.size(), 35u);
}

TEST(AppManifest, Updater) {
  const auto& u = M().updater;
  ASSERT_EQ(u.endpoints.size(), 1u);
  // The names in double braces must still stand unfilled in the manifest; they are not service
  // placeholders, which have the form ${name}.
  EXPECT_EQ(u.endpoints[0], M().services.service_api +
                                "/api/version?current_version={{current_version}}&target={{target}}&arch={{arch}}");
  EXPECT_FALSE(u.dialog);
  // Base64 of a two-line minisign public-key file: comment naming the key id, then "Ed" + id + key
  ASSERT_EQ(u.pubkey.size(), 152u);
  std::string file = base64_decode(u.pubkey);
  ASSERT_TRUE(file.starts_with("untrusted comment: ")) << file;
  ASSERT_TRUE(file.ends_with("\n"));
  auto nl = file.find('\n');
  // Takes the second line without its newline: the text starts at nl + 1, and the two newlines
  // plus the first line are subtracted from the size. A newline left in would make the decoder
  // answer "<invalid>".
  std::string key = base64_decode(file.substr(nl + 1, file.size() - nl - 2));
  // Two letters, an eight-byte key id and a 32-byte Ed25519 key make 42 bytes.
  ASSERT_EQ(key.size(), 42u);
  EXPECT_EQ(key.substr(0, 2), "Ed");
}

TEST(AppManifest, PermissionSetSizes) {
  const auto* main = grant(M(), "main");
  const auto* copilot = grant(M(), "copilot");
  const auto* overlay = grant(M(), "overlay");
  const auto* hint = grant(M(), "oauth-hint");
  ASSERT_TRUE(main && copilot && overlay && hint);
  // base set 92; main adds 22 (+ set_focus, unminimize, close, start_resize_dragging), copilot 7
  // (+ unmaximize, set_size)
  EXPECT_EQ(overlay->commands.size(), 92u);
  EXPECT_EQ(main->commands.size(), 113u + 4);
  EXPECT_EQ(copilot->commands.size(), 99u + 2);
  EXPECT_EQ(hint->commands, (std::vector<std::string>{"plugin:event|listen", "plugin:event|unlisten"}));
  EXPECT_EQ(main->windows, std::vector<std::string>{"main"});
  EXPECT_EQ(copilot->windows, (std::vector<std::string>{"copilot", "copilot-*"}));
  // Two kinds of repetition are told apart: `unique` finds a command listed twice within one
  // grant, which is an error, while `all` merges the grants, where sharing a command is normal, to
  // count the distinct ones.
  std::set<std::string> all;
  for (const auto& g : M().grants) {
    EXPECT_TRUE(g.local);
    EXPECT_TRUE(g.remote_urls.empty());
    EXPECT_TRUE(g.webviews.empty());
    std::set<std::string> unique(g.commands.begin(), g.commands.end());
    EXPECT_EQ(unique.size(), g.commands.size()) << g.identifier;
    for (const auto& c : g.commands) {
      EXPECT_TRUE(c.starts_with("plugin:")) << c;
      all.insert(c);
    }
  }
  // 115 distinct in the base grants, plus the four granted beyond them
  EXPECT_EQ(all.size(), 115u + 4);
  // The overlay holds just the base set, so its commands must all be found in main and copilot as
  // well. The reverse is not required.
  for (const auto& base : overlay->commands) {
    EXPECT_NE(std::find(main->commands.begin(), main->commands.end(), base), main->commands.end()) << base;
    EXPECT_NE(std::find(copilot->commands.begin(), copilot->commands.end(), base), copilot->commands.end()) << base;
  }
}

TEST(AppManifest, OpenerScope) {
  EXPECT_EQ(M().opener_scope.allow, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
  EXPECT_TRUE(M().opener_scope.deny.empty());
}

// --- reading faults --------------------------------------------------------------------------------

std::expected<AppManifest, std::string> parse_changed(const std::function<void(ojson&)>& change) {
  // A fresh parse for each call keeps one case's change out of the next. Going through a JSON
  // object also means that a repeated key cannot be produced this way.
  ojson j = ojson::parse(app_manifest::embedded_text());
  change(j);
  return app_manifest::parse(j.dump());
}

// Each case makes a single change to a good description, so there is one fault to report, and the
// whole message is compared: the path to the field, counted from zero in lists, then the rule it
// breaks. A field absent at the top level is reported under the name "description".
TEST(AppManifestParse, RefusesFaultyDescriptions) {
  struct Case {
    const char* what;
    std::function<void(ojson&)> change;
    const char* error;
  };
  const Case cases[] = {
      {"missing window field", [](ojson& j) { j["windows"][0].erase("min_width"); },
       "windows[0]: missing field `min_width`"},
      {"wrong type", [](ojson& j) { j["windows"][0]["width"] = "1240"; }, "windows[0].width: expected an integer"},
      {"unknown field", [](ojson& j) { j["windows"][0]["minWidth"] = 720; }, "windows[0].minWidth: unknown field"},
      {"unknown service", [](ojson& j) { j["security"]["csp"]["connect-src"].push_back("${nowhere}"); },
       "security.csp.connect-src: unknown service `nowhere`"},
      {"unknown command set", [](ojson& j) { j["capabilities"][0]["sets"] = {"nothing"}; },
       "capabilities[0].sets: unknown command set `nothing`"},
      {"bad version", [](ojson& j) { j["identity"]["version"] = "2.7"; },
       "identity.version: not a semantic version: \"2.7\""},
      {"origin with slash", [](ojson& j) { j["services"]["service_api"] = "http://127.0.0.1:1/"; },
       "services.service_api: expected an origin without a trailing /"},
      {"missing public key", [](ojson& j) { j["service_keys"].erase("hosted_auth"); },
       "service_keys: missing field `hosted_auth`"},
      {"empty public key", [](ojson& j) { j["service_keys"]["hosted_auth"] = ""; },
       "service_keys.hosted_auth: expected a key"},
      {"missing Google client", [](ojson& j) { j.erase("google_client"); }, "description: missing field `google_client`"},
      {"empty Google client secret", [](ojson& j) { j["google_client"]["client_secret"] = ""; },
       "google_client.client_secret: expected a client secret"},
      {"unknown Google client key", [](ojson& j) { j["google_client"]["scope"] = "x"; },
       "google_client.scope: unknown field"},
      {"repeated window", [](ojson& j) { j["windows"].push_back(j["windows"][0]); },
       "windows[1].label: repeats an earlier window"},
      {"command with bar", [](ojson& j) { j["capabilities"][2]["commands"]["window"] = {"a|b"}; },
       "capabilities[2].commands.window: not a command name"},
      {"missing top-level", [](ojson& j) { j.erase("updater"); }, "description: missing field `updater`"},
      {"out of range", [](ojson& j) { j["windows"][0]["height"] = 5'000'000'000LL; },
       "windows[0].height: out of range"},
  };
  for (const auto& c : cases) {
    auto m = parse_changed(c.change);
    // Reading error() of an expected that holds a value is undefined, so a case that parses must
    // stop here.
    ASSERT_FALSE(m.has_value()) << c.what;
    EXPECT_EQ(m.error(), c.error) << c.what;
  }
}

TEST(AppManifestParse, SkipsNotesAndRefusesRepeatedKeys) {
  // Keys beginning with // are notes: the same object refuses an ordinary unknown key such as
  // minWidth.
  auto noted = parse_changed([](ojson& j) { j["windows"][0]["//why"] = "a note"; });
  EXPECT_TRUE(noted.has_value()) << noted.error();

  std::string text(app_manifest::embedded_text());
  // Edited as text because a JSON object cannot hold a key twice. The 18 characters replaced are
  // `"version": "2.7.1"`, so the search depends on that exact spacing in the embedded text; if it
  // found nothing, replace would throw.
  text.replace(text.find("\"version\": \"2.7.1\""), 18, "\"version\": \"2.7.1\", \"version\": \"9.9.9\"");
  auto repeated = app_manifest::parse(text);
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(repeated.error(), "description: duplicate field `version`");

  auto not_json = app_manifest::parse("{ \"identity\": ");
  ASSERT_FALSE(not_json.has_value());
  EXPECT_TRUE(not_json.error().starts_with("description is not JSON")) << not_json.error();
}

// --- semantic versions -----------------------------------------------------------------------------

TEST(SemVerTest, Parses) {
  auto v = app_manifest::parse_semver("1.0.0-rc.1+build.5");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->pre, "rc.1");
  EXPECT_EQ(v->build, "build.5");
  // The refused texts cover a wrong number of parts, leading zeros in a number or in a numeric
  // pre-release part, empty identifiers after '-', '+' or between dots, a "v" prefix, and a
  // leading space.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+", "1..3",
                          "1.2.3-a..b", "1.2.x", " 1.2.3"}) {
    EXPECT_FALSE(app_manifest::parse_semver(bad).has_value()) << bad;
  }
}

// Neighbours are compared in both directions. Numeric parts count as numbers, so beta.2 comes
// before beta.11; a numeric part ranks below a word, so alpha.1 comes before alpha.beta; and a
// release ranks above its own pre-releases.
TEST(SemVerTest, OrdersByPrecedence) {
  // ascending
  const char* order[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                         "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "2.7.1", "2.7.2", "2.8.0", "10.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(order); ++i) {
    auto a = *app_manifest::parse_semver(order[i]);
    auto b = *app_manifest::parse_semver(order[i + 1]);
    EXPECT_TRUE(a < b) << order[i] << " < " << order[i + 1];
    EXPECT_FALSE(b < a) << order[i + 1] << " < " << order[i];
  }
  // Build text takes no part in equality, so comparing two SemVer values cannot reveal a
  // difference in it.
  EXPECT_EQ(*app_manifest::parse_semver("2.7.1+a"), *app_manifest::parse_semver("2.7.1+b"));
}

}  // namespace
