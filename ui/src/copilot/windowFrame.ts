// The copilot window's own frame: dragging from the header, minimise, and the page's own maximise (the
// window spread over its monitor, the former place kept to restore it).

import { useCallback, useEffect, useRef, useState, type PointerEvent } from "react";
import { invokePlugin, isInShell } from "../lib/bridge";

const win = <T = void>(command: string, args: Record<string, unknown> = {}) => invokePlugin<T>("window", command, args);

interface Point {
  x: number;
  y: number;
}
interface Size {
  width: number;
  height: number;
}
interface Monitor {
  position: Point;
  size: Size;
  scaleFactor?: number;
  workArea?: { position: Point; size: Size };
}

export function useWindowFrame() {
  const [systemMaximized, setSystemMaximized] = useState(false);
  // the place and size to go back to while the page's own maximise is in force (logical points)
  const saved = useRef<{ position: Point; size: Size } | null>(null);
  const [own, setOwn] = useState(false);

  useEffect(() => {
    if (!isInShell()) return;
    const read = () =>
      win<boolean>("is_maximized").then(
        (m) => setSystemMaximized(Boolean(m)),
        (err: unknown) => console.warn("[copilot] is_maximized failed:", err),
      );
    void read();
    window.addEventListener("resize", read);
    return () => window.removeEventListener("resize", read);
  }, []);

  const toggleMaximize = useCallback(async () => {
    try {
      if (saved.current) {
        const { position, size } = saved.current;
        await win("set_position", { ...position });
        await win("set_size", { ...size });
        saved.current = null;
        setOwn(false);
        return;
      }
      if (await win<boolean>("is_maximized")) await win("unmaximize");
      const [position, size, monitor] = await Promise.all([
        win<Point>("outer_position"),
        win<Size>("outer_size"),
        win<Monitor | null>("current_monitor"),
      ]);
      if (!monitor) return;
      const scale = monitor.scaleFactor || 1;
      saved.current = {
        position: { x: position.x / scale, y: position.y / scale },
        size: { width: size.width / scale, height: size.height / scale },
      };
      const area = monitor.workArea ?? { position: monitor.position, size: monitor.size };
      await win("set_position", { x: area.position.x / scale, y: area.position.y / scale });
      await win("set_size", { width: area.size.width / scale, height: area.size.height / scale });
      setOwn(true);
    } catch (err) {
      console.warn("[copilot] maximise failed:", err);
    }
  }, []);

  const minimize = useCallback(() => {
    win("minimize").catch((err: unknown) => console.warn("[copilot] minimise failed:", err));
  }, []);

  // a press on the header itself (not on one of its controls) moves the window
  const dragFromHeader = useCallback((e: PointerEvent) => {
    if (e.button !== 0 || (e.target as HTMLElement).closest("button, input, select, label")) return;
    win("start_dragging").catch((err: unknown) => console.warn("[copilot] dragging failed:", err));
  }, []);

  return { maximized: systemMaximized || own, toggleMaximize, minimize, dragFromHeader };
}
