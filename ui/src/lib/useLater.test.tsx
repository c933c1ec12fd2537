import { afterEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, render } from "@testing-library/react";
import { useLater } from "./useLater";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

function Scheduler({ at }: { at: (later: (fn: () => void, ms: number) => void) => void }) {
  const later = useLater();
  at(later);
  return null;
}

describe("useLater", () => {
  it("runs what is due while the component is there, and nothing once it has gone", () => {
    vi.useFakeTimers();
    const soon = vi.fn();
    const after = vi.fn();
    let later: (fn: () => void, ms: number) => void = () => {};
    const { unmount } = render(<Scheduler at={(l) => (later = l)} />);
    later(soon, 100);
    later(after, 2_000);
    act(() => vi.advanceTimersByTime(100));
    expect(soon).toHaveBeenCalledTimes(1);
    unmount();
    act(() => vi.advanceTimersByTime(5_000));
    expect(after).not.toHaveBeenCalled();
  });
});
