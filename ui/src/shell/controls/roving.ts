// The arrow keys of radio groups, tab lists and menus: a group is one Tab stop, and the arrows move inside it.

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

/** Moves among the group's items of `role` from the focused one, focuses the one reached and chooses it. */
function choosingKeys<T>(role: string, values: readonly T[], onChange: (value: T) => void) {
  return (e: KeyboardEvent<HTMLElement>) => {
    if (e.altKey || e.ctrlKey || e.metaKey) return;
    const items = [...e.currentTarget.querySelectorAll<HTMLElement>(`[role="${role}"]`)];
    const at = items.indexOf(e.target as HTMLElement);
    const next = arrowTarget(e.key, at, items.length);
    if (next === null || at < 0) return;
    e.preventDefault();
    items[next]!.focus();
    onChange(values[next]!);
  };
}

/**
 * The key handler of a radio group: an arrow checks the next or previous option (wrapping) and moves the
 * focus to it, as a radio group does.
 */
export function radioGroupKeys<T>(values: readonly T[], onChange: (value: T) => void) {
  return choosingKeys("radio", values, onChange);
}

/**
 * A tab list's roles, keys and Tab stop: spread `list` on the `tablist` element and `tab(id)` on each of
 * its tabs. The chosen tab is the list's one Tab stop; the arrows (wrapping), Home and End choose and
 * focus another, as the tab pattern does.
 */
export function tabList<T extends string>(ids: readonly T[], chosen: T, onChoose: (id: T) => void) {
  return {
    list: { role: "tablist", onKeyDown: choosingKeys("tab", ids, onChoose) } as const,
    tab: (id: T) =>
      ({
        role: "tab",
        "aria-selected": id === chosen,
        tabIndex: radioTabIndex(ids.indexOf(id), ids.indexOf(chosen)),
        onClick: () => onChoose(id),
      }) as const,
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
