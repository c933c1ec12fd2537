// What the ring sweeps ask of a page, installed in it: by an init script in the page check (check.mjs),
// and sent as a script into the real program's main page by its journey (tests/e2e/pages.sh, ring_sweep).

/** The focused control as "role:name" (the role or tag, and its label, aria-label or text): window.__zdvFocused(). */
export function installFocusedName() {
  window.__zdvFocused = () => {
    const el = document.activeElement;
    if (!el || el === document.body) return "nothing";
    const tag = el.tagName.toLowerCase();
    const role =
      el.getAttribute("role") ??
      (tag === "input"
        ? ({ checkbox: "checkbox", radio: "radio", range: "slider", search: "searchbox" }[el.type] ?? "textbox")
        : tag);
    const label = el.getAttribute("aria-label") ?? (el.labels?.[0]?.innerText || el.innerText);
    return `${role}:${label.replace(/\s+/g, " ").trim()}`;
  };
}

/** The stops of a ring sweep (installFocusedName's __zdvFocused is installed beside it). */
export function installSweepHelpers() {
  const ids = new WeakMap();
  let count = 0;
  /** A number for each element, the same each time it is asked. */
  window.__zdvStopOf = (el) => {
    if (!ids.has(el)) ids.set(el, ++count);
    return ids.get(el);
  };
  const shown = (el) => !el.closest("[inert], [hidden], [aria-hidden='true']") && el.getClientRects().length > 0;
  /** The middle of the control Tab (`back`: Shift+Tab) goes to next inside `scope`, when it is in the window. */
  window.__zdvNextStop = (scope, back) => {
    const all = [...scope.querySelectorAll("a[href], button, input, select, textarea, [tabindex]")].filter(
      (el) => el.tabIndex >= 0 && !el.disabled && shown(el),
    );
    const next = all[all.indexOf(document.activeElement) + (back ? -1 : 1)];
    if (!next) return null;
    const r = next.getBoundingClientRect();
    const x = r.left + r.width / 2;
    const y = r.top + r.height / 2;
    return x >= 0 && y >= 0 && x < window.innerWidth && y < window.innerHeight ? { x, y } : null;
  };
  /**
   * Where a sweep's key left the focus: whether it is inside the part swept (`within`, a selector), the
   * stop's number, how far the scrollers round it are scrolled, the control's name, and with `pointer` the
   * point of the stop after it (`back`: before it) for the pointer to rest on.
   */
  window.__zdvSweepStop = (within, back, pointer) => {
    const el = document.activeElement;
    const scope = document.querySelector(within);
    const inside = !!scope && !!el && el !== scope && el !== document.body && scope.contains(el);
    let top = 0;
    for (let n = el; n; n = n.parentElement) top = Math.max(top, n.scrollTop);
    return {
      inside,
      id: inside ? window.__zdvStopOf(el) : null,
      top,
      now: window.__zdvFocused(),
      next: pointer && inside ? window.__zdvNextStop(scope, back) : null,
    };
  };
}
