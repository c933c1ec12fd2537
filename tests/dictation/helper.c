/* The other side of the dictation end-to-end test: an ordinary application with one text field, and
 * a way to type keys as a person would (XTest, from a client of its own).
 *
 *   zdv_dictation_helper field <dir>
 *       A window with one focused text field. It puts "former clipboard text" on the clipboard and
 *       "former primary text" on the primary selection at start, writes its window id to <dir>/xid once
 *       mapped, the field's text to <dir>/text after every change, and on SIGUSR1 the current texts of
 *       the clipboard and the primary selection to <dir>/clipboard and <dir>/primary. After SIGUSR2
 *       (answered with <dir>/copy-armed) the field's next change copies "copied meanwhile" to the
 *       clipboard, as a user's copy right after a paste landed, and writes <dir>/copied. Ends on SIGTERM.
 *   zdv_dictation_helper keys (+KEYSYM | -KEYSYM | @MILLISECONDS)...
 *       Presses (+) and releases (-) keys by keysym name, pausing at @; e.g. +Control_L +space -space. */

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define FORMER_CLIPBOARD "former clipboard text"
#define FORMER_PRIMARY "former primary text"
#define COPIED_MEANWHILE "copied meanwhile"

static const char *dir;
static gboolean copy_on_change;

/* Whole-file writes, so a reader never sees half a text. */
static void write_file(const char *name, const char *text) {
  char *path = g_build_filename(dir, name, NULL);
  GError *err = NULL;
  if (!g_file_set_contents(path, text, -1, &err)) {
    fprintf(stderr, "helper: cannot write %s: %s\n", path, err->message);
    g_error_free(err);
  }
  g_free(path);
}

static void changed(GtkEditable *entry, gpointer data) {
  (void)data;
  write_file("text", gtk_entry_get_text(GTK_ENTRY(entry)));
  if (copy_on_change) {
    copy_on_change = FALSE;
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), COPIED_MEANWHILE, -1);
    write_file("copied", COPIED_MEANWHILE);
  }
}

static void got_text(GtkClipboard *board, const gchar *text, gpointer file) {
  (void)board;
  write_file(file, text ? text : "(no text)");
}

static gboolean on_usr1(gpointer data) {
  (void)data;
  gtk_clipboard_request_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), got_text, "clipboard");
  gtk_clipboard_request_text(gtk_clipboard_get(GDK_SELECTION_PRIMARY), got_text, "primary");
  return G_SOURCE_CONTINUE;
}

static gboolean on_usr2(gpointer data) {
  (void)data;
  copy_on_change = TRUE;
  write_file("copy-armed", "");
  return G_SOURCE_CONTINUE;
}

static gboolean on_term(gpointer data) {
  (void)data;
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

static gboolean mapped(GtkWidget *window, GdkEvent *event, gpointer data) {
  (void)event;
  (void)data;
  char id[32];
  snprintf(id, sizeof id, "0x%lx", (unsigned long)gdk_x11_window_get_xid(gtk_widget_get_window(window)));
  write_file("xid", id);
  return FALSE;
}

static int field(void) {
  if (!gtk_init_check(NULL, NULL)) {
    fprintf(stderr, "helper: no display\n");
    return 1;
  }
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Dictation target");
  gtk_window_set_default_size(GTK_WINDOW(window), 480, 80);
  gtk_window_move(GTK_WINDOW(window), 100, 100);
  GtkWidget *entry = gtk_entry_new();
  gtk_container_add(GTK_CONTAINER(window), entry);
  g_signal_connect(entry, "changed", G_CALLBACK(changed), NULL);
  g_signal_connect(window, "map-event", G_CALLBACK(mapped), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), FORMER_CLIPBOARD, -1);
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_PRIMARY), FORMER_PRIMARY, -1);
  g_unix_signal_add(SIGUSR1, on_usr1, NULL);
  g_unix_signal_add(SIGUSR2, on_usr2, NULL);
  g_unix_signal_add(SIGTERM, on_term, NULL);
  write_file("text", "");
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(entry);
  gtk_main();
  return 0;
}

static int keys(int argc, char **argv) {
  Display *dpy = XOpenDisplay(NULL);
  if (!dpy) {
    fprintf(stderr, "helper: no display\n");
    return 1;
  }
  for (int i = 0; i < argc; i++) {
    const char *step = argv[i];
    if (step[0] == '@') {
      XSync(dpy, False);
      usleep((useconds_t)atoi(step + 1) * 1000);
      continue;
    }
    if ((step[0] != '+' && step[0] != '-') || !step[1]) {
      fprintf(stderr, "helper: bad key step %s\n", step);
      return 2;
    }
    KeySym sym = XStringToKeysym(step + 1);
    KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(dpy, sym);
    if (!code) {
      fprintf(stderr, "helper: no key for %s\n", step + 1);
      return 2;
    }
    XTestFakeKeyEvent(dpy, code, step[0] == '+', CurrentTime);
    XSync(dpy, False);
  }
  XCloseDisplay(dpy);
  return 0;
}

int main(int argc, char **argv) {
  if (argc >= 3 && strcmp(argv[1], "field") == 0) {
    dir = argv[2];
    g_set_prgname("zdv-textfield");
    return field();
  }
  if (argc >= 2 && strcmp(argv[1], "keys") == 0) return keys(argc - 2, argv + 2);
  fprintf(stderr, "usage: zdv_dictation_helper field <dir> | keys (+KEYSYM|-KEYSYM|@MS)...\n");
  return 2;
}
