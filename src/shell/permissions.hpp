#pragma once
// The window permission set: which shell plugin commands ("plugin:<plugin>|<command>") a page may call,
// decided by the label of the window it runs in and whether the application itself served it.
//
// The bridge calls check_command() for every message a page posts, before anything runs:
//
//   shell::permissions::Caller caller{.window = label_of_this_view,   // from the native side, never the page
//                                     .page_url = webkit_web_view_get_uri(view)};
//   if (auto ok = shell::permissions::check_command(cmd, caller); !ok) reply_error(ok.error());
//
// Application commands (no "plugin:" prefix) always pass here; they meet their own window checks in the
// command table. A refused plugin command fails with "Command <name> not allowed by ACL".
// The opener's open_url runs check_open_url() on its `url` argument as well.
//
// The grants come from the application description (app_manifest::manifest().grants); everything here
// is read-only and may be called from any thread.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/app_manifest.hpp"

namespace shell::permissions {

// Whole-text match, case-sensitive; "*" stands for any run of characters (also none, also "/").
bool pattern_matches(std::string_view pattern, std::string_view text);

enum class Origin { local, remote };
// Local: a page the application serves itself (zandorvine://localhost/...); anything else is remote.
Origin origin_of(std::string_view page_url);

struct PluginCommand {
  std::string_view plugin;   // "window"
  std::string_view command;  // "set_size"
};
// Splits "plugin:<plugin>|<command>" at the first "|"; nullopt for an application command (no "plugin:"
// prefix). A plugin name without "|" gives an empty command.
std::optional<PluginCommand> split_plugin_command(std::string_view name);

struct Caller {
  std::string_view window;   // label of the calling window
  std::string_view webview;  // label of the calling web view (the same as the window's here)
  std::string_view page_url; // URL of the page that sent the command
};

// ok, or the refusal text "Command <name> not allowed by ACL" (the name as the page sent it).
std::expected<void, std::string> check_command(std::span<const app_manifest::Grant> grants, std::string_view name,
                                               const Caller& caller);
// The same against the application description's grants.
std::expected<void, std::string> check_command(std::string_view name, const Caller& caller);

// ok, or "Not allowed to open url <url>": a deny pattern refuses; otherwise an allow pattern must match.
std::expected<void, std::string> check_open_url(const app_manifest::UrlScope& scope, std::string_view url);
std::expected<void, std::string> check_open_url(std::string_view url);

}  // namespace shell::permissions
