// Tooltips that leave a focus ring alone. The engine draws a control's tooltip at the pointer, over
// whatever lies beside it: with the pointer resting on one control, its tooltip covers the ring of the
// control that has the keyboard focus next to it. So while a ring shows, no control offers a tooltip; a
// tooltip that only repeats a control's name is left out altogether.

import { useSyncExternalStore } from "react";

/** The focused element draws a ring: its own outline, or a text field's, which may leave it to its frame. */
function ringShown(): boolean {
  const el = document.activeElement;
  if (!(el instanceof HTMLElement) || el === document.body) return false;
  if (el.matches("input, textarea, select") && el.matches(":focus-visible")) return true;
  const style = getComputedStyle(el);
  return style.outlineStyle !== "none" && parseFloat(style.outlineWidth) > 0;
}

const listeners = new Set<() => void>();
let shown = false;
let waiting = false;

// a focus moved by a key, a press that puts the focus on a control or takes the ring away: read again once
// the engine has settled where the focus is
function check() {
  if (waiting) return;
  waiting = true;
  queueMicrotask(() => {
    waiting = false;
    const now = ringShown();
    if (now === shown) return;
    shown = now;
    listeners.forEach((l) => l());
  });
}

const EVENTS = ["focusin", "focusout", "keydown", "pointerdown"] as const;

function subscribe(listener: () => void) {
  if (listeners.size === 0) {
    EVENTS.forEach((e) => document.addEventListener(e, check, true));
    shown = ringShown();
  }
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
    if (listeners.size === 0) EVENTS.forEach((e) => document.removeEventListener(e, check, true));
  };
}

/**
 * The tooltip to give a control: `tip(text)` is `text`, or nothing while a focus ring shows in the page
 * (spread as the control's `title`).
 */
export function useTooltip(): (text: string) => string | undefined {
  const ring = useSyncExternalStore(subscribe, () => shown);
  return (text) => (ring ? undefined : text);
}
