/* Drives the real program for the dictation end-to-end test, from inside its process (a GTK module
 * loaded through GTK_MODULES). It signs the main page in through the page's own bridge, hides the main
 * window, then watches: every "overlay-state" the overlay page receives, the first "overlay-volume",
 * and whether the overlay window is shown and whether it ever has the focus. When the test asks
 * (the file "$ZDV_E2E_OUT.check" appears) it reads the history through the main page and ends the
 * program. Meanwhile the test may ask the main page something as the user would see or do it (read the
 * message bar, press Redo): it writes the body of an async script to "$ZDV_E2E_OUT.ask", the driver
 * takes the file away, runs the script in the main page and writes its answer as ANSWER <text>. The overlay's page loads on the window's first show, which is the test's first press: the
 * watch is put into that page by a script that runs when it starts, before any event can reach it.
 *
 *   ZDV_E2E_OUT     result file, one line per finding:
 *                     READY | STATE <state> | VOLUME | OVERLAY visible=<0|1> focus=<0|1> |
 *                     SHAPE ok composited=<0|1> | SHAPE bad <what> | HISTORY <json> | ANSWER <text> |
 *                     FAIL <why> | DONE
 *   ZDV_E2E_TOKENS  JSON {access_token, refresh_token, email} of the signed-in test user
 *   ZDV_E2E_SHOT    PNG of the screen while the overlay listens (800 ms after the first level came)
 *
 * The root window is painted ROOT_RGB when the program is ready; while the overlay listens, the screen
 * must show that colour right around the pill (just outside the window and in its cut-off corners) and
 * the pill's own colours inside it: where nothing composites, the overlay's clear pixels would be black. */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <glib/gstdio.h>

#include "../gtk_driver/pages.h"

enum { MAIN = PAGE_MAIN, OVERLAY = PAGE_OVERLAY, VIEWS = 2 };
static WebKitWebView *views[PAGES];
static FILE *out;
static gint64 started;
static int step;
static gboolean shot_taken;
static int last_visible = -1, last_focus = -1;

/* the page's own bridge call: an answer that comes after the native handler returned arrives by script */
#define IPC "const ipc = {postMessage: (m) => window.__zdv.call(m.cmd, m.args)};"

static void line(const char *fmt, const char *detail) {
  fprintf(out, fmt, detail);
  fputc('\n', out);
  fflush(out);
}

static void fail(const char *why) {
  line("FAIL %s", why);
  exit(3);
}

typedef PageDone Done;

static void js(int view, const char *body, Done done) { page_js(views[view], body, done); }

static void next(void);
static gboolean next_later(gpointer data) {
  (void)data;
  next();
  return G_SOURCE_REMOVE;
}

/* ---- watching the overlay ---------------------------------------------------------------------------- */

static gboolean poll_pending;

enum { ROOT_RGB = 0x3c9a5f }; /* a green none of the pages draw */

static void paint_root(void) {
  Display *d = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  XSetWindowBackground(d, DefaultRootWindow(d), ROOT_RGB); /* a 24-bit true-colour screen: the pixel is RGB */
  XClearWindow(d, DefaultRootWindow(d));
  XFlush(d);
}

static guint32 pixel_at(GdkPixbuf *pb, int x, int y) {
  if (x < 0 || y < 0 || x >= gdk_pixbuf_get_width(pb) || y >= gdk_pixbuf_get_height(pb)) return 0xffffffffu;
  const guchar *p = gdk_pixbuf_get_pixels(pb) + y * gdk_pixbuf_get_rowstride(pb) + x * gdk_pixbuf_get_n_channels(pb);
  return (guint32)p[0] << 16 | (guint32)p[1] << 8 | p[2];
}

/* The pixels around and in the overlay's pill, against the root's colour. */
static void check_shape(void) {
  GtkWidget *top = gtk_widget_get_toplevel(GTK_WIDGET(views[OVERLAY]));
  GdkWindow *win = gtk_widget_get_window(top);
  GdkWindow *root = gdk_get_default_root_window();
  GdkPixbuf *pb = win ? gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root))
                      : NULL;
  if (!pb) {
    line("SHAPE bad %s", "no overlay window or no screen image");
    return;
  }
  int x = 0, y = 0;
  gdk_window_get_origin(win, &x, &y);
  const int w = gdk_window_get_width(win), h = gdk_window_get_height(win);
  /* the desktop: just outside the window on each side, and the window's corners, which the rounding cuts off */
  const int outside[][2] = {{x + w / 2, y - 3},  {x + w / 2, y + h + 2}, {x - 3, y + h / 2}, {x + w + 2, y + h / 2},
                            {x, y},              {x + w - 1, y},         {x, y + h - 1},     {x + w - 1, y + h - 1},
                            {x + 2, y + 2},      {x + w - 3, y + h - 3}};
  /* the pill: its middle and the middle of each rounded end */
  const int inside[][2] = {{x + w / 2, y + h / 2}, {x + 4, y + h / 2}, {x + w - 5, y + h / 2}};
  GString *bad = g_string_new(NULL);
  for (size_t i = 0; i < G_N_ELEMENTS(outside); i++) {
    const guint32 c = pixel_at(pb, outside[i][0], outside[i][1]);
    if (c != ROOT_RGB) g_string_append_printf(bad, " (%d,%d)=#%06x not the desktop;", outside[i][0], outside[i][1], c);
  }
  for (size_t i = 0; i < G_N_ELEMENTS(inside); i++) {
    const guint32 c = pixel_at(pb, inside[i][0], inside[i][1]);
    if (c == ROOT_RGB || c == 0) g_string_append_printf(bad, " (%d,%d)=#%06x not the pill;", inside[i][0], inside[i][1], c);
  }
  char detail[64];
  snprintf(detail, sizeof detail, "composited=%d window=%dx%d+%d+%d",
           gdk_screen_is_composited(gdk_window_get_screen(win)) ? 1 : 0, w, h, x, y);
  if (bad->len) {
    g_string_append_printf(bad, " %s", detail);
    line("SHAPE bad%s", bad->str);
  } else {
    line("SHAPE ok %s", detail);
  }
  g_string_free(bad, TRUE);
  g_object_unref(pb);
}

// The screen while the overlay shows "Listening" with its level bars.
static gboolean take_shot(gpointer data) {
  (void)data;
  if (shot_taken) return G_SOURCE_REMOVE;
  shot_taken = TRUE;
  check_shape();
  const char *path = g_getenv("ZDV_E2E_SHOT");
  if (path && *path) page_screenshot(path, NULL);
  return G_SOURCE_REMOVE;
}

static void got_states(const char *r) {
  poll_pending = FALSE;
  if (strncmp(r, "error:", 6) == 0 || !*r) return;
  /* "volume|state1,state2,…" of what arrived since the last look */
  const char *bar = strchr(r, '|');
  if (!bar) return;
  if (r[0] == '1') {
    line("VOLUME%s", "");
    g_timeout_add(800, take_shot, NULL);
  }
  char **states = g_strsplit(bar + 1, ",", -1);
  for (char **s = states; *s; s++) {
    if (!**s) continue;
    line("STATE %s", *s);
  }
  g_strfreev(states);
}

static gboolean ask_pending;
static void answered(const char *r) {
  ask_pending = FALSE;
  /* one line per answer */
  char *flat = g_strdup(r);
  for (char *c = flat; *c; c++)
    if (*c == '\n' || *c == '\r') *c = ' ';
  line("ANSWER %s", flat);
  g_free(flat);
}

/* The test's question for the main page, if one waits: taken away, then run. */
static void ask_main(void) {
  if (ask_pending) return;
  char *path = g_strdup_printf("%s.ask", g_getenv("ZDV_E2E_OUT"));
  gchar *body = NULL;
  if (g_file_get_contents(path, &body, NULL, NULL) && g_unlink(path) == 0) {
    ask_pending = TRUE;
    js(MAIN, body, answered);
  }
  g_free(body);
  g_free(path);
}

static gboolean watch(gpointer data) {
  (void)data;
  GtkWidget *top = gtk_widget_get_toplevel(GTK_WIDGET(views[OVERLAY]));
  int visible = gtk_widget_get_visible(top);
  int focus = gtk_window_is_active(GTK_WINDOW(top)) || gtk_window_has_toplevel_focus(GTK_WINDOW(top));
  if (visible != last_visible || focus != last_focus) {
    char detail[64];
    snprintf(detail, sizeof detail, "visible=%d focus=%d", visible, focus);
    line("OVERLAY %s", detail);
    last_visible = visible;
    last_focus = focus;
  }
  if (!poll_pending && webkit_web_view_get_uri(views[OVERLAY])) {  /* its page has started */
    poll_pending = TRUE;
    js(OVERLAY,
       "const w = window.__zdvE2e; const s = w.states.splice(0); const v = w.volume && !w.told ? 1 : 0;"
       "if (v) w.told = true; return v + '|' + s.join(',');",
       got_states);
  }
  ask_main();
  char *flag = g_strdup_printf("%s.check", g_getenv("ZDV_E2E_OUT"));
  gboolean check = g_file_test(flag, G_FILE_TEST_EXISTS);
  g_free(flag);
  if (check) {
    next();
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

/* ---- the steps ------------------------------------------------------------------------------------------- */

static gboolean wait_workspace(gpointer data);

static void signed_in_checked(const char *r) {
  if (strcmp(r, "yes") == 0) {
    g_timeout_add(1000, next_later, NULL); /* let the pipeline's subscriptions settle */
    return;
  }
  if (g_get_monotonic_time() - started > 60 * G_USEC_PER_SEC) fail("the main page did not sign in within 60 s");
  g_timeout_add(200, wait_workspace, NULL);
}

static gboolean wait_workspace(gpointer data) {
  (void)data;
  js(MAIN,
     "return document.readyState === 'complete' && window.__zdv && typeof window.__zdv.dispatch === 'function'"
     " && document.querySelector('.zdv-app.is-workspace') ? 'yes' : 'no';",
     signed_in_checked);
  return G_SOURCE_REMOVE;
}

static void step_done(const char *r) {
  if (strncmp(r, "ok", 2) != 0) {
    char *why = g_strdup_printf("step %d answered %s", step - 1, r);
    fail(why);
  }
  next();
}

static void history_read(const char *r) {
  line("HISTORY %s", r);
  next();
}

static void quit_sent(const char *r) { (void)r; }

static void next(void) {
  switch (step++) {
    case 0: {
      /* finish onboarding and hand the test user's tokens over, then start the page anew */
      gchar *tokens = NULL;
      if (!g_file_get_contents(g_getenv("ZDV_E2E_TOKENS"), &tokens, NULL, NULL)) fail("no tokens file");
      gchar *body = g_strdup_printf(
          IPC "const t = %s;"
          "const c = await ipc.postMessage({cmd: 'load_config', args: {}});"
          "c.onboarding_complete = true;"
          "await ipc.postMessage({cmd: 'save_config', args: {config: c}});"
          "await ipc.postMessage({cmd: 'save_session', args: {accessToken: t.access_token,"
          "  refreshToken: t.refresh_token, email: t.email}});"
          "setTimeout(() => location.reload(), 0); return 'ok';",
          tokens);
      js(MAIN, body, step_done);
      g_free(body);
      g_free(tokens);
      break;
    }
    case 1:
      g_timeout_add(500, wait_workspace, NULL);
      break;
    case 2: {
      /* runs after the program's own start script (which sets window.__zdv's label) and before the
       * page's bridge, whose dispatch it wraps as the bridge installs it */
      WebKitUserScript *watch = webkit_user_script_new(
          "(() => { const w = window.__zdvE2e = {states: [], volume: false, told: false};"
          "  const z = window.__zdv = window.__zdv || {}; let d;"
          "  const wrapped = (e, p) => {"
          "    if (e === 'overlay-state') w.states.push(String(p));"
          "    if (e === 'overlay-volume') w.volume = true;"
          "    d(e, p); };"
          "  Object.defineProperty(z, 'dispatch', {configurable: true, get: () => d && wrapped, set: (f) => { d = f; }});"
          "})();",
          WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
      webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(views[OVERLAY]), watch);
      webkit_user_script_unref(watch);
      step_done("ok");
      break;
    }
    case 3:
      js(MAIN, IPC "await ipc.postMessage({cmd: 'plugin:window|hide', args: {}}); return 'ok';", step_done);
      break;
    case 4:
      paint_root();
      line("READY%s", "");
      g_timeout_add(20, watch, NULL);
      break;
    case 5:
      js(MAIN, IPC "return JSON.stringify(await ipc.postMessage({cmd: 'get_history', args: {}}));", history_read);
      break;
    default:
      line("DONE%s", "");
      js(MAIN, IPC "ipc.postMessage({cmd: 'plugin:process|exit', args: {code: 0}}); return 'sent';", quit_sent);
      break;
  }
}

/* ---- waiting for the pages ------------------------------------------------------------------------------ */

static int probes;
static gboolean ready[VIEWS];

static void probed(GObject *obj, GAsyncResult *res, gpointer data) {
  probes--;
  JSCValue *v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(obj), res, NULL);
  if (!v) return;
  if (jsc_value_to_boolean(v)) ready[GPOINTER_TO_INT(data)] = TRUE;
  g_object_unref(v);
}

static gboolean tick(gpointer data) {
  (void)data;
  if (g_get_monotonic_time() - started > 60 * G_USEC_PER_SEC)
    fail(ready[MAIN] ? "no overlay window within 60 s" : "the pages did not load within 60 s");
  if (probes > 0) return G_SOURCE_CONTINUE;
  page_find_views(views);
  if (ready[MAIN]) {
    /* the other windows are made once the main page has said it is ready */
    views[OVERLAY] = page_view_titled("Zandorvine Overlay");
    if (!views[OVERLAY]) return G_SOURCE_CONTINUE;
    if (webkit_web_view_get_uri(views[OVERLAY])) fail("the overlay's page loaded before the window was first shown");
    next();
    return G_SOURCE_REMOVE;
  }
  for (int i = 0; i < VIEWS; i++) {
    if (!views[i] || ready[i]) continue;
    probes++;
    webkit_web_view_call_async_javascript_function(
        views[i],
        "return document.readyState === 'complete' && !!window.__zdv"
        " && typeof window.__zdv.dispatch === 'function' && !!document.getElementById('root');",
        -1, NULL, NULL, NULL, NULL, probed, GINT_TO_POINTER(i));
  }
  return G_SOURCE_CONTINUE;
}

G_MODULE_EXPORT void gtk_module_init(gint *argc, gchar ***argv) {
  (void)argc;
  (void)argv;
  const char *path = g_getenv("ZDV_E2E_OUT");
  if (!path || !*path) return;
  if (!page_in_program()) return;
  out = fopen(path, "w");
  if (!out) return;
  started = g_get_monotonic_time();
  g_timeout_add(100, tick, NULL);
}
