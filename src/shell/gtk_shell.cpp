/*
 * Runs the application's windows, tray icon and main loop on GTK, with one WebKit view in each
 * window. A page's message arrives in on_ipc(), goes to the window plugin, the updater or the
 * general dispatcher, and its result returns through settle(); events travel the other way through
 * emit(), the window's queue and a script run in the view. The state sits in GtkShell::Impl and is
 * used on the main thread: post_main() queues work there and sync() also waits for the result.
 * prepare_process() has to run before GTK and the web context start, then the constructor, the
 * windows and finally run(). A window's record lives until GTK destroys the window or the shell
 * itself goes.
 */
#include "shell/gtk_shell.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <future>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "debug_log.hpp"
#include "lib.hpp"
#include "os/os.hpp"
#include "paths.hpp"
#include "shell/assets.hpp"
#include "shell/bridge.hpp"
#include "shell/icons.hpp"
#include "shell/permissions.hpp"
#include "shell/plugins.hpp"
#include "shell/updater.hpp"
#include "window_state.hpp"

namespace shell {

namespace {

constexpr std::string_view PAGE_ORIGIN = "zandorvine://localhost/";

bool own_page(const char* uri) { return uri && std::string_view(uri).starts_with(PAGE_ORIGIN); }

// A JSON string is also a JavaScript string literal, so quotes and backslashes in s arrive escaped
// and cannot end the literal early when it is pasted into a script.
std::string js_string(std::string_view s) { return bridge::payload_text(nlohmann::json(std::string(s))); }

std::expected<void, std::string> missing(std::string_view label) {
  return std::unexpected("window not found: " + std::string(label));
}

// The caller owns the returned reference. The pixels are copied because a pixbuf made from data
// only points at it, and the callback frees that copy together with the pixbuf. Rows are packed at
// four bytes a pixel: a 32 by 32 image needs 4096 bytes and has a row stride of 128. With fewer
// bytes than that, or a zero side, the result is null, which callers have to check.
GdkPixbuf* to_pixbuf(const os::Image& img) {
  if (img.width == 0 || img.height == 0 || img.rgba.size() < size_t(img.width) * img.height * 4) return nullptr;
  auto* copy = static_cast<guchar*>(g_memdup2(img.rgba.data(), img.rgba.size()));
  return gdk_pixbuf_new_from_data(copy, GDK_COLORSPACE_RGB, TRUE, 8, int(img.width), int(img.height),
                                  int(img.width) * 4, [](guchar* p, gpointer) { g_free(p); }, nullptr);
}

}  // namespace

struct Win;

// The menu owns its item widgets; the map only borrows them, by item id, so that a label can be
// changed later. Separators are not entered. The address of this record is given to the menu's
// signal handlers, so it must not move while the menu exists.
struct Tray {
  std::string id;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::map<std::string, GtkWidget*, std::less<>> items;
  std::function<void(std::string_view)> on_menu;
  std::string icon_dir;
};

// Nothing here is locked. Other threads reach the windows and the tray through sync() or
// post_main(), which bring the work to the main thread.
struct GtkShell::Impl {
  GtkShell* self = nullptr;
  const app_manifest::AppManifest& manifest;
  WebKitWebContext* context = nullptr;
  // Borrowed from the first window created. Later views name it as their related view, which is
  // how they come to share its web process.
  WebKitWebView* first_view = nullptr;
  // Owns the records, not the GTK windows. The transparent comparison lets a string_view be looked
  // up without building a string.
  std::map<std::string, std::unique_ptr<Win>, std::less<>> windows;
  std::thread::id main_thread;
  int exit_code = 0;
  // True only while gtk_main() runs, so that exit() does not ask a loop to quit that is not there.
  bool running = false;
  std::unique_ptr<Tray> tray;
  std::optional<std::filesystem::path> state_file;
  std::function<void()> before_restart;
  // Pages of other windows wait until the main page is ready (or a while has passed): four pages
  // starting at once in the one web process would hold up the one the user looks at.
  std::vector<std::pair<std::string, std::string>> deferred;  // label, uri
  // Goes from false to true once and is not reset, so a window created after that loads its page
  // at once.
  bool main_ready = false;
  // Zero means that no timer is pending; each place that removes the timer or lets it fire sets it
  // back to zero, except the destructor.
  guint deferred_timer = 0;

  // Reached from the main page's ready message or from the timer, whichever comes first. A second
  // call finds the list empty and does nothing.
  void load_deferred() {
    main_ready = true;
    if (deferred_timer) {
      g_source_remove(deferred_timer);
      deferred_timer = 0;
    }
    // The list is emptied before the loop starts. Windows are looked up by label rather than kept
    // as pointers, because one may have been closed while its page was waiting; its entry is then
    // skipped.
    for (auto& [label, uri] : std::exchange(deferred, {})) {
      if (Win* w = find(label)) webkit_web_view_load_uri(view_of(w), uri.c_str());
    }
  }
  // Only declared here because Win is still an incomplete type at this point; the body follows
  // once Win is defined.
  static WebKitWebView* view_of(Win* w);

  explicit Impl(const app_manifest::AppManifest& m) : manifest(m) {}

  // The pointer is borrowed and ends with the window's destruction, so work that runs later should
  // carry the label and look it up again.
  Win* find(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  // Runs f on the main thread and waits for it (directly when already there).
  template <class F>
  auto sync(F&& f) -> std::invoke_result_t<F> {
    // The direct call is needed, not just quicker: the main thread waiting for a task that only
    // its own loop can run would never wake.
    if (std::this_thread::get_id() == main_thread) return f();
    using R = std::invoke_result_t<F>;
    // std::function wants something copyable and a packaged_task can only be moved, so the task is
    // held through a shared pointer.
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto fut = task->get_future();
    self->post_main([task] { (*task)(); });
    // Blocks until the main loop has run the task, so the loop must be running or about to. The
    // wait also keeps alive what f captured by reference in the caller, and an exception thrown by
    // f comes out here.
    return fut.get();
  }

  // Defined further down, where the members of Win are known.
  void deliver(Win& w, std::string_view event, const std::string& payload);
  void save_state(Win& w);
  void schedule_save(Win& w);
};

// One window's record, and at the same time the context that plugins act through. Signal handlers
// receive its address as their data, so it is kept on the heap and not moved from create_window()
// until on_destroy() erases it.
struct Win final : plugins::Context {
  GtkShell::Impl* impl = nullptr;
  std::string label_;
  // Null until create_window() has finished setting up the view. GTK owns the widget, and the
  // widget in turn owns the view.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  bridge::EventQueue queue;
  bool hide_on_close = false;
  // Set for the main window only; exit() saves the state of windows that have it.
  bool keeps_state = false;
  // Zero when no save is pending. The timer's callback holds this record's address, so the timer
  // must be removed before the record goes.
  guint save_timer = 0;
  // Start of the current counting period in monotonic microseconds; crashes counts the web process
  // endings since then.
  gint64 crash_window_start = 0;
  int crashes = 0;
  window_state::WindowState normal;  // size and place while neither maximised nor full screen

  std::string_view label() const override { return label_; }
  void listen(std::string_view event, std::int64_t id) override { queue.listen(event, id); }
  void unlisten(std::string_view event, std::int64_t id) override { queue.unlisten(event, id); }
  void emit(std::string_view event, const lib::json& payload) override { impl->self->emit(event, payload); }
  void emit_to(std::string_view target, std::string_view event, const lib::json& payload) override {
    impl->self->emit_to(target, event, payload);
  }
  lib::Result window_command(std::string_view command, const lib::json& args);
  lib::Result window_op(std::string_view command, const lib::json& args) override { return window_command(command, args); }
  void exit(int code) override { impl->self->exit(code); }
  std::expected<void, std::string> restart() override;

  GtkWindow* gtk() const { return GTK_WINDOW(window); }
  // A window that is not realised has no GdkWindow yet and reports no flags at all, so it reads as
  // neither maximised nor full screen.
  GdkWindowState state() const {
    GdkWindow* g = gtk_widget_get_window(window);
    return g ? gdk_window_get_state(g) : GdkWindowState(0);
  }
};

WebKitWebView* GtkShell::Impl::view_of(Win* w) { return w->view; }

// ---- events -------------------------------------------------------------------------------------------

void GtkShell::Impl::deliver(Win& w, std::string_view event, const std::string& payload) {
  // The queue returns a script only when the event is to be run in the page now; otherwise there
  // is nothing to do here. The script's own result is not asked for.
  if (auto script = w.queue.deliver(event, payload)) {
    webkit_web_view_evaluate_javascript(w.view, script->c_str(), gssize(script->size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }
}

void GtkShell::emit(std::string_view event, const nlohmann::json& payload) {
  // Some events concern the main window alone. Sending them on by label keeps the other pages from
  // seeing them.
  if (bridge::main_only_event(event)) return emit_to("main", event, payload);
  // The payload is turned into text once, on the calling thread, and that one text serves all
  // windows. The name is copied because the caller's view may be gone when the task runs.
  post_main([this, event = std::string(event), text = bridge::payload_text(payload)] {
    for (auto& [_, w] : impl_->windows) impl_->deliver(*w, event, text);
  });
}

void GtkShell::emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) {
  post_main([this, label = std::string(label), event = std::string(event), text = bridge::payload_text(payload)] {
    // The label is resolved when the task runs, not when the event was sent, so an event for a
    // window closed in between is dropped quietly.
    if (Win* w = impl_->find(label)) impl_->deliver(*w, event, text);
  });
}

void GtkShell::post_main(std::function<void()> fn) {
  // GLib carries a plain pointer, so the function is moved to the heap. The destroy callback below
  // deletes it whether the source ran or was removed before it could.
  auto* heap = new std::function<void()>(std::move(fn));
  // May be called from any thread. The default priority puts the task level with window events
  // instead of behind redraws, where plain idle work would wait, and tasks of equal priority run
  // in the order they were posted.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

bool GtkShell::on_main_thread() const { return std::this_thread::get_id() == impl_->main_thread; }

// ---- the bridge ---------------------------------------------------------------------------------------

namespace {

// Holds one reference to each member so that both outlast the message handler. It is made with new
// and handed to settle(), which ends it.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

// Consumes p: both references are dropped and p is deleted, so it may be called only once for each
// reply. JavaScript values are made here, so it has to run on the main thread; callbacks from
// workers get here through post_main().
void settle(PendingReply* p, const lib::Result& r) {
  if (r) {
    const std::string text = bridge::payload_text(*r);
    JSCValue* v = jsc_value_new_from_json(p->context, text.c_str());
    // Should the text give no value, the page is answered with null, so its promise is still
    // settled.
    if (!v) v = jsc_value_new_null(p->context);
    webkit_script_message_reply_return_value(p->reply, v);
    g_object_unref(v);
  } else {
    webkit_script_message_reply_return_error_message(p->reply, r.error().c_str());
  }
  webkit_script_message_reply_unref(p->reply);
  g_object_unref(p->context);
  delete p;
}

// Each branch either answers before returning or keeps a reference to the reply for later. TRUE
// tells WebKit that the message was taken care of.
gboolean on_ipc(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<Win*>(data);
  // The address is read from the view for each message, not remembered from creation, because the
  // view may have moved to another page since.
  const char* uri = webkit_web_view_get_uri(w->view);
  if (!own_page(uri)) {
    debug_log::log(fmt::format("[security] bridge message from a foreign page in window='{}' refused", w->label_));
    webkit_script_message_reply_return_error_message(reply, "Bridge messages are accepted only from the application's pages.");
    return TRUE;
  }
  // Null when the value has no JSON form; the empty string then goes to the parser, which decides
  // what becomes of the message.
  char* text = jsc_value_to_json(value, 0);
  auto msg = bridge::read_message(text ? text : "");
  g_free(text);
  if (!msg) {
    webkit_script_message_reply_return_error_message(reply, msg.error().c_str());
    return TRUE;
  }

  if (msg->cmd == bridge::READY) {
    // A page that reports ready again gets its answer, but the waiting scripts are not run a
    // second time.
    if (!w->queue.ready()) {
      // Runs what the queue had held back, in the order it gives, before this handler returns and
      // further events can be delivered.
      for (const auto& script : w->queue.mark_ready())
        webkit_web_view_evaluate_javascript(w->view, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
      if (w->label_ == "main") {
        debug_log::log("[shell] page of window 'main' ready");
        // The main page is up, so the other windows' pages may now compete for the web process.
        w->impl->load_deferred();
      }
    }
    JSCValue* v = jsc_value_new_null(jsc_value_get_context(value));
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    return TRUE;
  }

  if (auto plugin = permissions::split_plugin_command(msg->cmd)) {
    // Who is asking, as the permission check sees it. A command such as plugin:window|set_position
    // reaches this branch; names that do not split into a plugin and a command go to
    // lib::dispatch() at the end.
    permissions::Caller caller{.window = w->label_, .webview = w->label_, .page_url = uri};
    // the updater works on the network and the disk: off the main thread, answered when done
    if (updater::handles(plugin->plugin, plugin->command) && permissions::check_command(msg->cmd, caller)) {
      // Only a permitted updater command comes in here. A refused one fails the same test and
      // falls through to the check below, which sends the page the reason.
      auto* p = new PendingReply{webkit_script_message_reply_ref(reply),
                                 JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
      // The shell is captured, not the window: the answer may come after the window has been
      // destroyed and its record deleted.
      GtkShell* shell = w->impl->self;
      // The names are copied into strings of their own because the message they came from ends
      // with this handler while the updater is still at work.
      updater::run(w->label_, std::string(plugin->plugin), std::string(plugin->command), std::move(msg->args),
                   [shell, p](lib::Result r) { shell->post_main([p, r = std::move(r)] { settle(p, r); }); });
      return TRUE;
    }
    // The check comes first, so a refused command never reaches the plugin. Both outcomes end in
    // the one result settled below.
    lib::Result r = [&]() -> lib::Result {
      if (auto ok = permissions::check_command(msg->cmd, caller); !ok) return std::unexpected(ok.error());
      return plugins::run(*w, plugin->plugin, plugin->command, msg->args);
    }();
    // The answer is ready already, but it takes the same route as a late one, so results are
    // turned into JavaScript values in a single place.
    auto* p = new PendingReply{webkit_script_message_reply_ref(reply),
                               JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
    settle(p, r);
    return TRUE;
  }

  auto* p = new PendingReply{webkit_script_message_reply_ref(reply),
                             JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
  GtkShell* shell = w->impl->self;
  // The callback makes no assumption about its thread: the result is moved into a task and the
  // page answered from the main loop, after this handler has returned.
  lib::dispatch(msg->cmd, std::move(msg->args), lib::Caller{w->label_}, [shell, p](lib::Result r) {
    shell->post_main([p, r = std::move(r)] { settle(p, r); });
  });
  return TRUE;
}

// Called only for a navigation that was already refused, so returning early leaves the page where
// it is. The cheap test of the prefix keeps addresses such as file: from reaching the permission
// check or the desktop's opener.
void open_externally(std::string_view label, const std::string& uri) {
  if (!(uri.starts_with("http://") || uri.starts_with("https://"))) {
    debug_log::log(fmt::format("[security] navigation of window='{}' to a foreign address refused", label));
    return;
  }
  if (auto ok = permissions::check_open_url(uri); !ok) {
    debug_log::log(fmt::format("[security] {}", ok.error()));
    return;
  }
  if (auto ok = os::backend().opener.open_uri(uri); !ok)
    debug_log::log(fmt::format("[shell] opening a link in the browser failed: {}", ok.error()));
}

// Loading of resources within a page is not decided here: only navigations and new windows are
// looked at. Our own pages may replace each other in the view, but a new window is not opened for
// them either.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* w = static_cast<Win*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && own_page(uri)) return FALSE;
  // Ignoring comes before the opener is called, so the view keeps its page whatever becomes of the
  // external address.
  webkit_policy_decision_ignore(decision);
  // only a person's click leaves for the browser; a page script cannot open one on its own
  if (webkit_navigation_action_is_user_gesture(action)) {
    open_externally(w->label_, uri ? uri : "");
  } else {
    debug_log::log(fmt::format("[security] navigation of window='{}' away from the application's pages refused",
                               w->label_));
  }
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // Commit is the moment the new document takes the old one's place. Acting earlier would cut off
  // a page that stays when the load fails.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* w = static_cast<Win*>(data);
  // Tells the queue that a fresh page is in the view; that page then has to send its own ready
  // message.
  w->queue.page_started();
  updater::page_gone(w->label_);  // a reloaded page lets go of what the old one held
}

// Allows three reloads in a period of 60 seconds, counted per window. With endings at 100, 110,
// 120 and 130 seconds the first opens the period and three reloads follow; the fourth makes the
// count 4 and the page stays down. An ending more than 60 seconds after the period began starts
// the count again.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* w = static_cast<Win*>(data);
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "memory limit";
  // reload, but not in a loop: a page that takes its process down every time stays down
  const gint64 now = g_get_monotonic_time();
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

// TRUE stops the close and keeps the window and its page alive, merely hidden. FALSE lets GTK go
// on to destroy the window, which leads to on_destroy().
gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* w = static_cast<Win*>(data);
  if (!w->hide_on_close) return FALSE;
  gtk_widget_hide(widget);
  return TRUE;
}

// The last use of the record. The timer goes first because its callback would otherwise run on
// freed memory.
void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Win*>(data);
  auto* impl = w->impl;
  if (w->save_timer) g_source_remove(w->save_timer);
  // A copy, because erasing the entry deletes the record that holds the original string.
  std::string label = w->label_;
  updater::page_gone(label);
  impl->windows.erase(label);  // deletes w
}

// Runs for each document, script or image a page asks for under the scheme. The status, type and
// headers all come from assets::serve(); only a foreign host is turned away before it.
void scheme_request(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // The origin without its closing slash is let through as well. After this test uri is known not
  // to be null.
  if (!own_page(uri) && std::string_view(uri ? uri : "") != "zandorvine://localhost") {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  assets::Response r = assets::serve(uri);
  // The stream reads this memory in place, so the string goes to the heap and is deleted with the
  // stream. The other members of r stay valid for the calls below.
  auto* body = new std::string(std::move(r.body));
  GInputStream* stream = g_memory_input_stream_new_from_data(body->data(), gssize(body->size()), nullptr);
  g_object_set_data_full(G_OBJECT(stream), "zdv-body", body, [](gpointer p) { delete static_cast<std::string*>(p); });
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(body->size()));
  webkit_uri_scheme_response_set_status(response, guint(r.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : r.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  // The response takes over the headers, so they are not freed here, unlike the response and the
  // stream, whose references are dropped below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

// ---- the window plugin --------------------------------------------------------------------------------

std::expected<void, std::string> Win::restart() {
  auto* shell = impl->self;
  // after an update the running image is the old, unlinked file: start the program file anew
  auto exe = updater::program_file();
  // Checked before the hook runs, so a restart that cannot even find its program changes nothing.
  if (!exe) return std::unexpected(std::string("restart failed: the program file cannot be found"));
  // Comes before the new process starts, so whatever the hook lets go of is free by the time that
  // process looks for it.
  if (impl->before_restart) impl->before_restart();
  // The list ends with null, as the spawn call requires, and holds just the program: the new
  // process gets none of this one's arguments.
  gchar* argv[] = {const_cast<gchar*>(exe->c_str()), nullptr};
  GError* err = nullptr;
  if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &err)) {
    auto text = fmt::format("restart failed: {}", err ? err->message : "the program could not be started");
    if (err) g_error_free(err);
    debug_log::log("[shell] " + text);
    return std::unexpected(text);
  }
  // Only posts the end of the loop, so this call still returns and the state of the main window is
  // saved before the process goes.
  shell->exit(0);
  return {};
}

// Runs on the main thread, from on_ipc(), so the shell methods used here call straight through
// sync(). A command without a result answers null; an unknown name falls through to the error at
// the end.
lib::Result Win::window_command(std::string_view c, const lib::json& args) {
  using lib::json;
  auto* shell = impl->self;
  auto done = [](std::expected<void, std::string> r) -> lib::Result {
    if (!r) return std::unexpected(r.error());
    return json(nullptr);
  };
  // Read once on entry: the state flags tested below describe the window before the command
  // changed anything.
  const GdkWindowState st = state();
  const int scale = gtk_widget_get_scale_factor(window);
  // Rounds to the nearest whole number, halves away from zero, so 12.5 gives 13 and -2.5 gives -3.
  // A missing key and a value that is not a number both give nothing.
  auto number = [&](const char* key) -> std::optional<int> {
    auto it = args.find(key);
    if (it == args.end() || !it->is_number()) return std::nullopt;
    return int(std::lround(it->get<double>()));
  };
  // GDK counts in logical pixels and the page is given physical ones: a monitor 1920 wide at scale
  // 2 is reported as 3840. A missing monitor becomes null.
  auto monitor_json = [&](GdkMonitor* m) -> json {
    if (!m) return json(nullptr);
    GdkRectangle g;
    gdk_monitor_get_geometry(m, &g);
    const int s = gdk_monitor_get_scale_factor(m);
    const char* model = gdk_monitor_get_model(m);
    return json{{"name", model ? json(model) : json(nullptr)},
                {"position", {{"x", g.x * s}, {"y", g.y * s}}},
                {"size", {{"width", g.width * s}, {"height", g.height * s}}},
                {"scaleFactor", s}};
  };
  GdkDisplay* display = gtk_widget_get_display(window);

  if (c == "show") return done(shell->show_window(label_));
  if (c == "hide") return done(shell->hide_window(label_));
  if (c == "set_focus") return done(shell->focus_window(label_));
  if (c == "unminimize") return done(shell->unminimize_window(label_));
  if (c == "minimize") return gtk_window_iconify(gtk()), json(nullptr);
  if (c == "maximize") return gtk_window_maximize(gtk()), json(nullptr);
  if (c == "unmaximize") return gtk_window_unmaximize(gtk()), json(nullptr);
  if (c == "toggle_maximize" || c == "internal_toggle_maximize") {
    // Decided by what the window manager last reported, so a request that has not taken effect yet
    // is not counted.
    if (st & GDK_WINDOW_STATE_MAXIMIZED) gtk_window_unmaximize(gtk());
    else gtk_window_maximize(gtk());
    return json(nullptr);
  }
  if (c == "close") {
    // Sends the window the event its close button would cause, so that on_delete() still decides
    // between hiding and closing.
    GdkEvent* ev = gdk_event_new(GDK_DELETE);
    // Freeing the event also drops a reference to its window, so one is added here to be given
    // away.
    ev->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
    ev->any.send_event = TRUE;
    gtk_main_do_event(ev);
    gdk_event_free(ev);
    return json(nullptr);
  }
  if (c == "destroy") {
    // Destroying the window deletes this very object, so it is put off until the command has
    // returned and its reply has been sent. Only the widget pointer is carried over, not this.
    GtkWidget* widget = window;
    g_idle_add([](gpointer p) -> gboolean { gtk_widget_destroy(GTK_WIDGET(p)); return G_SOURCE_REMOVE; }, widget);
    return json(nullptr);
  }
  if (c == "start_dragging") {
    // The drag is started as if the first mouse button were held at the pointer's present place on
    // the screen. Without a pointer device the coordinates stay at zero.
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    int x = 0, y = 0;
    if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(gtk(), 1, x, y, GDK_CURRENT_TIME);
    return json(nullptr);
  }
  if (c == "set_position") {
    auto x = number("x"), y = number("y");
    // Both keys are required; a call with only one moves nothing.
    if (!x || !y) return std::unexpected(std::string("invalid arguments for command plugin:window|set_position: keys x and y must be numbers"));
    return done(shell->set_window_position(label_, *x, *y));
  }
  if (c == "set_size") {
    // Zero and negative sizes are turned away with the command's name in the message. The check
    // comes after rounding, so 0.4 is refused too.
    auto w = number("width"), h = number("height");
    if (!w || !h || *w <= 0 || *h <= 0)
      return std::unexpected(std::string("invalid arguments for command plugin:window|set_size: keys width and height must be positive numbers"));
    return done(shell->set_window_size(label_, *w, *h));
  }
  if (c == "is_maximized") return json(bool(st & GDK_WINDOW_STATE_MAXIMIZED));
  if (c == "is_minimized") return json(bool(st & GDK_WINDOW_STATE_ICONIFIED));
  if (c == "is_fullscreen") return json(bool(st & GDK_WINDOW_STATE_FULLSCREEN));
  if (c == "is_visible") return json(bool(gtk_widget_get_visible(window)));
  if (c == "is_focused") return json(bool(gtk_window_is_active(gtk())));
  if (c == "is_decorated") return json(bool(gtk_window_get_decorated(gtk())));
  if (c == "is_resizable") return json(bool(gtk_window_get_resizable(gtk())));
  if (c == "is_closable") return json(bool(gtk_window_get_deletable(gtk())));
  // The answer for maximising follows whether the window can be resized; the answer for minimising
  // is true in either case.
  if (c == "is_maximizable" || c == "is_minimizable") return json(bool(gtk_window_get_resizable(gtk())) || c == "is_minimizable");
  if (c == "is_enabled") return json(bool(gtk_widget_get_sensitive(window)));
  if (c == "is_always_on_top") return json(bool(st & GDK_WINDOW_STATE_ABOVE));
  if (c == "scale_factor") return json(double(scale));
  if (c == "title") return json(gtk_window_get_title(gtk()) ? gtk_window_get_title(gtk()) : "");
  if (c == "inner_position" || c == "outer_position") {
    int x = 0, y = 0;
    // The inner and outer position are answered alike, with GTK's window position scaled to
    // physical pixels.
    gtk_window_get_position(gtk(), &x, &y);
    return json{{"x", x * scale}, {"y", y * scale}};
  }
  if (c == "inner_size" || c == "outer_size") {
    // Taken from window(), which knows the frame. At scale 2 a content width of 800 is answered as
    // 1600.
    auto info = shell->window(label_);
    if (!info) return std::unexpected(std::string("window not found: ") + label_);
    const bool outer = c == "outer_size";
    return json{{"width", (outer ? info->outer_width : info->width) * scale},
                {"height", (outer ? info->outer_height : info->height) * scale}};
  }
  if (c == "theme") {
    gboolean dark = FALSE;
    // The setting belongs to the process, not to this window, so all windows give the same answer.
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return json(dark ? "dark" : "light");
  }
  if (c == "set_theme") {
    auto it = args.find("theme");
    // Anything but the text dark, a missing key included, selects the light theme, and the change
    // reaches every GTK window of the process.
    const bool dark = it != args.end() && it->is_string() && it->get<std::string>() == "dark";
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
    return json(nullptr);
  }
  if (c == "set_background_color") {
    // Opaque white is the starting value and stays when no usable colour is given.
    GdkRGBA rgba{1, 1, 1, 1};
    auto it = args.find("color");
    // Channels run from 0 to 255 and are scaled to the range 0 to 1, so 51 becomes 0.2. A fourth
    // entry is the alpha, scaled alike; with three entries the colour is opaque.
    if (it != args.end() && it->is_array() && it->size() >= 3) {
      rgba.red = (*it)[0].get<double>() / 255.0;
      rgba.green = (*it)[1].get<double>() / 255.0;
      rgba.blue = (*it)[2].get<double>() / 255.0;
      rgba.alpha = it->size() > 3 ? (*it)[3].get<double>() / 255.0 : 1.0;
    } else if (it != args.end() && it->is_string()) {
      gdk_rgba_parse(&rgba, it->get<std::string>().c_str());
    }
    webkit_web_view_set_background_color(view, &rgba);
    return json(nullptr);
  }
  if (c == "current_monitor") {
    GdkWindow* g = gtk_widget_get_window(window);
    // Without a GdkWindow there is no place to judge by, so the primary monitor stands in; if the
    // display names none, the answer is null.
    return monitor_json(g ? gdk_display_get_monitor_at_window(display, g) : gdk_display_get_primary_monitor(display));
  }
  if (c == "primary_monitor") return monitor_json(gdk_display_get_primary_monitor(display));
  if (c == "available_monitors") {
    json all = json::array();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
      all.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    return all;
  }
  if (c == "cursor_position") {
    GdkSeat* seat = gdk_display_get_default_seat(display);
    int x = 0, y = 0;
    if (seat && gdk_seat_get_pointer(seat)) gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
    return json{{"x", x * scale}, {"y", y * scale}};
  }
  if (c == "get_all_windows") {
    json all = json::array();
    // The labels come in the map's sorted order, not in the order the windows were created.
    for (const auto& [label, _] : impl->windows) all.push_back(label);
    return all;
  }
  return std::unexpected(plugins::not_offered("window", c));
}

// ---- the shell ----------------------------------------------------------------------------------------

// Start-up time goes mostly to loading and initialising libraries (page faults are dear), and the web
// process cannot start before the web context and the first view exist. So:
// - GTK would open GLX at gtk_init() only to learn whether it could offer GL, loading the whole software
//   renderer on the main thread; no window here draws with GL (pages draw on the CPU, see create_window).
//   The web process runs GTK too and would probe again. The variable is removed once the main window
//   (and with it the web process) exists, so programs we start later do not inherit it.
// - WebKit checks at web context creation whether views could take GPU buffers from the web process,
//   initialising EGL before the web process is even started. Without compositing no such buffers exist;
//   with the check off, the renderer loads after the web process has been started, in parallel with it.
// - WebKit asks the session bus for the accessibility bus before it starts the web process, and the first
//   asker waits until that bus has been started; the web process then waits for the bus's registry.
//   Starting both from a thread of our own at once overlaps those waits with everything before the first
//   view; WebKit then finds them running (as they usually are already in a full desktop session).
void GtkShell::prepare_process() {
  ::setenv("GDK_GL", "disable", 1);
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
  // Nothing to warm up when the address is already given by the environment, and nobody to ask
  // without a session bus.
  if (g_getenv("AT_SPI_BUS_ADDRESS") || !g_getenv("DBUS_SESSION_BUS_ADDRESS")) return;
  try {
    // The thread is detached and captures nothing, so it cannot reach into the shell. Each failure
    // just ends it early, since its work only saves time later.
    std::thread([] {
      constexpr int kWaitMs = 25000;
      // This is the connection GLib shares within the process, so only the reference is given back
      // below and the connection is not closed.
      GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      if (!bus) return;
      GVariant* reply = g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                                    nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, kWaitMs,
                                                    nullptr, nullptr);
      g_object_unref(bus);
      if (!reply) return;
      // The web process then asks the accessibility bus for its registry and waits for that to start too.
      const char* address = nullptr;
      // The text is borrowed from reply, not copied. That is why reply is released only after the
      // connection has been made with the address.
      g_variant_get(reply, "(&s)", &address);
      // Both flags are needed to talk to a bus: one makes this side authenticate as the client,
      // the other registers the connection with the bus before it is used.
      GDBusConnection* a11y = g_dbus_connection_new_for_address_sync(
          address,
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      g_variant_unref(reply);
      if (!a11y) return;
      // Asks the accessibility bus itself to start the registry and waits for that. The result
      // does not matter, so it is only released.
      GVariant* started = g_dbus_connection_call_sync(
          a11y, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "StartServiceByName",
          g_variant_new("(su)", "org.a11y.atspi.Registry", 0u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kWaitMs,
          nullptr, nullptr);
      if (started) g_variant_unref(started);
      // This connection was opened for the one call and nobody shares it, so it is closed as well
      // as released.
      g_dbus_connection_close_sync(a11y, nullptr, nullptr);
      g_object_unref(a11y);
    }).detach();
  } catch (const std::system_error&) {
    // no thread: WebKit asks on its own, only later
  }
}

// The thread that constructs the shell becomes its main thread, so this has to be the one that
// later calls run(). The context is set up completely here, before any view can use it.
GtkShell::GtkShell(const app_manifest::AppManifest& manifest) : impl_(std::make_unique<Impl>(manifest)) {
  impl_->self = this;
  impl_->main_thread = std::this_thread::get_id();
  impl_->state_file = window_state::state_file();

  // Persistent web storage (the pages' local storage outlives the process) inside the application folder.
  std::string data_dir, cache_dir;
  // Without an application folder the path stays empty and null is passed below, which leaves the
  // place of the data to WebKit.
  if (auto dir = paths::app_folder()) data_dir = (*dir / "webkit").string();
  cache_dir = (std::filesystem::path(g_get_user_cache_dir()) / "zandorvine").string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.empty() ? nullptr : data_dir.c_str(), "base-cache-directory", cache_dir.c_str(),
      nullptr);
  impl_->context = webkit_web_context_new_with_website_data_manager(data);
  // The context keeps its own reference to the data manager.
  g_object_unref(data);
  // The document viewer model has no memory cache: every module a page preloads was fetched and
  // decompressed a second time when imported, and each window's page fetched the shared chunks anew.
  // With the browser model they are kept once in the shared web process (measured: no more memory).
  webkit_web_context_set_cache_model(impl_->context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  const std::string scheme(assets::kScheme);
  // The scheme and its security settings belong to the context, so setting them once serves the
  // views of all windows.
  webkit_web_context_register_uri_scheme(impl_->context, scheme.c_str(), scheme_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  GdkPixbuf* icon = to_pixbuf(default_window_icon());
  // An icon that cannot be made is no error: the windows just go without a default one. GTK keeps
  // its own reference to the icon.
  if (icon) {
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }
}

GtkShell::~GtkShell() {
  // windows belong to GTK; drop the bookkeeping without touching them after the loop has ended
  for (auto& [_, w] : impl_->windows) {
    if (w->save_timer) g_source_remove(w->save_timer);
    // The GTK window may outlive its record. Without this, its destroy signal would later call
    // on_destroy() with a pointer to freed memory.
    g_signal_handlers_disconnect_by_data(w->window, w.get());
  }
  impl_->windows.clear();
  // The callback of this timer uses the Impl that is about to be deleted.
  if (impl_->deferred_timer) g_source_remove(impl_->deferred_timer);
  if (impl_->context) g_object_unref(impl_->context);
}

// Builds the window from the inside out: settings and content manager, then the view, then the
// signals, and last the page. The record enters the map near the end, so an early error leaves no
// entry behind.
std::expected<void, std::string> GtkShell::create_window(const WindowSpec& spec) {
  return impl_->sync([&]() -> std::expected<void, std::string> {
    if (spec.label.empty()) return std::unexpected(std::string("a window needs a label"));
    // Labels are the keys of the window map and the address of events, so a second window with the
    // same one is refused, not swapped in.
    if (impl_->find(spec.label)) return std::unexpected("a window labelled " + spec.label + " already exists");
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
    // A minimum is applied only when both sides are given.
    if (spec.min_width && spec.min_height) {
      GdkGeometry g{};
      g.min_width = *spec.min_width;
      g.min_height = *spec.min_height;
      gtk_window_set_geometry_hints(gw, nullptr, &g, GDK_HINT_MIN_SIZE);
    }
    if (spec.transparent) {
      // The visual with an alpha channel has to be chosen before the window is realised. Where the
      // screen offers none the window is still created, only without see-through parts.
      if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)))
        gtk_widget_set_visual(window, visual);
      gtk_widget_set_app_paintable(window, TRUE);
    }
    // An explicit place wins over centring, and it needs both coordinates.
    if (spec.x && spec.y) gtk_window_move(gw, *spec.x, *spec.y);
    else if (spec.center) gtk_window_set_position(gw, GTK_WIN_POS_CENTER);

    // One content manager per view: the bridge knows the sender by the manager it arrives on.
    w->ucm = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, "ipc", nullptr);
    // The handlers get the bare pointer while the unique_ptr still owns the record; moving that
    // owner into the map later does not change the address.
    g_signal_connect(w->ucm, "script-message-with-reply-received::ipc", G_CALLBACK(on_ipc), w.get());
    // Doubled braces are literal ones for fmt. For the label main the text becomes
    // window.__zdv=Object.assign(window.__zdv||{},{label:"main"}); so values already in that
    // object are kept.
    const std::string label_script =
        fmt::format("window.__zdv=Object.assign(window.__zdv||{{}},{{label:{}}});", js_string(spec.label));
    // Runs before the page's own scripts, so they can rely on the label being there. Frames inside
    // the page do not get it.
    WebKitUserScript* us = webkit_user_script_new(label_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(w->ucm, us);
    webkit_user_script_unref(us);

    // Pages draw on the CPU: the windows are simple, and without compositing the shared web process needs
    // about half the memory (no GL contexts) and repaints transparent windows where there is no GL at all.
    // The policy must be part of the settings the view is built with: switching it on a running view takes
    // the web process down.
    WebKitSettings* settings = webkit_settings_new_with_settings(
        "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, "enable-developer-extras", FALSE,
        "javascript-can-open-windows-automatically", FALSE, "enable-back-forward-navigation-gestures", FALSE, nullptr);
    // Every later view shares the first one's web process.
    GObject* obj = impl_->first_view
                       ? G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", impl_->first_view,
                                               "user-content-manager", w->ucm, "settings", settings, nullptr))
                       : G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context,
                                               "user-content-manager", w->ucm, "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(w->ucm);  // the view holds it
    w->view = WEBKIT_WEB_VIEW(obj);
    // Set once, by the first window; the related-view branch above is taken from the second window
    // on.
    if (!impl_->first_view) impl_->first_view = w->view;
    if (spec.transparent) {
      // The view paints its own background, so a transparent window needs a clear one here as
      // well, not just the visual set above.
      GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(w->view, &clear);
    }
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
    g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w.get());
    g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w.get());
    // The container takes over the new view's floating reference, so the view lives and ends with
    // the window.
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(w->view));
    gtk_widget_show(GTK_WIDGET(w->view));

    w->window = window;
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), w.get());
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), w.get());

    const std::string uri = std::string(PAGE_ORIGIN) + spec.page;
    // A page waits only if there is a main window to wait for. Without one, or once it is ready,
    // the page is loaded at once.
    if (spec.label != "main" && !impl_->main_ready && impl_->find("main")) {
      impl_->deferred.emplace_back(spec.label, uri);
      if (!impl_->deferred_timer) {
        // The way out if the main page never reports ready: after three seconds the waiting pages
        // load anyway. One timer covers all of them, counted from the first that had to wait.
        impl_->deferred_timer = g_timeout_add(3000, [](gpointer p) -> gboolean {
          auto* impl = static_cast<GtkShell::Impl*>(p);
          // Cleared first, so that load_deferred() does not try to remove the source that is just
          // running.
          impl->deferred_timer = 0;
          impl->load_deferred();
          return G_SOURCE_REMOVE;
        }, impl_.get());
      }
    } else {
      webkit_web_view_load_uri(w->view, uri.c_str());
    }
    Win* raw = w.get();
    // Must come before the window is shown, so that what the showing sets off can already find the
    // record by its label.
    impl_->windows.emplace(spec.label, std::move(w));
    // A hidden window is realised instead, which gives it a GdkWindow, so that its state can be
    // read and the close command has a window for its event.
    if (spec.visible) gtk_widget_show(window);
    else gtk_widget_realize(window);
    (void)raw;
    return {};
  });
}

// ---- the main window and its saved state --------------------------------------------------------------

void GtkShell::Impl::save_state(Win& w) {
  // A save that happens now makes a pending one needless, so its timer is dropped.
  if (w.save_timer) {
    g_source_remove(w.save_timer);
    w.save_timer = 0;
  }
  if (!state_file || !w.window) return;
  // Size and place come from the last normal state, the flags from the present one. A maximised
  // window is thus stored with the size it returns to, not with that of the screen.
  window_state::WindowState s = w.normal;
  const auto st = w.state();
  s.maximized = st & GDK_WINDOW_STATE_MAXIMIZED;
  s.fullscreen = st & GDK_WINDOW_STATE_FULLSCREEN;
  s.visible = gtk_widget_get_visible(w.window);
  s.decorated = gtk_window_get_decorated(w.gtk());
  if (auto ok = window_state::save(*state_file, w.label_, s); !ok)
    debug_log::log("[window] saving the window state failed: " + ok.error());
}

void GtkShell::Impl::schedule_save(Win& w) {
  // Each call starts the wait anew, so a drag does not write the file for every step: changes at
  // 0, 100 and 300 ms lead to one save at about 700 ms.
  if (w.save_timer) g_source_remove(w.save_timer);
  w.save_timer = g_timeout_add(400, [](gpointer p) -> gboolean {
    auto* win = static_cast<Win*>(p);
    // The source ends with this callback; a number left here would make save_state() remove it
    // again.
    win->save_timer = 0;
    win->impl->save_state(*win);
    return G_SOURCE_REMOVE;
  }, &w);
}

// Creates the window hidden, applies the saved state, connects the tracking and only then shows
// it, so the user does not see it jump. Fails only when the manifest has no such window or
// creating it fails.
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
  std::optional<window_state::WindowState> saved;
  if (impl_->state_file) saved = window_state::load(*impl_->state_file, "main");
  if (saved) {
    // A saved size below the minimum is raised to it: 500 saved with a minimum of 800 gives 800.
    // Without a minimum the size is at least 1, as GTK needs a positive one.
    spec.width = std::max(saved->width, settings->min_width.value_or(1));
    spec.height = std::max(saved->height, settings->min_height.value_or(1));
    spec.decorations = saved->decorated;
  }
  if (auto ok = create_window(spec); !ok) return ok;
  Win* w = impl_->find("main");
  GtkWindow* gw = w->gtk();
  w->keeps_state = true;
  // Starting values in case the window is saved before it was ever moved or resized; the position
  // is filled in below, once it has been chosen.
  w->normal = {0, 0, spec.width, spec.height, false, true, spec.decorations, false};

  GdkDisplay* display = gtk_widget_get_display(w->window);
  std::vector<window_state::Rect> monitors;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkRectangle g;
    // The work area leaves out panels and docks, so a place chosen within it is not covered by
    // them.
    gdk_monitor_get_workarea(gdk_display_get_monitor(display, i), &g);
    monitors.push_back({g.x, g.y, g.width, g.height});
  }
  bool visible = settings->visible;
  if (saved) {
    // No result means that the saved place does not suit the monitors present now, and the window
    // keeps the placement it was created with.
    if (auto pos = window_state::restorable_position(*saved, monitors)) {
      // Takes back the centring that create_window() may have asked for, which would otherwise
      // compete with the move.
      gtk_window_set_position(gw, GTK_WIN_POS_NONE);
      gtk_window_move(gw, pos->first, pos->second);
    }
    // Asked for while the window is still hidden; GTK remembers both requests and applies them
    // when it is shown.
    if (saved->maximized) gtk_window_maximize(gw);
    if (saved->fullscreen) gtk_window_fullscreen(gw);
    visible = saved->visible;
  } else if (settings->center && !monitors.empty()) {
    // The window has not been shown yet, so the place is worked out from the requested size, on
    // the first monitor in the list.
    auto [x, y] = window_state::centered(monitors.front(), spec.width, spec.height);
    gtk_window_move(gw, x, y);
  }
  int x = 0, y = 0;
  gtk_window_get_position(gw, &x, &y);
  w->normal.x = x, w->normal.y = y;

  auto track = +[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
    auto* win = static_cast<Win*>(p);
    // While maximised or full screen the stored rectangle is left alone, because that is the one
    // to go back to. The save is scheduled all the same, since the flags may have changed.
    if (!(win->state() & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN))) {
      gtk_window_get_position(win->gtk(), &win->normal.x, &win->normal.y);
      gtk_window_get_size(win->gtk(), &win->normal.width, &win->normal.height);
    }
    win->impl->schedule_save(*win);
    // FALSE passes the event on; GTK's own handling of size and state still has to see it.
    return FALSE;
  };
  g_signal_connect(w->window, "configure-event", G_CALLBACK(track), w);
  g_signal_connect(w->window, "window-state-event", G_CALLBACK(track), w);
  // The show and hide signals carry no event argument, so they need a handler of their own with
  // the shorter signature.
  auto visibility = +[](GtkWidget*, gpointer p) {
    auto* win = static_cast<Win*>(p);
    win->impl->schedule_save(*win);
  };
  g_signal_connect(w->window, "show", G_CALLBACK(visibility), w);
  g_signal_connect(w->window, "hide", G_CALLBACK(visibility), w);
  // Comes after the handlers are connected, so this first show also schedules a save.
  if (visible) gtk_widget_show(w->window);
  // The web process has been started for the main page, with GTK's GL probe off (see prepare_process());
  // programs started from now on do not inherit the setting.
  ::unsetenv("GDK_GL");
  return {};
}

// ---- window operations --------------------------------------------------------------------------------

std::optional<WindowInfo> GtkShell::window(std::string_view label) const {
  // Returns a copy taken on the main thread, so the caller may read it anywhere; it does not
  // follow later changes. Sizes and positions are in logical pixels, with the scale beside them.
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
    // Until the window is on the screen there is no frame to measure, so the outer size starts out
    // equal to the inner one.
    info.outer_width = info.width;
    info.outer_height = info.height;
    if (GdkWindow* g = gtk_widget_get_window(w->window); g && gtk_widget_get_mapped(w->window)) {
      GdkRectangle frame;
      gdk_window_get_frame_extents(g, &frame);
      // The outer size is never less than the inner: with a content width of 800, a frame of 810
      // gives 810, while one reported as 1 gives 800.
      info.outer_width = std::max(frame.width, info.width);
      info.outer_height = std::max(frame.height, info.height);
    }
    return info;
  });
}

// The body is pasted into a lambda that runs on the main thread, where it finds the window as w.
// It may return an error early; reaching its end means success. The argument is variadic because
// commas in a braced body would otherwise split it.
#define ZDV_ON_WINDOW(...)                                          \
  return impl_->sync([&]() -> std::expected<void, std::string> {   \
    Win* w = impl_->find(label);                                    \
    if (!w) return missing(label);                                  \
    __VA_ARGS__;                                                    \
    return {};                                                      \
  })

std::expected<void, std::string> GtkShell::show_window(std::string_view label) {
  ZDV_ON_WINDOW(gtk_widget_show(w->window));
}
std::expected<void, std::string> GtkShell::hide_window(std::string_view label) {
  ZDV_ON_WINDOW(gtk_widget_hide(w->window));
}
std::expected<void, std::string> GtkShell::set_window_position(std::string_view label, int x, int y) {
  ZDV_ON_WINDOW(gtk_window_move(w->gtk(), x, y));
}
std::expected<void, std::string> GtkShell::set_window_size(std::string_view label, int width, int height) {
  // GTK accepts only positive sizes, so others come back as an error before the call is made.
  ZDV_ON_WINDOW({
    if (width <= 0 || height <= 0) return std::unexpected(std::string("the size must be positive"));
    gtk_window_resize(w->gtk(), width, height);
  });
}
std::expected<void, std::string> GtkShell::hide_on_close(std::string_view label) {
  // Only sets the flag; on_delete() reads it at the next attempt to close.
  ZDV_ON_WINDOW(w->hide_on_close = true);
}
std::expected<void, std::string> GtkShell::focus_window(std::string_view label) {
  // The window manager weighs a request for focus by its time and may turn down one without. A
  // fresh time from the X server makes the request count as recent; with no GdkWindow to ask
  // through, the current-time constant is used.
  ZDV_ON_WINDOW({
    GdkWindow* g = gtk_widget_get_window(w->window);
    guint32 t = g ? gdk_x11_get_server_time(g) : GDK_CURRENT_TIME;
    gtk_window_present_with_time(w->gtk(), t);
  });
}
std::expected<void, std::string> GtkShell::unminimize_window(std::string_view label) {
  ZDV_ON_WINDOW(gtk_window_deiconify(w->gtk()));
}
std::expected<void, std::string> GtkShell::show_without_focus(std::string_view label) {
  // The window asks for no focus while it is being mapped, and its earlier setting is put back
  // right after. Raising it still brings it above the others without giving it the keyboard.
  ZDV_ON_WINDOW({
    const gboolean focus_on_map = gtk_window_get_focus_on_map(w->gtk());
    gtk_window_set_focus_on_map(w->gtk(), FALSE);
    gtk_widget_show(w->window);
    if (GdkWindow* g = gtk_widget_get_window(w->window)) gdk_window_raise(g);
    gtk_window_set_focus_on_map(w->gtk(), focus_on_map);
  });
}
std::expected<void, std::string> GtkShell::set_min_size(std::string_view label, int width, int height) {
  // Zero is allowed here, unlike in set_window_size(), because it means no minimum on that side.
  ZDV_ON_WINDOW({
    if (width < 0 || height < 0) return std::unexpected(std::string("the size must not be negative"));
    GdkGeometry g{};
    g.min_width = width;
    g.min_height = height;
    gtk_window_set_geometry_hints(w->gtk(), nullptr, &g, GDK_HINT_MIN_SIZE);
  });
}
std::expected<void, std::string> GtkShell::center_window(std::string_view label) {
  // Looks for a monitor in three steps: the one the window is on, the primary one, then the first
  // in the list. Only when there is none at all does it fail. The window's present size is used,
  // so centring has to follow a resize, not come before it.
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
    auto [x, y] = window_state::centered({area.x, area.y, area.width, area.height}, width, height);
    gtk_window_move(w->gtk(), x, y);
  });
}
#undef ZDV_ON_WINDOW

// ---- tray ---------------------------------------------------------------------------------------------

namespace {

// The indicator takes icons as files: each distinct image is written once as a PNG and named by its full
// path. (A theme folder with bare names would be simpler, but the indicator's fallback for desktops without
// a tray host reads past the icon theme's search path when one is added.)
std::expected<std::string, std::string> icon_name(Tray& t, const os::Image& img) {
  // Mixes the image's bytes into one 64-bit number; the multiplication wraps around, which is well
  // defined for unsigned values. Equal images give the same name and so share one file.
  std::uint64_t h = 1469598103934665603ull;
  for (auto b : img.rgba) h = (h ^ b) * 1099511628211ull;
  // Width and height go in as well, because the same bytes can be images of different shape: 2 by
  // 8 and 4 by 4 pixels both take 64 bytes.
  std::string name = fmt::format("zdv-tray-{:016x}", h ^ (std::uint64_t(img.width) << 32 | img.height));
  auto file = std::filesystem::path(t.icon_dir) / (name + ".png");
  std::error_code ec;
  // The error code keeps this from throwing; if the check itself fails, the answer is no and the
  // file is written anew.
  if (!std::filesystem::exists(file, ec)) {
    GdkPixbuf* pb = to_pixbuf(img);
    if (!pb) return std::unexpected(std::string("the tray image is empty"));
    GError* err = nullptr;
    bool ok = gdk_pixbuf_save(pb, file.c_str(), "png", &err, nullptr);
    g_object_unref(pb);
    if (!ok) {
      std::string why = err ? err->message : "the tray image could not be written";
      if (err) g_error_free(err);
      return std::unexpected(why);
    }
  }
  return file.string();
}

}  // namespace

// There is one tray icon for the whole process. It is stored in impl_ only as the last step, so a
// failure on the way leaves has_tray() false.
std::expected<void, std::string> GtkShell::create_tray(TraySpec spec) {
  return impl_->sync([&]() -> std::expected<void, std::string> {
    if (impl_->tray) return std::unexpected(std::string("the tray icon exists already"));
    auto t = std::make_unique<Tray>();
    t->id = spec.id;
    t->on_menu = std::move(spec.on_menu);
    // The process number keeps two running instances from sharing a folder, which matters because
    // run() deletes the whole folder at its end.
    auto dir = std::filesystem::path(g_get_user_runtime_dir()) / fmt::format("zandorvine-tray-{}", ::getpid());
    if (auto ok = paths::ensure_private_dir(dir); !ok) return std::unexpected(ok.error());
    t->icon_dir = dir.string();
    // The picture is written before any widget is made, so a bad image ends here with no menu
    // built.
    auto name = icon_name(*t, spec.icon);
    if (!name) return std::unexpected(name.error());

    t->menu = gtk_menu_new();
    for (const auto& item : spec.menu) {
      GtkWidget* mi = item.separator() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.text.c_str());
      if (!mi) return std::unexpected(std::string("a menu item could not be made"));
      gtk_widget_set_sensitive(mi, item.enabled);
      if (!item.separator()) {
        t->items[item.id] = mi;
        // Each item carries its own copy of its id, freed with the item, because the spec it came
        // from does not outlive this call.
        auto* id = g_strdup(item.id.c_str());
        g_object_set_data_full(G_OBJECT(mi), "zdv-id", id, g_free);
        // The handler holds the address of the tray record, which stays the same when its owner is
        // moved into impl_ below.
        g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem* m, gpointer p) {
                           auto* tray = static_cast<Tray*>(p);
                           const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(m), "zdv-id"));
                           if (tray->on_menu && id) tray->on_menu(id);
                         }),
                         t.get());
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(t->menu), mi);
    }
    // GTK creates widgets hidden; without this the menu would open empty.
    gtk_widget_show_all(t->menu);

    t->indicator = app_indicator_new(t->id.c_str(), name->c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!t->indicator) return std::unexpected(std::string("the tray icon could not be made"));
    app_indicator_set_title(t->indicator, spec.tooltip.c_str());
    app_indicator_set_menu(t->indicator, GTK_MENU(t->menu));
    // A new indicator is passive, which hosts keep out of sight, so it has to be made active to
    // appear.
    app_indicator_set_status(t->indicator, APP_INDICATOR_STATUS_ACTIVE);
    impl_->tray = std::move(t);
    return {};
  });
}

bool GtkShell::has_tray(std::string_view id) const {
  // An unknown id and a missing tray both give false.
  return impl_->sync([&] { return impl_->tray && impl_->tray->id == id; });
}

// As with the window macro, the body runs on the main thread; it finds the tray as t and gets
// there only if the id matches the one existing tray.
#define ZDV_ON_TRAY(...)                                                                         \
  return impl_->sync([&]() -> std::expected<void, std::string> {                                 \
    if (!impl_->tray || impl_->tray->id != id) return std::unexpected("tray not found: " + std::string(id)); \
    Tray& t = *impl_->tray;                                                                      \
    __VA_ARGS__;                                                                                        \
    return {};                                                                                   \
  })

std::expected<void, std::string> GtkShell::set_tray_icon(std::string_view id, const os::Image& icon) {
  // An image used before is found again by its name, so switching back and forth between a few
  // icons writes each of them once.
  ZDV_ON_TRAY({
    auto name = icon_name(t, icon);
    if (!name) return std::unexpected(name.error());
    app_indicator_set_icon_full(t.indicator, name->c_str(), "Zandorvine");
  });
}
std::expected<void, std::string> GtkShell::set_tray_tooltip(std::string_view id, std::string_view text) {
  // A string_view need not end in a zero byte, so a string is built from it; the temporary lives
  // until the call has returned. The indicator has a title where others have a tooltip.
  ZDV_ON_TRAY(app_indicator_set_title(t.indicator, std::string(text).c_str()));
}
std::expected<void, std::string> GtkShell::set_tray_item_text(std::string_view id, std::string_view item,
                                                              std::string_view text) {
  // Separators have no entry in the map, so they cannot be addressed. The label changes in place
  // and the menu is not rebuilt.
  ZDV_ON_TRAY({
    auto it = t.items.find(item);
    if (it == t.items.end()) return std::unexpected("menu item not found: " + std::string(item));
    gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), std::string(text).c_str());
  });
}
#undef ZDV_ON_TRAY

// Replaces a function set earlier; Win::restart() is what runs it.
void GtkShell::set_before_restart(std::function<void()> fn) { impl_->before_restart = std::move(fn); }

// ---- the loop -----------------------------------------------------------------------------------------

void GtkShell::exit(int code) {
  // Always posted, even from the main thread, so a caller inside a page's command can still send
  // its reply before the loop ends.
  post_main([this, code] {
    impl_->exit_code = code;
    for (auto& [_, w] : impl_->windows) {
      // Saved now, without waiting for the timer, because the loop that would fire it is about to
      // stop, and while the window still exists to be read.
      if (w->keeps_state) impl_->save_state(*w);
    }
    if (impl_->running) gtk_main_quit();
  });
}

int GtkShell::run() {
  // Set before the loop starts, so that an exit posted earlier, which runs as soon as the loop
  // does, finds it true and really ends it.
  impl_->running = true;
  gtk_main();
  impl_->running = false;
  // The icon files serve only this run, so their folder goes with it. A failure to delete is
  // ignored and does not change the exit code.
  if (impl_->tray) {
    std::error_code ec;
    std::filesystem::remove_all(impl_->tray->icon_dir, ec);
  }
  return impl_->exit_code;
}

}  // namespace shell
