#pragma once
// The shell's plugin commands that pages send as "plugin:<plugin>|<command>", after the permission set
// has admitted them (shell::permissions). They act on the calling window or on the process:
//
//   event    listen {event, id}, unlisten {event, id}, emit {event, payload}, emit_to {target, event, payload}
//   window   on the calling window: show, hide, minimize, unminimize, maximize, unmaximize, toggle_maximize,
//            internal_toggle_maximize, set_focus, start_dragging, start_resize_dragging {direction}, close,
//            destroy, set_position {x, y},
//            set_size {width, height} (logical points), the is_* questions, inner/outer position and size
//            (physical pixels {x, y} / {width, height}), scale_factor, title, theme, set_theme {theme},
//            set_background_color {color}, current_monitor, primary_monitor, available_monitors
//   app      name, version, identifier, shell_version, bundle_type, supports_multiple_windows
//   opener   open_url {url} (checked against the opener's scope), reveal_item_in_dir {path}
//   process  exit {code}, restart
//   autostart enable, disable, is_enabled
// Anything else that the permission set names but this platform does not offer fails with a text.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/command_types.hpp"

namespace shell::plugins {

using command_types::json;
using command_types::Result;

// What a plugin command may do; the GTK shell implements it for the calling window.
class Context {
 public:
  virtual ~Context() = default;
  virtual std::string_view label() const = 0;
  virtual void listen(std::string_view event, std::int64_t id) = 0;
  virtual void unlisten(std::string_view event, std::int64_t id) = 0;
  virtual void emit(std::string_view event, const json& payload) = 0;
  virtual void emit_to(std::string_view target, std::string_view event, const json& payload) = 0;
  // The window plugin's commands on the calling window.
  virtual Result window_op(std::string_view command, const json& args) = 0;
  virtual void exit(int code) = 0;
  // Starts the program anew and ends this process; answers only when the new one could not be started.
  virtual std::expected<void, std::string> restart() = 0;
};

// Runs an admitted plugin command. Runs on the main thread.
Result run(Context& ctx, std::string_view plugin, std::string_view command, const json& args);

// The edge or corner a resize drag pulls: the numbering is GDK's GdkWindowEdge, so the GTK shell hands
// it on as it is.
enum class ResizeEdge { north_west, north, north_east, west, east, south_west, south, south_east };

// start_resize_dragging's {direction}: "North", "South", "East", "West", "NorthEast", "NorthWest",
// "SouthEast" or "SouthWest"; anything else (or no direction) is refused with a text.
std::expected<ResizeEdge, std::string> resize_edge(const json& args);

// A number argument of the window plugin (set_position, set_size) as a whole number of logical points,
// rounded; nothing when it is missing, not a number, or beyond what an int holds.
std::optional<int> int_arg(const json& args, std::string_view key);

// set_background_color's {color} as a list [red, green, blue(, alpha)] of numbers from 0 to 255: the
// fractions (clamped to 0–1, alpha 1 when not given). Nothing for anything else; a text is the toolkit's
// to read.
struct Rgba {
  double red = 1, green = 1, blue = 1, alpha = 1;
};
std::optional<Rgba> color_components(const json& args);

// The text a plugin command fails with when this platform does not offer it.
std::string not_offered(std::string_view plugin, std::string_view command);

}  // namespace shell::plugins
