/* Drives the real program's pages from inside its process, loaded as a GTK module (GTK_MODULES).
 * It finds the four web views, waits until the main page has rendered (the overlay, the copilot and the
 * sign-in helper load theirs on first show: it checks they have none yet, then shows them and waits for
 * all four), runs checks or measurements through
 * each page's own bridge (window.__zdv.call, as the pages' invoke() calls it), writes one
 * line per result to $ZDV_DRIVER_OUT, and ends the program through the page's process exit command.
 *
 *   ZDV_DRIVER_MODE  "smoke" (default), "bench", "hold", "close" (once the pages are loaded, asks to
 *                    close the main window as its close button does, and nothing else: with no tray host
 *                    that quits), or "copilot" (two clones spawned at once from the copilot page, their
 *                    windows checked, then both closed from that page; a third spawned, its page's
 *                    layout checked in its shown window, that closes itself from its own page; then the
 *                    primary copilot window shown, where the focus is on opening and after each action,
 *                    and the placeholders' contrast there and in the main page, in both themes)
 *   ZDV_DRIVER_OUT   result file: "PASS <name> <detail>" / "FAIL <name> <detail>" / "BENCH <name> <value>"
 *   ZDV_DRIVER_COLOUR  the page checks' colour measures (ui/e2e/colour.js), for the copilot mode
 *   ZDV_DRIVER_SHOT  PNG of the whole screen, taken in smoke mode
 * In bench mode it waits for the file "$ZDV_DRIVER_OUT.quit" before it ends the program, so the caller
 * can measure the loaded program first; it also waits, after writing COUNT (the program at rest, the main page
 * loaded), for "$ZDV_DRIVER_OUT.counted", after COUNTALL (all four pages loaded) for
 * "$ZDV_DRIVER_OUT.allcounted" before its round trips and, after writing PIN, for "$ZDV_DRIVER_OUT.pinned" before the last one. In hold mode it stores an item in the main page's local storage,
 * writes "LOADED <pid>" and leaves the program running (the caller ends it, e.g. with a signal). */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../gtk_driver/pages.h"

#define LABELS PAGES
static const char *labels[LABELS] = {"main", "overlay", "copilot", "oauth_hint"};
static WebKitWebView *views[LABELS];
static gboolean ready[LABELS];
static FILE *out;
static gint64 started;
static int step;
static gboolean bench, hold;
static gboolean close_mode;
static gboolean copilot_mode;
static int probes_pending;
/* the pages tick() waits for: at first those loaded at start, then all four */
static int wanted = 1 << PAGE_MAIN;
static void wait_pages(void);

static void finish_fail(const char *why) {
  fprintf(out, "FAIL driver %s\n", why);
  fflush(out);
  exit(3);
}

static int index_of(const char *label) {
  for (int i = 0; i < LABELS; i++)
    if (label && strcmp(label, labels[i]) == 0) return i;
  return -1;
}

typedef PageDone Done;

static void run_js(int view, const char *body, Done done) { page_js(views[view], body, done); }

/* the page's own bridge call: an answer that comes after the native handler returned arrives by script */
#define IPC "const ipc = {postMessage: (m) => window.__zdv.call(m.cmd, m.args)};"
#define CATCHING(call) \
  "try { const r = await " call "; return 'resolved:' + JSON.stringify(r); }" \
  " catch (e) { return 'rejected:' + (e && e.message !== undefined ? e.message : String(e)); }"

static void next_step(void);

static void expect(const char *name, const char *result, const char *wanted, gboolean exact) {
  gboolean ok = exact ? strcmp(result, wanted) == 0 : strstr(result, wanted) != NULL;
  fprintf(out, "%s %s %s\n", ok ? "PASS" : "FAIL", name, result);
  fflush(out);
}

/* ---- smoke ------------------------------------------------------------------------------------------ */

static void got_command(const char *r) {
  expect("main-command", r, "\"os\":\"linux\"", FALSE);
  next_step();
}
static void got_refusal(const char *r) {
  expect("overlay-refused", r, "rejected:This action is not available from this window.", TRUE);
  next_step();
}
static void got_csp(const char *r) {
  expect("csp-inline-blocked", r, "blocked+reported", TRUE);
  next_step();
}
static void got_acl(const char *r) {
  expect("oauth-hint-acl", r, "rejected:Command plugin:window|show not allowed by ACL", TRUE);
  next_step();
}
static void got_listen(const char *r) {
  if (strcmp(r, "ok") != 0) expect("event-listen", r, "ok", TRUE);
  next_step();
}
static void got_emit(const char *r) {
  if (strncmp(r, "resolved", 8) != 0) expect("event-emit", r, "resolved", FALSE);
  next_step();
}
static void got_event(const char *r) {
  expect("event-between-windows", r, "{\"n\":7}", TRUE);
  next_step();
}

static gboolean take_shot(gpointer data) {
  (void)data;
  const char *path = g_getenv("ZDV_DRIVER_SHOT");
  if (path && *path) {
    GError *err = NULL;
    gboolean ok = page_screenshot(path, &err);
    fprintf(out, "%s screenshot %s\n", ok ? "PASS" : "FAIL", ok ? path : (err ? err->message : "no image"));
    if (err) g_error_free(err);
  }
  next_step();
  return G_SOURCE_REMOVE;
}

static void quit_sent(const char *r) { (void)r; }

/* A second start while main is hidden: it must end at once with 0 and bring main back. */
static GtkWidget *main_toplevel(void) { return gtk_widget_get_toplevel(GTK_WIDGET(views[0])); }

static gboolean check_shown(gpointer data) {
  int status = GPOINTER_TO_INT(data);
  gboolean visible = gtk_widget_get_visible(main_toplevel());
  fprintf(out, "%s second-start-shows-main exit=%d visible=%d\n", status == 0 && visible ? "PASS" : "FAIL", status,
          visible);
  fflush(out);
  next_step();
  return G_SOURCE_REMOVE;
}

static void second_ended(GPid pid, gint status, gpointer data) {
  (void)data;
  g_spawn_close_pid(pid);
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  g_timeout_add(200, check_shown, GINT_TO_POINTER(code));
}

static void main_hidden(const char *r) {
  if (strncmp(r, "resolved", 8) != 0 || gtk_widget_get_visible(main_toplevel())) {
    fprintf(out, "FAIL second-start-shows-main hide=%s\n", r);
    fflush(out);
    next_step();
    return;
  }
  char *exe = g_file_read_link("/proc/self/exe", NULL);
  char *argv[] = {exe, NULL};
  char **env = g_environ_unsetenv(g_get_environ(), "GTK_MODULES");
  GPid pid;
  GError *err = NULL;
  if (!g_spawn_async(NULL, argv, env, G_SPAWN_DO_NOT_REAP_CHILD, NULL, NULL, &pid, &err)) {
    fprintf(out, "FAIL second-start-shows-main spawn=%s\n", err ? err->message : "?");
    fflush(out);
    next_step();
  } else {
    g_child_watch_add(pid, second_ended, NULL);
  }
  if (err) g_error_free(err);
  g_strfreev(env);
  g_free(exe);
}

/* The sign-in helper window through the real shell: shown from its parking place it goes to the top right
   of the main window's monitor (1280 x 1024: 940, 81), not to the fallback place (200, 80) of a window on
   no monitor; shown again, to the same place; hidden, it is parked again. */
static GString *hint_seen;
static void hint_step(const char *r);
static void note_hint(void) {
  GtkWidget *w = gtk_widget_get_toplevel(GTK_WIDGET(views[3]));
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(w), &x, &y);
  g_string_append_printf(hint_seen, "%s%d@%d,%d", hint_seen->len ? " " : "", gtk_widget_get_visible(w), x, y);
}
static gboolean hint_after(gpointer data) {
  int stage = GPOINTER_TO_INT(data);
  note_hint();
  if (stage == 0)
    run_js(0, IPC CATCHING("ipc.postMessage({cmd: 'show_oauth_hint_window', args: {}})"), hint_step);
  else if (stage == 1)
    run_js(0, IPC CATCHING("ipc.postMessage({cmd: 'hide_oauth_hint_window', args: {}})"), hint_step);
  else {
    expect("oauth-hint-window", hint_seen->str, "1@940,81 1@940,81 0@-10000,-10000", TRUE);
    next_step();
  }
  return G_SOURCE_REMOVE;
}
static int hint_stage;
static void hint_step(const char *r) {
  if (strncmp(r, "resolved", 8) != 0) g_string_append_printf(hint_seen, " [%s]", r);
  g_timeout_add(300, hint_after, GINT_TO_POINTER(hint_stage++));
}

static void smoke_step(void) {
  switch (step++) {
    case -1:
      wait_pages();
      break;
    case 0:
      run_js(0, IPC "const r = await ipc.postMessage({cmd: 'get_platform_capabilities', args: {}});"
                    "return JSON.stringify(r);", got_command);
      break;
    case 1:
      run_js(1, IPC CATCHING("ipc.postMessage({cmd: 'get_permission_status', args: {}})"), got_refusal);
      break;
    case 2:
      run_js(0, "let violated = false;"
                "document.addEventListener('securitypolicyviolation', () => { violated = true; });"
                "const s = document.createElement('script'); s.textContent = 'window.__zdvInlineRan = true;';"
                "document.head.appendChild(s);"
                "await new Promise(r => setTimeout(r, 200));"
                "return (window.__zdvInlineRan ? 'ran' : 'blocked') + (violated ? '+reported' : '');",
             got_csp);
      break;
    case 3:
      run_js(3, IPC CATCHING("ipc.postMessage({cmd: 'plugin:window|show', args: {}})"), got_acl);
      break;
    case 4:
      run_js(0, IPC "const d = window.__zdv.dispatch; window.__zdvPing = null;"
                    "window.__zdv.dispatch = (e, p) => { if (e === 'smoke-ping') window.__zdvPing = p; d(e, p); };"
                    "await ipc.postMessage({cmd: 'plugin:event|listen', args: {event: 'smoke-ping', id: 900001}});"
                    "return 'ok';",
             got_listen);
      break;
    case 5:
      run_js(2, IPC CATCHING("ipc.postMessage({cmd: 'plugin:event|emit_to', args: {target: 'main', event: "
                             "'smoke-ping', payload: {n: 7}}})"),
             got_emit);
      break;
    case 6:
      run_js(0, "for (let i = 0; i < 100 && window.__zdvPing === null; i++) await new Promise(r => setTimeout(r, 20));"
                "return JSON.stringify(window.__zdvPing);",
             got_event);
      break;
    case 7:
      run_js(0, IPC CATCHING("ipc.postMessage({cmd: 'plugin:window|hide', args: {}})"), main_hidden);
      break;
    case 8:
      g_timeout_add(300, take_shot, NULL);
      break;
    case 9:
      hint_seen = g_string_new("");
      run_js(0, IPC CATCHING("ipc.postMessage({cmd: 'show_oauth_hint_window', args: {}})"), hint_step);
      break;
    default:
      fprintf(out, "DONE\n");
      fflush(out);
      run_js(0, IPC "ipc.postMessage({cmd: 'plugin:process|exit', args: {code: 0}}); return 'sent';", quit_sent);
      break;
  }
}

/* ---- bench ------------------------------------------------------------------------------------------ */

#define ROUND_TRIP(cmd)                                                                              \
  IPC "const call = () => ipc.postMessage({cmd: '" cmd "', args: {}});"                              \
  "for (let i = 0; i < 50; i++) await call();"                                                       \
  "const samples = [];"                                                                              \
  "for (let s = 0; s < 21; s++) { const a = performance.now();"                                      \
  "  for (let i = 0; i < 200; i++) await call();"                                                    \
  "  samples.push((performance.now() - a) / 200); }"                                                 \
  "samples.sort((x, y) => x - y); return samples[10].toFixed(4);"

static void got_rt(const char *name, const char *r) {
  fprintf(out, "BENCH %s %s\n", name, r);
  fflush(out);
  next_step();
}
static void got_timeline(const char *r) { got_rt("main_page_ms", r); }
static void got_rt_getter(const char *r) { got_rt("round_trip_getter_ms", r); }
static void got_rt_record(const char *r) { got_rt("round_trip_record_ms", r); }
static void got_rt_plugin(const char *r) { got_rt("round_trip_plugin_ms", r); }
static void got_rt_getter_pinned(const char *r) { got_rt("round_trip_getter_pinned_ms", r); }

/* Pauses the steps until the caller has made the file "$ZDV_DRIVER_OUT<suffix>": after COUNT it counts
 * the program's memory (before the round trips add to the page's heap), after PIN it pins the program's
 * processes to one processor (the same one as the bare program's). */
static gboolean wait_for(gpointer suffix) {
  char *flag = g_strdup_printf("%s%s", g_getenv("ZDV_DRIVER_OUT"), (const char *)suffix);
  gboolean go = g_file_test(flag, G_FILE_TEST_EXISTS);
  g_free(flag);
  if (!go) return G_SOURCE_CONTINUE;
  next_step();
  return G_SOURCE_REMOVE;
}

static gboolean wait_quit(gpointer data) {
  (void)data;
  char *flag = g_strdup_printf("%s.quit", g_getenv("ZDV_DRIVER_OUT"));
  gboolean go = g_file_test(flag, G_FILE_TEST_EXISTS);
  g_free(flag);
  if (!go) return G_SOURCE_CONTINUE;
  run_js(0, IPC "ipc.postMessage({cmd: 'plugin:process|exit', args: {code: 0}}); return 'sent';", quit_sent);
  return G_SOURCE_REMOVE;
}

static void pause_for(const char *word, const char *suffix) {
  fprintf(out, "%s\n", word);
  fflush(out);
  g_timeout_add(20, wait_for, (gpointer)suffix);
}

static void seeded(const char *r) {
  if (strcmp(r, "ok") != 0) finish_fail(r);
  next_step();
}

static void bench_step(void) {
  switch (step++) {
    case 0:
      /* a settings file as every user has one after the first change, read once more after its time stamp
       * has passed so that the program keeps it */
      run_js(0, IPC "const c = await ipc.postMessage({cmd: 'load_config', args: {}});"
                    "await ipc.postMessage({cmd: 'save_config', args: {config: c}});"
                    "await new Promise(r => setTimeout(r, 100));"
                    "await ipc.postMessage({cmd: 'get_stealth_mode', args: {}}); return 'ok';",
             seeded);
      break;
    case 1:
      /* the main page's own timeline, in ms from the start of its navigation */
      run_js(0, "const n = performance.getEntriesByType('navigation')[0] || {};"
                "const at = (e) => e ? e.startTime.toFixed(1) : '-';"
                "const paint = (name) => at(performance.getEntriesByType('paint').find((p) => p.name === name));"
                "return ['origin=' + Math.round(performance.timeOrigin), 'response=' + (n.responseEnd || 0).toFixed(1), 'dom=' + (n.domInteractive || 0).toFixed(1),"
                "  'loaded=' + (n.domContentLoadedEventEnd || 0).toFixed(1),"
                "  'ready=' + at(performance.getEntriesByName('zdv-ready')[0]),"
                "  'first_paint=' + paint('first-paint'), 'first_contentful_paint=' + paint('first-contentful-paint')].join(' ');",
             got_timeline);
      break;
    case 2:
      pause_for("COUNT", ".counted");
      break;
    case 3:
      wait_pages();
      break;
    case 4:
      pause_for("COUNTALL", ".allcounted");
      break;
    case 5:
      run_js(0, ROUND_TRIP("get_stealth_mode"), got_rt_getter);
      break;
    case 6:
      run_js(0, ROUND_TRIP("get_platform_capabilities"), got_rt_record);
      break;
    case 7:
      run_js(0, ROUND_TRIP("plugin:app|version"), got_rt_plugin);
      break;
    case 8:
      pause_for("PIN", ".pinned");
      break;
    case 9:
      run_js(0, ROUND_TRIP("get_stealth_mode"), got_rt_getter_pinned);
      break;
    default:
      fprintf(out, "LOADED\n");
      fflush(out);
      g_timeout_add(100, wait_quit, NULL);
      break;
  }
}

/* ---- hold ------------------------------------------------------------------------------------------- */

static void stored(const char *r) {
  fprintf(out, "%s local-storage %s\nLOADED %d\n", strcmp(r, "1") == 0 ? "PASS" : "FAIL", r, (int)getpid());
  fflush(out);
}

static void hold_step(void) {
  if (step++ == 0)
    run_js(0, "localStorage.setItem('zdv-driver-hold', '1'); return localStorage.getItem('zdv-driver-hold');", stored);
}

static void close_step(void) {
  /* written first: the program may end before the call's answer comes back */
  fprintf(out, "CLOSE\n");
  fflush(out);
  run_js(0, IPC "ipc.postMessage({cmd: 'plugin:window|close', args: {}}); return 'sent';", quit_sent);
}

/* ---- copilot clones ---------------------------------------------------------------------------------- */

/* Visible toplevels whose title is the clone's title for its number, and all clone windows. */
static int clone_windows(int *visible, char *titles, size_t size) {
  int all = 0;
  *visible = 0;
  titles[0] = 0;
  GList *tops = gtk_window_list_toplevels();
  for (GList *l = tops; l; l = l->next) {
    const char *t = gtk_window_get_title(GTK_WINDOW(l->data));
    if (!t || !g_str_has_prefix(t, "Zandorvine Copilot \xC2\xB7 ")) continue;
    all++;
    if (gtk_widget_get_visible(GTK_WIDGET(l->data))) (*visible)++;
    g_strlcat(titles, t + strlen("Zandorvine Copilot \xC2\xB7 "), size);
    g_strlcat(titles, ";", size);
  }
  g_list_free(tops);
  return all;
}

static int polls;
static gboolean wait_clones(gpointer data) {
  int want = GPOINTER_TO_INT(data), visible = 0;
  char titles[256];
  int all = clone_windows(&visible, titles, sizeof titles);
  if ((want > 0 && visible == want) || (want == 0 && all == 0) || ++polls > 100) {
    gboolean ok = want > 0 ? visible == want : all == 0;
    fprintf(out, "%s %s windows=%d visible=%d titles=%s\n", ok ? "PASS" : "FAIL", want ? "clone-windows" : "clones-closed",
            all, visible, titles);
    fflush(out);
    polls = 0;
    next_step();
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

static void got_spawns(const char *r) {
  /* both answered, with two different labels of the clone range */
  gboolean ok = (strstr(r, "copilot-2") && strstr(r, "copilot-3") && !strstr(r, "rejected"));
  fprintf(out, "%s concurrent-spawns %s\n", ok ? "PASS" : "FAIL", r);
  fflush(out);
  next_step();
}
static void got_closes(const char *r) {
  expect("clones-closed-from-page", r, "[null,null]", TRUE);
  next_step();
}
static void got_main_spawn(const char *r) {
  expect("spawn-refused-to-main", r, "rejected:This action is not available from this window.", TRUE);
  next_step();
}

/* The web view of the clone whose window has this title, or NULL. */
static WebKitWebView *clone_view(const char *title) {
  WebKitWebView *found = NULL;
  GList *tops = gtk_window_list_toplevels();
  for (GList *l = tops; l && !found; l = l->next) {
    const char *t = gtk_window_get_title(GTK_WINDOW(l->data));
    GtkWidget *child = GTK_IS_BIN(l->data) ? gtk_bin_get_child(GTK_BIN(l->data)) : NULL;
    if (t && strcmp(t, title) == 0 && child && WEBKIT_IS_WEB_VIEW(child)) found = WEBKIT_WEB_VIEW(child);
  }
  g_list_free(tops);
  return found;
}

static void got_one_spawn(const char *r) {
  expect("third-spawn", r, "resolved:\"copilot-2\"", TRUE);
  next_step();
}

static void clone_probed(const char *r);
static gboolean probe_clone(gpointer data) {
  (void)data;
  WebKitWebView *v = clone_view("Zandorvine Copilot \xC2\xB7 2");
  if (!v) clone_probed("no-window");
  else
    page_js(v, "return document.readyState === 'complete' && window.__zdv && window.__zdv.label ? window.__zdv.label : '';",
            clone_probed);
  return G_SOURCE_REMOVE;
}
/* Waits (up to 15 s) until the clone's page has loaded and knows its label. */
static void clone_probed(const char *r) {
  if (strcmp(r, "copilot-2") == 0 || ++polls > 150) {
    fprintf(out, "%s clone-page-loaded %s\n", strcmp(r, "copilot-2") == 0 ? "PASS" : "FAIL", r);
    fflush(out);
    polls = 0;
    next_step();
    return;
  }
  g_timeout_add(100, probe_clone, NULL);
}

static void self_close_sent(const char *r) { (void)r; }

/* What the copilot page leaves to the engine, in the clone's shown window: the side panel's width kept to
 * its share of the window by the media query and min() with vw, the step buttons that size it, the
 * streaming cursor's :is() selector, the two-line clamp and inert for the main window's dialogs. */
static const char *ENGINE_PROBE =
    "const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
    "const find = () => [...document.querySelectorAll('.zdv-cp-actions button')].find((b) => b.textContent === 'Transcript');"
    /* the page may still be drawing its first frame: up to 60 s, reached only when it never does */
    "for (let i = 0; i < 600 && !find(); i++) await new Promise((r) => setTimeout(r, 100));"
    "const toggle = find();"
    "if (!toggle) return 'no Transcript toggle';"
    "toggle.click(); await frame();"
    "const panel = document.querySelector('.zdv-cp-transcript');"
    "if (!panel) return 'no transcript panel after its toggle';"
    "const share = matchMedia('(max-width: 719px)').matches ? 1 / 3 : 1 / 4;"
    "const width = () => Math.round(panel.getBoundingClientRect().width);"
    "const before = width();"
    "if (before < 1 || before > Math.round(innerWidth * share) + 1) return `panel ${before} px in ${innerWidth}`;"
    "const step = [...panel.querySelectorAll('.zdv-cp-steps button')].find((b) => !b.disabled);"
    "if (!step) return 'no step button enabled';"
    "const handle = document.querySelector('[role=separator]');"
    "const [min, max] = [Number(handle.getAttribute('aria-valuemin')), Number(handle.getAttribute('aria-valuemax'))];"
    "const want = Math.min(max, Math.max(min, before + (step.getAttribute('aria-label').startsWith('Widen') ? 20 : -20)));"
    "step.click(); await frame();"
    "if (Math.abs(width() - want) > 1) return `a step moved the panel from ${before} to ${width()} px, not ${want}`;"
    "const lacking = [['selector(:is(p, li))', CSS.supports('selector(:is(p, li))')],"
    "  ['-webkit-line-clamp', CSS.supports('-webkit-line-clamp', '2')], ['inert', 'inert' in HTMLElement.prototype],"
    "  ['ResizeObserver', typeof ResizeObserver === 'function']].filter(([, ok]) => !ok).map(([n]) => n);"
    "return lacking.length ? 'lacking ' + lacking.join(', ') : `ok ${innerWidth} px, panel ${before} px`;";

static void got_engine_probe(const char *r) {
  expect("copilot-page-engine", r, "ok ", FALSE);
  next_step();
}

/* Where the focus is in the primary copilot window's page, shown: on its heading when it opens, then after
 * each action on a named control still there (the field after Send and a chip, the same button through
 * Analyze screen, a concept's row and card in turn, the panel's toggle, the newest transcript entry). The
 * interview's events come through the page's own entry point, as the native side sends them. */
static const char *FOCUS_PROBE =
    "const wait = (ms) => new Promise((r) => setTimeout(r, ms));"
    "const named = () => { const el = document.activeElement;"
    "  if (!el || el === document.body || el === document.documentElement) return 'nothing';"
    "  const tag = el.tagName.toLowerCase(); const role = el.getAttribute('role') || (tag === 'input' ? 'textbox' : tag);"
    "  return role + ':' + (el.getAttribute('aria-label') || el.innerText).replace(/\\s+/g, ' ').trim(); };"
    /* up to 5 s for the focus on what matches `want`: 'ok', else what has it */
    "const settle = async (want) => { for (let i = 0; i < 50 && !want.test(named()); i++) await wait(100);"
    "  return want.test(named()) ? 'ok' : named(); };"
    "const button = (name) => [...document.querySelectorAll('button')].find((b) => (b.getAttribute('aria-label') || b.textContent.trim()) === name);"
    "const press = (name) => { const b = button(name); if (!b) throw new Error('no button ' + name); b.focus(); b.click(); return b; };"
    "const seen = [];"
    "try {"
    "  seen.push('opening=' + await settle(/^h1:Copilot$/));"
    "  const send = window.__zdv.dispatch;"
    "  send('interview-session-started', null);"
    "  for (let i = 1; i <= 40; i++) send('interview-transcript-chunk', `Line ${i} of the conversation.`);"
    "  send('interview-concepts-update', { concepts: [{ term: 'Feature flag', definition: 'A switch.', bullets: [] }],"
    "    suggestedQuestions: ['How did you measure it?'] });"
    "  for (let i = 0; i < 50 && !button('How did you measure it?'); i++) await wait(100);"
    "  const field = document.querySelector('input[aria-label=\"Ask Copilot\"]');"
    "  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(field, 'What should I stress?');"
    "  field.dispatchEvent(new Event('input', { bubbles: true }));"
    "  await wait(100);"
    "  press('Send');"
    "  seen.push('send=' + await settle(/^textbox:Ask Copilot$/));"
    "  await wait(500);"
    "  press('How did you measure it?');"
    "  seen.push('chip=' + await settle(/^textbox:Ask Copilot$/));"
    /* the chips disable while a reply streams */
    "  send('interview-ask-start', { question: 'How did you measure it?' });"
    "  await wait(300);"
    "  seen.push('streaming=' + await settle(/^textbox:Ask Copilot$/));"
    "  send('interview-ask-done', null);"
    /* a slow analysis: the settings it reads first come 1.5 s late */
    "  const ipc = window.webkit.messageHandlers.ipc; const post = ipc.postMessage.bind(ipc);"
    "  ipc.postMessage = (m) => (m && m.cmd === 'load_config' ? wait(1500).then(() => post(m)) : post(m));"
    "  const analyze = press('Analyze screen');"
    "  await wait(500);"
    "  seen.push('analyze=' + (analyze.textContent !== 'Analyzing\u2026' ? 'not busy: ' + analyze.textContent"
    "    : document.activeElement === analyze ? 'ok' : named()));"
    "  for (let i = 0; i < 100 && analyze.textContent !== 'Analyze screen'; i++) await wait(100);"
    "  ipc.postMessage = post;"
    "  seen.push('analyzed=' + (document.activeElement === analyze ? 'ok' : named()));"
    "  press('Collapse Feature flag');"
    "  seen.push('concept-row=' + await settle(/^button:Feature flag /));"
    "  document.activeElement.click();"
    "  seen.push('concept-card=' + await settle(/^button:Collapse Feature flag$/));"
    "  press('Collapse concepts panel');"
    "  seen.push('panel-toggle=' + await settle(/^button:Concepts$/));"
    "  const list = document.querySelector('.zdv-cp-scroll');"
    "  list.scrollTop = list.scrollHeight;"
    "  list.dispatchEvent(new Event('scroll'));"
    "  for (let i = 0; i < 50 && !button('Jump to latest'); i++) await wait(100);"
    "  press('Jump to latest');"
    "  seen.push('newest=' + await settle(/^li:.*Line 40 of the conversation\\.$/));"
    "} catch (e) { seen.push('error=' + e.message); }"
    "return seen.join(' ');";

static void got_focus_probe(const char *r) {
  expect("copilot-focus", r,
         "opening=ok send=ok chip=ok streaming=ok analyze=ok analyzed=ok concept-row=ok concept-card=ok "
         "panel-toggle=ok newest=ok",
         TRUE);
  next_step();
}

/* The placeholders a page shows, in both themes, as the engine draws them: WebKitGTK gives a field's own
 * colour as its placeholder's computed one, so the page's picture is read instead, by the same colour
 * measures as the page checks' (ui/e2e/colour.js, at $ZDV_DRIVER_COLOUR; they draw the placeholders big
 * for the picture). Each placeholder gives "<theme> <text> ok", or its contrast and colours. */
static const char *THEMES[] = {"dark", "light"};
static struct {
  int view;
  size_t theme;
  const char *name; /* of the check */
  const char *want;
  GString *seen;
  int covered; /* readings a dialog spoiled */
} ph;
static char *colour_tools;

/* The colour measures' source as a script that installs them: their module's one function, called. */
static const char *colour_script(void) {
  if (colour_tools) return colour_tools;
  const char *path = g_getenv("ZDV_DRIVER_COLOUR");
  char *source = NULL;
  if (!path || !g_file_get_contents(path, &source, NULL, NULL)) return NULL;
  char *plain = strstr(source, "export function");
  if (plain) memset(plain, ' ', strlen("export"));
  colour_tools = g_strdup_printf("%s\ninstallColourTools();\n", source);
  g_free(source);
  return colour_tools;
}

static void ph_theme(void);
static void ph_end(const char *why) {
  if (why) g_string_assign(ph.seen, why);
  expect(ph.name, ph.seen->str, ph.want, TRUE);
  g_string_free(ph.seen, TRUE);
  next_step();
}
static void ph_end_restored(const char *r) {
  (void)r;
  ph_end(NULL);
}
static void ph_read(const char *r) {
  if (g_str_has_prefix(r, "error:")) {
    ph_end(r);
    return;
  }
  if (strcmp(r, "covered") == 0 && ++ph.covered < 5) {
    ph_theme(); /* a dialog came up over the picture: dismissed, then read again */
    return;
  }
  g_string_append_printf(ph.seen, "%s%s", ph.seen->len ? "; " : "", r);
  if (++ph.theme < G_N_ELEMENTS(THEMES)) {
    ph_theme();
    return;
  }
  run_js(ph.view, "document.documentElement.setAttribute('data-theme', window.__zdvThemeWas); return 'ok';", ph_end_restored);
}
static void ph_pictured(const char *r) {
  if (g_str_has_prefix(r, "error:")) {
    ph_end(r);
    return;
  }
  char *body = g_strdup_printf(
      "if (document.querySelector('[role=dialog]')) return 'covered';"
      "const found = await window.__zdvColour.drawnPlaceholders('data:image/png;base64,%s');"
      "return found.map((p) => `%s ${p.text} ${p.ratio >= 4.5 ? 'ok' : p.ratio.toFixed(2) + ':1 ' + p.colour + ' on ' + p.surface}`)"
      "  .join('; ') || 'none shown';",
      r, THEMES[ph.theme]);
  run_js(ph.view, body, ph_read);
  g_free(body);
}
static void ph_enlarged(const char *r) {
  if (g_str_has_prefix(r, "error:")) {
    ph_end(r);
    return;
  }
  page_snapshot(views[ph.view], ph_pictured);
}
static void ph_theme(void) {
  char *body = g_strdup_printf(
      /* the automatic update check, 10 s after the start, finds no service here and says so in a
         dialog over the page: it is dismissed, as a user would, before the picture */
      "for (let i = 0; i < 50 && document.querySelector('[role=dialog]'); i++) {"
      "  document.querySelector('[role=dialog] [aria-label=\"Dismiss update notice\"]')?.click();"
      "  await new Promise((r) => setTimeout(r, 100));"
      "}"
      "document.documentElement.setAttribute('data-theme', '%s');"
      "window.__zdvColour.enlargePlaceholders();"
      "await new Promise((r) => setTimeout(r, 200)); return 'ok';",
      THEMES[ph.theme]);
  run_js(ph.view, body, ph_enlarged);
  g_free(body);
}
static void ph_ready(const char *r) {
  if (strcmp(r, "ok") != 0) {
    ph_end(r);
    return;
  }
  ph_theme();
}

/* Reads the placeholders of a page in both themes after `before` (a script body that may use wait()). */
static void check_placeholders(int view, const char *name, const char *before, const char *want) {
  const char *tools = colour_script();
  ph.view = view;
  ph.theme = 0;
  ph.covered = 0;
  ph.name = name;
  ph.want = want;
  ph.seen = g_string_new("");
  if (!tools) {
    ph_end("no colour measures: ZDV_DRIVER_COLOUR unset or unreadable");
    return;
  }
  char *body = g_strconcat(tools, "const wait = (ms) => new Promise((r) => setTimeout(r, ms));", before,
                           "window.__zdvThemeWas = document.documentElement.getAttribute('data-theme'); return 'ok';", NULL);
  run_js(view, body, ph_ready);
  g_free(body);
}

/* The main page, signed out: the way to the email form, whose address field has a placeholder. */
static const char *EMAIL_FORM =
    "const terms = document.querySelector('#agree-terms'); if (terms && !terms.checked) terms.click();"
    "await wait(200);"
    "const go = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Continue with email');"
    "if (!go) return 'no Continue with email'; go.click();"
    "for (let i = 0; i < 50 && !document.querySelector('input[placeholder]'); i++) await wait(100);";

static void copilot_shown(const char *r) {
  if (strncmp(r, "resolved", 8) != 0) expect("copilot-shown", r, "resolved", FALSE);
  next_step();
}

static void copilot_step(void) {
  switch (step++) {
    case -1:
      wait_pages();
      break;
    case 0:
      run_js(PAGE_COPILOT, IPC "const spawn = () => ipc.postMessage({cmd: 'spawn_copilot_clone', args: {theme: 'dark'}})"
                           "  .catch((e) => 'rejected:' + e.message);"
                           "return JSON.stringify(await Promise.all([spawn(), spawn()]));",
             got_spawns);
      break;
    case 1:
      g_timeout_add(100, wait_clones, GINT_TO_POINTER(2));
      break;
    case 2:
      run_js(PAGE_MAIN, IPC CATCHING("ipc.postMessage({cmd: 'spawn_copilot_clone', args: {}})"), got_main_spawn);
      break;
    case 3:
      run_js(PAGE_COPILOT, IPC "const close = (label) => ipc.postMessage({cmd: 'close_copilot_clone', args: {label}});"
                           "return JSON.stringify(await Promise.all([close('copilot-2'), close('copilot-3')]));",
             got_closes);
      break;
    case 4:
      g_timeout_add(100, wait_clones, GINT_TO_POINTER(0));
      break;
    case 5:
      /* the freed label is taken again, and that clone closes itself from its own page */
      run_js(PAGE_COPILOT, IPC CATCHING("ipc.postMessage({cmd: 'spawn_copilot_clone', args: {}})"), got_one_spawn);
      break;
    case 6:
      clone_probed("");
      break;
    case 7: {
      WebKitWebView *v = clone_view("Zandorvine Copilot \xC2\xB7 2");
      if (v) page_js(v, ENGINE_PROBE, got_engine_probe);
      else got_engine_probe("no clone window");
      break;
    }
    case 8: {
      WebKitWebView *v = clone_view("Zandorvine Copilot \xC2\xB7 2");
      if (v)
        page_js(v, IPC "ipc.postMessage({cmd: 'close_copilot_clone', args: {label: 'copilot-2'}}); return 'sent';",
                self_close_sent);
      g_timeout_add(100, wait_clones, GINT_TO_POINTER(0));
      break;
    }
    case 9:
      run_js(PAGE_MAIN, IPC CATCHING("ipc.postMessage({cmd: 'show_copilot_window', args: {}})"), copilot_shown);
      break;
    case 10:
      run_js(PAGE_COPILOT, FOCUS_PROBE, got_focus_probe);
      break;
    case 11:
      check_placeholders(PAGE_COPILOT, "copilot-placeholders", "",
                         "dark Ask anything about this interview\xE2\x80\xA6 ok; light Ask anything about this interview\xE2\x80\xA6 ok");
      break;
    case 12:
      check_placeholders(PAGE_MAIN, "main-placeholders", EMAIL_FORM, "dark you@example.com ok; light you@example.com ok");
      break;
    default:
      fprintf(out, "DONE\n");
      fflush(out);
      run_js(PAGE_MAIN, IPC "ipc.postMessage({cmd: 'plugin:process|exit', args: {code: 0}}); return 'sent';", quit_sent);
      break;
  }
}

static void next_step(void) {
  if (hold) hold_step();
  else if (bench) bench_step();
  else if (close_mode) close_step();
  else if (copilot_mode) copilot_step();
  else smoke_step();
}

/* ---- waiting for the pages --------------------------------------------------------------------------- */

static void probed(GObject *obj, GAsyncResult *res, gpointer data) {
  (void)data;
  probes_pending--;
  JSCValue *v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(obj), res, NULL);
  if (!v) return;
  char *label = jsc_value_is_string(v) ? jsc_value_to_string(v) : NULL;
  g_object_unref(v);
  int i = index_of(label);
  if (i >= 0 && views[i] == WEBKIT_WEB_VIEW(obj)) ready[i] = TRUE;
  g_free(label);
}

static gboolean tick(gpointer data) {
  (void)data;
  if (g_get_monotonic_time() - started > 45 * G_USEC_PER_SEC) finish_fail("the pages did not load within 45 s");
  if (probes_pending > 0) return G_SOURCE_CONTINUE;
  page_find_views(views);
  int missing = 0;
  for (int i = 0; i < LABELS; i++) missing += (wanted & (1 << i)) && !ready[i];
  if (missing == 0) {
    if (wanted == (1 << LABELS) - 1) {
      fprintf(out, "PASS windows four-pages-loaded-after-%.0fms\n", (g_get_monotonic_time() - started) / 1000.0);
      fflush(out);
    }
    next_step();
    return G_SOURCE_REMOVE;
  }
  for (int i = 0; i < LABELS; i++) {
    if (!(wanted & (1 << i)) || !views[i] || ready[i]) continue;
    probes_pending++;
    webkit_web_view_call_async_javascript_function(
        views[i],
        "const root = document.getElementById('root');"
        "return document.readyState === 'complete' && window.__zdv && typeof window.__zdv.dispatch === 'function'"
        "  && root && root.childElementCount > 0 ? window.__zdv.label : '';",
        -1, NULL, NULL, NULL, NULL, probed, NULL);
  }
  return G_SOURCE_CONTINUE;
}

/* Libraries the program opens on first use, which a start that has neither streamed, signed in nor asked
 * anything of a service must not have loaded: TLS alone costs megabytes. */
static void check_libraries_at_rest(void) {
  static const char *const later[] = {"libzandorvine_net.so", "libssl.so", "libcrypto.so", "libcurl.so",
                                      "libcpp-httplib.so"};
  char *maps = NULL;
  GString *found = g_string_new("");
  if (g_file_get_contents("/proc/self/maps", &maps, NULL, NULL)) {
    for (size_t i = 0; i < G_N_ELEMENTS(later); i++)
      if (strstr(maps, later[i])) g_string_append_printf(found, " %s", later[i]);
  }
  fprintf(out, "%s libraries-at-rest%s%s\n", maps && found->len == 0 ? "PASS" : "FAIL", found->len ? " loaded:" : "",
          found->str);
  fflush(out);
  g_free(maps);
  g_string_free(found, TRUE);
}

static gboolean wait_pages_later(gpointer data);

/* The main page is loaded: the overlay, copilot and sign-in helper windows must have no page yet, and the
 * libraries opened on first use are not loaded. Then the three windows are shown (and hidden), and the
 * steps go on once all four pages are ready. */
static void wait_pages(void) {
  /* the other windows are made once the main page has said it is ready */
  if (page_view_windows() < LABELS) {
    if (g_get_monotonic_time() - started > 45 * G_USEC_PER_SEC) finish_fail("the four windows were not made within 45 s");
    g_timeout_add(50, wait_pages_later, NULL);
    return;
  }
  WebKitWebView *found[LABELS] = {0};
  check_libraries_at_rest();
  int loaded = page_find_views(found), unloaded = page_show_unloaded();
  fprintf(out, "%s pages-on-show loaded-at-rest=%d unloaded=%d\n", loaded == 1 && unloaded == 3 ? "PASS" : "FAIL",
          loaded, unloaded);
  fflush(out);
  wanted = (1 << LABELS) - 1;
  g_timeout_add(100, tick, NULL);
}

static gboolean wait_pages_later(gpointer data) {
  (void)data;
  wait_pages();
  return G_SOURCE_REMOVE;
}

G_MODULE_EXPORT void gtk_module_init(gint *argc, gchar ***argv) {
  (void)argc;
  (void)argv;
  const char *path = g_getenv("ZDV_DRIVER_OUT");
  if (!path || !*path) return;
  /* web processes may initialise GTK too: drive only the program itself */
  if (!page_in_program()) return;
  out = fopen(path, "w");
  if (!out) return;
  bench = g_strcmp0(g_getenv("ZDV_DRIVER_MODE"), "bench") == 0;
  hold = g_strcmp0(g_getenv("ZDV_DRIVER_MODE"), "hold") == 0;
  close_mode = g_strcmp0(g_getenv("ZDV_DRIVER_MODE"), "close") == 0;
  copilot_mode = g_strcmp0(g_getenv("ZDV_DRIVER_MODE"), "copilot") == 0;
  if (!bench && !hold && !close_mode) step = -1; /* the smoke checks start with the pages loaded on show */
  started = g_get_monotonic_time();
  g_timeout_add(100, tick, NULL);
}
