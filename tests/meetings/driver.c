/* Lets the meeting, Google and interview end-to-end tests (tests/meeting_e2e.sh, tests/google_e2e.sh,
 * tests/interview_e2e.sh, through tests/e2e/pages.sh) reach into the real program's pages from inside its
 * process (a GTK module loaded through GTK_MODULES): the test asks, one request at a time, through files in
 * the folder $ZDV_E2E_DIR, and the journey's steps stay in the test script.
 *
 *   request  $ZDV_E2E_DIR/req (written whole, then renamed into place): a first line "<kind> <page>",
 *            then the body; <page> is main, overlay or copilot (a page that has not loaded yet is
 *            "error:no such page on the screen")
 *              js <page>            the body runs as an async function in that page; its value answers
 *              origin <page>        the screen position of the page's top-left corner, "<x> <y>"
 *              shot -               a PNG of the whole screen at the path in the body; "ok"
 *              shot <page>          a PNG of what the screen shows where that page's window is, at the path
 *                                   in the body's first line; with a second line "<x> <y> <width> <height>",
 *                                   of that part of the page only (in the page's pixels); "ok"
 *              tooltip -            "shown" while the window system shows a tooltip of the program's, else "none"
 *   answer   $ZDV_E2E_DIR/res (written whole): the answer's text, or "error:<why>"
 *
 * $ZDV_E2E_DIR/ready appears once the main page has loaded and its bridge is there. */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <glib/gstdio.h>

#include "../gtk_driver/pages.h"

static WebKitWebView *views[PAGES];
static const char *dir;
static gboolean busy, ready;

static void answer(const char *text) {
  char *path = g_build_filename(dir, "res", NULL);
  GError *err = NULL;
  if (!g_file_set_contents(path, text, -1, &err)) {
    fprintf(stderr, "meeting driver: cannot write %s: %s\n", path, err->message);
    g_error_free(err);
  }
  g_free(path);
  busy = FALSE;
}

static void js_answered(const char *result) { answer(result); }

static int page_named(const char *name) {
  if (strcmp(name, "main") == 0) return PAGE_MAIN;
  if (strcmp(name, "overlay") == 0) return PAGE_OVERLAY;
  if (strcmp(name, "copilot") == 0) return PAGE_COPILOT;
  return -1;
}

/* A tooltip of any of the program's windows is on the screen: GTK draws each in a window of its own. */
static gboolean tooltip_shown(void) {
  GList *all = gtk_window_list_toplevels();
  gboolean shown = FALSE;
  for (GList *w = all; w && !shown; w = w->next)
    shown = strcmp(G_OBJECT_TYPE_NAME(w->data), "GtkTooltipWindow") == 0 && gtk_widget_get_mapped(GTK_WIDGET(w->data));
  g_list_free(all);
  return shown;
}

static void handle(char *request) {
  char *body = strchr(request, '\n');
  if (body) *body++ = '\0';
  else body = "";
  char kind[16] = "", page[16] = "";
  if (sscanf(request, "%15s %15s", kind, page) != 2) {
    answer("error:a request begins with \"<kind> <page>\"");
    return;
  }
  if (strcmp(kind, "tooltip") == 0) {
    answer(tooltip_shown() ? "shown" : "none");
    return;
  }
  page_find_views(views);
  const int i = page_named(page);
  WebKitWebView *view = i >= 0 ? views[i] : NULL;
  if (strcmp(kind, "shot") == 0 && (strcmp(page, "-") == 0 || view)) {
    GError *err = NULL;
    char *path = g_strdup(body);
    char *part = strchr(path, '\n');
    int x, y, width, height;
    const gboolean clipped = part && sscanf(part, "%d %d %d %d", &x, &y, &width, &height) == 4;
    if (part) *part = '\0';
    g_strstrip(path);
    if (view ? (clipped ? page_screenshot_part(view, x, y, width, height, path, &err) : page_screenshot_window(view, path, &err))
             : page_screenshot(path, &err)) {
      answer("ok");
    } else {
      char *why = g_strdup_printf("error:%s", err ? err->message : "no screenshot");
      answer(why);
      g_free(why);
    }
    if (err) g_error_free(err);
    g_free(path);
  } else if (!view) {
    answer("error:no such page on the screen");
  } else if (strcmp(kind, "js") == 0) {
    page_js(view, body, js_answered);  /* answers when the page's function settles */
  } else if (strcmp(kind, "origin") == 0) {
    GdkWindow *win = gtk_widget_get_window(GTK_WIDGET(view));
    int x = 0, y = 0;
    if (win) gdk_window_get_origin(win, &x, &y);
    char *text = win ? g_strdup_printf("%d %d", x, y) : g_strdup("error:the page has no window");
    answer(text);
    g_free(text);
  } else {
    answer("error:unknown request");
  }
}

static void probed(const char *result) {
  busy = FALSE;
  if (strcmp(result, "true") != 0) return;
  ready = TRUE;
  char *path = g_build_filename(dir, "ready", NULL);
  g_file_set_contents(path, "", 0, NULL);
  g_free(path);
}

static gboolean poll_requests(gpointer data) {
  (void)data;
  if (busy) return G_SOURCE_CONTINUE;
  if (!ready) {
    page_find_views(views);
    if (views[PAGE_MAIN]) {
      busy = TRUE;
      page_js(views[PAGE_MAIN],
              "return document.readyState === 'complete' && !!window.__zdv && !!window.webkit"
              " && typeof window.__zdv.dispatch === 'function';",
              probed);
    }
    return G_SOURCE_CONTINUE;
  }
  char *path = g_build_filename(dir, "req", NULL);
  char *taken = g_build_filename(dir, "req.taken", NULL);
  char *request = NULL;
  /* taken away first: a request is handled once */
  if (g_rename(path, taken) == 0 && g_file_get_contents(taken, &request, NULL, NULL)) {
    busy = TRUE;
    handle(request);
    g_free(request);
  }
  g_free(path);
  g_free(taken);
  return G_SOURCE_CONTINUE;
}

G_MODULE_EXPORT void gtk_module_init(gint *argc, gchar ***argv) {
  (void)argc;
  (void)argv;
  dir = g_getenv("ZDV_E2E_DIR");
  if (!dir || !*dir || !page_in_program()) return;
  g_timeout_add(10, poll_requests, NULL);
}
