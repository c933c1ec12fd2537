// The bar at the top of the main window. Its middle drags the window and a double-click on it maximises
// or restores; on this desktop the window has no frame of its own, so the bar also carries the minimise,
// maximise and close buttons, and thin handles along the window's edges resize it.

import { useState, type MouseEvent } from "react";
import { isInShell } from "../lib/bridge";
import { isMacPlatform } from "../lib/platform";
import {
  closeWindow,
  isWindowMaximized,
  maximizeWindow,
  minimizeWindow,
  startDraggingWindow,
  startResizeDraggingWindow,
  toggleMaximizeWindow,
  unmaximizeWindow,
  type ResizeDirection,
} from "../lib/window";
import { BrandMark } from "./controls/BrandMark";
import { Icon } from "./controls/Icon";

export interface TitleBarProps {
  form: "full" | "bare";
  sidebarCollapsed?: boolean;
  onToggleSidebar?: () => void;
}

/** Maximise or restore; when the toggle itself fails, ask the window which way to go. */
export async function toggleMaximize(): Promise<void> {
  try {
    await toggleMaximizeWindow();
  } catch (first) {
    try {
      if (await isWindowMaximized()) await unmaximizeWindow();
      else await maximizeWindow();
    } catch (second) {
      console.error("[titlebar] maximize toggle failed:", first, second);
    }
  }
}

function report(what: string) {
  return (err: unknown) => console.error(`[titlebar] ${what} failed:`, err);
}

function startDrag(e: MouseEvent<HTMLDivElement>) {
  // only a primary press on the bar itself drags; presses on its controls stay clicks
  if (e.button !== 0 || (e.target as Element).closest("button, a, input")) return;
  if (!isInShell()) return;
  // The second press of a double-click maximises or restores. It is read from the press, not from a
  // dblclick event: the first press has handed the pointer to the window manager for the move.
  if (e.detail === 2) {
    void toggleMaximize();
    return;
  }
  startDraggingWindow().catch(report("drag"));
}

/** The window's edges and corners a resize drag may start from. */
export const RESIZE_EDGES: readonly ResizeDirection[] = [
  "North",
  "South",
  "East",
  "West",
  "NorthEast",
  "NorthWest",
  "SouthEast",
  "SouthWest",
];

/** Thin handles along the frameless window's edges and corners; a primary press on one resizes. */
function ResizeEdges() {
  return (
    <div className="zdv-resize-edges" aria-hidden="true">
      {RESIZE_EDGES.map((d) => (
        <div
          key={d}
          className={`zdv-resize-edge is-${d.toLowerCase()}`}
          data-resize-direction={d}
          onMouseDown={(e) => {
            if (e.button !== 0) return;
            e.preventDefault();
            startResizeDraggingWindow(d).catch(report("resize"));
          }}
        />
      ))}
    </div>
  );
}

export function TitleBar({ form, sidebarCollapsed = false, onToggleSidebar }: TitleBarProps) {
  const mac = isMacPlatform();
  const inShell = isInShell();
  const [hover, setHover] = useState(false);
  const classes = ["zdv-titlebar", `is-${form}`, mac ? "is-mac" : "has-window-buttons"];
  const buttonsDimmed = inShell && !hover;

  // the window's banner landmark: its name and buttons sit in a landmark like the rest of the page
  return (
    <header
      className={classes.join(" ")}
      onMouseEnter={() => setHover(true)}
      onMouseLeave={() => setHover(false)}
    >
      {inShell && !mac && <ResizeEdges />}
      {form === "bare" && onToggleSidebar && (
        <span
          className="zdv-titlebar-strip"
          style={{ width: sidebarCollapsed ? 0 : 208 }}
          aria-hidden="true"
          data-testid="titlebar-strip"
        />
      )}
      {onToggleSidebar && (
        <button
          type="button"
          className="zdv-sidebar-toggle"
          aria-label={sidebarCollapsed ? "Expand sidebar" : "Collapse sidebar"}
          aria-expanded={!sidebarCollapsed}
          aria-controls="app-sidebar"
          onClick={onToggleSidebar}
        >
          <Icon name="sidebar" size={18} />
        </button>
      )}
      <div className="zdv-titlebar-drag" data-zdv-drag-region="" onMouseDown={startDrag}>
        {form === "full" && (
          <span className="zdv-titlebar-brand">
            <BrandMark size={20} animated />
            <span className="zdv-titlebar-name">Zandorvine</span>
          </span>
        )}
      </div>
      {!mac && (
        <div className={`zdv-window-buttons${buttonsDimmed ? " is-dimmed" : ""}`}>
          <button
            type="button"
            className="zdv-window-button"
            aria-label="Minimize"
            disabled={!inShell}
            onClick={() => void minimizeWindow().catch(report("minimize"))}
          >
            <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true">
              <path d="M1.5 5h7" stroke="currentColor" strokeWidth="1.2" strokeLinecap="round" />
            </svg>
          </button>
          <button
            type="button"
            className="zdv-window-button"
            aria-label="Maximize / Restore"
            disabled={!inShell}
            onClick={() => void toggleMaximize()}
          >
            <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true">
              <rect x="1.5" y="1.5" width="7" height="7" rx="1" fill="none" stroke="currentColor" strokeWidth="1.2" />
            </svg>
          </button>
          <button
            type="button"
            className="zdv-window-button is-close"
            aria-label="Close"
            disabled={!inShell}
            onClick={() => void closeWindow().catch(report("close"))}
          >
            <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true">
              <path d="m2 2 6 6M8 2 2 8" stroke="currentColor" strokeWidth="1.2" strokeLinecap="round" />
            </svg>
          </button>
        </div>
      )}
    </header>
  );
}
