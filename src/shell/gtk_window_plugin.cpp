// The window plugin: plugin:window|<command> on the calling window, one row per command name.

#include <cmath>

#include "shell/gtk_internal.hpp"

namespace shell::gtk {

namespace {

// plugins::ResizeEdge is numbered as GDK's edges.
static_assert(int(plugins::ResizeEdge::north_west) == GDK_WINDOW_EDGE_NORTH_WEST &&
              int(plugins::ResizeEdge::north) == GDK_WINDOW_EDGE_NORTH &&
              int(plugins::ResizeEdge::north_east) == GDK_WINDOW_EDGE_NORTH_EAST &&
              int(plugins::ResizeEdge::west) == GDK_WINDOW_EDGE_WEST &&
              int(plugins::ResizeEdge::east) == GDK_WINDOW_EDGE_EAST &&
              int(plugins::ResizeEdge::south_west) == GDK_WINDOW_EDGE_SOUTH_WEST &&
              int(plugins::ResizeEdge::south) == GDK_WINDOW_EDGE_SOUTH &&
              int(plugins::ResizeEdge::south_east) == GDK_WINDOW_EDGE_SOUTH_EAST);

// One call: the calling window, the command's name (some rows serve two) and its arguments.
struct Call {
  // A Call is a temporary built in window_op and holds only references and a view, so a row must
  // not keep it for work that runs after the row returns. The idle callback in destroy is handed
  // the window widget instead.
  Win& w;
  std::string_view name;
  const json& args;

  GtkShell& shell() const { return *w.impl->self; }
  GdkDisplay* display() const { return gtk_widget_get_display(w.window); }
  int scale() const { return gtk_widget_get_scale_factor(w.window); }
  std::optional<int> number(const char* key) const { return plugins::int_arg(args, key); }
};

using Op = Result (*)(const Call&);

// Where the pointer is and whether its primary button is still down. The press reaches us from the page
// some milliseconds after it happened; a drag begun after a quick click's release would leave the window
// stuck to the pointer until the next click, so a press already let go begins nothing.
struct PointerNow {
  int x = 0, y = 0;
  bool primary_down = false;
};
PointerNow pointer_now(const Call& c) {
  PointerNow p;
  GdkSeat* seat = gdk_display_get_default_seat(c.display());
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  GdkWindow* window = gtk_widget_get_window(c.w.window);
  // Without a pointer device, or before the widget has a GdkWindow, primary_down stays false, so
  // neither of the drag commands starts anything.
  if (!pointer || !window) return p;
  // These are root window coordinates, which is what the two gtk_window_begin_*_drag calls expect,
  // so they are passed on unscaled.
  gdk_device_get_position(pointer, nullptr, &p.x, &p.y);
  GdkModifierType mask{};
  gdk_device_get_state(pointer, window, nullptr, &mask);
  p.primary_down = mask & GDK_BUTTON1_MASK;
  return p;
}

// Turns a shell call's outcome into a command's answer: success carries no value and becomes JSON
// null, while a failure passes its text on unchanged.
Result done(std::expected<void, std::string> r) {
  if (!r) return std::unexpected(r.error());
  return json(nullptr);
}

// GDK gives monitor geometry in logical points, so position and size are multiplied by the
// monitor's own scale: 1920x1080 at scale 2 is reported as 3840x2160. A null monitor becomes JSON
// null, not an error, so the returned Result holds a value on both paths.
Result monitor_json(GdkMonitor* m) {
  if (!m) return json(nullptr);
  GdkRectangle g;
  gdk_monitor_get_geometry(m, &g);
  const int s = gdk_monitor_get_scale_factor(m);
  // The model may be null, and a JSON string cannot be built from a null pointer, hence the
  // explicit choice of JSON null.
  const char* model = gdk_monitor_get_model(m);
  return json{{"name", model ? json(model) : json(nullptr)},
              {"position", {{"x", g.x * s}, {"y", g.y * s}}},
              {"size", {{"width", g.width * s}, {"height", g.height * s}}},
              {"scaleFactor", s}};
}

// Taking a bool lets the state questions pass a masked bit directly: a nonzero mask arrives as
// true, not as a number in the JSON.
Result flag(bool b) { return json(b); }
Result nothing() { return json(nullptr); }

// Row order matters here: a null operation means the row borrows the nearest operation above it,
// so a row inserted between the two changes what the second name does. The first row must have an
// operation of its own. The lambdas capture nothing, which is what lets them convert to plain Op
// pointers.
const std::vector<std::pair<std::string_view, Op>>& table() {
  static const std::vector<std::pair<std::string_view, Op>> rows = {
      // showing, hiding, focus
      {"show", [](const Call& c) { return done(c.shell().show_window(c.w.label_)); }},
      {"hide", [](const Call& c) { return done(c.shell().hide_window(c.w.label_)); }},
      {"set_focus", [](const Call& c) { return done(c.shell().focus_window(c.w.label_)); }},
      {"unminimize", [](const Call& c) { return done(c.shell().unminimize_window(c.w.label_)); }},
      {"minimize", [](const Call& c) { return gtk_window_iconify(c.w.gtk()), nothing(); }},
      {"maximize", [](const Call& c) { return gtk_window_maximize(c.w.gtk()), nothing(); }},
      {"unmaximize", [](const Call& c) { return gtk_window_unmaximize(c.w.gtk()), nothing(); }},
      {"toggle_maximize",
       [](const Call& c) {
         if (c.w.state() & GDK_WINDOW_STATE_MAXIMIZED) gtk_window_unmaximize(c.w.gtk());
         else gtk_window_maximize(c.w.gtk());
         return nothing();
       }},
      {"internal_toggle_maximize", nullptr},  // as toggle_maximize
      {"close",
       [](const Call& c) {
         // Sends the window a delete event, as the window manager does when the user closes it, so
         // delete-event handlers run and can still refuse. They run inside gtk_main_do_event,
         // before this command answers.
         GdkEvent* ev = gdk_event_new(GDK_DELETE);
         // Freeing the event drops a reference to its window, so the event has to be given one of
         // its own here.
         ev->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(c.w.window)));
         ev->any.send_event = TRUE;
         gtk_main_do_event(ev);
         gdk_event_free(ev);  // lets go of the window reference too
         return nothing();
       }},
      {"destroy",
       [](const Call& c) {
         // The widget is destroyed from the main loop once this call has unwound, not while the
         // command is still running on that window. No delete event is sent, so delete-event
         // handlers get no say. G_SOURCE_REMOVE makes the callback run just once.
         g_idle_add([](gpointer p) -> gboolean { gtk_widget_destroy(GTK_WIDGET(p)); return G_SOURCE_REMOVE; },
                    c.w.window);
         return nothing();
       }},
      {"start_dragging",
       [](const Call& c) {
         const auto p = pointer_now(c);
         // Button 1 is named outright and the time is GDK_CURRENT_TIME because the original press
         // event is not at hand. If the button is already up, the answer is still null, not an
         // error.
         if (p.primary_down) gtk_window_begin_move_drag(c.w.gtk(), 1, p.x, p.y, GDK_CURRENT_TIME);
         return nothing();
       }},
      {"start_resize_dragging",
       [](const Call& c) -> Result {
         // The edge is checked before the pointer, so a bad edge is reported even when no button
         // is down.
         auto edge = plugins::resize_edge(c.args);
         if (!edge) return std::unexpected(edge.error());
         const auto p = pointer_now(c);
         // The cast to GdkWindowEdge below depends on the static_assert at the top of the file;
         // renumbering either enum would make it pick another edge.
         if (p.primary_down)
           gtk_window_begin_resize_drag(c.w.gtk(), static_cast<GdkWindowEdge>(*edge), 1, p.x, p.y, GDK_CURRENT_TIME);
         return nothing();
       }},
      // place and size, in logical points
      {"set_position",
       [](const Call& c) -> Result {
         // Both keys are required, but zero and negative positions are let through, unlike the
         // sizes in set_size.
         auto x = c.number("x"), y = c.number("y");
         if (!x || !y)
           return std::unexpected(std::string(
               "invalid arguments for command plugin:window|set_position: keys x and y must be numbers"));
         return done(c.shell().set_window_position(c.w.label_, *x, *y));
       }},
      {"set_size",
       [](const Call& c) -> Result {
         auto w = c.number("width"), h = c.number("height");
         // The null checks come first, so the dereferences are reached only when both numbers
         // exist. A width of 0 is refused just like a missing one.
         if (!w || !h || *w <= 0 || *h <= 0)
           return std::unexpected(std::string("invalid arguments for command plugin:window|set_size: keys width and "
                                              "height must be positive numbers"));
         return done(c.shell().set_window_size(c.w.label_, *w, *h));
       }},
      // questions
      {"is_maximized", [](const Call& c) { return flag(c.w.state() & GDK_WINDOW_STATE_MAXIMIZED); }},
      {"is_minimized", [](const Call& c) { return flag(c.w.state() & GDK_WINDOW_STATE_ICONIFIED); }},
      {"is_fullscreen", [](const Call& c) { return flag(c.w.state() & GDK_WINDOW_STATE_FULLSCREEN); }},
      {"is_visible", [](const Call& c) { return flag(gtk_widget_get_visible(c.w.window)); }},
      {"is_focused", [](const Call& c) { return flag(gtk_window_is_active(c.w.gtk())); }},
      {"is_decorated", [](const Call& c) { return flag(gtk_window_get_decorated(c.w.gtk())); }},
      {"is_resizable", [](const Call& c) { return flag(gtk_window_get_resizable(c.w.gtk())); }},
      {"is_closable", [](const Call& c) { return flag(gtk_window_get_deletable(c.w.gtk())); }},
      {"is_maximizable", [](const Call& c) { return flag(gtk_window_get_resizable(c.w.gtk())); }},
      {"is_minimizable", [](const Call&) { return flag(true); }},
      {"is_enabled", [](const Call& c) { return flag(gtk_widget_get_sensitive(c.w.window)); }},
      {"is_always_on_top", [](const Call& c) { return flag(c.w.state() & GDK_WINDOW_STATE_ABOVE); }},
      {"scale_factor", [](const Call& c) { return Result(json(double(c.scale()))); }},
      {"title",
       [](const Call& c) {
         // An unset title is a null pointer and is answered as an empty string.
         const char* t = gtk_window_get_title(c.w.gtk());
         return Result(json(t ? t : ""));
       }},
      // place and size, in physical pixels
      {"inner_position",
       [](const Call& c) {
         int x = 0, y = 0;
         gtk_window_get_position(c.w.gtk(), &x, &y);
         // GTK answers in logical points, so x = 100 at scale 2 is reported as 200. set_position
         // takes the unscaled figure, so a caller must convert before feeding this answer back.
         return Result(json{{"x", x * c.scale()}, {"y", y * c.scale()}});
       }},
      {"outer_position", nullptr},  // as inner_position
      {"inner_size",
       [](const Call& c) -> Result {
         auto info = c.shell().window(c.w.label_);
         if (!info) return std::unexpected(std::string("window not found: ") + c.w.label_);
         // c.name is the name the caller used, not the row's, which is how one operation tells its
         // two commands apart. With width 800 and scale 2, inner_size answers 1600.
         const bool outer = c.name == "outer_size";
         return json{{"width", (outer ? info->outer_width : info->width) * c.scale()},
                     {"height", (outer ? info->outer_height : info->height) * c.scale()}};
       }},
      {"outer_size", nullptr},  // as inner_size
      // looks
      {"theme",
       [](const Call&) {
         // The setting belongs to GTK's default settings object, not to this window, so the
         // windows of the process share one answer.
         gboolean dark = FALSE;
         g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
         return Result(json(dark ? "dark" : "light"));
       }},
      {"set_theme",
       [](const Call& c) {
         auto it = c.args.find("theme");
         // Only the exact string "dark" selects dark; a missing key, null or another word selects
         // light, and the change reaches the other windows too.
         const bool dark = it != c.args.end() && it->is_string() && it->get<std::string>() == "dark";
         g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
         return nothing();
       }},
      {"set_background_color",
       [](const Call& c) {
         // Opaque white is what the view gets when no color is given. Components are tried first,
         // and a string is parsed as a GDK color only when they are not available.
         GdkRGBA rgba{1, 1, 1, 1};
         auto it = c.args.find("color");
         if (auto parts = plugins::color_components(c.args)) {
           rgba = {parts->red, parts->green, parts->blue, parts->alpha};
         } else if (it != c.args.end() && it->is_string()) {
           gdk_rgba_parse(&rgba, it->get<std::string>().c_str());
         }
         webkit_web_view_set_background_color(c.w.view, &rgba);
         return nothing();
       }},
      // monitors and the pointer
      {"current_monitor",
       [](const Call& c) {
         // A window that is not realized has no GdkWindow to locate, so the primary monitor stands
         // in for it.
         GdkWindow* g = gtk_widget_get_window(c.w.window);
         return monitor_json(g ? gdk_display_get_monitor_at_window(c.display(), g)
                               : gdk_display_get_primary_monitor(c.display()));
       }},
      {"primary_monitor", [](const Call& c) { return monitor_json(gdk_display_get_primary_monitor(c.display())); }},
      {"available_monitors",
       [](const Call& c) {
         // monitor_json has no error path, so its result can be dereferenced below without a
         // check.
         json all = json::array();
         for (int i = 0; i < gdk_display_get_n_monitors(c.display()); ++i)
           all.push_back(*monitor_json(gdk_display_get_monitor(c.display(), i)));
         return Result(std::move(all));
       }},
      {"cursor_position",
       [](const Call& c) {
         GdkSeat* seat = gdk_display_get_default_seat(c.display());
         // With no pointer device the answer is 0, 0. Otherwise the position is scaled by the
         // calling window's factor.
         int x = 0, y = 0;
         if (seat && gdk_seat_get_pointer(seat)) gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
         return Result(json{{"x", x * c.scale()}, {"y", y * c.scale()}});
       }},
      {"get_all_windows",
       [](const Call& c) {
         json all = json::array();
         for (const auto& [label, _] : c.w.impl->windows) all.push_back(label);
         return Result(std::move(all));
       }},
  };
  return rows;
}

}  // namespace

// Finds the row by exact name, first match winning, and runs it on this window. A name without a
// row becomes the not_offered error.
Result Win::window_op(std::string_view command, const json& args) {
  const auto& rows = table();
  for (auto it = rows.begin(); it != rows.end(); ++it) {
    if (it->first != command) continue;
    // For "outer_size" the walk goes one row up to inner_size's operation, while the Call still
    // carries "outer_size" as its name.
    auto row = it;
    while (!row->second) --row;  // a second name for the row above
    return row->second(Call{*this, command, args});
  }
  return std::unexpected(plugins::not_offered("window", command));
}

}  // namespace shell::gtk
