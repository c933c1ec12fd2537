// Windows: building one (its web view, signals and page), the window operations by label, and the main
// window's saved state.

#include <gdk/gdkx.h>

#include <fmt/format.h>

#include "core/debug_log.hpp"
#include "shell/gtk_internal.hpp"
#include "shell/updater.hpp"
#include "shell/window_shape.hpp"

namespace shell {

namespace {

using gtk::missing;
using gtk::PAGE_ORIGIN;
using gtk::Win;

// Turns text into a literal that can be spliced into script source, by way of a JSON string value;
// create_window() puts the window's label into its start-up script this way.
std::string js_string(std::string_view s) { return bridge::payload_text(nlohmann::json(std::string(s))); }

// Reloads the page whose web process has ended, up to three times within a minute, counted per
// window in its Win. The fourth ending in that minute is only logged and the view is left as it
// is.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* w = static_cast<Win*>(data);
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "memory limit";
  // reload, but not in a loop: a page that takes its process down every time stays down
  const gint64 now = g_get_monotonic_time();
  // The minute is counted from the first ending in it and does not slide. Endings at 0, 10 and 20
  // s reload the page and one at 30 s makes the count 4, so it stays down; one at 61 s opens a new
  // minute and counts as 1.
  if (now - w->crash_window_start > 60 * G_USEC_PER_SEC) {
    w->crash_window_start = now;
    w->crashes = 0;
  }
  if (++w->crashes > 3) {
    debug_log::log(fmt::format("[shell] web process of window '{}' ended ({}) again; not reloading", w->label_, why));
    return;
  }
  debug_log::log(fmt::format("[shell] web process of window '{}' ended ({}); reloading", w->label_, why));
  webkit_web_view_reload(view);
}

// Answers the window's close button. FALSE lets GTK go on and destroy the window, which leads to
// on_destroy(); TRUE keeps it alive. The tray host is only asked for when the window hides on
// close, since a hidden window needs a tray icon to be brought back by.
gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* w = static_cast<Win*>(data);
  switch (close_action(w->hide_on_close, w->hide_on_close && w->impl->tray_host_present())) {
    case CloseAction::close: return FALSE;
    case CloseAction::hide: gtk_widget_hide(widget); return TRUE;
    // The exit is posted, not done here, so the window has to outlive this handler: exit() still
    // reads its state to save it.
    case CloseAction::quit:
      debug_log::log(fmt::format("[shell] window '{}' closed with no tray host: quitting", w->label_));
      w->impl->self->exit(0);
      return TRUE;
  }
  return TRUE;
}

// The single place where a Win leaves the table and is freed, whichever way its GTK window was
// destroyed. A save still waiting is dropped, because its timer holds a bare pointer to w.
void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Win*>(data);
  auto* impl = w->impl;
  if (w->save_timer) g_source_remove(w->save_timer);
  // A copy, because the erase below frees w and its label_ with it.
  std::string label = w->label_;
  updater::page_gone(label);
  impl->windows.erase(label);  // deletes w
}

// Cuts the window to its rounded outline where nothing composites it, and leaves it whole where
// something does (the page's own transparency is enough there).
void apply_shape(GtkWidget* window) {
  // Without the stored value this reads as 0 and nothing is cut. Before the window is realized
  // there is nothing to cut yet; the realize handler from keep_shaped() comes back here.
  const int radius = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(window), "zdv-shape-radius"));
  if (radius <= 0 || !gtk_widget_get_realized(window)) return;
  // A null region takes away a shape set earlier, which matters when a compositor starts while the
  // window is already cut.
  if (gdk_screen_is_composited(gtk_widget_get_screen(window))) {
    gtk_widget_shape_combine_region(window, nullptr);
    gtk_widget_input_shape_combine_region(window, nullptr);
    return;
  }
  // The outline is put together from rectangles. The input shape gets the same region, so that
  // clicks in the cut corners reach whatever lies beneath. GTK keeps its own copy, so ours is
  // destroyed here.
  cairo_region_t* region = cairo_region_create();
  for (const auto& b : window_shape::rounded_rect(gtk_widget_get_allocated_width(window),
                                                  gtk_widget_get_allocated_height(window), radius)) {
    const cairo_rectangle_int_t r{b.x, b.y, b.width, b.height};
    cairo_region_union_rectangle(region, &r);
  }
  gtk_widget_shape_combine_region(window, region);
  gtk_widget_input_shape_combine_region(window, region);
  cairo_region_destroy(region);
}

// Stores the radius on the window and cuts it anew whenever the outline could be out of date: on
// each new size, on realizing, and when compositing starts or stops. Call it before the window is
// realized, or the first cut waits for the next of these.
void keep_shaped(GtkWidget* window, int radius) {
  g_object_set_data(G_OBJECT(window), "zdv-shape-radius", GINT_TO_POINTER(radius));
  g_signal_connect(window, "size-allocate",
                   G_CALLBACK(+[](GtkWidget* w, GdkRectangle*, gpointer) { apply_shape(w); }), nullptr);
  g_signal_connect(window, "realize", G_CALLBACK(+[](GtkWidget* w, gpointer) { apply_shape(w); }), nullptr);
  // a compositor may start or stop while the program runs; the handler goes with the window
  g_signal_connect_object(gtk_widget_get_screen(window), "composited-changed",
                          G_CALLBACK(+[](GdkScreen*, gpointer w) { apply_shape(GTK_WIDGET(w)); }), window,
                          GConnectFlags(0));
}

}  // namespace

// Opens the gate that load_page() and when_main_ready() wait at; it is reached through the page's
// own message or through the timer, and only the first call does anything. The flag is set before
// the lists are worked off, so a page asked for from here on loads directly.
void GtkShell::Impl::main_page_ready() {
  if (main_ready) return;
  main_ready = true;
  if (main_ready_timer) {
    g_source_remove(main_ready_timer);
    main_ready_timer = 0;
  }
  // The list is emptied before the walk, so nothing called from the loop can change what is being
  // walked. A window may have been destroyed while its page waited, hence the lookup by label.
  for (auto& [label, uri] : std::exchange(deferred, {})) {
    if (Win* w = find(label)) webkit_web_view_load_uri(w->view, uri.c_str());
  }
  // after the message that said ready has been answered
  for (auto& fn : std::exchange(after_main_ready, {})) self->post_main(std::move(fn));
}

// One deadline serves both the waiting pages and the waiting callbacks. It runs from the first
// request: a second one 2 s later does not extend it and so waits 1 s at most.
void GtkShell::Impl::arm_main_ready_timer() {
  if (main_ready_timer) return;
  main_ready_timer = g_timeout_add(3000, [](gpointer p) -> gboolean {
    auto* impl = static_cast<GtkShell::Impl*>(p);
    // Cleared before the call, since main_page_ready() would otherwise remove the very source that
    // is running.
    impl->main_ready_timer = 0;
    impl->main_page_ready();
    return G_SOURCE_REMOVE;
  }, this);
}

// The flag and the list are touched on the main thread alone, so they need no lock. Even when the
// page is ready already, fn is posted and does not run inside the caller's own call.
void GtkShell::when_main_ready(std::function<void()> fn) {
  impl_->sync([&] {
    if (impl_->main_ready) {
      post_main(std::move(fn));
      return;
    }
    impl_->after_main_ready.push_back(std::move(fn));
    impl_->arm_main_ready_timer();
  });
}

// Loads a window's page now or puts it off until the main page is ready, so that other pages do
// not compete with the main one in the shared web process. It loads at once for the main window
// itself, once the main page is ready, or when there is no main window to wait for.
void GtkShell::Impl::load_page(Win& w, const std::string& uri) {
  w.queue.page_started();  // events sent from now on wait for this page
  if (w.label_ == "main" || main_ready || !find("main")) {
    webkit_web_view_load_uri(w.view, uri.c_str());
    return;
  }
  // Kept by label, not by pointer, as the window may be gone by the time the list is worked off.
  deferred.emplace_back(w.label_, uri);
  arm_main_ready_timer();
}

// ---- building a window --------------------------------------------------------------------------------

std::expected<void, std::string> GtkShell::create_window(const WindowSpec& spec) {
  return impl_->sync([&]() -> std::expected<void, std::string> {
    // Both refusals come before any GTK object is made, so a failed call leaves nothing to clean
    // up. The label must be unique because it is the key of the window table.
    if (spec.label.empty()) return std::unexpected(std::string("a window needs a label"));
    if (impl_->find(spec.label)) return std::unexpected("a window labelled " + spec.label + " already exists");
    // On the heap from the start: the signal handlers below are given this address, and it stays
    // the same when the pointer is moved into the table at the end.
    auto w = std::make_unique<Win>();
    w->impl = impl_.get();
    w->label_ = spec.label;

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gw = GTK_WINDOW(window);
    gtk_window_set_title(gw, spec.title.c_str());
    gtk_window_set_default_size(gw, spec.width, spec.height);
    gtk_window_set_resizable(gw, spec.resizable);
    gtk_window_set_decorated(gw, spec.decorations);
    gtk_window_set_deletable(gw, spec.closable);
    gtk_window_set_keep_above(gw, spec.always_on_top);
    gtk_window_set_accept_focus(gw, spec.focusable);
    gtk_window_set_focus_on_map(gw, spec.focus);
    gtk_window_set_skip_taskbar_hint(gw, spec.skip_taskbar);
    gtk_window_set_skip_pager_hint(gw, spec.skip_taskbar);
    // The minimum applies only when both sides are given; one alone is ignored.
    if (spec.min_width && spec.min_height) {
      GdkGeometry g{};
      g.min_width = *spec.min_width;
      g.min_height = *spec.min_height;
      gtk_window_set_geometry_hints(gw, nullptr, &g, GDK_HINT_MIN_SIZE);
    }
    // The visual has to be chosen before the window is realized. Where the screen has no visual
    // with alpha the window keeps its ordinary one. Being app-paintable keeps GTK from drawing a
    // background, and the view's own background is made clear further down.
    if (spec.transparent) {
      if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)))
        gtk_widget_set_visual(window, visual);
      gtk_widget_set_app_paintable(window, TRUE);
    }
    if (spec.shape_radius > 0) keep_shaped(window, spec.shape_radius);
    // An explicit place wins over centring, and it needs both coordinates.
    if (spec.x && spec.y) gtk_window_move(gw, *spec.x, *spec.y);
    else if (spec.center) gtk_window_set_position(gw, GTK_WIN_POS_CENTER);

    // One content manager per view: the bridge knows the sender by the manager it arrives on.
    auto ucm = gtk::adopt(webkit_user_content_manager_new());
    w->ucm = ucm.get();
    webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, "ipc", nullptr);
    g_signal_connect(w->ucm, "script-message-with-reply-received::ipc", G_CALLBACK(gtk::on_ipc), w.get());
    // For the label main the script reads
    // window.__zdv=Object.assign(window.__zdv||{},{label:"main"}); the doubled braces are fmt's
    // escapes. It adds to an object that is there already instead of replacing it.
    const std::string label_script =
        fmt::format("window.__zdv=Object.assign(window.__zdv||{{}},{{label:{}}});", js_string(spec.label));
    // Injected at document start, so the label is there before the page's own scripts run, and
    // into the top frame only.
    WebKitUserScript* us = webkit_user_script_new(label_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(w->ucm, us);
    webkit_user_script_unref(us);

    // Pages draw on the CPU: the windows are simple, and without compositing the shared web process needs
    // about half the memory (no GL contexts) and repaints transparent windows where there is no GL at all.
    // The policy must be part of the settings the view is built with: switching it on a running view takes
    // the web process down.
    auto settings = gtk::adopt(webkit_settings_new_with_settings(
        "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, "enable-developer-extras", FALSE,
        "javascript-can-open-windows-automatically", FALSE, "enable-back-forward-navigation-gestures", FALSE, nullptr));
    // Every later view shares the first one's web process.
    GObject* obj = impl_->first_view
                       ? G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", impl_->first_view,
                                               "user-content-manager", w->ucm, "settings", settings.get(), nullptr))
                       : G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context.get(),
                                               "user-content-manager", w->ucm, "settings", settings.get(), nullptr));
    ucm.reset();  // the view holds it
    w->view = WEBKIT_WEB_VIEW(obj);
    if (!impl_->first_view) impl_->first_view = w->view;
    if (spec.transparent) {
      GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(w->view, &clear);
    }
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(gtk::on_decide_policy), w.get());
    g_signal_connect(w->view, "load-changed", G_CALLBACK(gtk::on_load_changed), w.get());
    g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w.get());
    // A web view asks for no size of its own; a window that cannot be resized would then be GTK's
    // 200 × 200 and the overlay's pill would sit in a box of clear pixels. Such a window is its given size.
    if (!spec.resizable) gtk_widget_set_size_request(GTK_WIDGET(w->view), spec.width, spec.height);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(w->view));
    gtk_widget_show(GTK_WIDGET(w->view));

    w->window = window;
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), w.get());
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), w.get());

    const std::string uri = std::string(PAGE_ORIGIN) + spec.page;
    // Such a window costs no page until it is first shown. The handler empties the stored address
    // as it takes it, so later shows do not load the page again.
    if (spec.load_on_show) {
      w->unloaded_uri = uri;
      w->queue.no_page();
      g_signal_connect(window, "show", G_CALLBACK(+[](GtkWidget*, gpointer p) {
        auto* win = static_cast<Win*>(p);
        if (!win->unloaded_uri.empty()) win->impl->load_page(*win, std::exchange(win->unloaded_uri, {}));
      }), w.get());
    } else {
      impl_->load_page(*w, uri);
    }
    // In the table before it is shown or realized, so that whatever those signals set off finds
    // the window by its label. From here on the table owns the Win.
    impl_->windows.emplace(spec.label, std::move(w));
    // A window that starts hidden is realized all the same: the operations that need its
    // GdkWindow, such as finding its monitor or the server's time, then work before it is first
    // shown.
    if (spec.visible) gtk_widget_show(window);
    else gtk_widget_realize(window);
    return {};
  });
}

// ---- the main window and its saved state --------------------------------------------------------------

void GtkShell::Impl::save_state(gtk::Win& w) {
  // This save covers whatever a waiting timer would have written, so the timer goes; exit() may
  // come here with one still running.
  if (w.save_timer) {
    g_source_remove(w.save_timer);
    w.save_timer = 0;
  }
  if (!state_file || !w.window) return;
  // Place and size come from the last time the window was neither maximized nor full screen, the
  // flags from the window as it is now. The next run can thus restore the maximized state and
  // still have a sensible size to go back to.
  saved_state::WindowState s = w.normal;
  const auto st = w.state();
  s.maximized = st & GDK_WINDOW_STATE_MAXIMIZED;
  s.fullscreen = st & GDK_WINDOW_STATE_FULLSCREEN;
  s.visible = gtk_widget_get_visible(w.window);
  s.decorated = gtk_window_get_decorated(w.gtk());
  if (auto ok = saved_state::save(*state_file, w.label_, s); !ok)
    debug_log::log("[window] saving the window state failed: " + ok.error());
}

// Gathers bursts of changes into one write: every call starts the 400 ms again. Events at 0, 100
// and 200 ms of a drag lead to a single save at about 600 ms. The timer holds a bare pointer to w,
// so whoever frees a Win must remove it first, as on_destroy() does.
void GtkShell::Impl::schedule_save(gtk::Win& w) {
  if (w.save_timer) g_source_remove(w.save_timer);
  w.save_timer = g_timeout_add(400, [](gpointer p) -> gboolean {
    auto* win = static_cast<Win*>(p);
    // Cleared first, as save_state() removes any timer it finds and this one already ends through
    // its return value.
    win->save_timer = 0;
    win->impl->save_state(*win);
    return G_SOURCE_REMOVE;
  }, &w);
}

// Builds the window hidden from the description and the saved size, then places it, applies the
// saved maximized or full-screen state, starts tracking changes, and shows it last, so that it
// does not appear in one place and jump to another.
std::expected<void, std::string> GtkShell::create_main_window() {
  const auto* settings = impl_->manifest.window("main");
  if (!settings) return std::unexpected(std::string("the application description has no window \"main\""));
  WindowSpec spec{
      .label = settings->label,
      .page = settings->url,
      .title = settings->title,
      .width = settings->width,
      .height = settings->height,
      .min_width = settings->min_width,
      .min_height = settings->min_height,
      .x = settings->x,
      .y = settings->y,
      .center = settings->center,
      .resizable = settings->resizable,
      .maximizable = settings->maximizable,
      .minimizable = settings->minimizable,
      .closable = settings->closable,
      .decorations = settings->decorations,
      .transparent = settings->transparent,
      .always_on_top = settings->always_on_top,
      .visible = false,  // shown once the saved state is applied
      .focus = settings->focus,
      .focusable = settings->focusable,
      .shadow = settings->shadow,
      .skip_taskbar = settings->skip_taskbar,
  };
  std::optional<saved_state::WindowState> saved;
  if (impl_->state_file) saved = saved_state::load(*impl_->state_file, "main");
  if (saved) {
    // A saved size below the minimum is raised to it: 300 saved with a minimum of 800 gives 800.
    // Without a minimum the floor is 1, so a damaged state cannot ask for a zero or negative size.
    spec.width = std::max(saved->width, settings->min_width.value_or(1));
    spec.height = std::max(saved->height, settings->min_height.value_or(1));
    spec.decorations = saved->decorated;
  }
  if (auto ok = create_window(spec); !ok) return ok;
  Win* w = impl_->find("main");
  GtkWindow* gw = w->gtk();
  // Marks the window for the save that exit() makes; windows without the mark are passed over
  // there.
  w->keeps_state = true;
  w->normal = {0, 0, spec.width, spec.height, false, true, spec.decorations, false};

  GdkDisplay* display = gtk_widget_get_display(w->window);
  // Work areas, not whole monitors, so that panels and docks are left out when a place is judged
  // or the window is centred.
  std::vector<saved_state::Rect> monitors;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkRectangle g;
    gdk_monitor_get_workarea(gdk_display_get_monitor(display, i), &g);
    monitors.push_back({g.x, g.y, g.width, g.height});
  }
  bool visible = settings->visible;
  if (saved) {
    // When the saved place cannot be used with the monitors there are now, the window stays where
    // the description put it. The centring that create_window() may have set is taken back first,
    // leaving the saved place as the only one in force.
    if (auto pos = saved_state::restorable_position(*saved, monitors)) {
      gtk_window_set_position(gw, GTK_WIN_POS_NONE);
      gtk_window_move(gw, pos->first, pos->second);
    }
    if (saved->maximized) gtk_window_maximize(gw);
    if (saved->fullscreen) gtk_window_fullscreen(gw);
    // Hidden when last saved means hidden at this start too, whatever the description says.
    visible = saved->visible;
  } else if (settings->center && !monitors.empty()) {
    auto [x, y] = saved_state::centered(monitors.front(), spec.width, spec.height);
    gtk_window_move(gw, x, y);
  }
  // The place is read back from GTK, so that a state saved before the first configure event does
  // not carry the zeros set above.
  int x = 0, y = 0;
  gtk_window_get_position(gw, &x, &y);
  w->normal.x = x, w->normal.y = y;

  auto track = +[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
    auto* win = static_cast<Win*>(p);
    // While maximized or full screen the old values stand. A 1000 × 700 window maximized to 1920 ×
    // 1080 is still saved as 1000 × 700, with the maximized flag beside it.
    if (!(win->state() & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN))) {
      gtk_window_get_position(win->gtk(), &win->normal.x, &win->normal.y);
      gtk_window_get_size(win->gtk(), &win->normal.width, &win->normal.height);
    }
    win->impl->schedule_save(*win);
    // FALSE passes the event on to GTK's own handling, which keeps its idea of the window's size
    // and state.
    return FALSE;
  };
  g_signal_connect(w->window, "configure-event", G_CALLBACK(track), w);
  g_signal_connect(w->window, "window-state-event", G_CALLBACK(track), w);
  // Visibility is part of the saved state, so showing and hiding call for a save just as moving
  // does.
  auto visibility = +[](GtkWidget*, gpointer p) {
    auto* win = static_cast<Win*>(p);
    win->impl->schedule_save(*win);
  };
  g_signal_connect(w->window, "show", G_CALLBACK(visibility), w);
  g_signal_connect(w->window, "hide", G_CALLBACK(visibility), w);
  if (visible) gtk_widget_show(w->window);
  // The web process has been started for the main page, with GTK's GL probe off (see prepare_process());
  // programs started from now on do not inherit the setting.
  ::unsetenv("GDK_GL");
  return {};
}

// ---- window operations --------------------------------------------------------------------------------

std::optional<WindowInfo> GtkShell::window(std::string_view label) const {
  // A snapshot taken on the main thread, in application pixels, with the scale factor beside it;
  // an unknown label gives an empty answer, not an error.
  return impl_->sync([&]() -> std::optional<WindowInfo> {
    Win* w = impl_->find(label);
    if (!w) return std::nullopt;
    WindowInfo info;
    info.label = w->label_;
    gtk_window_get_position(w->gtk(), &info.x, &info.y);
    gtk_window_get_size(w->gtk(), &info.width, &info.height);
    info.visible = gtk_widget_get_visible(w->window);
    info.focused = gtk_window_is_active(w->gtk());
    const auto st = w->state();
    info.minimized = st & GDK_WINDOW_STATE_ICONIFIED;
    info.maximized = st & GDK_WINDOW_STATE_MAXIMIZED;
    info.scale = gtk_widget_get_scale_factor(w->window);
    info.outer_width = info.width;
    info.outer_height = info.height;
    // The frame is known only once the window is mapped; until then the outer size equals the
    // inner one. The larger value is taken, so the outer size is never below the inner.
    if (GdkWindow* g = gtk_widget_get_window(w->window); g && gtk_widget_get_mapped(w->window)) {
      GdkRectangle frame;
      gdk_window_get_frame_extents(g, &frame);
      info.outer_width = std::max(frame.width, info.width);
      info.outer_height = std::max(frame.height, info.height);
    }
    return info;
  });
}

// Runs the body on the main thread with w as the window of that label, or answers with an error
// when there is none. A return inside the body leaves only the lambda, with its value as the
// answer; a body that runs through means success. The macro is variadic because commas in a body
// would otherwise split it into several arguments.
#define ZDV_ON_WINDOW(...)                                          \
  return impl_->sync([&]() -> std::expected<void, std::string> {   \
    Win* w = impl_->find(label);                                    \
    if (!w) return missing(label);                                  \
    __VA_ARGS__;                                                    \
    return {};                                                      \
  })

std::expected<void, std::string> GtkShell::show_window(std::string_view label) {
  ZDV_ON_WINDOW(w->show());
}
std::expected<void, std::string> GtkShell::hide_window(std::string_view label) {
  ZDV_ON_WINDOW(gtk_widget_hide(w->window));
}
std::expected<void, std::string> GtkShell::set_window_position(std::string_view label, int x, int y) {
  ZDV_ON_WINDOW(w->move(x, y));
}
std::expected<void, std::string> GtkShell::set_window_size(std::string_view label, int width, int height) {
  ZDV_ON_WINDOW({
    if (width <= 0 || height <= 0) return std::unexpected(std::string("the size must be positive"));
    gtk_window_resize(w->gtk(), width, height);
  });
}
// Only sets the flag; on_delete() reads it at the next close and decides between hiding and
// quitting.
std::expected<void, std::string> GtkShell::hide_on_close(std::string_view label) {
  ZDV_ON_WINDOW(w->hide_on_close = true);
}
// Window managers may refuse focus to a request with an old or missing time, so the X server is
// asked for its present one; without a GdkWindow the current-time constant has to do. Presenting
// also shows a hidden window, so a move kept back for the next show is carried out here and
// forgotten.
std::expected<void, std::string> GtkShell::focus_window(std::string_view label) {
  ZDV_ON_WINDOW({
    GdkWindow* g = gtk_widget_get_window(w->window);
    guint32 t = g ? gdk_x11_get_server_time(g) : GDK_CURRENT_TIME;
    gtk_window_present_with_time(w->gtk(), t);
    if (auto at = std::exchange(w->move_on_show, std::nullopt)) gtk_window_move(w->gtk(), at->first, at->second);
  });
}
std::expected<void, std::string> GtkShell::unminimize_window(std::string_view label) {
  ZDV_ON_WINDOW(gtk_window_deiconify(w->gtk()));
}
// Focus on map is switched off only for the duration of the show and then put back as it was, so a
// later ordinary show behaves as before. The raise brings the window to the front without asking
// for focus.
std::expected<void, std::string> GtkShell::show_without_focus(std::string_view label) {
  ZDV_ON_WINDOW({
    const gboolean focus_on_map = gtk_window_get_focus_on_map(w->gtk());
    gtk_window_set_focus_on_map(w->gtk(), FALSE);
    w->show();
    if (GdkWindow* g = gtk_widget_get_window(w->window)) gdk_window_raise(g);
    gtk_window_set_focus_on_map(w->gtk(), focus_on_map);
  });
}
// Replaces the size hints set when the window was built. Zero is accepted here, unlike in
// set_window_size(), and asks for no minimum on that side.
std::expected<void, std::string> GtkShell::set_min_size(std::string_view label, int width, int height) {
  ZDV_ON_WINDOW({
    if (width < 0 || height < 0) return std::unexpected(std::string("the size must not be negative"));
    GdkGeometry g{};
    g.min_width = width;
    g.min_height = height;
    gtk_window_set_geometry_hints(w->gtk(), nullptr, &g, GDK_HINT_MIN_SIZE);
  });
}
// Uses the monitor the window is on, or the primary one when it has no GdkWindow yet, and failing
// that the first in the list; X11 need not have a primary monitor. The centre is that of the work
// area, and the size is the window's own without its frame.
std::expected<void, std::string> GtkShell::center_window(std::string_view label) {
  ZDV_ON_WINDOW({
    GdkDisplay* display = gtk_widget_get_display(w->window);
    GdkWindow* g = gtk_widget_get_window(w->window);
    GdkMonitor* m = g ? gdk_display_get_monitor_at_window(display, g) : gdk_display_get_primary_monitor(display);
    if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
    if (!m) return std::unexpected(std::string("no monitor"));
    GdkRectangle area;
    gdk_monitor_get_workarea(m, &area);
    int width = 0, height = 0;
    gtk_window_get_size(w->gtk(), &width, &height);
    auto [x, y] = saved_state::centered({area.x, area.y, area.width, area.height}, width, height);
    gtk_window_move(w->gtk(), x, y);
  });
}
std::expected<void, std::string> GtkShell::destroy_window(std::string_view label) {
  // on_destroy takes the window out of the table, so the label is free once this returns
  ZDV_ON_WINDOW(gtk_widget_destroy(w->window));
}

// The division drops fractions towards zero: at a scale of 2 the physical place 1001, -301 becomes
// 500, -150. The lower bound of 1 keeps the divisor from being zero.
std::expected<void, std::string> GtkShell::set_window_position_physical(std::string_view label, int x, int y) {
  // GTK places windows in application pixels: physical / the window's scale factor
  ZDV_ON_WINDOW({
    const int s = std::max(1, gtk_widget_get_scale_factor(w->window));
    w->move(x / s, y / s);
  });
}
#undef ZDV_ON_WINDOW

namespace {
// physical pixels: GDK's geometry times the monitor's integer scale factor
MonitorInfo physical(GdkMonitor* m) {
  // A monitor that GDK gives as 1280 × 720 at 1920, 0 with a scale of 2 becomes 2560 × 1440 at
  // 3840, 0.
  GdkRectangle g;
  gdk_monitor_get_geometry(m, &g);
  const int s = gdk_monitor_get_scale_factor(m);
  return {g.x * s, g.y * s, g.width * s, g.height * s, static_cast<double>(s)};
}
}  // namespace

std::expected<std::optional<MonitorInfo>, std::string> GtkShell::monitor_of(std::string_view label) const {
  // An unknown label is an error, while a window that lies on no monitor is a success with an
  // empty value; callers have to tell the two apart.
  return impl_->sync([&]() -> std::expected<std::optional<MonitorInfo>, std::string> {
    Win* w = impl_->find(label);
    if (!w) return std::unexpected(missing(label).error());
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(w->gtk(), &x, &y);
    gtk_window_get_size(w->gtk(), &width, &height);
    GdkDisplay* display = gtk_widget_get_display(w->window);
    // compared in application pixels, as GTK gives the window's place
    std::vector<MonitorInfo> logical;
    // The list keeps GDK's order, so the index that monitor_under() answers also names the GDK
    // monitor, which is then converted to physical pixels.
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      GdkRectangle g;
      gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &g);
      logical.push_back({g.x, g.y, g.width, g.height});
    }
    const auto under = monitor_under(x, y, width, height, logical);
    if (!under) return std::optional<MonitorInfo>{};
    return std::optional<MonitorInfo>{physical(gdk_display_get_monitor(display, static_cast<int>(*under)))};
  });
}

std::expected<std::optional<MonitorInfo>, std::string> GtkShell::primary_monitor() const {
  return impl_->sync([&]() -> std::expected<std::optional<MonitorInfo>, std::string> {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::unexpected(std::string("no display"));
    GdkMonitor* m = gdk_display_get_primary_monitor(display);
    // With no primary monitor set, the first one stands in. An empty value means there is no
    // monitor at all; only a missing display is an error.
    if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
    if (!m) return std::optional<MonitorInfo>{};
    return std::optional<MonitorInfo>{physical(m)};
  });
}

}  // namespace shell
