// Where the keyboard focus goes when what is on screen changes: the controls a keyboard can reach in a
// part of the page, and the heading of a screen that just replaced another.

import { useEffect, useRef, type RefObject } from "react";

const FOCUSABLE = [
  "a[href]",
  "button:not(:disabled)",
  "input:not(:disabled):not([type='hidden'])",
  "select:not(:disabled)",
  "textarea:not(:disabled)",
  "[tabindex]:not([tabindex='-1'])",
].join(",");

const SHUT = "[inert], [hidden], [aria-hidden='true']";

/** The controls Tab reaches inside `root`, in document order (hidden and inert ones left out). */
export function tabbables(root: ParentNode): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)]
    .filter((el) => el.tabIndex >= 0 && !el.closest(SHUT))
    .sort((a, b) => (a.compareDocumentPosition(b) & Node.DOCUMENT_POSITION_FOLLOWING ? -1 : 1));
}

/** No control holds the focus: it fell to the page itself, as when the focused control went away. */
export function focusIsLost(): boolean {
  const at = document.activeElement;
  return at === null || at === document.body || at === document.documentElement || !at.isConnected;
}

/**
 * Puts the focus on the first heading inside `root` (made focusable from script only), else on `root`.
 * Headings of hidden or inert parts are passed over: the main area keeps the screens visited before, inert,
 * ahead of the one shown, and a focus put there falls to the page.
 */
export function focusHeading(root: HTMLElement | null): void {
  if (!root) return;
  const heading = [...root.querySelectorAll<HTMLElement>("h1, h2")].find((h) => !h.closest(SHUT));
  const target = heading ?? root;
  if (!target.hasAttribute("tabindex")) target.tabIndex = -1;
  target.focus({ preventScroll: true });
}

/**
 * Moves the focus to the first heading inside `ref` each time `key` changes (a new step or screen), and
 * on the first showing too when the focus was lost on the way here (the screen replaced the control that
 * had it). A null key holds the focus where it is: the screen's heading is not there yet.
 */
export function useFocusHeadingOn(ref: RefObject<HTMLElement | null>, key: unknown): void {
  const first = useRef(true);
  useEffect(() => {
    if (key === null) return;
    const wasFirst = first.current;
    first.current = false;
    if (wasFirst && !focusIsLost()) return;
    focusHeading(ref.current);
  }, [ref, key]);
}
