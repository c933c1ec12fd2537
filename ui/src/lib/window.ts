// The calling window's own operations, through the shell's window and app plugins. Each acts on the
// window that shows this page (the native side knows which one sent the message); arguments are
// camelCase JSON. Outside the shell every call rejects with the bridge's "not available" text.

import { invokePlugin } from "./bridge";

const win = <T = void>(command: string, args: Record<string, unknown> = {}) =>
  invokePlugin<T>("window", command, args);

export const minimizeWindow = () => win("minimize");
export const maximizeWindow = () => win("maximize");
export const unmaximizeWindow = () => win("unmaximize");
export const toggleMaximizeWindow = () => win("toggle_maximize");
export const isWindowMaximized = () => win<boolean>("is_maximized");
export const hideWindow = () => win("hide");
/** A close request, as the window manager's close: the shell hides the main window where a tray brings
 * it back, and quits where the desktop has no tray. */
export const closeWindow = () => win("close");
export const showWindow = () => win("show");
export const focusWindow = () => win("set_focus");
export const unminimizeWindow = () => win("unminimize");
export const startDraggingWindow = () => win("start_dragging");
/** The edge or corner a resize drag pulls, as the shell names it. */
export type ResizeDirection =
  | "North"
  | "South"
  | "East"
  | "West"
  | "NorthEast"
  | "NorthWest"
  | "SouthEast"
  | "SouthWest";
/** Hands the pressed pointer to the window manager, which resizes the window from that edge or corner. */
export const startResizeDraggingWindow = (direction: ResizeDirection) =>
  win("start_resize_dragging", { direction });
/** "light" | "dark" — the native appearance of the window's own chrome. */
export const setWindowTheme = (theme: string) => win("set_theme", { theme });
/** A CSS colour as the page computes it, e.g. "#2a2a28". */
export const setWindowBackground = (color: string) => win("set_background_color", { color });

/** The application's version as the shell reports it. */
export const appVersion = () => invokePlugin<string>("app", "version");
