/*
 * Carries out the plugin commands that pages send, answering each with a JSON value or an error
 * text. run picks a handler by plugin name: event, window and process commands act through the
 * caller's Context, opener and autostart through the system backend, and app answers from the
 * manifest. Handlers check their arguments before acting, and a command they don't know ends in
 * the not_offered text. run itself doesn't consult the grants, so the caller must have done that
 * first.
 */
#include "shell/plugins.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/app_manifest.hpp"
#include "core/debug_log.hpp"
#include "os/os.hpp"
#include "shell/permissions.hpp"

namespace shell::plugins {
namespace {

Result fail(std::string text) { return std::unexpected(std::move(text)); }

std::string bad_arg(std::string_view plugin, std::string_view command, std::string_view key, std::string_view what) {
  return fmt::format("invalid arguments for command plugin:{}|{}: key {} {}", plugin, command, key, what);
}

// A text argument; nothing when missing or not a text.
const std::string* text_arg(const json& args, const char* key) {
  // find gives end() when args isn't an object, so null or a list reads as a missing argument. The
  // pointer returned below points into args and is valid only while args lives unchanged.
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

Result event_plugin(Context& ctx, std::string_view command, const json& args) {
  const std::string* event = text_arg(args, "event");
  // The event name is checked before the command is looked at, so an unknown event command without
  // one gets this error and not the not_offered text.
  if (!event || event->empty()) return fail(bad_arg("event", command, "event", "must be a non-empty text"));
  if (command == "listen" || command == "unlisten") {
    auto id = args.find("id");
    // A number written with a fraction is refused even when it is whole: 3 passes, 3.0 does not.
    if (id == args.end() || !id->is_number_integer())
      return fail(bad_arg("event", command, "id", "must be a whole number"));
    if (command == "listen") ctx.listen(*event, id->get<std::int64_t>());
    else ctx.unlisten(*event, id->get<std::int64_t>());
    return json(nullptr);
  }
  // A missing payload is sent as null, so listeners can't tell it from an explicit null.
  const json payload = args.contains("payload") ? args.at("payload") : json(nullptr);
  if (command == "emit") {
    ctx.emit(*event, payload);
    return json(nullptr);
  }
  if (command == "emit_to") {
    const std::string* target = text_arg(args, "target");
    if (!target) return fail(bad_arg("event", command, "target", "must be a text"));
    ctx.emit_to(*target, *event, payload);
    return json(nullptr);
  }
  return fail(not_offered("event", command));
}

Result app_plugin(std::string_view command) {
  const auto& id = app_manifest::manifest().identity;
  if (command == "name") return json(id.product_name);
  if (command == "version") return json(id.version);
  if (command == "identifier") return json(id.identifier);
  if (command == "shell_version") return json(fmt::format("webkitgtk-shell {}", id.version));
  if (command == "bundle_type") return json("deb");
  if (command == "supports_multiple_windows") return json(true);
  return fail(not_offered("app", command));
}

Result opener_plugin(std::string_view command, const json& args) {
  auto& opener = os::backend().opener;
  if (command == "open_url") {
    const std::string* url = text_arg(args, "url");
    if (!url) return fail(bad_arg("opener", command, "url", "must be a text"));
    // The scope check has to come before open_uri: the grant admits the command as a whole, and
    // this is where the particular URL is judged.
    if (auto ok = permissions::check_open_url(*url); !ok) return fail(ok.error());
    if (auto ok = opener.open_uri(*url); !ok) return fail(ok.error());
    return json(nullptr);
  }
  if (command == "reveal_item_in_dir") {
    const std::string* path = text_arg(args, "path");
    if (!path || path->empty() || (*path)[0] != '/')
      return fail(bad_arg("opener", command, "path", "must be an absolute path"));
    if (auto ok = opener.reveal(*path); !ok) return fail(ok.error());
    return json(nullptr);
  }
  return fail(not_offered("opener", command));
}

Result process_plugin(Context& ctx, std::string_view command, const json& args) {
  if (command == "exit") {
    // A missing or null code exits with 0; a code of another type is refused and the process goes
    // on.
    int code = 0;
    if (auto it = args.find("code"); it != args.end() && !it->is_null()) {
      if (!it->is_number_integer()) return fail(bad_arg("process", command, "code", "must be a whole number"));
      code = static_cast<int>(it->get<std::int64_t>());
    }
    // Logged before the exit is asked for, so the record doesn't depend on what ctx.exit does to
    // the process.
    debug_log::log(fmt::format("[shell] exit {} requested by window '{}'", code, ctx.label()));
    ctx.exit(code);
    return json(nullptr);
  }
  if (command == "restart") {
    debug_log::log(fmt::format("[shell] restart requested by window '{}'", ctx.label()));
    // A restart that could not start the program answers its failure; this process goes on.
    if (auto r = ctx.restart(); !r) return fail(r.error());
    return json(nullptr);
  }
  return fail(not_offered("process", command));
}

Result autostart_plugin(std::string_view command) {
  auto& autostart = os::backend().autostart;
  if (command == "is_enabled") {
    // r holds either the answer or an error, so a failed query is reported as a failure and not as
    // false.
    auto r = autostart.is_enabled();
    if (!r) return fail(r.error());
    return json(*r);
  }
  if (command == "enable" || command == "disable") {
    auto r = command == "enable" ? autostart.enable() : autostart.disable();
    if (!r) return fail(r.error());
    return json(nullptr);
  }
  return fail(not_offered("autostart", command));
}

}  // namespace

std::expected<ResizeEdge, std::string> resize_edge(const json& args) {
  static constexpr std::pair<std::string_view, ResizeEdge> names[] = {
      {"North", ResizeEdge::north},          {"South", ResizeEdge::south},
      {"East", ResizeEdge::east},            {"West", ResizeEdge::west},
      {"NorthEast", ResizeEdge::north_east}, {"NorthWest", ResizeEdge::north_west},
      {"SouthEast", ResizeEdge::south_east}, {"SouthWest", ResizeEdge::south_west},
  };
  auto it = args.find("direction");
  if (it != args.end() && it->is_string()) {
    const auto& direction = it->get_ref<const std::string&>();
    // The comparison is case-sensitive, so "north" is refused. A missing direction, one that isn't
    // a text and an unknown name all fall through to the same error.
    for (const auto& [name, edge] : names)
      if (name == direction) return edge;
  }
  return std::unexpected(std::string(
      "invalid arguments for command plugin:window|start_resize_dragging: key direction must be one of North, "
      "South, East, West, NorthEast, NorthWest, SouthEast, SouthWest"));
}

std::string not_offered(std::string_view plugin, std::string_view command) {
  return fmt::format("plugin:{}|{} is not available on this platform", plugin, command);
}

std::optional<int> int_arg(const json& args, std::string_view key) {
  auto it = args.find(key);
  // Fractions are accepted here, unlike the integer checks for id and code, because the value is
  // rounded next.
  if (it == args.end() || !it->is_number()) return std::nullopt;
  // Halves round away from zero: 10.5 gives 11 and -10.5 gives -11.
  const double value = std::round(it->get<double>());
  // The range is checked while the value is still a double, because casting one that an int can't
  // hold is undefined: 3000000000 gives nothing. Writing the test as a negated "in range" also
  // refuses NaN, for which both comparisons are false.
  if (!(value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max())) return std::nullopt;
  return static_cast<int>(value);
}

std::optional<Rgba> color_components(const json& args) {
  auto it = args.find("color");
  if (it == args.end() || !it->is_array() || it->size() < 3) return std::nullopt;
  // The fourth entry stays 1 when the list has three numbers, which makes the colour opaque.
  double parts[4] = {1, 1, 1, 1};
  // Entries after the fourth are ignored.
  for (std::size_t i = 0; i < 4 && i < it->size(); ++i) {
    const json& part = (*it)[i];
    if (!part.is_number()) return std::nullopt;  // never a throw on the main thread
    // [255, 128, 0] gives about 1, 0.502 and 0. Alpha uses the same 0 to 255 scale, so an alpha of
    // 1 becomes 1/255, nearly clear, and not opaque.
    parts[i] = std::clamp(part.get<double>(), 0.0, 255.0) / 255.0;
  }
  return Rgba{parts[0], parts[1], parts[2], parts[3]};
}

// Plugin names are compared exactly. Window commands are passed on whole, so checking their
// arguments and refusing unknown ones is up to the Context.
Result run(Context& ctx, std::string_view plugin, std::string_view command, const json& args) {
  if (plugin == "event") return event_plugin(ctx, command, args);
  if (plugin == "window") return ctx.window_op(command, args);
  if (plugin == "app") return app_plugin(command);
  if (plugin == "opener") return opener_plugin(command, args);
  if (plugin == "process") return process_plugin(ctx, command, args);
  if (plugin == "autostart") return autostart_plugin(command);
  return fail(not_offered(plugin, command));
}

}  // namespace shell::plugins
