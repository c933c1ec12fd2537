import { useEffect, useRef } from "react";
import { isInShell, listen, type BridgeEvent, type EventName, type EventPayloads, type UnlistenFn } from "./bridge";

/**
 * Follows a back-end event while the component lives. A subscription that completes after the
 * component went away is removed at once. `onSubscribed` runs once the subscription settled (either
 * way), e.g. to tell the native side the page is ready.
 */
export function useBridgeEvent<E extends EventName>(
  event: E,
  handler: (e: BridgeEvent<EventPayloads[E]>) => void,
  onSubscribed?: () => void,
): void {
  const latest = useRef(handler);
  latest.current = handler;
  const settled = useRef(onSubscribed);
  settled.current = onSubscribed;
  useEffect(() => {
    if (!isInShell()) return;
    let gone = false;
    let unlisten: UnlistenFn | null = null;
    listen(event, (e) => latest.current(e))
      .then(
        (u) => {
          if (gone) u();
          else unlisten = u;
        },
        (err: unknown) => console.warn(`[bridge] could not follow "${event}":`, err),
      )
      .finally(() => settled.current?.());
    return () => {
      gone = true;
      unlisten?.();
    };
  }, [event]);
}
