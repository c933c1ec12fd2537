/* The least a WebKitGTK program pays, as the shell bench's reference: one window showing a tiny page from a
 * custom scheme, built with the program's own choices (CPU drawing, GTK's GL probe skipped, the
 * accessibility bus started early, the browser cache model). The page posts one script message when it
 * runs; then three more windows share the first one's web process, and the first page measures a
 * script-message round trip answered at once. Usage: bare_webkit OUT; writes to OUT
 *   READY <ms since the epoch> <its page's navigation start, ms since the epoch>  COUNT  BENCH round_trip_ms <median>  PIN  BENCH round_trip_pinned_ms <median>  LOADED
 * (each round trip once the file OUT.quit.counted, then OUT.quit.pinned exists) and ends once OUT.quit exists.
 * With a second argument "idle" (bench/idle.sh) it stays at rest after COUNT, looking at no file, until killed. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

static const char PAGE[] = "<!DOCTYPE html><html><body><div id=root>bare</div><script type=module>"
                           "window.webkit.messageHandlers.ipc.postMessage({cmd:'ready',args:{origin:Math.round(performance.timeOrigin)}});"
                           "</script></body></html>";
static const char ROUND_TRIP[] = /* as the program's page driver times a command */
    "const ipc = window.webkit.messageHandlers.ipc; const call = () => ipc.postMessage({cmd: 'ping', args: {}});"
    "for (let i = 0; i < 50; i++) await call(); const samples = []; for (let s = 0; s < 21; s++) {"
    "  const a = performance.now(); for (let i = 0; i < 200; i++) await call(); samples.push((performance.now() - a) / 200);"
    "} samples.sort((x, y) => x - y); return samples[10].toFixed(4);";
static FILE *out;
static const char *quit_flag;
static WebKitWebContext *context;
static WebKitWebView *first;
static int loaded;
static int idle;

/* as the program does: the accessibility bus and its registry asked for first thing, on a thread */
static gpointer warm_a11y(gpointer data) {
  GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, NULL), *a11y = NULL;
  GVariant *r = bus ? g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                                  NULL, G_VARIANT_TYPE("(s)"), 0, 25000, NULL, NULL) : NULL, *s = NULL;
  const char *address = NULL;
  if (r) g_variant_get(r, "(&s)", &address);
  if (address) a11y = g_dbus_connection_new_for_address_sync(address, G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION, NULL, NULL, NULL);
  if (a11y) s = g_dbus_connection_call_sync(a11y, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "StartServiceByName", g_variant_new("(su)", "org.a11y.atspi.Registry", 0u),
                                            G_VARIANT_TYPE("(u)"), 0, 25000, NULL, NULL);
  if (s) g_variant_unref(s);
  if (a11y) g_object_unref(a11y);
  if (r) g_variant_unref(r);
  if (bus) g_object_unref(bus);
  return data;
}

static void serve(WebKitURISchemeRequest *request, gpointer data) {
  GInputStream *body = g_memory_input_stream_new_from_data(PAGE, sizeof PAGE - 1, NULL);
  webkit_uri_scheme_request_finish(request, body, sizeof PAGE - 1, "text/html");
  g_object_unref(body);
}

static gboolean wait_quit(gpointer data) {
  if (!g_file_test(quit_flag, G_FILE_TEST_EXISTS)) return G_SOURCE_CONTINUE;
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

static gboolean when_flag(gpointer suffix);
static void measured(GObject *view, GAsyncResult *res, gpointer data) {
  JSCValue *v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, NULL);
  char *text = v ? jsc_value_to_string(v) : g_strdup("error");
  fprintf(out, data ? "BENCH round_trip_pinned_ms %s\nLOADED\n" : "BENCH round_trip_ms %s\nPIN\n", text);
  fflush(out);
  g_free(text);
  if (v) g_object_unref(v);
  if (data) g_timeout_add(100, wait_quit, NULL);
  else g_timeout_add(20, when_flag, ".pinned");
}

/* the caller counts the memory after COUNT, pins both programs to one processor after PIN, then says so */
static gboolean when_flag(gpointer suffix) {
  char *flag = g_strdup_printf("%s%s", quit_flag, (const char *)suffix);
  gboolean go = g_file_test(flag, G_FILE_TEST_EXISTS), pinned = strcmp(suffix, ".pinned") == 0;
  g_free(flag);
  if (go) webkit_web_view_call_async_javascript_function(first, ROUND_TRIP, -1, NULL, NULL, NULL, NULL, measured,
                                                         pinned ? first : NULL);
  return !go;
}

static void open_window(int width, int height, gboolean visible);

static gboolean on_ipc(WebKitUserContentManager *m, JSCValue *msg, WebKitScriptMessageReply *reply, gpointer data) {
  JSCValue *cmd = jsc_value_object_get_property(msg, "cmd");
  char *name = jsc_value_to_string(cmd);
  if (strcmp(name, "ready") == 0 && ++loaded <= 4) {
    if (loaded == 1) {
      JSCValue *args = jsc_value_object_get_property(msg, "args");
      JSCValue *origin = jsc_value_object_get_property(args, "origin");
      fprintf(out, "READY %lld %.0f\n", (long long)(g_get_real_time() / 1000), jsc_value_to_double(origin));
      g_object_unref(origin), g_object_unref(args);
      for (int i = 0; i < 3; i++) open_window(400, 300, FALSE);
    } else if (loaded == 4) {
      fprintf(out, "COUNT\n");
      fflush(out);
      if (!idle) g_timeout_add(20, when_flag, ".counted");
    }
  }
  JSCValue *answer = jsc_value_new_boolean(jsc_value_get_context(msg), FALSE);
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer), g_object_unref(cmd), g_free(name);
  return TRUE;
}

static void open_window(int width, int height, gboolean visible) {
  WebKitUserContentManager *ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "ipc", NULL);
  g_signal_connect(ucm, "script-message-with-reply-received::ipc", G_CALLBACK(on_ipc), NULL);
  WebKitSettings *settings = webkit_settings_new_with_settings(
      "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, NULL);
  GtkWidget *view = g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "related-view", first,
                                 "user-content-manager", ucm, "settings", settings, NULL);
  g_object_unref(ucm), g_object_unref(settings);
  if (!first) first = WEBKIT_WEB_VIEW(view);
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/index.html");
  if (visible) gtk_widget_show(window); else gtk_widget_realize(window);
}

int main(int argc, char **argv) {
  if (argc < 2 || !(out = fopen(argv[1], "w"))) return 2;
  quit_flag = g_strdup_printf("%s.quit", argv[1]);
  idle = argc > 2 && strcmp(argv[2], "idle") == 0;
  g_setenv("GDK_GL", "disable", TRUE);
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", TRUE);
  GThread *warmup = g_thread_new("a11y", warm_a11y, NULL);
  g_setenv("GDK_BACKEND", "x11", TRUE);
  gtk_init(&argc, &argv);
  context = webkit_web_context_new();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  webkit_web_context_register_uri_scheme(context, "bare", serve, NULL, NULL);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "bare");
  open_window(1240, 800, TRUE);
  gtk_main();
  g_thread_join(warmup);
  return 0;
}
