// Where the keyboard focus goes when what is on screen changes: the controls a keyboard can reach in a
// part of the page, and the heading of a screen that just replaced another.

import { useLayoutEffect, useRef, type RefObject } from "react";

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
 * had it). A null key holds the focus where it is: the screen's heading is not there yet. Done in the
 * commit that replaced the screen, before the page is drawn: an effect after it left the focus on the page
 * for a moment, frames long on a busy machine.
 */
export function useFocusHeadingOn(ref: RefObject<HTMLElement | null>, key: unknown): void {
  const first = useRef(true);
  useLayoutEffect(() => {
    if (key === null) return;
    const wasFirst = first.current;
    first.current = false;
    if (wasFirst && !focusIsLost()) return;
    focusHeading(ref.current);
  }, [ref, key]);
}

// the fields that take a caret
const TEXT_FIELD =
  "textarea, input:not([type='checkbox']):not([type='radio']):not([type='range']):not([type='button']):not([type='submit']):not([type='reset']):not([type='file']):not([type='color'])";

/**
 * Keeps the ring of a text field that takes the focus in sight. WebKitGTK scrolls such a field only until
 * its caret shows, the scroller's scroll padding counted from the caret rather than from the field, and the
 * ring round the field (or round the frame that draws it for the field) is left past the scroller's edge.
 * The ring's owner is brought into sight as a whole, with the room the scroll padding keeps. Answers the
 * call that stops it.
 */
export function keepFieldRingsInSight(doc: Document = document): () => void {
  const onFocus = (e: FocusEvent) => {
    const field = e.target;
    if (!(field instanceof HTMLElement) || !field.matches(TEXT_FIELD)) return;
    const frame = field.parentElement;
    // an outline not drawn has no width
    const owner = frame && parseFloat(getComputedStyle(frame).outlineWidth) > 0 ? frame : field;
    owner.scrollIntoView?.({ block: "nearest", inline: "nearest" });
  };
  doc.addEventListener("focusin", onFocus);
  return () => doc.removeEventListener("focusin", onFocus);
}
