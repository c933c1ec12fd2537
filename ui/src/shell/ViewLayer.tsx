// One stacked layer of the view area. Hidden layers stay mounted (their screens keep their state) but
// are see-through, inert and hidden from assistive technology. Each time a layer becomes the current
// one, or shows another screen (`screen`), the focus goes to the screen's heading; while a screen is
// still loading the layer holds the focus and hands it to the heading once it appears.

import { useEffect, useRef, type ReactNode } from "react";
import { focusHeading } from "./controls/focus";

export interface ViewLayerProps {
  label: string;
  active: boolean;
  /** What the layer shows, for a layer that shows several screens in turn. */
  screen?: string;
  children: ReactNode;
}

export function ViewLayer({ label, active, screen, children }: ViewLayerProps) {
  const ref = useRef<HTMLElement>(null);
  const shown = useRef<string | null>(null);
  useEffect(() => {
    const now = active ? `on:${screen ?? ""}` : "off";
    const changed = shown.current !== now;
    shown.current = now;
    const layer = ref.current;
    if (!active || !changed || !layer) return;
    focusHeading(layer);
    if (document.activeElement !== layer) return;
    const watch = new MutationObserver(() => {
      if (document.activeElement !== layer) return watch.disconnect();
      if (!layer.querySelector("h1, h2")) return;
      watch.disconnect();
      focusHeading(layer);
    });
    watch.observe(layer, { childList: true, subtree: true });
    return () => watch.disconnect();
  }, [active, screen]);
  return (
    <section
      ref={ref}
      className={`zdv-layer${active ? " is-current" : ""}`}
      aria-label={label}
      aria-hidden={active ? undefined : true}
      inert={!active}
      tabIndex={-1}
    >
      <div className="zdv-layer-content">{children}</div>
    </section>
  );
}
