// The one modal dialog of the main window's pages. On opening it takes the focus (the control marked
// data-autofocus, else the first one), keeps Tab and Shift+Tab inside, closes on Escape, makes the rest
// of the page inert, and on closing gives the focus back to the control that had it before.

import { useEffect, useLayoutEffect, useRef, type ReactNode } from "react";
import { focusIsLost, tabbables } from "./focus";

export interface DialogProps {
  /** Escape and the outside press call it; without it the dialog stays until its own buttons end it. */
  onClose?: () => void;
  /** A pointer press on the layer outside the dialog closes it too. */
  closeOnOutsidePress?: boolean;
  /** The id of the element that names the dialog, or else a name of its own. */
  labelledBy?: string;
  label?: string;
  /** The id of the text a screen reader reads with the name: what a confirmation's answer does. */
  describedBy?: string;
  /** "alertdialog" for a confirmation that asks before something is lost. */
  role?: "dialog" | "alertdialog";
  layerClassName: string;
  className: string;
  children: ReactNode;
}

/** Makes every element beside the path from `el` up to the body inert; answers how to undo it. */
function inertOutside(el: HTMLElement): () => void {
  const changed: HTMLElement[] = [];
  for (let node: HTMLElement | null = el; node && node !== document.body; node = node.parentElement) {
    const parent: HTMLElement | null = node.parentElement;
    if (!parent) break;
    for (const sibling of parent.children) {
      if (sibling === node || !(sibling instanceof HTMLElement) || sibling.hasAttribute("inert")) continue;
      sibling.setAttribute("inert", "");
      changed.push(sibling);
    }
  }
  return () => changed.forEach((s) => s.removeAttribute("inert"));
}

function focusInside(box: HTMLElement): void {
  const target = box.querySelector<HTMLElement>("[data-autofocus]:not(:disabled)") ?? tabbables(box)[0] ?? box;
  target.focus({ preventScroll: true });
}

export function Dialog({
  onClose,
  closeOnOutsidePress = false,
  labelledBy,
  label,
  describedBy,
  role = "dialog",
  layerClassName,
  className,
  children,
}: DialogProps) {
  const layer = useRef<HTMLDivElement>(null);
  const box = useRef<HTMLDivElement>(null);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;

  useLayoutEffect(() => {
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const undo = inertOutside(layer.current!);
    focusInside(box.current!);
    return () => {
      undo();
      // back to the opener, when it is still there to take it
      if (opener && opener.isConnected && opener !== document.body && !opener.closest("[inert]")) {
        opener.focus({ preventScroll: true });
      }
    };
  }, []);

  // a view of the dialog that drops the focused control (a step that has no buttons) keeps the focus inside
  useEffect(() => {
    const el = box.current;
    if (el && (focusIsLost() || !el.contains(document.activeElement))) focusInside(el);
  });

  const onKeyDown = (e: React.KeyboardEvent<HTMLDivElement>) => {
    if (e.key === "Escape") {
      if (!closeRef.current) return;
      e.preventDefault();
      e.stopPropagation();
      closeRef.current();
      return;
    }
    if (e.key !== "Tab") return;
    const list = tabbables(box.current!);
    if (list.length === 0) {
      e.preventDefault();
      return;
    }
    const first = list[0]!;
    const last = list[list.length - 1]!;
    const at = document.activeElement;
    if (e.shiftKey && (at === first || !box.current!.contains(at))) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && (at === last || !box.current!.contains(at))) {
      e.preventDefault();
      first.focus();
    }
  };

  return (
    <div
      ref={layer}
      className={layerClassName}
      onPointerDown={(e) => {
        if (closeOnOutsidePress && !box.current?.contains(e.target as Node)) closeRef.current?.();
      }}
    >
      <div
        ref={box}
        className={className}
        role={role}
        aria-modal="true"
        aria-labelledby={labelledBy}
        aria-label={labelledBy ? undefined : label}
        aria-describedby={describedBy}
        tabIndex={-1}
        onKeyDown={onKeyDown}
      >
        {children}
      </div>
    </div>
  );
}
