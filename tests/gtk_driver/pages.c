/*
 * Finds the web views among GTK's toplevel windows, runs JavaScript in them and takes pictures of
 * them. The window walks free only the list they get, since the windows stay GTK's, and the views
 * handed out are borrowed. JavaScript and snapshot results arrive later from the main loop: the
 * caller's PageDone travels as user data to a finish callback, which gives it a text, starting
 * with "error:" on failure. The screenshots are synchronous instead and read the root window's
 * pixels.
 */
#include "pages.h"

#include <string.h>

/* The hint is tested first because its address may also contain a page name:
   "/index.html?oauth-hint=1" is PAGE_OAUTH_HINT, not PAGE_MAIN. An address that matches nothing
   gives -1. */
static int page_of(const char *uri) {
  if (strstr(uri, "oauth-hint=1")) return PAGE_OAUTH_HINT;
  if (strstr(uri, "/overlay.html")) return PAGE_OVERLAY;
  if (strstr(uri, "/copilot.html")) return PAGE_COPILOT;
  if (strstr(uri, "/index.html")) return PAGE_MAIN;
  return -1;
}

/* The web view a toplevel window holds, or NULL. */
static WebKitWebView *view_of(gpointer toplevel) {
  /* Only the window's direct child counts; a view nested inside another container is not found. */
  GtkWidget *child = GTK_IS_BIN(toplevel) ? gtk_bin_get_child(GTK_BIN(toplevel)) : NULL;
  return child && WEBKIT_IS_WEB_VIEW(child) ? WEBKIT_WEB_VIEW(child) : NULL;
}

/* Writes only the slots of pages it finds, so the caller must clear the array beforehand. If two
   windows show the same page, the later one takes the slot but both are counted. */
int page_find_views(WebKitWebView *views[PAGES]) {
  int found = 0;
  GList *tops = gtk_window_list_toplevels();
  for (GList *l = tops; l; l = l->next) {
    WebKitWebView *view = view_of(l->data);
    const char *uri = view ? webkit_web_view_get_uri(view) : NULL;
    int i = uri ? page_of(uri) : -1;
    if (i < 0) continue;
    views[i] = view;
    found++;
  }
  g_list_free(tops);
  return found;
}

/* Unlike page_find_views, this also counts views that have no address yet or show an unknown page. */
int page_view_windows(void) {
  int n = 0;
  GList *tops = gtk_window_list_toplevels();
  for (GList *l = tops; l; l = l->next) n += view_of(l->data) != NULL;
  g_list_free(tops);
  return n;
}

/* Showing a toplevel realizes and maps it, and hiding only unmaps it, so the window stays
   realized. Each window handled here ends up hidden, even if it was visible before. */
int page_show_unloaded(void) {
  int shown = 0;
  GList *tops = gtk_window_list_toplevels();
  for (GList *l = tops; l; l = l->next) {
    WebKitWebView *view = view_of(l->data);
    if (!view || webkit_web_view_get_uri(view)) continue;
    gtk_widget_show(GTK_WIDGET(l->data));
    gtk_widget_hide(GTK_WIDGET(l->data));
    shown++;
  }
  g_list_free(tops);
  return shown;
}

WebKitWebView *page_view_titled(const char *title) {
  WebKitWebView *found = NULL;
  GList *tops = gtk_window_list_toplevels();
  for (GList *l = tops; l && !found; l = l->next) {
    WebKitWebView *view = view_of(l->data);
    /* g_strcmp0 accepts NULL, so a window without a title is compared without crashing. */
    if (view && g_strcmp0(gtk_window_get_title(GTK_WINDOW(l->data)), title) == 0) found = view;
  }
  g_list_free(tops);
  return found;
}

/* The text is freed as soon as the PageDone call returns, so a receiver that needs it longer must
   copy it. */
static void js_done(GObject *obj, GAsyncResult *res, gpointer data) {
  GError *err = NULL;
  JSCValue *v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(obj), res, &err);
  char *text = v ? jsc_value_to_string(v) : g_strdup_printf("error:%s", err ? err->message : "?");
  if (v) g_object_unref(v);
  if (err) g_error_free(err);
  ((PageDone)data)(text);
  g_free(text);
}

/* The body is run as the body of an async function, so it needs a return statement to give a
   result and may use await. The -1 says that it ends at its NUL byte. */
void page_js(WebKitWebView *view, const char *body, PageDone done) {
  webkit_web_view_call_async_javascript_function(view, body, -1, NULL, NULL, NULL, NULL, js_done, (gpointer)done);
}

/* Cairo delivers the PNG in pieces; appending copies each one, so its buffer isn't needed
   afterwards. */
static cairo_status_t png_piece(void *closure, const unsigned char *data, unsigned int length) {
  g_byte_array_append((GByteArray *)closure, data, length);
  return CAIRO_STATUS_SUCCESS;
}

/* On success the text is the bare base64 of the PNG, with no data-URL prefix. It is valid only
   during the PageDone call. */
static void snapshot_done(GObject *obj, GAsyncResult *res, gpointer data) {
  GError *err = NULL;
  cairo_surface_t *surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(obj), res, &err);
  char *text = NULL;
  if (surface) {
    GByteArray *png = g_byte_array_new();
    if (cairo_surface_write_to_png_stream(surface, png_piece, png) == CAIRO_STATUS_SUCCESS)
      text = g_base64_encode(png->data, png->len);
    else
      text = g_strdup("error:the snapshot could not be written as PNG");
    g_byte_array_unref(png);
    cairo_surface_destroy(surface);
  } else {
    text = g_strdup_printf("error:%s", err ? err->message : "no snapshot");
  }
  if (err) g_error_free(err);
  ((PageDone)data)(text);
  g_free(text);
}

void page_snapshot(WebKitWebView *view, PageDone done) {
  webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, NULL, snapshot_done,
                               (gpointer)done);
}

static gboolean save_screen_area(int x, int y, int width, int height, const char *path, GError **error) {
  /* An empty or negative size is turned into the "no image" error here, so callers can pass the
     result of clipping without checking it. */
  GdkPixbuf *pb = width > 0 && height > 0 ? gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, width, height) : NULL;
  if (!pb) {
    g_set_error_literal(error, G_FILE_ERROR, G_FILE_ERROR_FAILED, "no image");
    return FALSE;
  }
  gboolean ok = gdk_pixbuf_save(pb, path, "png", error, NULL);
  g_object_unref(pb);
  return ok;
}

gboolean page_screenshot(const char *path, GError **error) {
  GdkWindow *root = gdk_get_default_root_window();
  return save_screen_area(0, 0, gdk_window_get_width(root), gdk_window_get_height(root), path, error);
}

/* The part x, y, width × height of the window `win` (from its top-left corner), as far as it is on the screen. */
static gboolean save_window_area(GdkWindow *win, int x, int y, int width, int height, const char *path, GError **error) {
  /* A widget that isn't realized has no GdkWindow, so NULL is an expected input here. */
  if (!win || !gdk_window_is_viewable(win)) {
    g_set_error_literal(error, G_FILE_ERROR, G_FILE_ERROR_FAILED, "the page's window is not on the screen");
    return FALSE;
  }
  GdkWindow *root = gdk_get_default_root_window();
  int left = 0, top = 0;
  gdk_window_get_origin(win, &left, &top);
  left += x;
  top += y;
  /* The right and bottom edges are worked out before left and top are raised to 0. A 100-wide
     window at -20 then gives right 80 and a width of 80; raising left first would take in 20
     pixels beyond the window. */
  const int right = MIN(left + width, gdk_window_get_width(root)), bottom = MIN(top + height, gdk_window_get_height(root));
  left = MAX(left, 0);
  top = MAX(top, 0);
  return save_screen_area(left, top, right - left, bottom - top, path, error);
}

/* Takes the whole toplevel window, not just the view. The sizes fall back to 0 without a
   GdkWindow, and save_window_area then reports the error. */
gboolean page_screenshot_window(WebKitWebView *view, const char *path, GError **error) {
  GdkWindow *win = gtk_widget_get_window(gtk_widget_get_toplevel(GTK_WIDGET(view)));
  return save_window_area(win, 0, 0, win ? gdk_window_get_width(win) : 0, win ? gdk_window_get_height(win) : 0, path, error);
}

gboolean page_screenshot_part(WebKitWebView *view, int x, int y, int width, int height, const char *path, GError **error) {
  /* Here the view's own GdkWindow is used, so x and y count from that window's corner rather than
     the toplevel's. */
  return save_window_area(gtk_widget_get_window(GTK_WIDGET(view)), x, y, width, height, path, error);
}

/* The program name may be unset, and g_strcmp0 then simply yields FALSE. */
gboolean page_in_program(void) { return g_strcmp0(g_get_prgname(), "zandorvine") == 0; }
