import { useCallback, useEffect, useRef } from "react";

// `later(fn, ms)`: runs fn after ms, unless the component has gone by then (a timer left behind would set
// the state of a screen that is no longer there).
export function useLater(): (fn: () => void, ms: number) => void {
  const timers = useRef<number[]>([]);
  useEffect(
    () => () => {
      timers.current.forEach((t) => clearTimeout(t));
      timers.current = [];
    },
    [],
  );
  return useCallback((fn: () => void, ms: number) => {
    const id = window.setTimeout(() => {
      timers.current = timers.current.filter((t) => t !== id);
      fn();
    }, ms);
    timers.current.push(id);
  }, []);
}
