// Page check of the built web UI in Debian's Chromium, with the fake bridge in place of the native side.
//
//   node e2e/check.mjs --dist <built pages> --check <check build> --auth <stand-in origin> --shots <folder>
//
// The pages are served the way the shell serves them: a content policy whose style-src carries a fresh
// nonce, written into the pages' nonce placeholders. Any console error (a refused style included) or
// page error fails the check. Prints "N passed, N failed" at the end; exits non-zero on a failure.
//
// The check build talks to the loopback stand-in of the hosted sign-in service at --auth (started by
// tests/ui.sh); its test hooks seed users and show the mails it "sent".

import { randomBytes } from "node:crypto";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { createRequire } from "node:module";
import { extname, join, normalize, resolve } from "node:path";
import { parseArgs } from "node:util";
import { launchChromium } from "./chromium.mjs";
import { installColourTools } from "./colour.js";
import { installFakeBridge } from "./fakeBridge.js";
import { installFocusedName, installSweepHelpers } from "./sweep.js";

const { values: opts } = parseArgs({
  options: {
    dist: { type: "string" },
    check: { type: "string" },
    auth: { type: "string" },
    shots: { type: "string" },
    // runs only the checks whose name matches (the axe summary always runs)
    only: { type: "string" },
  },
});
const AUTH = opts.auth ?? "";
if (!AUTH) throw new Error("--auth: the hosted sign-in stand-in's origin is needed");
const AUTH_KEY = JSON.parse(readFileSync(new URL("../../app/description.json", import.meta.url), "utf8")).service_keys
  .hosted_auth;
// the service API as the pages are built with it; the policy lets the pages reach it, as the app's does
const SERVICE_API = JSON.parse(readFileSync(new URL("../../app/description.json", import.meta.url), "utf8")).services
  .service_api;
const DIST = resolve(opts.dist ?? "dist");
const CHECK = resolve(opts.check ?? "dist-check");
const SHOTS = resolve(opts.shots ?? "../build/ui-screenshots");
mkdirSync(SHOTS, { recursive: true });

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".woff2": "font/woff2",
  ".woff": "font/woff",
  ".ico": "image/x-icon",
  ".svg": "image/svg+xml",
  ".png": "image/png",
};

function serve(root) {
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, "http://x").pathname)).replace(/^\/+/, "");
    const file = join(root, path || "index.html");
    if (!file.startsWith(root) || !statSync(file, { throwIfNoEntry: false })?.isFile()) {
      res.writeHead(404).end();
      return;
    }
    let body = readFileSync(file);
    const headers = { "content-type": TYPES[extname(file)] ?? "application/octet-stream" };
    if (extname(file) === ".html") {
      const nonce = randomBytes(12).toString("base64");
      body = Buffer.from(body.toString("utf8").replaceAll("__ZDV_STYLE_NONCE__", nonce));
      headers["content-security-policy"] = [
        "default-src 'self'",
        "script-src 'self'",
        `style-src 'self' 'nonce-${nonce}'`,
        "img-src 'self' data: blob:",
        "font-src 'self' data:",
        `connect-src 'self' ${SERVICE_API} ${AUTH}`,
        "object-src 'none'",
        "base-uri 'self'",
        "form-action 'self'",
      ].join("; ");
    }
    res.writeHead(200, headers).end(body);
  });
  return new Promise((done) => server.listen(0, "127.0.0.1", () => done(server)));
}

const PAPER = { dark: "rgb(42, 42, 40)", light: "rgb(250, 250, 246)" };

const signedOut = {
  load_startup_preferences: { onboarding_complete: true, onboarding_skipped: false },
  load_config: { last_email: "", saved_access_token: "", saved_refresh_token: "" },
  "plugin:app|version": "2.7.1",
};
/** Calls a stand-in path with the public key; answers the parsed JSON (null for an empty body). */
async function standIn(path, { method = "GET", body, token } = {}) {
  const headers = { apikey: AUTH_KEY, "content-type": "application/json" };
  if (token) headers.authorization = `Bearer ${token}`;
  const res = await fetch(`${AUTH}${path}`, { method, headers, body: body && JSON.stringify(body) });
  const text = await res.text();
  if (!res.ok) throw new Error(`stand-in ${method} ${path}: ${res.status} ${text}`);
  return text ? JSON.parse(text) : null;
}

// a returning user whose tokens the back end kept: the page restores the session from them
await standIn("/_standin/users", {
  method: "POST",
  body: { email: "ada@example.org", password: "ada-pw-1234", full_name: "Ada Lovelace" },
});
const adaSession = await standIn("/auth/v1/token?grant_type=password", {
  method: "POST",
  body: { email: "ada@example.org", password: "ada-pw-1234" },
});

// one earlier interview of hers, with its recap, in the hosted table
await standIn("/rest/v1/interview_sessions", {
  method: "POST",
  token: adaSession.access_token,
  body: {
    role: "Staff engineer, payments",
    duration_secs: 1_530,
    question_count: 1,
    verdict: "good",
    score: 74,
    summary: "Clear stories; put numbers on the impact.",
    mode: "technical",
    notes: "",
    transcript: [
      { speaker: "interviewer", text: "Can you tell me about a project you led?" },
      { speaker: "candidate", text: "I led the checkout rewrite with four engineers." },
    ],
    analysis: {
      verdict: "good",
      score: 74,
      summary: "Clear stories; put numbers on the impact.",
      strengths: ["Structured answers"],
      improvements: ["Quantify the result"],
      topics: ["Leadership", "Payments"],
      per_question: [
        {
          question: "Can you tell me about a project you led?",
          rating: "good",
          candidate_answer_summary: "The checkout rewrite",
          feedback: "Good arc; name the outcome.",
          model_answer: "Lost orders fell from one in fifty to one in a thousand.",
        },
      ],
      speaking_metrics: { candidate_talk_ratio: 0.58, avg_answer_words: 120, filler_words: 2 },
    },
  },
});

const signedIn = {
  ...signedOut,
  load_config: {
    last_email: "ada@example.org",
    saved_access_token: adaSession.access_token,
    saved_refresh_token: adaSession.refresh_token,
  },
  save_session: null,
  get_hotkey: "Control+Shift+Space",
  get_history: [],
  get_meetings: [],
  get_platform_capabilities: {
    os: "linux",
    system_audio: true,
    stealth_mode: false,
    default_dictation_hotkey: "Control+Shift+Space",
    answer_hotkey: "Control+Shift+H",
  },
  get_permission_status: { microphone: "granted", screen: "granted", accessibility: "granted" },
  get_stealth_mode: false,
  "plugin:autostart|is_enabled": false,
};

/** The back end's form of a calendar event starting `from` minutes from now and lasting `minutes`. */
function calendarEvent(id, title, from, minutes) {
  const start = new Date(Date.now() + from * 60_000);
  return {
    id,
    title,
    start: start.toISOString(),
    end: new Date(start.getTime() + minutes * 60_000).toISOString(),
    all_day: false,
    hangout_link: null,
    location: null,
  };
}
const today = new Date();
const ymd = (d) => `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
const calendarEvents = [
  { id: "c0", title: "Team offsite", start: ymd(today), end: ymd(new Date(today.getTime() + 86_400_000)), all_day: true, hangout_link: null, location: null },
  calendarEvent("c1", "Design review", 20, 45),
  calendarEvent("c2", "Weekly sync", 150, 30),
];
// the copilot window of a signed-in user during an interview
const copilotAnswers = {
  get_interview_answer_mode: "manager",
  get_interview_answer_language: "en",
  load_config: signedIn.load_config,
  list_monitors: [{ id: 1, name: "Built-in", is_primary: true }],
  force_interview_answer: null,
  ask_copilot: null,
  hide_copilot_window: null,
  set_interview_answer_mode: null,
};

const RELEASE = { rid: 7, currentVersion: "2.7.1", version: "2.8.0", date: null, notes: "Faster start-up." };

// a returning user with a few dictations, one of them with its recording, and a release to offer
const workspaceAnswers = {
  ...signedIn,
  get_history: [
    { time: new Date().toISOString(), display_time: "now", text: "Send the draft to Grace before noon.", language: "en", app: "Mail", audio_path: "/tmp/a.wav" },
    { time: new Date(Date.now() - 86_400_000).toISOString(), display_time: "yesterday", text: "Book the lab for Thursday.", language: "en" },
  ],
  // the check on its own timer finds nothing; the tray's check (below) finds RELEASE
  "plugin:updater|check": null,
  "plugin:resources|close": null,
  set_tray_update_status: null,
  frontend_log: null,
  check_hotkey_conflict: null,
  set_hotkey: null,
  load_config: { ...signedIn.load_config, hotkey: "Control+Shift+Space" },
  save_config: null,
  calendar_connection_status: { connected: true },
  fetch_calendar_events: calendarEvents,
  get_interview_profile: { about_me: "I build payment systems.", resume: "Acme, 2021 to present" },
  get_interview_answer_mode: "technical",
};

let passed = 0;
let failed = 0;

// --- the automated accessibility rules ------------------------------------------------------------
// axe-core runs on every screen the checks reach, in the theme the page shows; what it finds is kept
// and judged once at the end, so one finding does not hide the screens after it.
const AXE_SOURCE = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
// with axe's best practices: among them one main landmark per page and all text inside landmarks, which
// screen-reader users navigate by
const AXE_TAGS = ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "wcag22aa", "best-practice"];
// Rules that cannot apply inside the program's web view, each with its reason. None so far.
const AXE_NOT_APPLICABLE = {};
const axeScreens = [];
// the placeholders measured on those screens, as "text (theme)": the run fails when one it must reach is not
const placeholdersMeasured = new Set();

/**
 * Three checks of the project's own beside axe's, on what is shown: an aria-label (or -labelledby) on an
 * element with no role names nothing a screen reader tells, headings go down one level at a time, and
 * the placeholder of an empty field stands at 4.5:1 or more against the field (axe leaves placeholders out).
 */
async function ownRules(page) {
  return page.evaluate(() => {
    const shown = (el) => !el.closest('[inert], [aria-hidden="true"], [hidden]') && el.getClientRects().length > 0;
    const found = [];
    const named = [...document.querySelectorAll("[aria-label], [aria-labelledby]")].filter(
      (el) => shown(el) && !el.hasAttribute("role") && /^(div|span|p|li|b|i|em|strong|small|code|pre|label)$/i.test(el.tagName),
    );
    if (named.length) {
      found.push({
        rule: "zdv-name-without-role",
        help: "an accessible name on an element with no role",
        elements: named.map((el) => el.outerHTML.slice(0, 100)),
      });
    }
    let last = 0;
    const jumps = [];
    for (const h of document.querySelectorAll("h1, h2, h3, h4, h5, h6")) {
      if (!shown(h)) continue;
      const level = Number(h.tagName[1]);
      if (last && level > last + 1) jumps.push(`h${last} to h${level} "${h.textContent.trim().slice(0, 40)}"`);
      last = level;
    }
    if (jumps.length) found.push({ rule: "zdv-heading-jump", help: "a heading that skips a level", elements: jumps });
    const faint = window.__zdvColour
      .placeholders()
      .filter((p) => !(p.ratio >= 4.5))
      .map((p) => `"${p.text}" at ${p.ratio.toFixed(2)}:1 (${p.colour})`);
    if (faint.length) found.push({ rule: "zdv-placeholder-contrast", help: "a placeholder under 4.5:1 against its field", elements: faint });
    return found;
  });
}

/** Runs axe's rules on the page as it is now; answers the violations. */
async function axeRun(page) {
  if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.evaluate(AXE_SOURCE);
  return page.evaluate(
    async ({ tags, skip }) => {
      const rules = Object.fromEntries(skip.map((id) => [id, { enabled: false }]));
      const result = await window.axe.run(document, { runOnly: { type: "tag", values: tags }, rules, resultTypes: ["violations"] });
      return result.violations.map((v) => ({
        rule: v.id,
        help: v.help,
        elements: v.nodes.map((n) => `${n.target.join(" ")}: ${(n.failureSummary ?? "").split("\n").slice(1).join(" ").trim()}`),
      }));
    },
    { tags: AXE_TAGS, skip: Object.keys(AXE_NOT_APPLICABLE) },
  );
}

/**
 * Runs the WCAG 2.2 A/AA rules and axe's best practices (and the project's own three) on what the page
 * shows now and keeps the findings under `screen`. An endless pulse (a working label) is checked twice:
 * at rest, and paused in the middle of its iteration, where every pulse of the project is at its faintest.
 */
async function axeScreen(page, screen) {
  // entrances and fades change the colours axe measures: let the finite ones end first
  await page.evaluate(() =>
    Promise.all(
      document
        .getAnimations()
        .filter((a) => a.effect?.getComputedTiming().endTime !== Infinity)
        .map((a) => a.finished.catch(() => undefined)),
    ),
  );
  const theme = await page.evaluate(() => document.documentElement.getAttribute("data-theme") ?? "dark");
  axeScreens.push({ screen: `${screen} (${theme})`, found: [...(await axeRun(page)), ...(await ownRules(page))] });
  for (const p of await page.evaluate(() => window.__zdvColour.placeholders())) placeholdersMeasured.add(`${p.text} (${theme})`);
  const pulses = await page.evaluate(() => {
    const endless = document
      .getAnimations()
      .filter((a) => a.playState === "running" && a.effect?.getComputedTiming().endTime === Infinity);
    for (const a of endless) {
      const timing = a.effect.getComputedTiming();
      a.pause();
      a.currentTime = (timing.delay ?? 0) + timing.duration / 2;
    }
    window.__zdvPaused = endless;
    return endless.length;
  });
  if (!pulses) return;
  axeScreens.push({ screen: `${screen} (${theme}, pulses at their faintest)`, found: await axeRun(page) });
  await page.evaluate(() => window.__zdvPaused.splice(0).forEach((a) => a.play()));
}

const ONLY = opts.only ? new RegExp(opts.only) : null;

async function check(name, fn) {
  if (ONLY && !ONLY.test(name) && !name.startsWith("axe-core:")) return;
  const t0 = Date.now();
  try {
    await fn();
    passed++;
    console.log(`  ok    ${name} (${Date.now() - t0} ms)`);
  } catch (err) {
    failed++;
    console.log(`  FAIL  ${name}\n        ${String(err?.message ?? err).split("\n").join("\n        ")}`);
    // the pages the case left open, as they were when it failed
    for (const [i, page] of context.pages().entries()) {
      if (page.url() === "about:blank") continue;
      const path = join(SHOTS, `failed-${failed}-${i}.png`);
      const shot = await page.screenshot({ path, timeout: 10000 }).then(() => path, (e) => `no picture: ${e.message.split("\n")[0]}`);
      const focus = await page.evaluate(() => window.__zdvFocused?.() ?? document.activeElement?.tagName).catch(() => "?");
      console.log(`        open page ${page.url()}, the focus on ${focus}: ${shot}`);
      await page.close().catch(() => {});
    }
  }
}

function expectEqual(actual, expected, what) {
  if (JSON.stringify(actual) !== JSON.stringify(expected)) {
    throw new Error(`${what}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
  }
}

async function openPage(context, url, { label = "main", answers = signedOut, settings, storage = {} } = {}) {
  const page = await context.newPage();
  const errors = [];
  page.on("console", (m) => m.type() === "error" && errors.push(m.text()));
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.addInitScript(
    ({ storage }) => {
      // each page starts from the storage the case names
      if (!sessionStorage.getItem("zdv-check-seeded")) {
        localStorage.clear();
        for (const [k, v] of Object.entries(storage)) localStorage.setItem(k, v);
        sessionStorage.setItem("zdv-check-seeded", "1");
      }
    },
    { storage },
  );
  await page.addInitScript(installFakeBridge, { label, answers, settings });
  await page.addInitScript(installColourTools);
  await page.addInitScript(installFocusedName);
  await page.addInitScript(installSweepHelpers);
  await page.goto(url);
  page.errors = errors;
  page.__keepsFocus = true;
  keepFocusAfterActions(page);
  return page;
}

// Where the focus is once an action has had two frames to take effect: "kept" on a control shown, else what
// holds it (the page itself, or a control hidden or gone). A control disabled under the focus drops it to
// the page, and so does one that goes away with nothing given the focus in its place.
async function focusAfterAction(page) {
  return page.evaluate(async () => {
    await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
    const el = document.activeElement;
    if (!el || el === document.body || el === document.documentElement) return "the page (<body>)";
    const hidden = el.closest("[hidden], [inert]") || !el.checkVisibility({ visibilityProperty: true }) || el.getClientRects().length === 0;
    return hidden ? `${window.__zdvFocused()}, hidden` : "kept";
  });
}

// A control that can hold the focus; a press on anything else (a label, the page) may leave it to the page.
const CONTROL = "a[href], button, input, select, textarea, summary, [tabindex], [role=button], [role=menuitem], [role=tab], [role=radio], [role=switch], [role=checkbox]";
// keys that move the focus on by themselves, out of the page at its end
const MOVING_KEYS = /^(Shift\+)?Tab$/;

/**
 * Every press, click or key an action of the checks gives a control (the focused one, for a key) leaves the
 * focus on a control shown: it fails, naming the action, when the focus fell to the page or went to a control
 * hidden or gone. An action that closes or reloads the page is not followed.
 */
function keepFocusAfterActions(page) {
  const follow = async (what, wasControl, act) => {
    const result = await act();
    if (!wasControl || page.isClosed()) return result;
    const at = await focusAfterAction(page).catch(() => "kept");
    if (at !== "kept") throw new Error(`after ${what}: the focus is on ${at}`);
    return result;
  };
  const focusedIsControl = () =>
    page.evaluate((control) => document.activeElement?.matches(control) ?? false, CONTROL).catch(() => false);
  const keyboard = page.keyboard;
  const press = keyboard.press.bind(keyboard);
  keyboard.press = async (key, options) => {
    if (MOVING_KEYS.test(key)) return press(key, options);
    const before = await focusedIsControl();
    return follow(`the key ${key} on ${before ? await focusedControl(page).catch(() => "?") : "the page"}`, before, () => press(key, options));
  };
  const locatorProto = Object.getPrototypeOf(page.locator("body"));
  if (locatorProto.__focusFollowed) return;
  locatorProto.__focusFollowed = true;
  for (const method of ["click", "press", "check"]) {
    const own = locatorProto[method];
    locatorProto[method] = async function (...args) {
      const on = this.page();
      if (!on.__keepsFocus || (method === "press" && MOVING_KEYS.test(args[0]))) return own.apply(this, args);
      // the control acted on: the element itself, or the one it sits in (an icon inside a button)
      const isControl = await this.evaluate((el, control) => el.closest(control) !== null, CONTROL).catch(() => false);
      const what = method === "press" ? `the key ${args[0]} on ${this}` : `a ${method} on ${this}`;
      const result = await own.apply(this, args);
      if (!isControl || on.isClosed()) return result;
      const at = await focusAfterAction(on).catch(() => "kept");
      if (at !== "kept") throw new Error(`after ${what}: the focus is on ${at}`);
      return result;
    };
  }
}

/** Fails on any console or page error, but for those matching one of `expected` (a refusal the case asks for). */
async function noErrors(page, expected = []) {
  const errors = page.errors.filter((e) => !expected.some((re) => re.test(e)));
  if (errors.length) throw new Error(`page reported errors:\n${errors.join("\n")}`);
}

async function pageTheme(page) {
  return page.evaluate(() => ({
    attr: document.documentElement.getAttribute("data-theme"),
    paper: getComputedStyle(document.querySelector(".zdv-app") ?? document.body).backgroundColor,
  }));
}

async function waitForHeading(page, text) {
  await page.waitForFunction(
    (t) => document.querySelector(".zdv-layer.is-current h1")?.textContent === t,
    text,
    { timeout: 5000 },
  );
}

// Closes the update dialog a tray check opened on a release. The automatic check, 10 s after the page
// mounted, may come at any moment: while the dialog is open it finds the release again and keeps it; from
// just before the close it is held, so it can neither hide the dialog under the close nor open it again
// over the steps that follow; once the dialog is gone it finds nothing.
async function closeUpdateDialog(page, close) {
  await page.evaluate(() => window.__fakeAnswer("plugin:updater|check", { __hold: true }));
  await close();
  await page.getByRole("dialog", { name: "Software update" }).waitFor({ state: "detached" });
  await page.evaluate(() => {
    window.__fakeAnswer("plugin:updater|check", null);
    window.__fakeRelease("plugin:updater|check", null);
  });
}

/** The focused control as "role:name" (the role or tag, and its label, aria-label or text). */
async function focusedControl(page) {
  return page.evaluate(() => window.__zdvFocused());
}

/**
 * The focused control (`on`, "role:name", when given) draws a ring (its own outline, or its frame's when
 * the frame draws it for the field inside) at least 2 px wide and at 3:1 or more against the surface
 * around it (colour.js). A control just enabled, or a screen still fading in, gets there within a few
 * tenths: the ring is waited for, up to `bound` ms; a ring still missing then fails with what was last
 * seen, and so does a focus that moved by itself from `on` to another control meanwhile.
 */
async function expectVisibleFocus(page, on = null, bound = 5000) {
  const until = Date.now() + bound;
  const drawn = await page
    .waitForFunction((on) => (on === null || window.__zdvFocused() === on) && window.__zdvColour.focusRing().ok, on, {
      timeout: bound,
      polling: 50,
    })
    .then(() => true, () => false);
  if (!drawn) {
    const [now, why] = await page.evaluate(() => [window.__zdvFocused(), window.__zdvColour.focusRing().why]);
    if (on !== null && now !== on) throw new Error(`the focus moved by itself from ${on} to ${now}`);
    throw new Error(why);
  }
  // the styles cannot tell a ring that a container clips or something covers: its picture, edge by edge
  for (;;) {
    const seen = await drawnRing(page);
    if (seen.ok) return;
    if (Date.now() > until) throw new Error(seen.why);
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  }
}

/** The focused control's ring read from a picture of it: `ok` when each of its four edges stands at 3:1 or more against what is beyond it. */
async function drawnRing(page) {
  const at = await page.evaluate(() => window.__zdvColour.ringBox());
  if (!at) return { ok: false, why: "no focus ring drawn" };
  const picture = await page.screenshot({ clip: at.clip, scale: "css" });
  const edges = await page.evaluate(
    ([p, at]) => window.__zdvColour.ringEdges(p, at),
    [`data:image/png;base64,${picture.toString("base64")}`, at],
  );
  const cut = Object.keys(edges).filter((edge) => edges[edge].ratio < 3);
  const told = Object.entries(edges).map(([edge, e]) => `${edge} ${e.told}`).join(", ");
  return { ok: cut.length === 0, cut, why: `focus ring as drawn, ${cut.join(" and ") || "no"} edge under 3:1: ${told}, on ${at.what}` };
}

/** Waits until the focus is on the heading (h1 or h2) whose text is `text`, a named element. */
async function expectHeadingFocus(page, text, what) {
  await page
    .waitForFunction(
      (t) => /^H[12]$/.test(document.activeElement?.tagName ?? "") && document.activeElement.textContent === t,
      text,
      { timeout: 5000 },
    )
    .catch(async () => {
      throw new Error(`${what}: focus on the heading "${text}" expected, found ${await focusedControl(page)}`);
    });
}

/**
 * The placeholders as drawn (read from a picture of the page, the way the real program's journey reads them
 * in WebKitGTK, whose computed style of ::placeholder is the field's own) agree with their computed colours.
 */
async function expectDrawnPlaceholders(page, what) {
  const computed = await page.evaluate(() => window.__zdvColour.placeholders());
  await page.evaluate(() => window.__zdvColour.enlargePlaceholders());
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  const picture = `data:image/png;base64,${(await page.screenshot()).toString("base64")}`;
  const drawn = await page.evaluate((p) => window.__zdvColour.drawnPlaceholders(p), picture);
  const told = (list) => list.map((p) => `"${p.text}" ${p.ratio.toFixed(2)}:1`).join(", ");
  const agree =
    drawn.length === computed.length &&
    drawn.every((d, i) => d.text === computed[i].text && d.ratio >= 4.5 && Math.abs(d.ratio - computed[i].ratio) <= 0.3);
  if (!agree) throw new Error(`${what}: the placeholders drawn (${told(drawn)}) are not as computed (${told(computed)})`);
}

/** The open dialog of `role` and `name` is described by `text` (aria-describedby), as a screen reader reads it with its name. */
async function expectDescribed(page, role, name, text) {
  const described = await page.evaluate(
    ([role, name]) => {
      const box = [...document.querySelectorAll(`[role="${role}"]`)].find((d) => d.getAttribute("aria-label") === name);
      const ids = (box?.getAttribute("aria-describedby") ?? "").split(/\s+/).filter(Boolean);
      return ids.map((id) => document.getElementById(id)?.textContent.trim() ?? `(no element #${id})`).join(" ");
    },
    [role, name],
  );
  expectEqual(described, text, `the description of the ${role} "${name}"`);
}

/** Waits until the focused control is `want` ("role:name", or a pattern of it). */
async function expectFocus(page, want, what) {
  const is = (now) => (want instanceof RegExp ? want.test(now) : now === want);
  for (let tries = 0; tries < 50; tries++) {
    if (is(await focusedControl(page))) return;
    await page.waitForTimeout(100);
  }
  const now = await focusedControl(page);
  if (!is(now)) throw new Error(`${what}: expected the focus on ${want}, found ${now}`);
}

/**
 * Holds the page's requests matching `url` (and `method`) until the answer's release(); answers that.
 * `reached(n, what)` waits until n of them have come: a request the page sent reaches the route a moment later.
 */
async function holdRequests(page, url, method = null) {
  let open;
  const gate = new Promise((done) => (open = done));
  const seen = [];
  await page.route(url, async (route) => {
    if (route.request().method() === "OPTIONS" || (method && route.request().method() !== method)) return route.fallback();
    seen.push(route.request().url());
    await gate;
    await route.fallback();
  });
  const reached = async (count, what, bound = 15000) => {
    for (const until = Date.now() + bound; seen.length < count; await new Promise((r) => setTimeout(r, 20))) {
      if (Date.now() > until) throw new Error(`${what}: ${seen.length} requests came in ${bound / 1000} s, expected ${count}`);
    }
  };
  return { seen, reached, release: () => open() };
}
/** The focus is on `want`, shown with its ring, and the button says it is busy or unavailable. */
async function heldOn(page, want, what) {
  await expectFocus(page, want, what);
  const state = () =>
    page.evaluate(() => [window.__zdvFocused(), document.activeElement.disabled, document.activeElement.getAttribute("aria-disabled")]);
  expectEqual(await state(), [want, false, "true"], `${what}: the focus, disabled, aria-disabled`);
  await expectVisibleFocus(page, want);
  expectEqual(await state(), [want, false, "true"], `${what}, its ring drawn: the focus, disabled, aria-disabled`);
}

const SIZES = [
  [1240, 800],
  [800, 600],
];

/** Screenshots of the state at each size (and axe at each), the page left at the first size. */
async function shotAtSizes(page, name, screen, sizes = SIZES) {
  for (const [width, height] of sizes) {
    await page.setViewportSize({ width, height });
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    // the change of size may have started transitions (a pill no longer pressed): the shot shows where they end
    await page.waitForFunction(
      () => document.getAnimations().every((a) => a.effect?.getTiming().iterations === Infinity || a.playState !== "running"),
      null,
      { timeout: 3000 },
    );
    await page.screenshot({ path: join(SHOTS, `${name}-${width}x${height}.png`) });
    await axeScreen(page, `${screen} at ${width}×${height}`);
  }
  await page.setViewportSize({ width: sizes[0][0], height: sizes[0][1] });
}

/**
 * Records what the page's live regions say from now on (window.__said): each new text of a status,
 * alert, log or aria-live region, as a screen reader would tell it.
 */
const LIVE = '[aria-live]:not([aria-live="off"]), [role="status"], [role="alert"], [role="log"]';

async function recordAnnouncements(page) {
  await page.evaluate((LIVE) => {
    window.__said = [];
    const kept = new Map();
    new MutationObserver((records) => {
      const regions = new Set();
      for (const r of records) {
        const at = r.target.nodeType === Node.ELEMENT_NODE ? r.target : r.target.parentElement;
        const region = at?.closest(LIVE);
        if (region) regions.add(region);
        for (const n of r.addedNodes) if (n.nodeType === Node.ELEMENT_NODE && n.matches(LIVE)) regions.add(n);
      }
      for (const region of regions) {
        const text = region.textContent.replace(/\s+/g, " ").trim();
        if (text && kept.get(region) !== text) window.__said.push(text);
        kept.set(region, text);
      }
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  }, LIVE);
}

/** Notes the live regions in the page now, each with its text, for expectSaid after a change. */
async function noteLiveRegions(page) {
  await page.evaluate((LIVE) => {
    window.__regionShown = (r) => r.checkVisibility() && !r.closest('[aria-hidden="true"], [inert]');
    window.__regionsBefore = new Map(
      [...document.querySelectorAll(LIVE)].map((r) => [r, { text: r.textContent.replace(/\s+/g, " ").trim(), shown: window.__regionShown(r) }]),
    );
  }, LIVE);
}

/**
 * After a change: `text` is said, that is, a live region shown to assistive technology holds it that was in
 * the page at the last noteLiveRegions with another text (none, or the one before). A region inserted
 * already holding its text, or one that comes out of hiding with it, is not announced. Answers the text
 * the region held before.
 */
async function expectSaid(page, text, what) {
  const holders = await page
    .waitForFunction(
      ([LIVE, want]) => {
        const now = [...document.querySelectorAll(LIVE)].filter((r) => r.textContent.replace(/\s+/g, " ").trim() === want);
        return (
          now.length > 0 &&
          now.map((r) => ({ before: window.__regionsBefore.get(r) ?? null, shown: window.__regionShown(r), what: r.outerHTML.slice(0, 100) }))
        );
      },
      [LIVE, text],
      { timeout: 5000, polling: 50 },
    )
    .then((h) => h.jsonValue(), () => null);
  if (!holders) throw new Error(`${what}: no live region holds "${text}"`);
  const said = holders.find((r) => r.before?.shown && r.before.text !== text && r.shown);
  if (said) return said.before.text;
  const why = holders.map(
    (r) =>
      `${r.what} (${r.before === null ? "not in the page before" : !r.shown || !r.before.shown ? "hidden before or now" : "held it before"})`,
  );
  throw new Error(`${what}: "${text}" is not announced: ${why.join("; ")}`);
}

/** Presses Tab until the element matching `selector` has the focus, checking each ring. */
async function tabToElement(page, selector, what, most = 40) {
  for (let i = 0; i < most; i++) {
    await page.keyboard.press("Tab");
    if (await page.evaluate((sel) => document.activeElement?.matches(sel) ?? false, selector)) return;
  }
  throw new Error(`Tab never reached ${what} (${selector})`);
}

/** The screen's container never holds the focus (it would draw its ring around the whole screen). */
async function expectNoRingOnScreen(page) {
  const on = await page.evaluate(() => {
    const el = document.activeElement;
    return el && /^(DIV|SECTION)$/.test(el.tagName) && el.matches(".zdv-layer-content *") ? el.className : null;
  });
  if (on) throw new Error(`the focus is on the container ${on}`);
}

/** Presses Tab `times` times, checking the ring of each control reached; answers what it reached. */
async function tabSweep(page, times) {
  const reached = [];
  for (let i = 0; i < times; i++) {
    await page.keyboard.press("Tab");
    const now = await focusedControl(page);
    reached.push(now);
    if (!/^(h1|h2|section)/.test(now) && now !== "nothing") await expectVisibleFocus(page, now);
  }
  return reached;
}

/**
 * Tab from the current view's heading through every control of the view until the focus leaves it, then
 * Shift+Tab back through them all, reading each ring from its picture (expectVisibleFocus); a ring not whole
 * is added to `missed` with where it was. Answers the stops made and whether the view scrolled meanwhile.
 * `within` names the part of the page swept (the view shown, by default; "body" for a whole page), `keys`
 * the keys that go forward and back (the arrows in a menu); a part that holds the focus (a dialog, a menu)
 * is done when the focus comes round to its first stop again. With `pointer`, the pointer rests on the
 * control after the focused one, as a hand left on the mouse does: what its hover paints must leave the
 * ring whole. With `opened`, the part was just opened by the pointer and holds the focus already (a menu
 * on its first item): that stop is read first, as it is, before any key.
 */
async function ringSweep(page, where, missed, { within = ".zdv-layer.is-current", keys = ["Tab", "Shift+Tab"], pointer = false, opened = false } = {}) {
  let stops = 0;
  let scrolled = false;
  if (opened) {
    const at = await page.evaluate((within) => window.__zdvSweepStop(within, false, false), within);
    if (!at.inside) throw new Error(`${where}: the focus is not in it but on ${at.now}`);
    stops++;
    await expectVisibleFocus(page, at.now).catch((err) => missed.push(`${where}, as opened, on ${at.now}: ${err.message}`));
  }
  for (const [turn, key] of keys.entries()) {
    let first = null;
    for (let i = 0; ; i++) {
      if (i === 100) throw new Error(`${where}: ${key} never left the view`);
      await page.keyboard.press(key);
      const at = await page.evaluate(([within, back, pointer]) => window.__zdvSweepStop(within, back, pointer), [within, turn === 1, pointer]);
      if (!at.inside || at.id === first) break;
      first ??= at.id;
      stops++;
      scrolled ||= at.top > 0;
      if (at.next) {
        await page.mouse.move(at.next.x, at.next.y);
        // what the hover starts is drawn at its end at once
        await page.evaluate(() => document.getAnimations().forEach((a) => a.effect?.getComputedTiming().endTime !== Infinity && a.finish()));
      }
      await expectVisibleFocus(page, at.now).catch((err) => missed.push(`${where}, ${key} to ${at.now}: ${err.message}`));
    }
  }
  return { stops, scrolled };
}

/** Presses Tab (Shift+Tab with `back`) until `want` ("role:name", or a pattern of it) has the focus, checking each ring. */
async function tabTo(page, want, { back = false, most = 40 } = {}) {
  const seen = [];
  for (let i = 0; i < most; i++) {
    await page.keyboard.press(back ? "Shift+Tab" : "Tab");
    const now = await focusedControl(page);
    seen.push(now);
    if (!/^(h1|h2|section)/.test(now) && now !== "nothing") await expectVisibleFocus(page, now);
    if (want instanceof RegExp ? want.test(now) : now === want) return;
  }
  throw new Error(`Tab never reached ${want}; went through ${seen.join(", ")}`);
}

const distServer = await serve(DIST);
const checkServer = await serve(CHECK);
const distUrl = `http://127.0.0.1:${distServer.address().port}`;
const checkUrl = `http://127.0.0.1:${checkServer.address().port}`;
const profile = mkdtempSync(join(tmpdir(), "zdv-chromium-"));

const { context, close: closeBrowser } = await launchChromium(profile, { viewport: { width: 1240, height: 800 } });

try {
  console.log("page check (Chromium, fake bridge)");

  // the ring check itself: a ring read the same in every form of colour the engine gives, and one that is
  // missing, transparent or faint fails
  await check("focus ring reading: the colour forms the engine gives, a missing, transparent or faint ring, a word touching it", async () => {
    const page = await openPage(context, `${distUrl}/index.html`);
    await page.getByRole("heading", { name: "Welcome to Zandorvine" }).waitFor({ timeout: 5000 });
    await expectHeadingFocus(page, "Welcome to Zandorvine", "the sign-in screen");
    await tabTo(page, /^button:/);
    const ring = (colour) =>
      page.evaluate((c) => {
        const el = document.activeElement;
        el.style.setProperty("outline-color", c, "important");
        const read = window.__zdvColour.focusRing();
        return { css: getComputedStyle(el).outlineColor, ok: read.ok, seen: Number(/at ([\d.]+):1/.exec(read.why)?.[1] ?? 0) };
      }, colour);
    const token = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue("--c-focus").trim());
    const plain = await ring(token);
    if (!plain.ok) throw new Error(`the theme's own ring is refused: ${JSON.stringify(plain)}`);
    // as drawn: the whole ring, then one whose bottom edge is cut away
    const whole = await drawnRing(page);
    if (!whole.ok) throw new Error(`the whole ring is refused: ${whole.why}`);
    await page.evaluate(() => document.activeElement.style.setProperty("clip-path", "inset(-20px -20px 0 -20px)"));
    const cut = await drawnRing(page);
    if (cut.ok || cut.cut.join() !== "bottom") throw new Error(`a ring without its bottom edge: ${cut.why}`);
    await page.evaluate(() => document.activeElement.style.removeProperty("clip-path"));
    for (const space of ["srgb", "oklab", "oklch"]) {
      const other = await ring(`color-mix(in ${space}, ${token} 100%, white)`);
      if (!other.ok || Math.abs(other.seen - plain.seen) > 0.05) {
        throw new Error(`the ring in ${other.css} reads ${other.seen}:1, in ${plain.css} ${plain.seen}:1`);
      }
    }
    for (const colour of ["transparent", "rgba(154, 190, 30, 0.2)", "color-mix(in srgb, currentColor 5%, transparent)"]) {
      const faint = await ring(colour);
      if (faint.ok) throw new Error(`a ring in ${faint.css} passes at ${faint.seen}:1`);
    }
    await page.evaluate(() => document.activeElement.style.setProperty("outline-style", "none", "important"));
    const missing = await expectVisibleFocus(page, null, 300).then(() => "passed", (err) => err.message);
    if (!/^no focus ring drawn on <button/.test(missing)) throw new Error(`a missing ring: ${missing}`);
    // a word right beside the ring: the terms' link without its room, its ring's left edge against "and"
    const link = await page.evaluate(() => {
      const a = [...document.querySelectorAll("a")].find((l) => l.textContent === "Privacy Policy");
      a.style.setProperty("margin-inline", "0");
      a.focus();
      return window.__zdvFocused();
    });
    const touched = await drawnRing(page);
    if (touched.ok || touched.cut?.join() !== "left") throw new Error(`${link}, a word touching its ring's left edge: ${touched.why}`);
    // less room than the ring's reach and a pixel: the full stop after the link, low on its right edge, reaches the ring
    await page.evaluate(() => document.activeElement.style.setProperty("margin-inline", "3px"));
    const dot = await drawnRing(page);
    if (dot.ok || dot.cut?.join() !== "right") throw new Error(`${link}, the full stop touching its ring's right edge: ${dot.why}`);
    await noErrors(page);
    await page.close();
  });

  for (const theme of ["dark", "light"]) {
    await check(`built main page, signed out, ${theme}: frame and sign-in screen under the content policy`, async () => {
      const page = await openPage(context, `${distUrl}/index.html${theme === "light" ? "?theme=light" : ""}`);
      await page.getByRole("heading", { name: "Welcome to Zandorvine" }).waitFor({ timeout: 5000 });
      await page.getByRole("button", { name: "Close", exact: true }).waitFor();
      await page.evaluate(() => document.fonts.ready);
      expectEqual(await pageTheme(page), { attr: theme, paper: PAPER[theme] }, "theme");
      expectEqual(
        await page.evaluate(() => document.fonts.check("14px 'IBM Plex Sans'")),
        true,
        "IBM Plex Sans loaded from the page's own assets",
      );
      const calls = await page.evaluate(() => window.__fakeCalls);
      const native = calls.filter((c) => c.cmd === "plugin:window|set_theme").map((c) => c.args);
      expectEqual(native, [{ theme }], "native window appearance");
      const bg = calls.filter((c) => c.cmd === "plugin:window|set_background_color").map((c) => c.args.color);
      expectEqual(bg, [theme === "dark" ? "#2a2a28" : "#fafaf6"], "native window background");
      await page.screenshot({ path: join(SHOTS, `signin-${theme}.png`) });
      await axeScreen(page, "sign-in, built page");
      // the links inside the terms' sentence: each ring clear of the words beside it, on all four edges
      await expectHeadingFocus(page, "Welcome to Zandorvine", "the sign-in screen");
      await tabTo(page, "a:Privacy Policy");
      await page.getByRole("button", { name: "Minimize", exact: true }).click();
      await page.getByRole("button", { name: "Maximize / Restore", exact: true }).click();
      await page.waitForFunction(() => window.__fakeCalls.some((c) => c.cmd === "plugin:window|toggle_maximize"));
      expectEqual(
        await page.evaluate(() => window.__fakeCalls.map((c) => c.cmd).filter((c) => /\|(minimize|toggle_maximize)$/.test(c))),
        ["plugin:window|minimize", "plugin:window|toggle_maximize"],
        "window buttons",
      );
      await noErrors(page);
      await page.close();
    });
  }

  for (const theme of ["light", "dark"]) {
    await check(`workspace, ${theme}: every sidebar entry, the profile menu and the account view`, async () => {
      const page = await openPage(context, `${checkUrl}/index.html?theme=${theme}`, { answers: workspaceAnswers });
      const sidebar = page.getByRole("navigation", { name: "Main" });
      await sidebar.waitFor({ timeout: 5000 });
      expectEqual(await pageTheme(page), { attr: theme, paper: PAPER[theme] }, "theme");
      await waitForHeading(page, "Coming up");
      // the page puts the focus on its first heading itself: the keys start from there
      await expectHeadingFocus(page, "Coming up", "the workspace's first screen");
      const entries = [
        ["Home", "Coming up", "home"],
        ["Meetings", "Meetings", "belvane"],
        ["Dictation", "Dictation", "ovik"],
        ["Interviews", "Interviews", "tormick"],
        ["Insights", "Insights", "vandu"],
      ];
      const titles = [];
      for (const [entry, heading, view] of entries) {
        await sidebar.getByRole("button", { name: entry, exact: true }).click();
        await waitForHeading(page, heading);
        await page.evaluate(() => Promise.all(document.getAnimations().filter((a) => a.effect?.getComputedTiming().endTime !== Infinity).map((a) => a.finished.catch(() => undefined))));
        titles.push(
          await page.evaluate((name) => {
            const h = document.querySelector(".zdv-layer.is-current h1");
            const r = h.getBoundingClientRect();
            const st = getComputedStyle(h);
            return `${name}: x=${Math.round(r.left)} y=${Math.round(r.top)} ${st.fontFamily.split(",")[0]} ${st.fontSize} ${st.fontWeight}`;
          }, entry),
        );
        const current = await page.locator('.zdv-nav[aria-current="page"]').textContent();
        expectEqual(current, entry, "current sidebar entry");
        await page.screenshot({ path: join(SHOTS, `workspace-${theme}-${view}.png`) });
        await axeScreen(page, `workspace: ${heading}`);
        if (view === "ovik" || view === "home" || view === "tormick") {
          // every control of the screen, the frame's included, shows its focus at 3:1 or more
          const reached = await tabSweep(page, 60);
          const must = {
            ovik: ["searchbox:Search dictations"],
            home: ["button:Minimize", "button:Close"],
            tormick: ["radio:Technical", "button:Start session", "button:Company, not added yet"],
          }[view];
          for (const control of must) {
            if (!reached.includes(control)) throw new Error(`Tab never reached ${control}: ${reached.join(", ")}`);
          }
        }
        if (view === "tormick") {
          // the history lists her earlier interview; its recap, each tab, and back
          await page.getByRole("button", { name: /Staff engineer, payments/ }).click();
          await waitForHeading(page, "Staff engineer, payments");
          await page.getByText("Good, 74 out of 100").waitFor();
          await page.screenshot({ path: join(SHOTS, `workspace-${theme}-interview-recap.png`) });
          await axeScreen(page, "workspace: an interview recap");
          await page.getByRole("tab", { name: "Transcript" }).click();
          await page.getByText("I led the checkout rewrite with four engineers.").waitFor();
          await page.getByRole("tab", { name: "Notes" }).click();
          await axeScreen(page, "workspace: an interview recap, its notes");
          await page.getByRole("button", { name: "More actions" }).click();
          await page.getByRole("menu", { name: "More actions" }).waitFor();
          expectEqual(await focusedControl(page), "menuitem:Delete session", "focus in the recap's menu");
          await page.keyboard.press("Escape");
          expectEqual(await focusedControl(page), "button:More actions", "focus back on the menu button");
          await page.locator(".zdv-tm-recap-bar").getByRole("button", { name: "Interviews" }).click();
          await waitForHeading(page, "Interviews");
        }
        if (view === "ovik") {
          await page.getByRole("button", { name: "More actions" }).first().click();
          await page.getByRole("menu").waitFor();
          await axeScreen(page, "workspace: Dictation, an entry's menu");
          await page.keyboard.press("Escape");
        }
      }
      // every screen's title sits in one place, in one face
      const place = (t) => t.replace(/^[^:]*: /, "");
      if (new Set(titles.map(place)).size !== 1) throw new Error(`the screens' titles disagree:\n${titles.join("\n")}`);
      await page.getByRole("button", { name: "Settings", exact: true }).click();
      await waitForHeading(page, "Settings");
      await page.screenshot({ path: join(SHOTS, `workspace-${theme}-settings.png`) });
      await axeScreen(page, "workspace: Settings");
      await page.getByRole("button", { name: "Change key" }).click();
      await page.getByRole("dialog", { name: "Choose a dictation key" }).waitFor();
      await axeScreen(page, "workspace: the shortcut dialog");
      await page.getByRole("button", { name: "Cancel" }).click();
      await page.evaluate((release) => {
        window.__fakeAnswer("plugin:updater|check", release);
        window.__fakeEmit("tray-check-updates", null);
      }, RELEASE);
      await page.getByRole("dialog", { name: "Software update" }).waitFor();
      await axeScreen(page, "workspace: the update dialog");
      await page.getByRole("button", { name: "Later" }).waitFor();
      await closeUpdateDialog(page, () => page.getByRole("button", { name: "Later" }).click());

      await page.getByRole("button", { name: "Ada Lovelace, account" }).click();
      const menu = page.getByRole("menu", { name: "Account and workspace" });
      await menu.waitFor();
      await page.screenshot({ path: join(SHOTS, `workspace-${theme}-profile-menu.png`) });
      await axeScreen(page, "workspace: the profile menu");
      await menu.getByRole("menuitem", { name: "Ada Lovelace" }).click();
      await waitForHeading(page, "Account");
      await axeScreen(page, "workspace: Account");

      // the tray's navigation and the sidebar's collapse
      await page.evaluate(() => window.__fakeEmit("tray-navigate", "ovik"));
      await waitForHeading(page, "Dictation");
      await page.getByRole("button", { name: "Collapse sidebar" }).click();
      await page.getByRole("button", { name: "Expand sidebar" }).waitFor();
      expectEqual(await page.evaluate(() => localStorage.getItem("zdv_sidebar_collapsed")), "1", "stored sidebar state");
      await page.waitForTimeout(600); // let the collapse finish before the picture
      await page.screenshot({ path: join(SHOTS, `workspace-${theme}-collapsed.png`) });
      await axeScreen(page, "workspace: Dictation, sidebar collapsed");
      await noErrors(page);
      await page.close();
    });
  }

  // --- every ring whole where Tab scrolls the view: a control scrolled just into view has its ring ---------
  // The view scrolls a control reached by Tab or Shift+Tab only as far as its box, at the window sizes where
  // the screens do not fit; the ring round it must show all the same. A user with a full history: 14
  // dictations today, eight meetings, her interview.
  const fullWorkspace = {
    ...workspaceAnswers,
    get_history: Array.from({ length: 14 }, (_, i) => ({
      time: new Date(Date.now() - (i + 1) * 60_000).toISOString(),
      display_time: "today",
      text: `Dictation ${i + 1}: move the design review to Thursday and tell Grace.`,
      language: "en",
      app: i % 2 ? "Mail" : "Slack",
    })),
    get_meetings: Array.from({ length: 8 }, (_, i) => ({
      meeting_id: `4f9c2d1e-0000-4000-8000-0000000001${String(i).padStart(2, "0")}`,
      title: `Meeting ${i + 1}`,
      timestamp: new Date(Date.now() - (i + 1) * 3_600_000).toISOString(),
      display_time: "today",
      duration_secs: 1_800,
      speaker_count: 3,
      language: ["en"],
    })),
  };
  // --- a meeting: record from home, name a speaker, stop, the recap, back to the library -------------
  // The back end is the fake bridge; the hosted meeting tables are answered here, over the stand-in's
  // own replies (so their headers stay the stand-in's), with a write-up that carries a script.
  const MEETING_ID = "4f9c2d1e-0000-4000-8000-0000000000aa";
  const meetingRecord = {
    meeting_id: MEETING_ID,
    title: "Quarterly budget",
    summary: "Budget approved for Q2.\nGrace sends the deck on Friday.",
    summary_error: null,
    key_decisions: ["Approve the Q2 budget"],
    action_items: ["Grace sends the deck"],
    transcript: "Speaker 0: Shall we start?\nGrace: Yes, the numbers are in.",
    capture_audio_path: null,
    utterances: [
      { speaker: 0, text: "Shall we start?", start: 0, end: 2.5 },
      { speaker: 1, text: "Yes, the numbers are in.", start: 63, end: 66 },
    ],
    speaker_names: { "1": "Grace" },
    duration_secs: 125,
    timestamp: new Date().toISOString(),
    display_time: "today",
    markdown_path: `/m/${MEETING_ID}.md`,
    language: ["en"],
    suggested_speaker_names: {},
  };
  const meetingAnswers = {
    ...workspaceAnswers,
    start_meeting_capture: MEETING_ID,
    verify_capture_ready: null,
    stop_meeting_capture: { meeting_id: MEETING_ID, wav_path: `/m/${MEETING_ID}.wav`, duration_secs: 125, candidate_wav_path: null },
    transcribe_meeting: meetingRecord,
    rename_speaker: null,
    rename_meeting: null,
    get_meeting: meetingRecord,
    extract_speaker_clips: [],
    cleanup_meeting_wav: null,
    open_meeting_copilot: null,
  };
  const hostedMeetingTables = async (page, { status = "completed", error = null } = {}) => {
    await page.route(/\/rest\/v1\/(meetings|meeting_outputs|kestrove_accounts)\b/, async (route) => {
      const req = route.request();
      if (req.method() === "OPTIONS") return route.continue();
      const url = new URL(req.url());
      const table = url.pathname.split("/").pop();
      let rows = [];
      if (table === "meetings" && req.method() === "POST") rows = [{ id: "h-1" }];
      else if (table === "meetings" && (url.searchParams.get("select") ?? "").includes("processing_status")) {
        rows = [{ processing_status: status, processing_error: error }];
      } else if (table === "meeting_outputs" && status === "completed") {
        rows = [{ mode: "detailed_notes", result: "## Next steps\n- **Grace** sends the deck\n<script>window.__ran = 1</script>" }];
      }
      const response = await route.fetch();
      const single = (req.headers()["accept"] ?? "").includes("vnd.pgrst.object");
      await route.fulfill({
        response,
        status: req.method() === "POST" ? 201 : 200,
        headers: { ...response.headers(), "content-type": "application/json" },
        body: JSON.stringify(single ? (rows[0] ?? null) : rows),
      });
    });
  };

  // the two service requests of the screen, answered here and kept for the check to read
  const serviceRequests = async (page) => {
    const seen = [];
    const cors = { "access-control-allow-origin": "*", "access-control-allow-headers": "*", "access-control-allow-methods": "POST" };
    await page.route(`${SERVICE_API}/api/meeting/**`, async (route) => {
      const req = route.request();
      if (req.method() === "OPTIONS") return route.fulfill({ status: 204, headers: cors });
      seen.push({ path: new URL(req.url()).pathname, headers: req.headers(), body: req.postDataJSON() });
      const body = req.url().endsWith("/speaker-embed") ? { success: true, speakers: [] } : { queued: true };
      await route.fulfill({ status: 202, headers: { ...cors, "content-type": "application/json" }, body: JSON.stringify(body) });
    });
    return seen;
  };

  for (const theme of ["light", "dark"]) {
    await check(`meetings, ${theme}: record from home, name a speaker, stop, the recap, back to the library`, async () => {
      const page = await openPage(context, `${checkUrl}/index.html?theme=${theme}`, { answers: { ...meetingAnswers } });
      await hostedMeetingTables(page);
      const requests = await serviceRequests(page);
      const shot = async (name) => {
        await page.waitForTimeout(400);
        await page.screenshot({ path: join(SHOTS, `meetings-${theme}-${name}.png`) });
        await axeScreen(page, `meetings: ${name}`);
      };
      const calls = (cmd) => page.evaluate((c) => window.__fakeCalls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
      await waitForHeading(page, "Coming up");
      await page.getByRole("button", { name: "Record meeting" }).click();
      await waitForHeading(page, "Recording a meeting");
      expectEqual((await calls("start_meeting_capture")).length, 1, "captures started");
      await page.evaluate(() => {
        window.__fakeEmit("meeting-speakers", { detected: [0, 1], active: [1] });
        window.__fakeEmit("meeting-transcript-chunk", { speaker: 1, text: "Yes, the numbers are in." });
      });
      await page.getByRole("button", { name: "Speaker 1" }).click();
      const nameField = page.getByRole("textbox", { name: "Name for Speaker 1" });
      await nameField.fill("Grace");
      await shot("naming-a-speaker");
      await nameField.press("Enter");
      await page.getByRole("button", { name: "Grace" }).waitFor();
      // the live view with the keyboard: every stop shows its ring, and the chips are reached
      const reached = await tabSweep(page, 30);
      for (const control of ["button:Stop recording", "textbox:What this meeting is about", "button:Grace"]) {
        if (!reached.includes(control)) throw new Error(`Tab never reached ${control}: ${reached.join(", ")}`);
      }
      await shot("live");

      await page.evaluate((entry) => window.__fakeAnswer("get_meetings", [entry]), {
        meeting_id: MEETING_ID,
        title: meetingRecord.title,
        timestamp: meetingRecord.timestamp,
        display_time: "today",
        duration_secs: 125,
        speaker_count: 2,
        language: ["en"],
      });
      // the transcription is said while it runs
      await page.evaluate(() => window.__fakeAnswer("transcribe_meeting", { __hold: true }));
      await noteLiveRegions(page);
      await page.getByRole("button", { name: "Stop recording" }).click();
      await expectSaid(page, "Transcribing the recording… This can take a minute for long recordings.", "the meeting's stop");
      await page.evaluate((record) => window.__fakeRelease("transcribe_meeting", record), meetingRecord);
      await waitForHeading(page, "Meetings");
      const row = page.getByRole("button", { name: /Quarterly budget/ });
      await row.waitFor();
      expectEqual((await calls("rename_speaker")).map((a) => [a.speakerId, a.newName]), [["1", "Grace"]], "speaker names kept");
      expectEqual((await calls("cleanup_meeting_wav")).map((a) => a.wavPath), [`/m/${MEETING_ID}.wav`], "recordings removed");
      await shot("library");

      await row.click();
      await waitForHeading(page, "Quarterly budget");
      const notes = page.getByRole("region", { name: "Notes" });
      await notes.getByRole("heading", { name: "Next steps" }).waitFor();
      expectEqual(await page.evaluate(() => window.__ran ?? null), null, "a script in a write-up never runs");
      await shot("recap");
      const processing = requests.find((r) => r.path === "/api/meeting/process-async");
      expectEqual(processing?.body, { meeting_id: "h-1" }, "the write-ups asked for the uploaded row");
      expectEqual([processing?.headers["x-email"], Boolean(processing?.headers["x-token"])], ["ada@example.org", true], "the processing request's identity");
      await page.getByRole("tab", { name: "Transcript" }).click();
      await page.getByText("Yes, the numbers are in.").waitFor();
      expectEqual(await page.locator(".zdv-mt-transcript strong").allTextContents(), ["Speaker 0", "Grace"], "names in the transcript");
      await shot("transcript");
      // the tabs move with the arrows, the menu opens on its first item
      await page.getByRole("tab", { name: "Transcript" }).focus();
      await page.keyboard.press("ArrowLeft");
      expectEqual(await focusedControl(page), "tab:Summary", "focus after ArrowLeft on the tabs");
      await page.keyboard.press("End");
      expectEqual(await focusedControl(page), "tab:Transcript", "focus after End on the tabs");
      await page.keyboard.press("Home");
      expectEqual(await focusedControl(page), "tab:Summary", "focus after Home on the tabs");
      await page.getByRole("button", { name: "More actions" }).focus();
      await page.keyboard.press("Enter");
      expectEqual(await focusedControl(page), "menuitem:Rename", "focus in the opened menu");
      await axeScreen(page, "meetings: the recap's menu");
      await page.keyboard.press("End");
      expectEqual(await focusedControl(page), "menuitem:Delete meeting", "focus after End in the menu");
      await page.keyboard.press("Enter");
      await page.getByRole("alertdialog", { name: "Delete this meeting" }).waitFor();
      expectEqual(await focusedControl(page), "button:Cancel", "focus in the delete confirmation");
      await shot("delete-confirmation");
      await page.keyboard.press("Enter");
      expectEqual(await focusedControl(page), "button:More actions", "focus after Cancel");
      await tabSweep(page, 12);

      await page.locator(".zdv-mt-back").click();
      await waitForHeading(page, "Meetings");
      await row.waitFor();
      await noErrors(page);
      await page.close();
    });
  }

  // --- stored meetings that are not what the screens expect: a hand-edited index, an unreadable record ---
  for (const theme of ["dark", "light"]) {
    await check(`meetings, ${theme}: an index with entries that are not meetings, and a recap that cannot be drawn`, async () => {
      const RETRO = "4f9c2d1e-0000-4000-8000-0000000000bb";
      const page = await openPage(context, `${checkUrl}/index.html?theme=${theme}`, {
        answers: {
          ...meetingAnswers,
          get_meetings: [
            null,
            7,
            { title: "no id" },
            { meeting_id: MEETING_ID, title: { text: "hand edited" }, timestamp: new Date().toISOString(), duration_secs: 60 },
            { meeting_id: RETRO, title: "Retro", timestamp: new Date().toISOString(), duration_secs: 125, speaker_count: 2 },
          ],
          get_meeting: { ...meetingRecord, meeting_id: RETRO, title: "Retro", key_decisions: "not a list" },
        },
      });
      await hostedMeetingTables(page);
      await serviceRequests(page);
      const logged = () => page.evaluate(() => window.__fakeCalls.filter((c) => c.cmd === "frontend_log").map((c) => c.args.message));
      await waitForHeading(page, "Coming up");
      await page.getByRole("button", { name: /^Retro/ }).waitFor({ timeout: 5000 });
      await page.getByRole("button", { name: /^Untitled meeting/ }).waitFor();
      await page.waitForFunction(() => window.__fakeCalls.some((c) => c.cmd === "frontend_log"));
      expectEqual(
        (await logged()).filter((m) => m.startsWith("[meetings]")),
        ["[meetings] 3 entries of the meetings index are not a meeting; not shown"],
        "the skipped entries logged",
      );
      await axeScreen(page, "home: a garbage meetings index");

      await page.getByRole("navigation", { name: "Main" }).getByRole("button", { name: "Meetings", exact: true }).click();
      await waitForHeading(page, "Meetings");
      expectEqual(
        await page.locator(".zdv-layer.is-current .zdv-mt-row-title").allTextContents(),
        ["", "Retro"],
        "the library's rows",
      );
      await page.getByRole("button", { name: /Retro/ }).click();
      await waitForHeading(page, "This screen could not be shown.");
      await page.screenshot({ path: join(SHOTS, `screen-failed-${theme}.png`) });
      await axeScreen(page, "a screen that could not be shown");
      await page.waitForFunction(() => window.__fakeCalls.some((c) => c.cmd === "frontend_log" && c.args.message.startsWith("[ui] ")));
      const failure = (await logged()).filter((m) => m.startsWith("[ui] "));
      if (failure.length !== 1 || !failure[0].startsWith("[ui] the Meetings screen could not be shown: ")) {
        throw new Error(`the failure's log: ${JSON.stringify(failure)}`);
      }
      await tabTo(page, "button:Back to Home");
      await page.keyboard.press("Enter");
      await waitForHeading(page, "Coming up");
      // back on the screen, it is tried again: the library, as it was before the recap
      await page.getByRole("navigation", { name: "Main" }).getByRole("button", { name: "Meetings", exact: true }).click();
      await waitForHeading(page, "Meetings");
      await page.getByRole("button", { name: /Retro/ }).waitFor();
      await noErrors(page);
      await page.close();
    });
  }

  // --- every ring whole on every screen a user reaches ------------------------------------------------
  // Tab and Shift+Tab through each screen and each state of it (an error shown, a menu, a dialog, a popover
  // open, a long view scrolled) at the default size and at the two where the screens do not fit, in both
  // themes, with the pointer resting on the control after the focused one. Each ring is read from its
  // picture: one cut by a scroller, a sticky bar or the window's edge, covered, or touching words is told.
  const SWEEP_SIZES = [
    [1240, 800],
    [800, 600],
    [720, 520],
  ];
  const sizeName = ([width, height]) => `${width}×${height}`;
  const settle = (page) =>
    page.evaluate(() =>
      Promise.all(document.getAnimations().filter((a) => a.effect?.getComputedTiming().endTime !== Infinity).map((a) => a.finished.catch(() => undefined))),
    );
  // a meeting whose recap is longer than the window, its write-ups refused by the server
  const LONG_MEETING = "4f9c2d1e-0000-4000-8000-000000000100";
  const longRecord = {
    ...meetingRecord,
    meeting_id: LONG_MEETING,
    title: "Meeting 1",
    summary: Array.from({ length: 12 }, (_, i) => `Point ${i + 1}: the budget for the second quarter holds, and Grace sends the deck on Friday.`).join("\n"),
  };
  for (const theme of ["dark", "light"]) {
    await check(`rings on every workspace screen, ${theme}: every view, a meeting's recap scrolled, the menus and dialogs, at three sizes, the pointer on the next control`, async () => {
      const page = await openPage(context, `${checkUrl}/index.html?theme=${theme}`, {
        answers: { ...fullWorkspace, ...meetingAnswers, get_history: fullWorkspace.get_history, get_meetings: fullWorkspace.get_meetings, get_meeting: longRecord },
      });
      await hostedMeetingTables(page, { status: "error", error: "the model timed out" });
      await serviceRequests(page);
      await waitForHeading(page, "Coming up");
      await expectHeadingFocus(page, "Coming up", "the workspace's first screen");
      await page.getByRole("button", { name: /^Meeting 8/ }).waitFor({ timeout: 5000 });
      const missed = [];
      const sweep = (where, options) => ringSweep(page, where, missed, { pointer: true, ...options });
      const show = async (entry, heading) => {
        const there = await page.evaluate((h) => document.querySelector(".zdv-layer.is-current h1")?.textContent === h, heading);
        // a view shown anew puts the focus on its heading; the one already there is started from its heading
        if (there) await page.evaluate(() => document.querySelector(".zdv-layer.is-current h1").focus());
        else await page.getByRole("button", { name: entry, exact: true }).click();
        await waitForHeading(page, heading);
        await expectHeadingFocus(page, heading, `the ${heading} screen`);
        await settle(page);
        await page.evaluate(() => (document.querySelector(".zdv-layer.is-current").scrollTop = 0));
      };
      for (const size of SWEEP_SIZES) {
        const [width, height] = size;
        await page.setViewportSize({ width, height });
        for (const [entry, heading] of [
          ["Home", "Coming up"],
          ["Meetings", "Meetings"],
          ["Dictation", "Dictation"],
          ["Interviews", "Interviews"],
          ["Insights", "Insights"],
          ["Settings", "Settings"],
        ]) {
          await show(entry, heading);
          const where = `${heading} at ${sizeName(size)}`;
          const { stops, scrolled } = await sweep(where);
          // these screens scroll at the smallest size: a sweep that never scrolled there checked nothing of it
          if (!scrolled && width === 720 && entry !== "Interviews" && entry !== "Insights") missed.push(`${where}: the view never scrolled in ${stops} stops`);
          if (entry === "Dictation") {
            await page.getByRole("button", { name: "More actions" }).first().click();
            await page.getByRole("menu", { name: "Dictation actions" }).waitFor();
            await sweep(`an entry's menu at ${sizeName(size)}`, { within: "[role=menu]", keys: ["ArrowDown", "ArrowUp"], opened: true });
            await page.keyboard.press("Escape");
          }
          if (entry === "Settings") {
            await page.getByRole("button", { name: "Change key" }).click();
            await page.getByRole("dialog", { name: "Choose a dictation key" }).waitFor();
            await settle(page);
            await sweep(`the shortcut dialog at ${sizeName(size)}`, { within: "[role=dialog]" });
            await page.getByRole("button", { name: "Cancel" }).click();
          }
        }
        // a meeting's recap, scrolled by the sweep under its sticky bars, with its write-ups' Try again
        await show("Meetings", "Meetings");
        await page.locator(".zdv-layer.is-current").getByRole("button", { name: /^Meeting 1\b/ }).click();
        await page.getByRole("tab", { name: "Summary" }).waitFor({ timeout: 5000 });
        await page.getByRole("button", { name: "Try again" }).first().waitFor({ timeout: 5000 });
        await settle(page);
        const { scrolled } = await sweep(`a meeting's recap at ${sizeName(size)}`);
        if (!scrolled && width !== SWEEP_SIZES[0][0]) missed.push(`a meeting's recap at ${sizeName(size)}: the view never scrolled`);
        // its menu, opened by the pointer and walked with the arrows
        await page.locator(".zdv-layer.is-current").getByRole("button", { name: "More actions" }).click();
        await page.getByRole("menu", { name: "Meeting actions" }).waitFor();
        await settle(page);
        await sweep(`a meeting's menu at ${sizeName(size)}`, { within: "[role=menu]", keys: ["ArrowDown", "ArrowUp"], opened: true });
        await page.keyboard.press("Escape");
        await page.locator(".zdv-mt-back").click();
        await waitForHeading(page, "Meetings");
        // the account menu, and the account view it leads to
        await page.getByRole("button", { name: "Ada Lovelace, account" }).click();
        await page.getByRole("menu", { name: "Account and workspace" }).waitFor();
        await settle(page);
        await sweep(`the account menu at ${sizeName(size)}`, { within: "[role=menu]", keys: ["ArrowDown", "ArrowUp"], opened: true });
        await page.getByRole("menuitem", { name: "Ada Lovelace" }).click();
        await waitForHeading(page, "Account");
        await settle(page);
        await sweep(`Account at ${sizeName(size)}`);
      }
      if (missed.length) throw new Error(`${missed.length} rings not whole:\n${missed.join("\n")}`);
      await noErrors(page);
      await page.close();
    });
  }

  for (const theme of ["dark", "light"]) {
    await check(`rings on the way in, ${theme}: the welcome, sign-in with its error, sign-up, each onboarding step, at three sizes, the pointer on the next control`, async () => {
      const missed = [];
      const sweep = (page, where) => ringSweep(page, where, missed, { within: "body", pointer: true });
      const page = await openPage(context, `${checkUrl}/index.html?theme=${theme}`, { answers: { ...signedOut, "plugin:updater|check": null } });
      const button = (name) => page.getByRole("button", { name, exact: true });
      const heading = (name) => page.getByRole("heading", { name, exact: true }).waitFor({ timeout: 5000 });
      for (const size of SWEEP_SIZES) {
        await page.setViewportSize({ width: size[0], height: size[1] });
        await heading("Welcome to Zandorvine");
        await page.locator("#agree-terms").check();
        await settle(page);
        await sweep(page, `the welcome at ${sizeName(size)}`);
        await button("Continue with email").click();
        await heading("Sign in with email");
        await page.getByLabel("Email").fill("ada@example.org");
        await page.getByLabel("Password").fill("not her password");
        await button("Sign in").click();
        await page.getByRole("alert").filter({ hasText: "Invalid login credentials" }).waitFor({ timeout: 15000 });
        await settle(page);
        await sweep(page, `sign-in with its error at ${sizeName(size)}`);
        await button("Create account").click();
        await heading("Create your account");
        await settle(page);
        await sweep(page, `sign-up at ${sizeName(size)}`);
        await page.reload();
      }
      await page.close();

      // a signed-in newcomer: the onboarding, each step at each size
      const onboarding = await openPage(context, `${checkUrl}/index.html?theme=${theme}`, {
        answers: {
          ...Object.fromEntries(Object.entries(signedIn).filter(([cmd]) => !/^(load_config|save_session)$/.test(cmd))),
          load_startup_preferences: { onboarding_complete: false, onboarding_skipped: false },
          "plugin:updater|check": null,
        },
        settings: {
          hotkey: "Control+Shift+Space",
          history_days: 7,
          last_email: "ada@example.org",
          onboarding_complete: false,
          onboarding_skipped: false,
          launch_at_startup: false,
          saved_access_token: adaSession.access_token,
          saved_refresh_token: adaSession.refresh_token,
          custom_vocabulary: [],
          history: [],
        },
      });
      const next = async (step) => {
        const b = (name) => onboarding.getByRole("button", { name, exact: true });
        if (step === 1) await b("Start setup").click();
        if (step === 2) await onboarding.getByRole("radio", { name: /Engineer/ }).click();
        if (step === 2 || step === 3) await b("Continue").click();
        if (step === 4) await b("Next: Meetings").click();
        if (step === 5) await b("Next: Interviews").click();
        if (step === 6) await b("Next: Summary").click();
      };
      for (let step = 1; step <= 7; step++) {
        await onboarding.getByText(`Step ${step} of 7`).waitFor({ timeout: 5000 });
        for (const size of SWEEP_SIZES) {
          await onboarding.setViewportSize({ width: size[0], height: size[1] });
          await settle(onboarding);
          await sweep(onboarding, `onboarding step ${step} at ${sizeName(size)}`);
        }
        if (step < 7) await next(step);
      }
      if (missed.length) throw new Error(`${missed.length} rings not whole:\n${missed.join("\n")}`);
      await noErrors(onboarding);
      await onboarding.close();
    });
  }

  for (const theme of ["dark", "light"]) {
    await check(`rings on the copilot page, ${theme}: its panels and the Display popover open, at three sizes, the pointer on the next control`, async () => {
      const missed = [];
      const page = await openPage(context, `${checkUrl}/copilot.html?theme=${theme}`, { label: "copilot", answers: copilotAnswers });
      await page.getByRole("heading", { name: "Copilot", exact: true }).waitFor({ timeout: 5000 });
      await page.waitForFunction(() => window.__fakeCalls.some((c) => c.cmd === "__zdv_ready"));
      const emitEvent = (event, payload) => page.evaluate(([e, p]) => window.__fakeEmit(e, p), [event, payload]);
      await emitEvent("interview-session-started", null);
      for (let i = 1; i <= 12; i++) await emitEvent("interview-transcript-chunk", `Line ${i} of the conversation.`);
      await emitEvent("interview-question-detected", "Can you tell me about a project you led?");
      await emitEvent("interview-concepts-update", {
        concepts: [
          { term: "Feature flag", definition: "A switch that turns code on without a deploy.", bullets: [] },
          { term: "Canary release", definition: "A release to a few users first.", bullets: [] },
        ],
        suggestedQuestions: ["How did you measure lost orders?"],
      });
      await page.getByRole("button", { name: "How did you measure lost orders?" }).waitFor();
      for (const size of SWEEP_SIZES) {
        await page.setViewportSize({ width: size[0], height: size[1] });
        await settle(page);
        await page.evaluate(() => document.querySelector("h1").focus());
        await ringSweep(page, `the copilot at ${sizeName(size)}`, missed, { within: "body", pointer: true });
        // the popover opened, then Tab on through it and past it
        await page.getByRole("button", { name: "Display" }).focus();
        await page.keyboard.press("Enter");
        await page.getByRole("group", { name: "Display" }).waitFor();
        await settle(page);
        await page.getByRole("button", { name: "Display" }).focus();
        await ringSweep(page, `the copilot, the Display popover open at ${sizeName(size)}`, missed, { within: "body", keys: ["Tab"], pointer: true });
        if (await page.getByRole("group", { name: "Display" }).isVisible()) {
          missed.push(`the Display popover stayed open after the focus left it at ${sizeName(size)}`);
          await page.getByRole("button", { name: "Display" }).click();
        }
      }
      if (missed.length) throw new Error(`${missed.length} rings not whole:\n${missed.join("\n")}`);
      await noErrors(page);
      await page.close();
    });
  }

  // --- by keys alone: a meeting recorded, opened, renamed and deleted; an interview started and ended --
  // The focus is on a named element after every step: the new view's heading, or the control in place.
  const failedAnalysis = {
    verdict: "mixed",
    score: 0,
    summary: "",
    analysis_failed: true,
    strengths: [],
    improvements: [],
    topics: [],
    per_question: [],
    speaking_metrics: { candidate_talk_ratio: 0.5, avg_answer_words: 40, filler_words: 0 },
    transcript: [
      { speaker: "interviewer", text: "Walk me through a launch you owned." },
      { speaker: "candidate", text: "I owned the ledger migration, moved forty services over two quarters without downtime." },
    ],
  };
  const interviewAnswers = {
    get_capture_activity: false,
    show_copilot_window: null,
    start_interview_assist: null,
    stop_interview_assist: { candidate_wav_path: "/i/candidate.wav", session_id: "svc-1" },
    hide_copilot_window: null,
    analyze_interview_session: failedAnalysis,
    set_interview_answer_mode: null,
    save_interview_profile: null,
  };
  const interviewService = async (page) => {
    const cors = { "access-control-allow-origin": "*", "access-control-allow-headers": "*", "access-control-allow-methods": "POST" };
    await page.route(`${SERVICE_API}/api/interview/session-start`, (route) =>
      route.request().method() === "OPTIONS"
        ? route.fulfill({ status: 204, headers: cors })
        : route.fulfill({ status: 200, headers: { ...cors, "content-type": "application/json" }, body: JSON.stringify({ session_id: "svc-1" }) }),
    );
  };
  const indexEntry = {
    meeting_id: MEETING_ID,
    title: meetingRecord.title,
    timestamp: meetingRecord.timestamp,
    display_time: "today",
    duration_secs: 125,
    speaker_count: 2,
    language: ["en"],
  };

  for (const theme of ["light", "dark"]) {
    await check(`keyboard journey, ${theme}: a meeting recorded, opened, renamed, deleted; an interview started and ended`, async () => {
      const page = await openPage(context, `${checkUrl}/index.html?theme=${theme}`, {
        answers: { ...meetingAnswers, ...interviewAnswers, delete_meeting: null },
      });
      await hostedMeetingTables(page);
      await serviceRequests(page);
      await interviewService(page);
      const key = (k) => page.keyboard.press(k);
      // what the steps after it do not depend on is judged softly, and the misses told together at the end
      const missed = [];
      const soft = async (expectation) => {
        try {
          await expectation();
        } catch (err) {
          missed.push(err.message);
        }
      };
      await waitForHeading(page, "Coming up");
      // the page puts the focus on its first heading itself: the keys start from there
      await expectHeadingFocus(page, "Coming up", "the workspace's first screen");

      // the Meetings screen from the sidebar, then Record
      await tabTo(page, "button:Meetings");
      await key("Enter");
      await expectHeadingFocus(page, "Meetings", "the Meetings screen");
      await tabTo(page, "button:Record meeting");
      await key("Enter");
      await expectHeadingFocus(page, "Recording a meeting", "after Record meeting");
      await page.evaluate(() => window.__fakeEmit("meeting-speakers", { detected: [0, 1], active: [1] }));
      await page.getByRole("button", { name: "Speaker 1" }).waitFor();
      await tabTo(page, "button:Speaker 1");
      await key("Enter");
      await expectFocus(page, "textbox:Name for Speaker 1", "the speaker's name field");
      await key("Control+A");
      await page.keyboard.type("Grace");
      await key("Enter");
      await expectFocus(page, "button:Grace", "after naming the speaker");
      await page.evaluate((entry) => window.__fakeAnswer("get_meetings", [entry]), indexEntry);
      // a slow stop: the button says so and keeps the focus until the library is there
      await page.evaluate(() => window.__fakeAnswer("stop_meeting_capture", { __hold: true }));
      await tabTo(page, "button:Stop recording", { back: true });
      await key("Enter");
      await page.getByRole("button", { name: "Stopping…" }).waitFor();
      await soft(async () => {
        await expectFocus(page, "button:Stopping…", "while the meeting stops");
        await expectVisibleFocus(page);
      });
      await key("Enter");
      await page.evaluate((answer) => {
        window.__fakeAnswer("stop_meeting_capture", answer);
        window.__fakeRelease("stop_meeting_capture", answer);
      }, meetingAnswers.stop_meeting_capture);
      await expectHeadingFocus(page, "Meetings", "after Stop recording");
      expectEqual(
        await page.evaluate(() => window.__fakeCalls.filter((c) => c.cmd === "stop_meeting_capture").length),
        1,
        "stops asked for while one ran",
      );
      await page.getByRole("button", { name: /Quarterly budget/ }).waitFor();

      // the recap: open it, rename it, back, open it again
      await tabTo(page, /^button:Quarterly budget \d/);
      await key("Enter");
      await expectHeadingFocus(page, "Quarterly budget", "after opening the meeting");
      await tabTo(page, "button:More actions", { back: true });
      await key("Enter");
      await expectFocus(page, "menuitem:Rename", "the menu's first item");
      await key("Enter");
      await expectFocus(page, "textbox:Meeting name", "the name field");
      await page.keyboard.type(" review");
      await key("Enter");
      await expectHeadingFocus(page, "Quarterly budget review", "after the rename");
      await expectNoRingOnScreen(page);
      await tabTo(page, "button:Meetings", { back: true });
      await key("Enter");
      await expectHeadingFocus(page, "Meetings", "after Back");
      await tabTo(page, /^button:Quarterly budget review \d/);
      await key("Enter");
      await expectHeadingFocus(page, "Quarterly budget review", "after opening the meeting again");

      // a Tab out of the name field saves the name, and the focus stays where the Tab took it
      await tabTo(page, "button:More actions", { back: true });
      await key("Enter");
      await expectFocus(page, "menuitem:Rename", "the menu's first item");
      await key("Enter");
      await expectFocus(page, "textbox:Meeting name", "the name field");
      await page.keyboard.type(" notes");
      await key("Tab");
      await page.getByRole("heading", { name: "Quarterly budget review notes" }).waitFor({ timeout: 5000 });
      expectEqual(
        await page.evaluate(() => window.__fakeCalls.filter((c) => c.cmd === "rename_meeting").map((c) => c.args.newTitle)),
        ["Quarterly budget review", "Quarterly budget review notes"],
        "the names saved",
      );
      await soft(async () => {
        await expectFocus(page, "tab:Summary", "after a Tab out of the name field");
        await expectVisibleFocus(page);
      });

      // the delete confirmation is a modal dialog: Tab stays inside, Escape closes it
      await tabTo(page, "button:More actions", { back: true });
      await key("Enter");
      await key("End");
      expectEqual(await focusedControl(page), "menuitem:Delete meeting", "the menu's last item");
      await key("Enter");
      await page.getByRole("alertdialog", { name: "Delete this meeting" }).waitFor();
      await expectFocus(page, "button:Cancel", "the confirmation's first button");
      await soft(() => expectDescribed(page, "alertdialog", "Delete this meeting", "Delete this meeting? Its recap and transcript are removed from this computer."));
      expectEqual(await tabSweep(page, 3), ["button:Delete", "button:Cancel", "button:Delete"], "Tab in the delete confirmation");
      await shotAtSizes(page, `keys-${theme}-meeting-delete`, "meetings: the delete confirmation");
      await key("Escape");
      await page.getByRole("alertdialog").waitFor({ state: "detached" });
      await expectFocus(page, "button:More actions", "after Escape in the confirmation");
      await key("Enter");
      await key("End");
      await key("Enter");
      await page.getByRole("alertdialog", { name: "Delete this meeting" }).waitFor();
      await page.evaluate(() => window.__fakeAnswer("get_meetings", []));
      await key("Tab");
      await expectFocus(page, "button:Delete", "the Delete button");
      await key("Enter");
      await expectHeadingFocus(page, "Meetings", "after Delete");
      expectEqual(
        await page.evaluate(() => window.__fakeCalls.filter((c) => c.cmd === "delete_meeting").map((c) => c.args.meetingId)),
        [MEETING_ID],
        "meetings deleted",
      );

      // an interview: start, end, its recap with the failed analysis
      await tabTo(page, "button:Interviews", { back: true });
      await key("Enter");
      await expectHeadingFocus(page, "Interviews", "the Interviews screen");
      await tabTo(page, "textarea:What are you interviewing for?");
      await page.keyboard.type("Platform engineer");
      await tabTo(page, "button:Start session");
      await key("Enter");
      await expectHeadingFocus(page, "Interview session in progress", "after Start session");
      await tabTo(page, "button:End session");
      // the wait for the recap is said
      await page.evaluate(() => window.__fakeAnswer("analyze_interview_session", { __hold: true }));
      await noteLiveRegions(page);
      await key("Enter");
      await expectSaid(page, "Transcribing both sides and writing your recap. This can take a minute or two.", "the interview's end");
      await page.evaluate((analysis) => window.__fakeRelease("analyze_interview_session", analysis), failedAnalysis);
      await expectHeadingFocus(page, "Platform engineer", "after the interview's end");
      await expectNoRingOnScreen(page);
      await page.getByText("The analysis of this session did not complete.").waitFor();
      const order = await page.evaluate(() => {
        const note = document.querySelector(".zdv-layer.is-current .zdv-tm-failed");
        const tabs = document.querySelector('.zdv-layer.is-current [role="tablist"]');
        return Boolean(note && tabs && note.compareDocumentPosition(tabs) & Node.DOCUMENT_POSITION_FOLLOWING);
      });
      expectEqual(order, true, "the failed analysis is said before the recap's tabs, beside the verdict");
      // the recap's tabs are one tab list: one Tab stop, the arrows, Home and End move and choose
      await tabTo(page, "tab:Recap");
      const tabKeys = async (k, tab, shown) => {
        await key(k);
        await expectFocus(page, `tab:${tab}`, `${k} on the recap's tabs`);
        expectEqual(await page.getByRole("tab", { name: tab }).getAttribute("aria-selected"), "true", `the tab chosen by ${k}`);
        await page.getByRole("tabpanel").getByText(shown).first().waitFor({ timeout: 5000 });
      };
      await tabKeys("ArrowRight", "Transcript", "I owned the ledger migration");
      await tabKeys("ArrowRight", "Notes", "Save notes");
      await tabKeys("ArrowRight", "Recap", "How you spoke");
      await tabKeys("End", "Notes", "Save notes");
      await tabKeys("Home", "Recap", "How you spoke");
      await tabKeys("ArrowLeft", "Notes", "Save notes");
      await tabKeys("ArrowLeft", "Transcript", "I owned the ledger migration");
      await key("Shift+Tab");
      await key("Tab");
      await expectFocus(page, "tab:Transcript", "Tab back into the tab list");
      await tabKeys("Home", "Recap", "How you spoke");
      await shotAtSizes(page, `keys-${theme}-interview-failed-analysis`, "interviews: a recap whose analysis failed");
      await tabTo(page, "button:More actions");
      await key("Enter");
      await expectFocus(page, "menuitem:Delete session", "the recap's menu");
      await key("Enter");
      await page.getByRole("alertdialog", { name: "Delete this session?" }).waitFor();
      await expectFocus(page, "button:Cancel", "the session's delete confirmation");
      await soft(() => expectDescribed(page, "alertdialog", "Delete this session?", "Delete this session? Its recap, transcript and notes are removed for good."));
      expectEqual(await tabSweep(page, 2), ["button:Delete", "button:Cancel"], "Tab in the session's delete confirmation");
      await axeScreen(page, "interviews: the delete confirmation");
      await key("Escape");
      await page.getByRole("alertdialog").waitFor({ state: "detached" });
      await expectFocus(page, "button:More actions", "after Escape in the session's confirmation");
      await tabTo(page, "button:Interviews", { back: true });
      await key("Enter");
      await expectHeadingFocus(page, "Interviews", "back on the Interviews screen");

      // the job field has an edge at 3:1 or more against its card, like every other field
      const edge = await page.evaluate(() => {
        const { rgba, over, ratio, surface } = window.__zdvColour;
        const field = document.querySelector(".zdv-layer.is-current .zdv-tm-job textarea");
        const st = getComputedStyle(field);
        if (st.borderTopStyle === "none" || parseFloat(st.borderTopWidth) < 1) return 0;
        const card = surface(field.closest(".zdv-tm-card"));
        return ratio(over(rgba(st.borderTopColor), card), card);
      });
      if (!(edge >= 3)) throw new Error(`the job field's edge is at ${edge.toFixed(2)}:1 against its card`);
      if (missed.length) throw new Error(missed.join("\n"));
      await noErrors(page);
      await page.close();
    });
  }

  // --- meetings at both sizes: a long meeting name, its row in the library, a two-hour transcript -----------
  const LONG_NAME = "Quarterly budget review with finance, sales and the platform team about hiring, vendor contracts and the Q3 roadmap";
  const twoHours = Array.from({ length: 1440 }, (_, i) => ({ speaker: i % 2, text: `Point ${i + 1} of the review, said aloud.`, start: i * 5, end: i * 5 + 4 }));
  for (const theme of ["light", "dark"]) {
    await check(`meetings layout, ${theme}: a long name live and in the library, a two-hour transcript`, async () => {
      const entry = { ...indexEntry, title: LONG_NAME, duration_secs: 7_200 };
      const page = await openPage(context, `${checkUrl}/index.html?theme=${theme}`, {
        answers: {
          ...meetingAnswers,
          transcribe_meeting: { ...meetingRecord, title: LONG_NAME },
          get_meeting: { ...meetingRecord, title: LONG_NAME, utterances: twoHours, duration_secs: 7_200 },
        },
      });
      await hostedMeetingTables(page);
      await serviceRequests(page);
      await waitForHeading(page, "Coming up");
      await page.getByRole("navigation", { name: "Main" }).getByRole("button", { name: "Meetings", exact: true }).click();
      await waitForHeading(page, "Meetings");
      await page.getByRole("button", { name: "Record meeting" }).click();
      await waitForHeading(page, "Recording a meeting");
      await page.getByRole("textbox", { name: "What this meeting is about" }).fill(LONG_NAME);
      await page.getByRole("button", { name: "Use as meeting name" }).click();
      await waitForHeading(page, LONG_NAME);
      await shotAtSizes(page, `meetings-${theme}-live-long-name`, "meetings: live, a long name");
      await page.setViewportSize({ width: 800, height: 600 });
      const live = await page.evaluate(() => {
        const h = document.querySelector(".zdv-layer.is-current h1");
        const st = getComputedStyle(h);
        const line = parseFloat(st.lineHeight) || parseFloat(st.fontSize) * 1.3;
        return { lines: Math.round(h.getBoundingClientRect().height / line), title: h.title };
      });
      await page.setViewportSize({ width: 1240, height: 800 });
      if (live.lines > 2) throw new Error(`the live view's long name takes ${live.lines} lines at 800×600`);
      expectEqual(live.title, LONG_NAME, "the long name's tooltip");

      await page.evaluate((e) => window.__fakeAnswer("get_meetings", [e]), entry);
      await page.getByRole("button", { name: "Stop recording" }).click();
      await waitForHeading(page, "Meetings");
      const row = page.getByRole("button", { name: new RegExp(`^${LONG_NAME}`) });
      await row.waitFor();
      await shotAtSizes(page, `meetings-${theme}-library-long-name`, "meetings: the library, a long name");
      await page.setViewportSize({ width: 800, height: 600 });
      const cut = await page.evaluate(() => {
        const t = document.querySelector(".zdv-layer.is-current .zdv-mt-row-title");
        return { cut: t.scrollWidth > t.clientWidth, title: t.title };
      });
      await page.setViewportSize({ width: 1240, height: 800 });
      if (cut.cut) expectEqual(cut.title, LONG_NAME, "a cut title's tooltip in the library");

      await row.click();
      await waitForHeading(page, LONG_NAME);
      await shotAtSizes(page, `meetings-${theme}-recap`, "meetings: the recap");
      await page.getByRole("tab", { name: "Transcript" }).click();
      await page.getByText("Point 1440 of the review, said aloud.").waitFor();
      for (const [width, height] of SIZES) {
        await page.setViewportSize({ width, height });
        await page.evaluate(() => {
          const layer = document.querySelector(".zdv-layer.is-current");
          layer.scrollTop = layer.scrollHeight;
        });
        await page.screenshot({ path: join(SHOTS, `meetings-${theme}-two-hour-transcript-${width}x${height}.png`) });
        const away = await page.evaluate(() => {
          const layer = document.querySelector(".zdv-layer.is-current").getBoundingClientRect();
          return [".zdv-mt-back", '[role="tablist"]'].filter((sel) => {
            const r = document.querySelector(`.zdv-layer.is-current ${sel}`).getBoundingClientRect();
            return r.top < layer.top - 0.5 || r.bottom > layer.bottom + 0.5;
          });
        });
        expectEqual(away, [], `controls scrolled out of view at the end of a two-hour transcript at ${width}×${height}`);
      }
      await page.setViewportSize({ width: 1240, height: 800 });
      await axeScreen(page, "meetings: a two-hour transcript");
      await noErrors(page);
      await page.close();
    });
  }

  await check("journey: a newcomer signs up, confirms, signs in, sets up, lands on home and changes the theme", async () => {
    const email = `newcomer-${Date.now()}@example.org`;
    const password = "correct horse 42";
    const shot = async (name) => {
      await page.waitForTimeout(500); // let the screen's entrance finish before the picture
      await page.screenshot({ path: join(SHOTS, `journey-${name}.png`) });
      await axeScreen(page, `journey ${name}`);
    };
    const button = (name) => page.getByRole("button", { name, exact: true });
    const heading = (name) => page.getByRole("heading", { name, exact: true }).waitFor({ timeout: 5000 });
    const calls = (cmd) => page.evaluate((c) => window.__fakeCalls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
    const payload = (token) => JSON.parse(Buffer.from(token.split(".")[1], "base64url").toString("utf8"));

    const page = await openPage(context, `${checkUrl}/index.html`, {
      answers: Object.fromEntries(Object.entries(signedIn).filter(([cmd]) => !/^(load_config|save_session)$/.test(cmd))),
      settings: {
        hotkey: "Control+Shift+Space",
        history_days: 7,
        last_email: "",
        onboarding_complete: false,
        onboarding_skipped: false,
        launch_at_startup: false,
        saved_access_token: "",
        saved_refresh_token: "",
        custom_vocabulary: [],
        history: [],
      },
    });

    // a newcomer: create the account, confirm it from the mail, sign in
    await heading("Welcome to Zandorvine");
    await shot("01-welcome");
    if (!(await button("Continue with email").isDisabled())) throw new Error("the way in is open before the terms");
    await page.locator("#agree-terms").check();
    await button("Continue with email").click();
    await heading("Sign in with email");
    await button("Create account").click();
    await heading("Create your account");
    await page.getByLabel("Email").fill(email);
    await page.getByLabel("Password").fill(password);
    await shot("02-create-account");
    await button("Create account").click();
    await heading("Check your email");
    await shot("03-check-email");
    const [confirmation] = await standIn(`/_standin/mail?to=${encodeURIComponent(email)}`);
    expectEqual(confirmation?.kind, "signup", "confirmation mail");
    expectEqual((await fetch(confirmation.link)).status, 200, "confirmation link");

    await button("Back").click();
    await heading("Welcome to Zandorvine");
    await button("Continue with email").click();
    await page.getByLabel("Email").fill(email);
    await page.getByLabel("Password").fill("not the password");
    await button("Sign in").click();
    await page.getByRole("alert").filter({ hasText: "Invalid login credentials" }).waitFor({ timeout: 5000 });
    await shot("04-refused");

    // forgot it: a reset link goes out, then the right password after all
    await button("Forgot password?").click();
    await heading("Reset your password");
    await button("Send reset link").click();
    await heading("Reset link sent");
    const mails = await standIn(`/_standin/mail?to=${encodeURIComponent(email)}`);
    expectEqual(mails.map((m) => m.kind), ["signup", "recovery"], "mails sent");
    await button("Back to sign in").click();
    await button("Continue with email").click();
    await page.getByLabel("Password").fill(password);
    await page.getByLabel("Password").press("Enter");

    // the onboarding, every screen
    await page.getByText("Step 1 of 7").waitFor({ timeout: 5000 });
    const [handed] = await calls("save_session");
    expectEqual(handed && payload(handed.accessToken).email, email, "access token handed to the back end");
    if (!handed.refreshToken) throw new Error("no refresh token handed over");
    await shot("05-onboarding-welcome");
    await button("Start setup").click();
    await page.getByRole("radio", { name: /Engineer/ }).click();
    await shot("06-onboarding-role");
    await button("Continue").click();
    await heading("What would you like to set up?");
    await button("Continue").click();
    await heading("Set up dictation");
    await button("Press a key").click();
    await page.keyboard.press("Control+Shift+KeyK");
    await page.getByText("This is your dictation key.").waitFor();
    await shot("07-onboarding-dictation");
    await button("Next: Meetings").click();
    await heading("Set up meetings");
    await button("Next: Interviews").click();
    await heading("Set up interviews");
    await button("Next: Summary").click();
    await heading("You are set");
    await shot("08-onboarding-summary");
    await button("Open Zandorvine").click();

    // home, then settings and the theme
    await waitForHeading(page, "Coming up");
    await page.getByText(/^Nothing here yet\./).waitFor();
    await shot("09-home");
    expectEqual(await calls("set_hotkey"), [{ key: "Ctrl+Shift+K" }], "dictation key registered");
    const stored = await page.evaluate(() => JSON.parse(sessionStorage.getItem("zdv-fake-settings")));
    expectEqual(
      [stored.onboarding_complete, stored.onboarding_skipped, stored.hotkey, stored.onboarding_prefs.role, stored.last_email],
      [true, false, "Ctrl+Shift+K", "eng", email],
      "settings after the onboarding",
    );
    await page.getByRole("navigation", { name: "Main" }).waitFor();
    await button("Settings").click();
    await waitForHeading(page, "Settings");
    await shot("10-settings-dark");
    await page.getByRole("radio", { name: /Light/ }).click();
    await page.waitForFunction(() => document.documentElement.getAttribute("data-theme") === "light");
    await page.waitForTimeout(500); // the cards' transition
    expectEqual((await pageTheme(page)).paper, PAPER.light, "page colour");
    expectEqual(await calls("plugin:window|set_theme"), [{ theme: "dark" }, { theme: "light" }], "native appearance");
    const announced = (await calls("plugin:event|emit")).filter((a) => a.event === "theme-changed");
    expectEqual(announced, [{ event: "theme-changed", payload: "light" }], "theme announced to the other windows");
    await shot("11-settings-light");

    // an expired interview session forces a refresh: the rotated tokens reach the back end
    await page.evaluate(() => window.__fakeEmit("interview-session-expired", null));
    await page.waitForFunction(() => window.__fakeCalls.filter((c) => c.cmd === "save_session").length >= 2, null, {
      timeout: 5000,
    });
    const sessions = await calls("save_session");
    const refreshed = sessions[sessions.length - 1];
    if (refreshed.refreshToken === handed.refreshToken) throw new Error("the refresh token did not rotate");
    await noErrors(page, [/status of 400/]);

    // a restart: the page restores from the tokens the back end kept, straight to the workspace, light
    await page.reload();
    await waitForHeading(page, "Coming up");
    expectEqual(await page.evaluate(() => document.documentElement.getAttribute("data-theme")), "light", "theme after restart");
    await shot("12-restart");

    // signing out clears the kept tokens and keeps the address
    await page.getByRole("button", { name: /, account$/ }).click();
    await page.getByRole("menuitem", { name: email.split("@")[0] }).click();
    await waitForHeading(page, "Account");
    await button("Sign out").click();
    await heading("Welcome to Zandorvine");
    const last = (await calls("save_session")).at(-1);
    expectEqual(last, { accessToken: "", refreshToken: "", email: "" }, "tokens cleared on sign-out");
    await page.locator("#agree-terms").check();
    await button("Continue with email").click();
    expectEqual(await page.getByLabel("Email").inputValue(), email, "address offered after sign-out");
    await shot("13-signed-out");

    const requests = await standIn("/_standin/requests");
    for (const line of [
      "POST /auth/v1/signup",
      "POST /auth/v1/recover",
      "POST /auth/v1/token grant_type=password",
      "POST /auth/v1/token grant_type=refresh_token",
      "GET /auth/v1/user",
      "POST /rest/v1/rpc/ensure_account_row",
      "POST /auth/v1/logout scope=local",
    ]) {
      if (!requests.includes(line)) throw new Error(`the stand-in never saw "${line}"`);
    }
    await noErrors(page, [/status of 400/]);
    await page.close();
  });

  await check("keyboard journey, light: sign-in, onboarding with the key from the keyboard, the shortcut and update dialogs, no pointer", async () => {
    const email = "grace@example.org";
    const password = "grace-pw-1234";
    await standIn("/_standin/users", { method: "POST", body: { email, password, full_name: "Grace Hopper" } });
    const page = await openPage(context, `${checkUrl}/index.html?theme=light`, {
      answers: {
        ...Object.fromEntries(Object.entries(signedIn).filter(([cmd]) => !/^(load_config|save_session)$/.test(cmd))),
        "plugin:updater|check": null,
        "plugin:resources|close": null,
        set_tray_update_status: null,
        frontend_log: null,
        check_hotkey_conflict: null,
      },
      settings: {
        hotkey: "Control+Shift+Space",
        history_days: 7,
        last_email: "",
        onboarding_complete: false,
        onboarding_skipped: false,
        launch_at_startup: false,
        saved_access_token: "",
        saved_refresh_token: "",
        custom_vocabulary: [],
        history: [],
      },
    });
    const key = (k) => page.keyboard.press(k);
    const hotkeys = () => page.evaluate(() => window.__fakeCalls.filter((c) => c.cmd === "set_hotkey").map((c) => c.args.key));
    const focusIsOnHeading = async (text) => {
      await page.waitForFunction(
        (t) => /^H[12]$/.test(document.activeElement?.tagName ?? "") && document.activeElement.textContent === t,
        text,
        { timeout: 5000 },
      ).catch(async () => {
        throw new Error(`focus on the heading "${text}" expected, found ${await focusedControl(page)}`);
      });
    };

    // sign-in: the heading has the focus; the terms box, then the way in, then the form, all by keys
    await focusIsOnHeading("Welcome to Zandorvine");
    await axeScreen(page, "keyboard: sign-in");
    await tabTo(page, "checkbox:I agree to the Terms of Service and Privacy Policy.");
    await key("Space");
    await tabTo(page, "button:Continue with email", { back: true });
    await key("Enter");
    await focusIsOnHeading("Sign in with email");
    await tabTo(page, "textbox:Email");
    await page.keyboard.type(email);
    await tabTo(page, "textbox:Password");
    await page.keyboard.type(password);
    await axeScreen(page, "keyboard: sign-in with email");
    await key("Enter");

    // onboarding: each step's heading takes the focus
    await focusIsOnHeading("Welcome to Zandorvine");
    await page.getByText("Step 1 of 7").waitFor();
    await axeScreen(page, "keyboard: onboarding welcome");
    await tabTo(page, "button:Start setup");
    await key("Enter");
    await focusIsOnHeading("What do you do?");
    await tabTo(page, "radio:Engineer Development, data, infrastructure.");
    await key("ArrowDown");
    expectEqual(await focusedControl(page), "radio:PM or founder Roadmaps, meetings, working across teams.", "the arrow's radio");
    expectEqual(await page.getByRole("radio", { name: /PM or founder/ }).getAttribute("aria-checked"), "true", "chosen role");
    await axeScreen(page, "keyboard: onboarding role");
    await tabTo(page, "button:Continue");
    await key("Enter");
    await focusIsOnHeading("What would you like to set up?");
    await axeScreen(page, "keyboard: onboarding modules");
    await tabTo(page, "button:Continue");
    await key("Enter");
    await focusIsOnHeading("Set up dictation");

    // the key step: nothing listens until its control is pressed; Tab moves on; a plain letter is refused
    await tabTo(page, "button:Press a key");
    await key("Enter");
    await page.getByRole("button", { name: "Listening… (Escape stops)" }).waitFor();
    await key("Tab");
    expectEqual(await focusedControl(page), "button:Control+Shift+Space", "Tab moved on while listening");
    await key("Shift+Tab");
    expectEqual(await focusedControl(page), "button:Press a key", "Shift+Tab came back, no longer listening");
    await key("Enter");
    await key("k");
    await page.getByRole("status").filter({ hasText: /^K alone types a character in every app/ }).waitFor();
    await key("Control+Shift+KeyK");
    await page.getByText("This is your dictation key.").waitFor();
    expectEqual(await focusedControl(page), "button:Press again", "the capture control keeps the focus");
    await axeScreen(page, "keyboard: onboarding dictation");
    await page.screenshot({ path: join(SHOTS, "keys-onboarding-dictation.png") });
    for (const [next, title] of [
      ["Next: Meetings", "Set up meetings"],
      ["Next: Interviews", "Set up interviews"],
      ["Next: Summary", "You are set"],
    ]) {
      await tabTo(page, `button:${next}`);
      await key("Enter");
      await focusIsOnHeading(title);
      await axeScreen(page, `keyboard: onboarding ${title}`);
    }
    await tabTo(page, "button:Change dictation key");
    await tabTo(page, "button:Open Zandorvine");
    await key("Enter");

    // the workspace: its heading has the focus; the key chosen from the keyboard was registered
    await focusIsOnHeading("Coming up");
    expectEqual(await hotkeys(), ["Ctrl+Shift+K"], "dictation key registered");
    await axeScreen(page, "keyboard: home");
    await tabTo(page, "button:Settings", { back: true });
    await key("Enter");
    await focusIsOnHeading("Settings");
    await tabTo(page, "radio:Light");
    await key("ArrowLeft");
    await page.waitForFunction(() => document.documentElement.getAttribute("data-theme") === "dark");
    expectEqual(await focusedControl(page), "radio:Dark", "the arrow's appearance card");
    await key("ArrowRight");
    await page.waitForFunction(() => document.documentElement.getAttribute("data-theme") === "light");

    // the shortcut dialog: focus in, Tab kept inside, Escape closes, focus back on its opener
    await tabTo(page, "button:Change key");
    await key("Enter");
    await page.getByRole("dialog", { name: "Choose a dictation key" }).waitFor();
    expectEqual(await focusedControl(page), "button:Press keys", "focus in the shortcut dialog");
    await axeScreen(page, "keyboard: the shortcut dialog");
    await page.screenshot({ path: join(SHOTS, "keys-shortcut-dialog.png") });
    const inDialog = () => page.evaluate(() => !!document.activeElement?.closest('[role="dialog"]'));
    for (let i = 0; i < 8; i++) {
      await key(i % 3 === 2 ? "Shift+Tab" : "Tab");
      await expectVisibleFocus(page);
      if (!(await inDialog())) throw new Error(`Tab left the dialog for ${await focusedControl(page)}`);
    }
    await key("Escape");
    await page.getByRole("dialog").waitFor({ state: "detached" });
    expectEqual(await focusedControl(page), "button:Change key", "focus back on the opener");
    await key("Enter");
    await tabTo(page, "button:Press keys");
    await key("Enter");
    // the space bar ends the capture: its release must not press the focused control again
    await key("Control+Shift+Space");
    await page.waitForTimeout(100);
    expectEqual(await focusedControl(page), "button:Press again", "capture ended on Control+Shift+Space");
    expectEqual(
      await page.locator(".zdv-shortcut-display").innerText(),
      "Ctrl\nShift\nSpace",
      "the key taken",
    );
    await key("Enter");
    await key("F8");
    await tabTo(page, "button:Save");
    await key("Enter");
    await page.getByRole("dialog").waitFor({ state: "detached" });
    expectEqual((await hotkeys()).at(-1), "F8", "the key saved from the dialog");
    expectEqual(await focusedControl(page), "button:Change key", "focus back after saving");

    // the update dialog, opened by the tray: focus in, Tab kept inside, Escape closes, focus back
    await page.evaluate((release) => {
      window.__fakeAnswer("plugin:updater|check", release);
      window.__fakeEmit("tray-check-updates", null);
    }, RELEASE);
    await page.getByRole("dialog", { name: "Software update" }).waitFor();
    await page.waitForFunction(() => !!document.activeElement?.closest('[role="dialog"]'));
    await axeScreen(page, "keyboard: the update dialog");
    await page.screenshot({ path: join(SHOTS, "keys-update-dialog.png") });
    const seen = [];
    for (let i = 0; i < 4; i++) {
      seen.push(await focusedControl(page));
      await key("Tab");
      await expectVisibleFocus(page);
    }
    expectEqual(
      seen,
      ["button:Dismiss update notice", "button:Install update", "button:Later", "button:Dismiss update notice"],
      "Tab in the update dialog",
    );
    await closeUpdateDialog(page, () => key("Escape"));
    expectEqual(await focusedControl(page), "button:Change key", "focus back after the update dialog");
    await noErrors(page);
    await page.close();
  });

  for (const theme of ["dark", "light"]) {
    await check(`Google sign-in, ${theme}: waiting for the browser and cancelling, by keys`, async () => {
      const page = await openPage(context, `${checkUrl}/index.html?theme=${theme}`, {
        answers: {
          ...signedOut,
          start_oauth_loopback: { port: 43123, state: "s-43123" },
          open_oauth_authorize_url: null,
          cancel_oauth_loopback: null,
          hide_oauth_hint_window: null,
        },
      });
      await page.getByRole("heading", { name: "Welcome to Zandorvine" }).waitFor({ timeout: 5000 });
      await tabTo(page, "checkbox:I agree to the Terms of Service and Privacy Policy.");
      await page.keyboard.press("Space");
      await tabTo(page, "button:Continue with Google", { back: true });
      await noteLiveRegions(page);
      await page.keyboard.press("Enter");
      await expectSaid(
        page,
        "In your browser, choose your Google account and select Continue. This window will update when you finish.",
        "the sign-in's wait for the browser",
      );
      await page.getByRole("button", { name: "Open Google sign-in" }).waitFor({ timeout: 5000 });
      expectEqual(await focusedControl(page), "button:Open Google sign-in", "focus after the button gave way");
      const opened = await page.evaluate(() => window.__fakeCalls.filter((c) => c.cmd === "open_oauth_authorize_url").map((c) => c.args.url));
      const url = new URL(opened[0]);
      expectEqual(
        [url.origin, url.pathname, url.searchParams.get("provider"), url.searchParams.get("redirect_to")],
        [AUTH, "/auth/v1/authorize", "google", "http://127.0.0.1:43123/cb?catcher=s-43123"],
        "the address opened",
      );
      await page.screenshot({ path: join(SHOTS, `google-waiting-${theme}.png`) });
      await axeScreen(page, "sign-in: waiting for Google");
      expectEqual(
        await tabSweep(page, 2),
        ["button:Copy sign-in link", "button:Cancel sign-in"],
        "the browser's buttons",
      );
      await page.keyboard.press("Enter");
      await page.waitForFunction(() => window.__fakeCalls.some((c) => c.cmd === "cancel_oauth_loopback"));
      // the catcher answers a cancel with its event
      await page.evaluate(() => window.__fakeEmit("oauth-cancelled", null));
      await page.getByRole("alert").filter({ hasText: "Google sign-in cancelled. You can try again." }).waitFor({ timeout: 5000 });
      expectEqual(await focusedControl(page), "button:Continue with Google", "focus back on the way in");
      await expectVisibleFocus(page);
      await page.screenshot({ path: join(SHOTS, `google-cancelled-${theme}.png`) });
      await axeScreen(page, "sign-in: Google sign-in cancelled");
      await noErrors(page);
      await page.close();
    });

    await check(`the helper window's page, ${theme}: the calendar connection's wait and its Cancel, by keys`, async () => {
      const page = await openPage(context, `${distUrl}/index.html?oauth-hint=1&theme=${theme}`, {
        label: "oauth_hint",
        answers: { cancel_oauth_loopback: null, hide_oauth_hint_window: null },
      });
      await page.setViewportSize({ width: 320, height: 420 });
      await page.getByRole("heading", { name: "Approve Google Calendar access to continue" }).waitFor({ timeout: 5000 });
      await page.screenshot({ path: join(SHOTS, `oauth-hint-${theme}.png`) });
      await axeScreen(page, "the helper window");
      await tabTo(page, "button:Cancel connection");
      await page.keyboard.press("Enter");
      await page.waitForFunction(() =>
        window.__fakeCalls.map((c) => c.cmd).filter((c) => /_oauth_/.test(c)).join() === "cancel_oauth_loopback,hide_oauth_hint_window",
      );
      await page.evaluate((t) => window.__fakeEmit("theme-changed", t), theme === "dark" ? "light" : "dark");
      await page.waitForFunction((t) => document.documentElement.getAttribute("data-theme") === t, theme === "dark" ? "light" : "dark");
      expectEqual(
        await page.evaluate(() => window.__fakeCalls.map((c) => c.cmd).filter((c) => c.startsWith("plugin:window|"))),
        [],
        "native calls from the helper window",
      );
      await noErrors(page);
      await page.close();
    });

    await check(`Home's calendar card, ${theme}: connecting by keys, a failed connection, then the events`, async () => {
      const page = await openPage(context, `${checkUrl}/index.html?theme=${theme}`, {
        answers: {
          ...workspaceAnswers,
          calendar_connection_status: { connected: false },
          connect_calendar: { __hold: true },
          disconnect_calendar: null,
        },
      });
      await waitForHeading(page, "Coming up");
      // the page puts the focus on its first heading itself: the keys start from there
      await expectHeadingFocus(page, "Coming up", "the workspace's first screen");
      await page.getByRole("button", { name: "Connect Google Calendar" }).waitFor({ timeout: 5000 });
      await axeScreen(page, "home: no calendar connected");
      await tabTo(page, "button:Connect Google Calendar");
      await page.keyboard.press("Enter");
      // while the browser is out (up to the connection's time limit) the focus stays on the button
      await page.getByText("Waiting for the browser…").waitFor();
      expectEqual(await focusedControl(page), "button:Waiting for the browser…", "focus while the calendar connects");
      await page.keyboard.press("Enter");
      expectEqual(
        await page.evaluate(() => window.__fakeCalls.filter((c) => c.cmd === "connect_calendar").length),
        1,
        "connections asked for while one waits",
      );
      await shotAtSizes(page, `calendar-${theme}-connecting`, "home: the calendar connecting");
      // a failure's text is shown word for word, a long address in it included
      const failure =
        "Could not reach Google: https://oauth2.googleapis.com/token?grant_type=authorization_code&redirect_uri=http%3A%2F%2F127.0.0.1%3A43123%2Fcallback (timed out)";
      await page.evaluate((text) => window.__fakeRelease("connect_calendar", { __error: text }), failure);
      await page.getByRole("alert").filter({ hasText: failure }).waitFor({ timeout: 5000 });
      expectEqual(await focusedControl(page), "button:Connect Google Calendar", "focus stays on the usable button");
      await page.screenshot({ path: join(SHOTS, `calendar-failed-${theme}.png`) });
      await shotAtSizes(page, `calendar-${theme}-failed`, "home: a calendar connection failed");
      await page.setViewportSize({ width: 800, height: 600 });
      const past = await page.evaluate(() => {
        const alert = document.querySelector(".zdv-calendar-error");
        const card = alert.closest(".zdv-calendar-panel").getBoundingClientRect();
        return Math.max(alert.scrollWidth - alert.clientWidth, alert.getBoundingClientRect().right - card.right);
      });
      await page.setViewportSize({ width: 1240, height: 800 });
      if (past > 0.5) throw new Error(`the calendar's error text runs ${past.toFixed(1)} px past the card at 800×600`);
      await page.evaluate(() => window.__fakeAnswer("connect_calendar", null));
      await page.keyboard.press("Enter");
      await page.getByRole("button", { name: "Record Design review" }).waitFor({ timeout: 5000 });
      await page.screenshot({ path: join(SHOTS, `calendar-events-${theme}.png`) });
      await axeScreen(page, "home: the calendar's events");
      expectEqual(await focusedControl(page), "button:Record Design review", "focus after connecting");
      await tabTo(page, "button:Disconnect calendar");
      await page.keyboard.press("Enter");
      await page.getByRole("button", { name: "Connect Google Calendar" }).waitFor({ timeout: 5000 });
      expectEqual(await focusedControl(page), "button:Connect Google Calendar", "focus after disconnecting");
      await noErrors(page);
      await page.close();
    });
  }

  // --- dictation as a screen reader hears it: the overlay's states and the status bar's modes ------------
  await check("dictation is said as it goes: the overlay's states, the main window's status bar and its message bar, each by a region there before", async () => {
    const overlay = await openPage(context, `${distUrl}/overlay.html`, { label: "overlay", answers: {} });
    await overlay.waitForFunction(() => window.__fakeCalls.some((c) => c.cmd === "__zdv_ready"), null, { timeout: 5000 });
    const heard = [];
    const said = async (page, act, text, what) => {
      await noteLiveRegions(page);
      await act();
      heard.push([await expectSaid(page, text, what), text]);
    };
    const dictation = [
      ["recording", "Listening"],
      ["processing", "Writing…"],
    ];
    for (const [state, text] of [...dictation, ["done", "Done"], ...dictation, ["error", "Could not paste"]]) {
      await said(overlay, () => overlay.evaluate((s) => window.__fakeEmit("overlay-state", s), state), text, `the overlay in ${state}`);
      if (state === "recording") await axeScreen(overlay, "overlay: listening");
      // the pill goes at the end, and the next dictation starts from there
      if (state === "done") await overlay.locator(".zdv-overlay-pill").waitFor({ state: "detached" });
    }
    expectEqual(
      heard.splice(0),
      [["", "Listening"], ["Listening", "Writing…"], ["Writing…", "Done"], ["", "Listening"], ["Listening", "Writing…"], ["Writing…", "Could not paste"]],
      "the overlay's region before and after each state",
    );
    await noErrors(overlay);
    await overlay.close();

    // the main window in both themes: the status bar's modes, then the message bar after a paste that failed
    for (const theme of ["dark", "light"]) {
      const page = await openPage(context, `${checkUrl}/index.html?theme=${theme}`, {
        answers: {
          ...workspaceAnswers,
          start_recording: null,
          notify_overlay: null,
          get_last_foreground_app: null,
          stop_and_transcribe: { __hold: true },
          append_history: null,
          restore_foreground_window: null,
          paste_text: { __error: "The window in front is gone." },
        },
      });
      await waitForHeading(page, "Coming up");
      await page.evaluate(() => window.__fakeEmit("tray-navigate", "ovik"));
      await waitForHeading(page, "Dictation");
      await said(page, () => page.evaluate(() => window.__fakeEmit("recording-started", null)), "Listening", "the status bar while dictating");
      await page.locator('[data-testid="dictation-status"][data-mode="dictating"]').waitFor();
      await axeScreen(page, "dictation: the status bar while listening");
      await said(page, () => page.evaluate(() => window.__fakeEmit("recording-stopped", null)), "Writing out what you said…", "the status bar while writing");
      // the reason is said by the message bar's region, there before it had anything to say
      const notPasted = "Your transcript is saved in history, but could not be pasted. The window in front is gone.";
      await said(
        page,
        () => page.evaluate(() => window.__fakeRelease("stop_and_transcribe", { text: "Book the lab for Friday.", language: "en" })),
        notPasted,
        "the message bar after a paste that failed",
      );
      expectEqual(
        heard.splice(0),
        [["", "Listening"], ["Listening", "Writing out what you said…"], ["", notPasted]],
        `the regions of the status bar and the message bar before and after each step, ${theme}`,
      );
      await page.getByRole("button", { name: "Dismiss dictation message" }).waitFor();
      await axeScreen(page, "dictation: the message bar after a paste that failed");
      await noErrors(page);
      await page.close();
    }
  });

  // --- Redo by keys: the button goes as it is pressed, and the focus goes to the control now in its place ---
  for (const theme of ["dark", "light"]) {
    await check(`Dictation by keys, ${theme}: Redo hands the focus to the control in its place, the undo done or not`, async () => {
      const page = await openPage(context, `${checkUrl}/index.html?theme=${theme}`, {
        answers: {
          ...workspaceAnswers,
          start_recording: null,
          notify_overlay: null,
          get_last_foreground_app: "gedit",
          stop_and_transcribe: { text: "Book the lab for Friday.", language: "en" },
          append_history: null,
          restore_foreground_window: null,
          paste_text: null,
        },
      });
      await waitForHeading(page, "Coming up");
      await page.evaluate(() => window.__fakeEmit("tray-navigate", "ovik"));
      await waitForHeading(page, "Dictation");
      await expectHeadingFocus(page, "Dictation", "the Dictation screen");
      for (const [undo, result] of [
        [null, "The last paste was undone."],
        [{ __error: "no keyboard to type on" }, "The last paste could not be undone."],
      ]) {
        // a dictation pasted: its entry offers Redo
        await page.evaluate((answer) => window.__fakeAnswer("send_undo_keystroke", answer), undo);
        await page.evaluate(() => {
          window.__fakeEmit("recording-started", null);
          window.__fakeEmit("recording-stopped", null);
        });
        await page.getByRole("button", { name: "Redo" }).waitFor({ timeout: 5000 });
        await tabTo(page, "button:Redo", { back: (await focusedControl(page)) !== "h1:Dictation" });
        await page.keyboard.press("Enter");
        await page.getByText(result).waitFor({ timeout: 5000 });
        await expectFocus(page, "button:Copy", `after Redo (${result})`);
        await expectVisibleFocus(page, "button:Copy");
        expectEqual(
          await page.evaluate(() => document.activeElement.closest('[data-testid="dictation-entry"]')?.querySelector("p")?.textContent),
          "Send the draft to Grace before noon.",
          `the entry whose Copy has the focus after Redo (${result})`,
        );
      }
      await noErrors(page, [/\[redictate\] failed/]);
      await page.close();
    });
  }

  for (const [file, label] of [
    ["overlay.html", "overlay"],
    ["copilot.html", "copilot"],
  ]) {
    await check(`built ${label} page follows the announced theme and its ?theme= query`, async () => {
      const page = await openPage(context, `${distUrl}/${file}`, { label, answers: {}, storage: { zdv_theme: "dark" } });
      await page.waitForFunction(() => document.documentElement.getAttribute("data-theme") === "dark");
      await page.evaluate(() => window.__fakeEmit("theme-changed", "light"));
      await page.waitForFunction(() => document.documentElement.getAttribute("data-theme") === "light");
      // the theme is the page's own: a secondary window never changes its native appearance (the copilot
      // page asks whether its window is maximised, which is no appearance)
      const calls = await page.evaluate(() => window.__fakeCalls.map((c) => c.cmd));
      expectEqual(
        calls.filter((c) => /^plugin:window\|set_(theme|background_color)$/.test(c)),
        [],
        "native appearance calls from a secondary window",
      );
      await page.goto(`${distUrl}/${file}?theme=light`);
      await page.evaluate(() => localStorage.setItem("zdv_theme", "dark"));
      await page.reload();
      await page.waitForFunction(() => document.documentElement.getAttribute("data-theme") === "light");
      await axeScreen(page, `${label} page`);
      await noErrors(page);
      await page.close();
    });
  }

  for (const theme of ["dark", "light"]) {
    await check(`copilot page during an interview, ${theme}: transcript, streamed answer, concept card, chat, keyboard`, async () => {
      const page = await openPage(context, `${checkUrl}/copilot.html?theme=${theme}`, { label: "copilot", answers: copilotAnswers });
      await page.getByRole("heading", { name: "Copilot", exact: true }).waitFor({ timeout: 5000 });
      await page.waitForFunction(() => window.__fakeCalls.some((c) => c.cmd === "__zdv_ready"));
      const emitEvent = (event, payload) => page.evaluate(([e, p]) => window.__fakeEmit(e, p), [event, payload]);

      await emitEvent("interview-session-started", null);
      await emitEvent("interview-transcript-chunk", "Thanks for making the time today.");
      await emitEvent("interview-transcript-chunk", "Can you tell me about a project you led?");
      await emitEvent("interview-question-detected", "Can you tell me about a project you led?");
      await page.getByLabel("Question detected").waitFor();
      await page.getByText("Interview / Transcribing").waitFor();

      await emitEvent("interview-answer-start", null);
      await page.getByText("Composing suggested answer...").waitFor();
      await emitEvent("interview-answer-chunk", "[context] Checkout lost one order in fifty.\n");
      await page.getByText("Writing…").waitFor();
      await page.getByText("Checkout lost one order in fifty.").waitFor();
      await emitEvent("interview-answer-chunk", "[action] I led four engineers through a rewrite\n• shipped behind a flag\n[result] Lost orders fell to one in a thousand.");
      await page.getByRole("heading", { name: "03 Result" }).waitFor();
      await emitEvent("interview-answer-done", null);
      await page.getByText("Writing…").waitFor({ state: "detached" });
      await page.getByText("Interview / Listening").waitFor();

      await emitEvent("interview-concepts-update", {
        concepts: [{ term: "Feature flag", definition: "A switch that turns code on without a deploy.", bullets: ["gradual rollout", "quick rollback"] }],
        suggestedQuestions: ["How did you measure lost orders?"],
      });
      const concepts = page.getByRole("region", { name: "Concepts" });
      await concepts.getByText("A switch that turns code on without a deploy.").waitFor();
      await concepts.getByText("just mentioned").waitFor();

      // the chat: typed and sent with Enter, then the streamed reply
      await page.getByRole("textbox", { name: "Ask Copilot" }).fill("What should I stress about the rewrite?");
      await page.keyboard.press("Enter");
      await page.waitForFunction(() => window.__fakeCalls.some((c) => c.cmd === "ask_copilot"));
      const asked = await page.evaluate(() => window.__fakeCalls.find((c) => c.cmd === "ask_copilot").args);
      expectEqual(
        asked,
        {
          question: "What should I stress about the rewrite?",
          transcriptWindow: "Thanks for making the time today.\nCan you tell me about a project you led?",
          mode: "interview",
          meetingContext: "",
        },
        "ask_copilot arguments",
      );
      await emitEvent("interview-ask-start", { question: "What should I stress about the rewrite?" });
      await page.getByText("thinking…").waitFor();
      await emitEvent("interview-ask-chunk", "Stress the **measured** result.");
      await emitEvent("interview-ask-done", null);
      await page.getByRole("heading", { name: "Your conversation with Copilot" }).waitFor();
      await page.locator(".zdv-cp-messages").getByText("measured").waitFor();
      await page.evaluate(() => document.fonts.ready);
      await page.screenshot({ path: join(SHOTS, `copilot-interview-${theme}.png`) });
      await axeScreen(page, "copilot page during an interview");

      // the keyboard reaches every control, each with a visible ring
      await page.locator("body").click({ position: { x: 5, y: 5 } });
      const reached = await tabSweep(page, 30);
      for (const control of ["button:Suggest an answer", "button:Hide", "textbox:Ask Copilot", "button:How did you measure lost orders?"]) {
        if (!reached.includes(control)) throw new Error(`Tab never reached ${control}: ${reached.join(", ")}`);
      }
      await page.getByRole("button", { name: "Display" }).click();
      await page.getByRole("group", { name: "Display" }).waitFor();
      await axeScreen(page, "copilot page, the display menu");

      // the next answer moves this one into the earlier answers
      await emitEvent("interview-transcript-chunk", "And what would you do differently?");
      await emitEvent("interview-answer-start", null);
      await page.getByText("Earlier answer", { exact: true }).waitFor();
      await emitEvent("interview-answer-chunk", "Ship the flag sooner.");
      await emitEvent("interview-answer-done", null);
      await page.screenshot({ path: join(SHOTS, `copilot-earlier-${theme}.png`) });
      await axeScreen(page, "copilot page with an earlier answer");

      await page.getByRole("button", { name: "Suggest an answer" }).click();
      await page.waitForFunction(() => window.__fakeCalls.some((c) => c.cmd === "force_interview_answer"));
      await page.getByRole("button", { name: "Hide" }).click();
      await page.waitForFunction(() => window.__fakeCalls.some((c) => c.cmd === "hide_copilot_window"));
      await noErrors(page);
      await page.close();
    });
  }

  // --- the copilot: what a screen reader hears, the chat, a code answer, the handles, three sizes ----------
  for (const theme of ["dark", "light"]) {
    await check(`copilot page, ${theme}: announcements, the chat's newest reply, code, the panel handles, 560×600`, async () => {
      const page = await openPage(context, `${checkUrl}/copilot.html?theme=${theme}`, { label: "copilot", answers: copilotAnswers });
      await page.getByRole("heading", { name: "Copilot", exact: true }).waitFor({ timeout: 5000 });
      await page.waitForFunction(() => window.__fakeCalls.some((c) => c.cmd === "__zdv_ready"));
      const emitEvent = (event, payload) => page.evaluate(([e, p]) => window.__fakeEmit(e, p), [event, payload]);
      const sizes = [...SIZES, [560, 600]];
      await recordAnnouncements(page);

      // one streamed answer: the question and "ready" are told, the tokens and the status are not
      await emitEvent("interview-session-started", null);
      await emitEvent("interview-transcript-chunk", "Thanks for making the time today.");
      await emitEvent("interview-transcript-chunk", "Can you tell me about a project you led?");
      await emitEvent("interview-question-detected", "Can you tell me about a project you led?");
      await emitEvent("interview-status", "transcribing");
      await emitEvent("interview-answer-start", null);
      const words = "I led four engineers through a checkout rewrite that cut lost orders to one in a thousand.".split(" ");
      for (const w of words) await emitEvent("interview-answer-chunk", `${w} `);
      await page.getByText("Writing…").waitFor();
      const cursorAfterLastWord = await page.evaluate(() =>
        [...document.querySelectorAll(".zdv-cp-card:not(.is-earlier) .zdv-cp-answer-text p")].some(
          (p) => getComputedStyle(p, "::after").content !== "none" && getComputedStyle(p, "::after").display === "inline-block",
        ),
      );
      expectEqual(cursorAfterLastWord, true, "the streaming cursor drawn after the last word");
      await shotAtSizes(page, `copilot-${theme}-answering`, "copilot: answering", sizes);
      await emitEvent("interview-status", "listening");
      await emitEvent("interview-answer-done", null);
      await page.getByText("Writing…").waitFor({ state: "detached" });
      await page.waitForFunction(() => window.__said.includes("Suggested answer ready"), null, { timeout: 5000 }).catch(() => {});
      const said = await page.evaluate(() => window.__said.slice());
      if (said.length > 4) throw new Error(`one answer made ${said.length} announcements: ${JSON.stringify(said)}`);
      for (const want of ["Question detected: Can you tell me about a project you led?", "Suggested answer ready"]) {
        if (!said.includes(want)) throw new Error(`"${want}" was not announced: ${JSON.stringify(said)}`);
      }

      // four exchanges: the chat keeps to the newest reply; the last has code in it; then a failed one
      const code = "```\nconst lostOrders = orders.filter((order) => order.status === 'lost' && order.region === 'emea' && order.total > 100);\n```";
      const replies = [
        "Stress the **measured** result.",
        "Name the flag you shipped behind.",
        "Say what you would do differently.",
        `Quote \`checkout_service_lost_order_ratio_after_the_rewrite_of_the_payment_flow\` and show the query:\n\n${code}`,
      ];
      for (const [i, reply] of replies.entries()) {
        await emitEvent("interview-ask-start", { question: `Question number ${i + 1} about the rewrite?` });
        await emitEvent("interview-ask-chunk", reply);
        await emitEvent("interview-ask-done", null);
      }
      await page.locator(".zdv-cp-messages").getByText("show the query").waitFor();
      const newestInView = await page.evaluate(() => {
        const list = document.querySelector(".zdv-cp-messages").getBoundingClientRect();
        const last = [...document.querySelectorAll(".zdv-cp-msg")].pop().getBoundingClientRect();
        return last.bottom <= list.bottom + 1 && last.bottom > list.top;
      });
      expectEqual(newestInView, true, "the newest reply in view after four exchanges");
      // a long inline code token stays inside its message, at every size (checked below)
      const codeOverflow = () =>
        page.evaluate(() =>
          Math.max(
            ...[...document.querySelectorAll(".zdv-cp-msg :not(pre) > code, .zdv-cp-card :not(pre) > code")].map(
              (token) => token.getBoundingClientRect().right - token.closest(".zdv-cp-msg, .zdv-cp-card").getBoundingClientRect().right,
            ),
          ),
        );
      await tabToElement(page, ".zdv-cp-messages", "the chat's messages");
      await tabToElement(page, ".zdv-cp-msg pre", "a code block in a reply");
      await page.waitForFunction(() => window.__said.some((s) => s.startsWith("Copilot: Quote checkout_service")), null, { timeout: 5000 }).catch(() => {});
      const told = await page.evaluate(() => window.__said.slice());
      if (!told.includes("Copilot: Stress the measured result.")) throw new Error(`the chat reply was not announced: ${JSON.stringify(told)}`);
      await emitEvent("interview-ask-start", { question: "And the team?" });
      await emitEvent("interview-ask-error", "The service is busy. Try again in a minute.");
      await page.waitForFunction(
        () => window.__said.includes("Copilot could not answer: The service is busy. Try again in a minute."),
        null,
        { timeout: 5000 },
      ).catch(async () => {
        throw new Error(`the chat's error was not announced: ${JSON.stringify(await page.evaluate(() => window.__said))}`);
      });
      await emitEvent("interview-concepts-update", {
        concepts: [{ term: "Feature flag", definition: "A switch that turns code on without a deploy.", bullets: [] }],
        suggestedQuestions: ["How did you measure the lost orders before and after the rewrite of the checkout flow?"],
      });
      await page.getByRole("button", { name: /^How did you measure/ }).waitFor();
      // the newest message stays in view as the chips take room from the list, at every size
      const lastInView = () =>
        page.evaluate(() => {
          const list = document.querySelector(".zdv-cp-messages").getBoundingClientRect();
          const last = [...document.querySelectorAll(".zdv-cp-msg")].pop().getBoundingClientRect();
          return last.bottom <= list.bottom + 1 && last.top >= list.top - 1;
        });
      for (const [w, h] of sizes) {
        await page.setViewportSize({ width: w, height: h });
        await page.waitForFunction(() => {
          const list = document.querySelector(".zdv-cp-messages").getBoundingClientRect();
          const last = [...document.querySelectorAll(".zdv-cp-msg")].pop().getBoundingClientRect();
          return last.bottom <= list.bottom + 1 && last.top >= list.top - 1;
        }, null, { timeout: 3000 }).catch(() => {});
        expectEqual(await lastInView(), true, `the chat's newest message (its error) in view under the chips at ${w}×${h}`);
        const overflow = await codeOverflow();
        if (overflow > 0.5) throw new Error(`a long inline code token crosses its message's edge by ${overflow.toFixed(1)} px at ${w}×${h}`);
      }
      await page.setViewportSize({ width: sizes[0][0], height: sizes[0][1] });
      await shotAtSizes(page, `copilot-${theme}-chat`, "copilot: the chat with several exchanges and code", sizes);

      // the panel handles are window splitters the arrows move
      await tabToElement(page, '[role="separator"][aria-label="Transcript panel width"]', "the transcript panel's handle");
      await expectVisibleFocus(page);
      const width = () => page.evaluate(() => Math.round(document.querySelector(".zdv-cp-transcript").getBoundingClientRect().width));
      const before = await width();
      await page.keyboard.press("ArrowLeft");
      expectEqual(before - (await width()), 20, "ArrowLeft narrows the transcript panel by");
      await page.keyboard.press("ArrowRight");
      expectEqual(await width(), before, "ArrowRight widens it back");
      await tabToElement(page, '[role="separator"][aria-label="Concepts panel width"]', "the concepts panel's handle");
      // and a pointer that cannot drag has the same steps as buttons in the panel's head
      await page.getByRole("button", { name: "Narrow the transcript panel" }).click();
      expectEqual(before - (await width()), 20, "the transcript panel narrowed by a click, by");
      await page.getByRole("button", { name: "Widen the transcript panel" }).click();
      expectEqual(await width(), before, "a click widens it back to");
      const concepts = () => page.evaluate(() => Math.round(document.querySelector(".zdv-cp-concepts").getBoundingClientRect().width));
      const conceptsBefore = await concepts();
      await page.getByRole("button", { name: "Narrow the concepts panel" }).click();
      expectEqual(conceptsBefore - (await concepts()), 20, "the concepts panel narrowed by a click, by");
      // at its limit a step keeps the focus and does nothing
      const narrow = page.getByRole("button", { name: "Narrow the transcript panel" });
      await narrow.focus();
      for (let i = 0; i < 60 && (await narrow.getAttribute("aria-disabled")) !== "true"; i++) await page.keyboard.press("Enter");
      await heldOn(page, "button:Narrow the transcript panel", "Narrow the transcript panel at its limit");
      const narrowest = await width();
      await page.keyboard.press("Enter");
      expectEqual(await width(), narrowest, "the transcript panel's width after a press at its limit");
      // back to about its width (the narrowest need not be a whole number of steps from it)
      for (let i = 0; i < 60 && (await width()) < before; i++) await page.getByRole("button", { name: "Widen the transcript panel" }).click();

      // at 560×600: one side panel, the answers and the chat keep most of the width
      await page.setViewportSize({ width: 560, height: 600 });
      // the page redraws on the window's change of size: wait for the panels expected, then compare
      const panelsShown = async (want, what) => {
        const shown = (w) => {
          const now = [...document.querySelectorAll(".zdv-cp-panel")].map((p) => p.getAttribute("aria-label"));
          return w === undefined ? now : JSON.stringify(now) === w;
        };
        await page.waitForFunction(shown, JSON.stringify(want), { timeout: 5000 }).catch(() => {});
        expectEqual(await page.evaluate(shown), want, what);
      };
      await panelsShown(["Live transcript"], "the side panels shown at 560×600");
      const column = await page.evaluate(() => Math.round(document.querySelector(".zdv-cp-column").getBoundingClientRect().width));
      if (column < 336) throw new Error(`the answers and the chat have ${column} px of 560`);
      await page.getByRole("button", { name: "Concepts", exact: true }).click();
      await panelsShown(["Concepts"], "the side panels at 560×600 after opening the concepts");
      await page.getByRole("button", { name: "Transcript", exact: true }).click();
      await panelsShown(["Live transcript"], "the side panels at 560×600 after opening the transcript");
      // the display popover inside the window, Escape closes it; the chips hold their text
      await page.getByRole("button", { name: "Display" }).focus();
      await page.keyboard.press("Enter");
      const menu = page.getByRole("group", { name: "Display" });
      await menu.waitFor();
      const box = await menu.boundingBox();
      if (box.x < 0 || box.x + box.width > 560 || box.y + box.height > 600) {
        throw new Error(`the display popover is cut off at 560×600: ${JSON.stringify(box)}`);
      }
      await page.screenshot({ path: join(SHOTS, `copilot-${theme}-display-560x600.png`) });
      await axeScreen(page, "copilot: the display popover at 560×600");
      await page.getByRole("slider").first().focus();
      await page.keyboard.press("Escape");
      await menu.waitFor({ state: "detached" });
      expectEqual(await focusedControl(page), "button:Display", "focus after Escape in the display popover");
      // each chip's text inside its pill, and the pill inside the chat
      const spilled = await page.evaluate(() =>
        [...document.querySelectorAll(".zdv-cp-chips button")]
          .filter((b) => {
            const pill = b.getBoundingClientRect();
            const text = document.createRange();
            text.selectNodeContents(b);
            const words = text.getBoundingClientRect();
            const chat = b.closest(".zdv-cp-chat").getBoundingClientRect();
            const inside = (a, o) => a.left >= o.left - 0.5 && a.right <= o.right + 0.5 && a.top >= o.top - 0.5 && a.bottom <= o.bottom + 0.5;
            return !inside(words, pill) || !inside(pill, chat);
          })
          .map((b) => b.textContent),
      );
      expectEqual(spilled, [], "suggestion chips whose text spills out of the pill at 560×600");
      expectEqual(
        await page.getByRole("button", { name: /^How did you measure/ }).isEnabled(),
        true,
        "a suggestion chip enabled after the chat's error",
      );
      await noErrors(page);
      await page.close();
    });
  }

  // --- the copilot by keys: the focus when the window opens, and after each action on a named control ----
  for (const theme of ["dark", "light"]) {
    await check(`copilot page by keys, ${theme}: the focus on opening and after Send, a chip, Analyze screen, a concept, the panel's collapse, Jump to latest`, async () => {
      const page = await openPage(context, `${checkUrl}/copilot.html?theme=${theme}`, {
        label: "copilot",
        answers: { ...copilotAnswers, capture_and_analyze_screen: { __hold: true } },
      });
      const emitEvent = (event, payload) => page.evaluate(([e, p]) => window.__fakeEmit(e, p), [event, payload]);
      const key = (k) => page.keyboard.press(k);
      const field = "textbox:Ask Copilot";
      // every action is judged, and the misses are told together at the end
      const missed = [];
      const focusAfter = async (want, what) => {
        try {
          await expectFocus(page, want, what);
          if (!/^h[12]:/.test(await focusedControl(page))) await expectVisibleFocus(page);
        } catch (err) {
          missed.push(err.message);
        }
      };
      await page.waitForFunction(() => window.__fakeCalls.some((c) => c.cmd === "__zdv_ready"), null, { timeout: 5000 });
      await focusAfter("h1:Copilot", "when the window opens");

      // the Display popover: the focus goes into it; Escape closes it from inside and from its button alike,
      // and the focus is back on the button
      const popover = page.getByRole("group", { name: "Display" });
      await tabTo(page, "button:Display");
      for (const escapeFrom of ["inside", "the button"]) {
        await key("Enter");
        await popover.waitFor();
        await focusAfter(/^slider:Answer text \d+px$/, "after opening the Display popover");
        if (escapeFrom === "the button") {
          await key("Shift+Tab");
          await focusAfter("button:Display", "after Shift+Tab out of the Display popover");
        }
        await key("Escape");
        if (!(await popover.waitFor({ state: "detached", timeout: 2000 }).then(() => true, () => false))) {
          missed.push(`Escape from ${escapeFrom} left the Display popover open`);
          await page.getByRole("button", { name: "Display" }).click();
          await popover.waitFor({ state: "detached" });
        }
        await focusAfter("button:Display", `after Escape from ${escapeFrom} of the Display popover`);
      }

      await emitEvent("interview-session-started", null);
      for (let i = 1; i <= 40; i++) await emitEvent("interview-transcript-chunk", `Line ${i} of the conversation.`);
      await emitEvent("interview-concepts-update", {
        concepts: [{ term: "Feature flag", definition: "A switch that turns code on without a deploy.", bullets: [] }],
        suggestedQuestions: ["How did you measure lost orders?"],
      });
      await page.getByRole("button", { name: "How did you measure lost orders?" }).waitFor();

      // Send: the button disables as the field clears
      await tabTo(page, field);
      await page.keyboard.type("What should I stress?");
      await tabTo(page, "button:Send");
      await key("Enter");
      await focusAfter(field, "after Send");
      await emitEvent("interview-ask-start", { question: "What should I stress?" });
      await page.getByText("thinking…").waitFor();
      await focusAfter(field, "while the reply to Send streams");
      await emitEvent("interview-ask-chunk", "Stress the measured result.");
      await emitEvent("interview-ask-done", null);

      // a suggestion chip: the chips disable while the reply streams
      await tabTo(page, "button:How did you measure lost orders?", { back: true });
      await key("Enter");
      await focusAfter(field, "after a suggestion chip");
      await emitEvent("interview-ask-start", { question: "How did you measure lost orders?" });
      await page.locator(".zdv-cp-chips button:disabled").first().waitFor();
      await focusAfter(field, "while the chip's reply streams");
      await emitEvent("interview-ask-chunk", "Before and after the rewrite.");
      await emitEvent("interview-ask-done", null);

      // Analyze screen: busy while the screen is analysed
      await tabTo(page, "button:Analyze screen", { back: true });
      await key("Enter");
      await page.getByText("Analyzing…").waitFor();
      await focusAfter("button:Analyzing…", "while the screen is analysed");
      await key("Enter");
      await page.evaluate(() => window.__fakeRelease("capture_and_analyze_screen", "The screen shows a checkout form."));
      await page.getByRole("region", { name: "Answers" }).getByText("The screen shows a checkout form.").waitFor();
      await focusAfter("button:Analyze screen", "after the screen's analysis");
      expectEqual(
        await page.evaluate(() => window.__fakeCalls.filter((c) => c.cmd === "capture_and_analyze_screen").length),
        1,
        "analyses asked for while one was busy",
      );

      // a concept's card and its row replace each other
      await tabTo(page, "button:Collapse Feature flag");
      await key("Enter");
      await focusAfter(/^button:Feature flag\b/, "after collapsing a concept");
      await key("Enter");
      await focusAfter("button:Collapse Feature flag", "after expanding a concept");

      // the concepts panel goes: its toggle takes the focus
      await tabTo(page, "button:Collapse concepts panel");
      await key("Enter");
      await focusAfter("button:Concepts", "after collapsing the concepts panel");
      expectEqual(await page.getByRole("button", { name: "Concepts", exact: true }).getAttribute("aria-pressed"), "false", "the concepts toggle");

      // Jump to latest goes as the list comes back: the newest entry takes the focus
      await page.evaluate(() => {
        const list = document.querySelector(".zdv-cp-scroll");
        list.scrollTop = list.scrollHeight;
      });
      await page.getByRole("button", { name: "Jump to latest" }).waitFor();
      await tabTo(page, "button:Jump to latest", { back: true });
      await key("Enter");
      await focusAfter(/^li:.*Line 40 of the conversation\.$/, "after Jump to latest");
      await page.getByRole("button", { name: "Jump to latest" }).waitFor({ state: "detached" });
      if (missed.length) throw new Error(missed.join("\n"));
      await expectDrawnPlaceholders(page, "the copilot's field");
      await noErrors(page);
      await page.close();
    });
  }

  // --- a button busy with its work keeps the focus ---------------------------------------------------------
  // Each is pressed by keyboard while its answer is held: the focus stays on it, shown, said busy, and a second
  // press does nothing; once the answer comes, the focus is on it still or on what took its place.
  // a session of her own for a check that runs late: the one the run began with may have expired by then
  const freshLoadConfig = async (base) => {
    const session = await standIn("/auth/v1/token?grant_type=password", {
      method: "POST",
      body: { email: "ada@example.org", password: "ada-pw-1234" },
    });
    return { ...base, saved_access_token: session.access_token, saved_refresh_token: session.refresh_token };
  };

  await check("a busy button keeps the focus, sign-in: Sign in refused, Create account refused, Send reset link", async () => {
    const page = await openPage(context, `${checkUrl}/index.html?theme=light`, { answers: { ...signedOut, "plugin:updater|check": null } });
    const button = (name) => page.getByRole("button", { name, exact: true });
    await expectHeadingFocus(page, "Welcome to Zandorvine", "the way in");
    await page.locator("#agree-terms").check();
    await button("Continue with email").click();
    await expectHeadingFocus(page, "Sign in with email", "the sign-in step");
    await recordAnnouncements(page);

    // a wrong password: the refusal is said, the focus stays on Sign in throughout
    await page.getByLabel("Email").fill("ada@example.org");
    await page.getByLabel("Password").fill("not her password");
    let held = await holdRequests(page, /\/auth\/v1\/token\b/, "POST");
    await tabTo(page, "button:Sign in");
    await noteLiveRegions(page);
    await page.keyboard.press("Enter");
    await heldOn(page, "button:Loading…", "Sign in while it signs in");
    await held.reached(1, "the sign-in request");
    await page.keyboard.press("Enter");
    held.release();
    await page.waitForFunction(() => document.getElementById("activation-error")?.textContent, null, { timeout: 15000 });
    // a second request from the second press would have come before the first one's answer was shown
    expectEqual(held.seen.length, 1, "sign-in requests after a second press");
    await expectSaid(page, "Invalid login credentials", "the refused sign-in");
    await expectFocus(page, "button:Sign in", "after the refusal");
    await expectVisibleFocus(page, "button:Sign in");

    // an address already taken
    await button("Create account").click();
    await expectHeadingFocus(page, "Create your account", "the sign-up step");
    await page.getByLabel("Email").fill("ada@example.org");
    await page.getByLabel("Password").fill("another-pw-5678");
    held = await holdRequests(page, /\/auth\/v1\/signup\b/, "POST");
    await tabTo(page, "button:Create account");
    await noteLiveRegions(page);
    await page.keyboard.press("Enter");
    await heldOn(page, "button:Loading…", "Create account while it asks");
    held.release();
    const refusal = await page.waitForFunction(() => document.getElementById("activation-error")?.textContent ?? "", null, { timeout: 15000 });
    await expectSaid(page, await refusal.jsonValue(), "the refused sign-up");
    await expectFocus(page, "button:Create account", "after the refused sign-up");

    // the reset link: the focus stays until the next step's heading takes it
    await button("Sign in").click();
    await expectHeadingFocus(page, "Sign in with email", "back on the sign-in step");
    await button("Forgot password?").click();
    await expectHeadingFocus(page, "Reset your password", "the reset step");
    held = await holdRequests(page, /\/auth\/v1\/recover\b/, "POST");
    await tabTo(page, "button:Send reset link");
    await page.keyboard.press("Enter");
    await heldOn(page, "button:Sending…", "Send reset link while it sends");
    held.release();
    await expectHeadingFocus(page, "Reset link sent", "after the reset link went");
    await noErrors(page, [/400|422|Bad Request|Unprocessable/]);
    await page.close();
  });

  await check("a busy button keeps the focus, a meeting's write-ups: Try again held, its failure and the request said", async () => {
    const page = await openPage(context, `${checkUrl}/index.html?theme=light`, {
      answers: {
        ...fullWorkspace,
        ...meetingAnswers,
        get_history: fullWorkspace.get_history,
        get_meetings: fullWorkspace.get_meetings,
        get_meeting: longRecord,
        load_config: await freshLoadConfig(meetingAnswers.load_config),
      },
    });
    await hostedMeetingTables(page, { status: "error", error: "the model timed out" });
    const requests = await serviceRequests(page);
    await waitForHeading(page, "Coming up");
    await recordAnnouncements(page);
    await page.getByRole("navigation", { name: "Main" }).getByRole("button", { name: "Meetings", exact: true }).click();
    await waitForHeading(page, "Meetings");
    await page.locator(".zdv-layer.is-current").getByRole("button", { name: /^Meeting 1\b/ }).click();
    await expectHeadingFocus(page, "Meeting 1", "the recap");
    await page.waitForFunction((t) => window.__said.includes(t), "Notes, Coaching could not be written: the model timed out.", { timeout: 5000 })
      .catch(async () => {
        throw new Error(`the write-ups' failure is not said; said: ${JSON.stringify(await page.evaluate(() => window.__said))}`);
      });
    const held = await holdRequests(page, `${SERVICE_API}/api/meeting/process-async`, "POST");
    const asked = () => requests.filter((r) => r.path.endsWith("/process-async")).length;
    const askedBefore = asked();
    await tabTo(page, "button:Try again");
    await noteLiveRegions(page);
    await page.keyboard.press("Enter");
    await heldOn(page, "button:Asked again", "Try again while it asks");
    await expectSaid(page, "Asked again.", "the request asked again");
    await held.reached(1, "the processing request");
    await page.keyboard.press("Enter");
    await noteLiveRegions(page);
    held.release();
    // the write-ups are written anew: Try again goes, its section's heading takes the focus
    await expectHeadingFocus(page, "Notes", "after the request went");
    expectEqual(held.seen.length, 1, "processing requests after a second press");
    await expectSaid(page, "Notes, Coaching could not be written: the model timed out.", "the write-ups' failure again");
    expectEqual(asked() - askedBefore, 1, "processing requests answered after Try again");
    await noErrors(page);
    await page.close();
  });

  await check("a busy button keeps the focus, Interviews: the profile's Save, a recap's Save notes", async () => {
    const page = await openPage(context, `${checkUrl}/index.html?theme=light`, {
      answers: { ...workspaceAnswers, ...interviewAnswers, save_interview_profile: { __hold: true }, load_config: await freshLoadConfig(workspaceAnswers.load_config) },
    });
    await waitForHeading(page, "Coming up");
    await page.getByRole("navigation", { name: "Main" }).getByRole("button", { name: "Interviews", exact: true }).click();
    await expectHeadingFocus(page, "Interviews", "the Interviews screen");
    await page.getByRole("button", { name: /^About me, / }).click();
    await page.getByRole("textbox", { name: "About me" }).fill("I build payment systems and the teams that run them.");
    await page.getByRole("textbox", { name: "About me" }).focus();
    await tabTo(page, "button:Save");
    await page.keyboard.press("Enter");
    await heldOn(page, "button:Saving…", "the profile's Save while it saves");
    await page.evaluate(() => window.__fakeRelease("save_interview_profile", null));
    await expectFocus(page, "button:Saved", "after the profile was saved");
    expectEqual(await page.evaluate(() => document.activeElement.getAttribute("aria-disabled")), "true", "Saved, with nothing new to save: aria-disabled");
    await expectVisibleFocus(page, "button:Saved");

    await page.locator(".zdv-layer.is-current").getByRole("button", { name: /Staff engineer, payments/ }).first().click();
    await expectHeadingFocus(page, "Staff engineer, payments", "the interview's recap");
    await page.getByRole("tab", { name: "Notes" }).click();
    await page.getByRole("textbox", { name: "Notes" }).fill("Say the numbers first.");
    await page.getByRole("textbox", { name: "Notes" }).focus();
    const held = await holdRequests(page, /\/rest\/v1\/interview_sessions\b/, "PATCH");
    await page.keyboard.press("Tab");
    await expectFocus(page, "button:Save notes", "Tab from the notes");
    await page.keyboard.press("Enter");
    await heldOn(page, "button:Save notes", "Save notes while it saves");
    held.release();
    await page.getByText("Saved.").waitFor({ timeout: 5000 });
    await heldOn(page, "button:Save notes", "Save notes once saved, nothing new to save");
    await noErrors(page);
    await page.close();
  });

  await check(`axe-core: no WCAG 2.2 A/AA or best-practice violation on the ${axeScreens.length} screens reached`, async () => {
    const rules = new Map();
    let violations = 0;
    let elements = 0;
    const distinct = new Set();
    for (const { screen, found } of axeScreens) {
      for (const v of found) {
        violations++;
        elements += v.elements.length;
        for (const e of v.elements) distinct.add(`${v.rule} ${e}`);
        const r = rules.get(v.rule) ?? { help: v.help, where: new Set() };
        for (const e of v.elements) r.where.add(`${screen} ${e}`);
        rules.set(v.rule, r);
      }
    }
    console.log(
      `        axe: ${axeScreens.length} screens, ${violations} violations (a rule on a screen), ${rules.size} rules, ${elements} elements (${distinct.size} distinct)`,
    );
    for (const [id, why] of Object.entries(AXE_NOT_APPLICABLE)) console.log(`        axe: rule ${id} not run: ${why}`);
    if (rules.size) {
      const lines = [...rules].map(([id, r]) => `${id} (${r.help}):\n  ${[...r.where].join("\n  ")}`);
      throw new Error(lines.join("\n"));
    }
    // every kind of field with a placeholder was measured in both themes (when the whole run ran)
    const unmeasured = ONLY
      ? []
      : [
          "Search dictations",
          "Type a term and press Enter",
          "A job title, or paste the full job description",
          "Your own notes on this interview",
          "Ask anything about this interview…",
          'Your role and goal, for example "Pitching Q2 budget approval"',
        ].flatMap((text) => ["dark", "light"].map((theme) => `${text} (${theme})`).filter((t) => !placeholdersMeasured.has(t)));
    if (unmeasured.length) throw new Error(`placeholders never measured: ${unmeasured.join(", ")}`);
  });
} finally {
  await closeBrowser();
  distServer.close();
  checkServer.close();
  rmSync(profile, { recursive: true, force: true });
}

console.log(`screenshots in ${SHOTS}`);
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
