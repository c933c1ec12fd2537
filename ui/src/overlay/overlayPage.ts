// The dictation overlay's page: a small pill at the bottom of the screen, "Listening" with a live level
// meter while the shortcut is held, "Writing…" while the recording is transcribed, "Done" or "Could not
// paste" at the end; what ended a recording early, when something did (the time limit, the microphone). In "idle" it draws nothing, so the transparent window shows nothing.
// Plain DOM, no React: the page is loaded at every start and sits in memory all day for a pill of a few
// elements, and the meter updates many times a second.

import { isInShell, listen, ready, type UnlistenFn } from "../lib/bridge";
import { BRAND_CORNERS } from "../shell/controls/brandCorners";
import "./overlay.css";

export type OverlayState = "idle" | "recording" | "processing" | "done" | "error" | "limit" | "mic-error";

export const OVERLAY_STATES: readonly OverlayState[] = [
  "idle",
  "recording",
  "processing",
  "done",
  "error",
  "limit",
  "mic-error",
];
export const BAR_WEIGHTS = [0.45, 0.8, 1, 0.65, 0.4] as const;
/** How long "done" and "error" stay before the page returns to idle. */
export const RETURN_TO_IDLE_MS: Partial<Record<OverlayState, number>> = { done: 400, error: 2000, "mic-error": 2000 };

const TEXT: Record<OverlayState, string> = {
  idle: "",
  recording: "Listening",
  processing: "Writing…",
  done: "Done",
  error: "Could not paste",
  // the time limit ended the recording while the key was held; it is being written out
  limit: "Stopped at 2 min",
  "mic-error": "Microphone stopped",
};

export function isOverlayState(v: unknown): v is OverlayState {
  return typeof v === "string" && (OVERLAY_STATES as readonly string[]).includes(v);
}

/** A level payload as the meter takes it: a finite number clamped to 0…1, anything else 0. */
export function levelOf(v: unknown): number {
  return typeof v === "number" && Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : 0;
}

/** Height in pixels of a level bar. */
export function barHeight(weight: number, level: number): number {
  return 4 + 16 * weight * level;
}

const SVG = "http://www.w3.org/2000/svg";

function span(className: string, text?: string): HTMLSpanElement {
  const s = document.createElement("span");
  s.className = className;
  if (text !== undefined) s.textContent = text;
  return s;
}

function brandMark(size: number): SVGSVGElement {
  const svg = document.createElementNS(SVG, "svg");
  for (const [k, v] of Object.entries({
    class: "zdv-brand", width: String(size), height: String(size), viewBox: "0 0 80 80", fill: "none",
    "stroke-width": "8", "stroke-linecap": "round", role: "img", "aria-label": "Zandorvine",
  })) svg.setAttribute(k, v);
  BRAND_CORNERS.forEach((d, i) => {
    const path = document.createElementNS(SVG, "path");
    path.setAttribute("d", d);
    path.setAttribute("class", `zdv-brand-corner c${i}${i === 1 ? " is-lime" : ""}`);
    svg.append(path);
  });
  return svg;
}

/** Draws the overlay into `root` and follows the shell's events; answers the function that takes it down. */
export function mountOverlay(root: HTMLElement): () => void {
  // the pill is the whole page: its main landmark
  const box = document.createElement("main");
  box.className = "zdv-overlay";
  root.append(box);
  let state: OverlayState = "idle";
  let level = 0;
  let timer: ReturnType<typeof setTimeout> | null = null;
  // What a screen reader hears: a live region that is there, empty, from the start and stays through every
  // dictation, since a region inserted together with its text, or removed, is not announced. The pill that
  // comes and goes is only drawn.
  const said = document.createElement("p");
  said.className = "zdv-visually-hidden";
  said.setAttribute("role", "status");
  box.append(said);
  let pill: HTMLDivElement | null = null;
  let bars: HTMLSpanElement[] = [];

  const drawLevel = () => bars.forEach((b, i) => (b.style.height = `${barHeight(BAR_WEIGHTS[i]!, level)}px`));
  const draw = () => {
    box.dataset.state = state;
    if (said.textContent !== TEXT[state]) said.textContent = TEXT[state];
    if (state === "idle") {
      pill?.remove();
      pill = null;
      bars = [];
      return;
    }
    if (!pill) {
      pill = document.createElement("div");
      pill.setAttribute("aria-hidden", "true");
      box.append(pill);
    }
    pill.className = `zdv-overlay-pill is-${state}`;
    const mark = span("zdv-overlay-mark");
    mark.append(brandMark(18));
    const parts: Element[] = [mark, span("zdv-overlay-text", TEXT[state])];
    bars = [];
    if (state === "recording") {
      const meter = span("zdv-overlay-bars");
      meter.setAttribute("aria-hidden", "true");
      bars = BAR_WEIGHTS.map(() => span("zdv-overlay-bar"));
      meter.append(...bars);
      parts.push(meter);
    } else if (state === "processing" || state === "limit") {
      const dot = span("zdv-overlay-dot");
      dot.setAttribute("aria-hidden", "true");
      parts.push(dot);
    } else if (state === "done") {
      parts.push(span("zdv-overlay-check", "✓"));
    }
    pill.replaceChildren(...parts);
    drawLevel();
  };
  const cancel = () => {
    if (timer) clearTimeout(timer);
    timer = null;
  };
  const onState = (payload: unknown) => {
    if (!isOverlayState(payload)) return;
    cancel();
    state = payload;
    if (payload === "recording") level = 0;
    draw();
    const delay = RETURN_TO_IDLE_MS[payload];
    if (delay !== undefined) {
      timer = setTimeout(() => {
        timer = null;
        state = "idle";
        draw();
      }, delay);
    }
  };
  draw();

  let gone = false;
  const unlisteners: UnlistenFn[] = [];
  const keep = (u: UnlistenFn) => (gone ? u() : unlisteners.push(u));
  if (isInShell()) {
    Promise.allSettled([
      listen("overlay-state", (e) => onState(e.payload)).then(keep),
      listen("overlay-volume", (e) => {
        level = levelOf(e.payload);
        drawLevel();
      }).then(keep),
    ]).finally(() => {
      if (!gone) void ready();
    });
  }
  return () => {
    gone = true;
    cancel();
    for (const u of unlisteners.splice(0)) u();
    box.remove();
  };
}
