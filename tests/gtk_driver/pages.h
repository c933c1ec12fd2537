/* What the GTK modules that drive the real program from inside its process (the smoke test, the shell
 * benchmark and the dictation end-to-end test) share: finding the program's web views, running script in
 * a page, and a screenshot of the whole screen. */
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

/* The program's pages, as indices into the array page_find_views fills. */
enum { PAGE_MAIN, PAGE_OVERLAY, PAGE_COPILOT, PAGE_OAUTH_HINT, PAGES };

/* Puts each loaded web view of the program's windows at its page's index (others are left as they are);
 * answers how many were found. */
int page_find_views(WebKitWebView *views[PAGES]);

/* How many of the program's windows hold a web view, with a page or not yet. */
int page_view_windows(void);

/* The windows whose page loads on their first show (the overlay, the copilot and the sign-in helper) and
 * that have no page yet: shows and hides each at once, which starts its page. Answers how many there were. */
int page_show_unloaded(void);

/* The web view of the window with this title, whether its page has loaded or not; NULL when there is none. */
WebKitWebView *page_view_titled(const char *title);

/* Runs `body` as the body of an async function in the view's page; `done` gets the result as text, or
 * "error:<message>". */
typedef void (*PageDone)(const char *result);
void page_js(WebKitWebView *view, const char *body, PageDone done);

/* What the view's page draws in its viewport, as a PNG in base64; `done` gets it, or "error:<message>". */
void page_snapshot(WebKitWebView *view, PageDone done);

/* The whole screen as a PNG at `path`. */
gboolean page_screenshot(const char *path, GError **error);

/* What the screen shows where the view's window is (as far as it is on the screen), as a PNG at `path`. */
gboolean page_screenshot_window(WebKitWebView *view, const char *path, GError **error);

/* What the screen shows of the rectangle x, y, width × height of the view's page (in the page's pixels, from
 * its top-left corner; as far as it is on the screen), as a PNG at `path`. */
gboolean page_screenshot_part(WebKitWebView *view, int x, int y, int width, int height, const char *path, GError **error);

/* GTK modules are loaded into web processes too: only the program itself is to be driven. */
gboolean page_in_program(void);
