// One stacked layer of the view area. Hidden layers stay mounted (their screens keep their state) but
// are see-through, inert and hidden from assistive technology; the current one takes the focus.

import { useEffect, useRef, type ReactNode } from "react";

export function ViewLayer({ label, active, children }: { label: string; active: boolean; children: ReactNode }) {
  const ref = useRef<HTMLElement>(null);
  const wasActive = useRef(active);
  useEffect(() => {
    if (active && !wasActive.current) ref.current?.focus({ preventScroll: true });
    wasActive.current = active;
  }, [active]);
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
