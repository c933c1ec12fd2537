// The arrow keys of radio groups and menus: a group is one Tab stop, and the arrows move inside it.

import type { KeyboardEvent } from "react";

/** The index an arrow, Home or End key moves to among `count` items from `at`; null for any other key. */
export function arrowTarget(key: string, at: number, count: number): number | null {
  if (count === 0) return null;
  switch (key) {
    case "ArrowDown":
    case "ArrowRight":
      return (at + 1 + count) % count;
    case "ArrowUp":
    case "ArrowLeft":
      return at < 0 ? count - 1 : (at - 1 + count) % count;
    case "Home":
      return 0;
    case "End":
      return count - 1;
    default:
      return null;
  }
}

/**
 * The tabIndex of option `index` of a radio group: only the checked option (the first one while none
 * is) is reached with Tab.
 */
export function radioTabIndex(index: number, checkedIndex: number): 0 | -1 {
  return index === (checkedIndex < 0 ? 0 : checkedIndex) ? 0 : -1;
}

/**
 * The key handler of a radio group: an arrow checks the next or previous option (wrapping) and moves the
 * focus to it, as a radio group does.
 */
export function radioGroupKeys<T>(values: readonly T[], onChange: (value: T) => void) {
  return (e: KeyboardEvent<HTMLElement>) => {
    if (e.altKey || e.ctrlKey || e.metaKey) return;
    const radios = [...e.currentTarget.querySelectorAll<HTMLElement>('[role="radio"]')];
    const at = radios.indexOf(e.target as HTMLElement);
    const next = arrowTarget(e.key, at, radios.length);
    if (next === null || at < 0) return;
    e.preventDefault();
    radios[next]!.focus();
    onChange(values[next]!);
  };
}

/**
 * The key handler of an open menu: the arrows, Home and End move between its enabled items; Escape and
 * Tab close it (`close` puts the focus back on the button that opened it).
 */
export function menuKeys(close: () => void) {
  return (e: KeyboardEvent<HTMLElement>) => {
    if (e.key === "Escape" || e.key === "Tab") {
      e.preventDefault();
      e.stopPropagation();
      close();
      return;
    }
    if (e.key === "ArrowLeft" || e.key === "ArrowRight") return;
    const items = [...e.currentTarget.querySelectorAll<HTMLElement>('[role="menuitem"]:not(:disabled)')];
    const next = arrowTarget(e.key, items.indexOf(document.activeElement as HTMLElement), items.length);
    if (next === null) return;
    e.preventDefault();
    items[next]!.focus();
  };
}
