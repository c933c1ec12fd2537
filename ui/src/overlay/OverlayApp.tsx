// The dictation overlay's page: a small pill at the bottom of the screen, "Listening" with a live level
// meter while the shortcut is held, "Writing…" while the recording is transcribed, "Done" or "Could not
// paste" at the end. In "idle" it draws nothing, so the transparent window shows nothing.

import { useEffect, useRef, useState } from "react";
import { isInShell, listen, ready, type UnlistenFn } from "../lib/bridge";
import { BrandMark } from "../shell/controls/BrandMark";
import "./overlay.css";

export type OverlayState = "idle" | "recording" | "processing" | "done" | "error";

export const OVERLAY_STATES: readonly OverlayState[] = ["idle", "recording", "processing", "done", "error"];
export const BAR_WEIGHTS = [0.45, 0.8, 1, 0.65, 0.4] as const;
/** How long "done" and "error" stay before the page returns to idle. */
export const RETURN_TO_IDLE_MS: Partial<Record<OverlayState, number>> = { done: 400, error: 2000 };

const TEXT: Record<OverlayState, string> = {
  idle: "",
  recording: "Listening",
  processing: "Writing…",
  done: "Done",
  error: "Could not paste",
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

export function OverlayApp() {
  const [state, setState] = useState<OverlayState>("idle");
  const [level, setLevel] = useState(0);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => {
    let gone = false;
    const unlisteners: UnlistenFn[] = [];
    const keep = (u: UnlistenFn) => (gone ? u() : unlisteners.push(u));
    const cancel = () => {
      if (timer.current) clearTimeout(timer.current);
      timer.current = null;
    };
    const onState = (payload: unknown) => {
      if (!isOverlayState(payload)) return;
      cancel();
      setState(payload);
      if (payload === "recording") setLevel(0);
      const delay = RETURN_TO_IDLE_MS[payload];
      if (delay !== undefined) {
        timer.current = setTimeout(() => {
          timer.current = null;
          setState("idle");
        }, delay);
      }
    };
    if (!isInShell()) return;
    Promise.allSettled([
      listen<unknown>("overlay-state", (e) => onState(e.payload)).then(keep),
      listen<unknown>("overlay-volume", (e) => setLevel(levelOf(e.payload))).then(keep),
    ]).finally(() => {
      if (!gone) void ready();
    });
    return () => {
      gone = true;
      cancel();
      for (const u of unlisteners.splice(0)) u();
    };
  }, []);

  return (
    <div className="zdv-overlay" data-state={state}>
      {state !== "idle" && (
        <div className={`zdv-overlay-pill is-${state}`} role="status" aria-live="polite">
          <span className="zdv-overlay-mark">
            <BrandMark size={18} />
          </span>
          <span className="zdv-overlay-text">{TEXT[state]}</span>
          {state === "recording" && (
            <span className="zdv-overlay-bars" aria-hidden="true">
              {BAR_WEIGHTS.map((w, i) => (
                <span key={i} className="zdv-overlay-bar" style={{ height: `${barHeight(w, level)}px` }} />
              ))}
            </span>
          )}
          {state === "processing" && <span className="zdv-overlay-dot" aria-hidden="true" />}
          {state === "done" && <span className="zdv-overlay-check">✓</span>}
        </div>
      )}
    </div>
  );
}
