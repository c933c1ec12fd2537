/*
 * Decides whether a page may run a plugin command or open a URL by matching it against lists from
 * the application description. check_command lets names without the "plugin:" prefix through,
 * sorts the page into local or remote, then looks for one grant that covers command, origin and
 * window together. The shorter overloads hand the manifest's lists to the fuller ones.
 */
#include "shell/permissions.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.hpp"
#include "shell/assets.hpp"

namespace shell::permissions {

namespace {


// An empty list matches nothing, so a grant without remote_urls admits no remote page and an empty
// allow list admits no URL.
bool any_matches(const std::vector<std::string>& patterns, std::string_view text) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& p) { return pattern_matches(p, text); });
}

}  // namespace

bool pattern_matches(std::string_view pattern, std::string_view text) {
  // iterative glob: on a mismatch, let the last "*" swallow one more character
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    // Tested before the literal comparison, or a "*" in the text would use up the pattern's star
    // as a plain character and "*" would fail on "*a".
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // For "a*bc" on "abbc", "c" meets the second "b"; p goes back to just after the star and t
      // to 2, where "bc" fits.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

Origin origin_of(std::string_view page_url) {
  std::size_t sep = page_url.find("://");
  if (sep == std::string_view::npos) return Origin::remote;
  std::string_view scheme = page_url.substr(0, sep);
  std::string_view rest = page_url.substr(sep + 3);
  // A port or user part stays in the host and so takes part in the comparison below.
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view origin = assets::kOrigin;
  std::string_view want_scheme = origin.substr(0, origin.find("://"));
  std::string_view want_host = origin.substr(origin.find("://") + 3);
  return text::ascii_iequals(scheme, want_scheme) && text::ascii_iequals(host, want_host) ? Origin::local : Origin::remote;
}

// Both parts are views into name, so they last only as long as its characters do.
std::optional<PluginCommand> split_plugin_command(std::string_view name) {
  constexpr std::string_view prefix = "plugin:";
  if (!name.starts_with(prefix)) return std::nullopt;
  std::string_view rest = name.substr(prefix.size());
  std::size_t bar = rest.find('|');
  if (bar == std::string_view::npos) return PluginCommand{rest, {}};
  return PluginCommand{rest.substr(0, bar), rest.substr(bar + 1)};
}

std::expected<void, std::string> check_command(std::span<const app_manifest::Grant> grants, std::string_view name,
                                               const Caller& caller) {
  if (!split_plugin_command(name)) return {};
  const bool local = origin_of(caller.page_url) == Origin::local;
  for (const auto& g : grants) {
    // Command names are compared exactly, not as patterns.
    if (std::find(g.commands.begin(), g.commands.end(), name) == g.commands.end()) continue;
    bool origin_ok = local ? g.local : any_matches(g.remote_urls, caller.page_url);
    if (!origin_ok) continue;
    if (any_matches(g.windows, caller.window) || any_matches(g.webviews, caller.webview)) return {};
  }
  return std::unexpected(fmt::format("Command {} not allowed by ACL", name));
}

std::expected<void, std::string> check_command(std::string_view name, const Caller& caller) {
  return check_command(app_manifest::manifest().grants, name, caller);
}

std::expected<void, std::string> check_open_url(const app_manifest::UrlScope& scope, std::string_view url) {
  // Deny is asked first, so it wins over an allow pattern that matches too.
  if (!any_matches(scope.deny, url) && any_matches(scope.allow, url)) return {};
  return std::unexpected(fmt::format("Not allowed to open url {}", url));
}

std::expected<void, std::string> check_open_url(std::string_view url) {
  return check_open_url(app_manifest::manifest().opener_scope, url);
}

}  // namespace shell::permissions
