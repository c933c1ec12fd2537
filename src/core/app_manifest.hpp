#pragma once
// The application description: identity, the main window's settings, the content security policy,
// the permission set of the windows, the updater settings and the origins of the remote services.
//
// It is data, kept in app/description.json and compiled into the program (app/app.cmake generates a
// source holding the file's text). Nothing is read from disk, the environment or the command line.
//
//   const app_manifest::AppManifest& m = app_manifest::manifest();   // built on first use, then fixed
//   m.identity.version;                        // "2.7.1"
//   m.window("main")->min_width;               // 720
//   m.csp_text();                              // the policy as one header value
//   m.grants;                                  // what shell::permissions checks plugin commands against
//   m.services.service_api;                    // origin of the service API
//
// parse() reads any description text strictly (unknown keys, wrong types and missing keys are errors;
// keys beginning with "//" are notes and skipped); tests use it on descriptions of their own.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_manifest {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // pre-release part without the "-", empty when absent
  std::string build;  // build part without the "+", empty when absent

  // Precedence as semantic versioning orders releases (the build part does not count).
  friend int compare(const SemVer& a, const SemVer& b);
  friend bool operator==(const SemVer& a, const SemVer& b) { return compare(a, b) == 0; }
  friend bool operator<(const SemVer& a, const SemVer& b) { return compare(a, b) < 0; }
};

// "2.7.1", "1.0.0-rc.1+exp.7"; a leading "v" is not accepted here.
std::expected<SemVer, std::string> parse_semver(std::string_view text);

struct Identity {
  std::string product_name;  // "Zandorvine": window title, package name
  std::string version;       // "2.7.1": tray, updater's current version
  SemVer semver;             // the version, parsed once
  std::string identifier;    // "com.zandorvine.app": also the secret store's service name
};

struct Point {
  int x = 0;
  int y = 0;
};

// One window the shell creates from configuration. Sizes and positions are logical points.
// An empty optional means "unset": the window system's or web view's own default applies.
struct WindowSettings {
  std::string label;
  bool create = true;  // created while the shell starts
  std::string url;     // page relative to the asset scheme, e.g. "index.html"
  std::string title;
  int width = 0;
  int height = 0;
  std::optional<int> min_width, min_height, max_width, max_height;
  std::optional<int> x, y;
  bool center = false;
  std::optional<bool> prevent_overflow;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool shadow = true;
  std::optional<std::string> theme;  // "light" | "dark"; unset follows the desktop
  std::string title_bar_style;       // "visible" | "overlay"
  bool hidden_title = false;
  std::optional<Point> traffic_light_position;
  bool accept_first_mouse = false;
  std::optional<std::string> background_color;
  std::optional<std::string> user_agent;
  bool drag_drop_enabled = true;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool incognito = false;  // true: web storage does not outlive the process
  bool use_https_scheme = false;
  std::optional<bool> devtools;
};

struct CspDirective {
  std::string name;                  // "style-src"
  std::vector<std::string> sources;  // "'self'", "'unsafe-inline'", origins
};

// One grant of the permission set: which windows may call which shell plugin commands.
struct Grant {
  std::string identifier;
  std::vector<std::string> windows;   // label patterns ("*" matches any run of characters)
  std::vector<std::string> webviews;  // web-view label patterns
  bool local = true;                  // pages served from the embedded assets
  std::vector<std::string> remote_urls;
  std::vector<std::string> commands;  // full names: "plugin:window|minimize"
};

struct UrlScope {
  std::vector<std::string> allow;  // URL patterns, same matching as window labels
  std::vector<std::string> deny;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // with {{current_version}}, {{target}}, {{arch}} left in place
  std::string pubkey;                  // Base64 of the two-line minisign public-key file
  bool dialog = false;
};

struct BuildSettings {
  std::string frontend_dist;  // relative to app/; only the build uses it
  std::string dev_url;        // development server; release builds never load it
};

// Origins of the remote parties (scheme://host[:port], no trailing slash).
struct ServiceOrigins {
  std::string service_api;      // transcription, summaries, answers, version feed (https, wss for the relay)
  std::string hosted_auth;      // hosted sign-in and database
  std::string live_speech;      // streaming speech recognition (WebSocket)
  std::string live_interview;   // live interview transcription (WebSocket)
  std::string google_accounts;  // Google's consent page
  std::string google_oauth;     // Google's token endpoint
  std::string google_calendar;  // Google Calendar API
  std::string user_images;      // image host pattern for profile pictures (img-src only)
};

// Public keys the pages send to the remote parties (only the hosted sign-in service has one).
struct ServiceKeys {
  std::string hosted_auth;  // the hosted service's public key; it names the project, grants nothing
};

// The application's own OAuth client at Google (an installed application's registration): the calendar
// connection sends the id in the consent address and both to the token endpoint. The secret is never
// logged and never reaches a page.
struct GoogleClient {
  std::string client_id;
  std::string client_secret;
};

struct AppManifest {
  Identity identity;
  std::vector<std::string> icons;
  BuildSettings build;
  std::vector<WindowSettings> windows;
  std::vector<CspDirective> csp;  // in the order written
  std::vector<Grant> grants;
  UrlScope opener_scope;
  UpdaterSettings updater;
  ServiceOrigins services;
  ServiceKeys service_keys;
  GoogleClient google_client;

  const WindowSettings* window(std::string_view label) const;
  // The policy as one header value: "name src src; name src" in the order written.
  std::string csp_text() const;
};

// The compiled-in description text.
std::string_view embedded_text();

// Reads a description; the error names the key at fault ("windows[0].width: expected an integer").
std::expected<AppManifest, std::string> parse(std::string_view json_text);

// The program's description, parsed from embedded_text() on first use (thread-safe) and never changed.
// A description that does not read is a build fault: it is reported on standard error and the process
// aborts (the tests read the same text, so such a build does not pass them).
const AppManifest& manifest();

}  // namespace app_manifest
