import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, render, waitFor } from "@testing-library/react";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { useBridgeEvent } from "./useBridgeEvent";

let bridge: FakeBridge;
afterEach(() => {
  cleanup();
  bridge.uninstall();
});

function Follower({ onEvent, onSubscribed }: { onEvent: (p: unknown) => void; onSubscribed?: () => void }) {
  useBridgeEvent("tray-navigate", (e) => onEvent(e.payload), onSubscribed);
  return null;
}

describe("useBridgeEvent", () => {
  it("removes a subscription that completes after the component went away", async () => {
    bridge = installFakeBridge();
    let complete: (id: unknown) => void = () => {};
    bridge.handle("plugin:event|listen", (args) => new Promise((r) => (complete = () => r(args.id))));
    const onEvent = vi.fn();
    const subscribed = vi.fn();
    const { unmount } = render(<Follower onEvent={onEvent} onSubscribed={subscribed} />);
    unmount();
    complete(1);
    await waitFor(() => expect(bridge.calls.some((c) => c.cmd === "plugin:event|unlisten")).toBe(true));
    expect(subscribed).toHaveBeenCalledTimes(1);
    window.__zdv?.dispatch("tray-navigate", "ovik");
    expect(onEvent).not.toHaveBeenCalled();
  });

  it("delivers to the latest handler and reports a refused subscription as settled", async () => {
    bridge = installFakeBridge();
    const first = vi.fn();
    const second = vi.fn();
    const { rerender } = render(<Follower onEvent={first} />);
    await waitFor(() => expect(bridge.subscriptions.size).toBe(1));
    rerender(<Follower onEvent={second} />);
    window.__zdv?.dispatch("tray-navigate", "settings");
    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledWith("settings");
    cleanup();

    bridge.deny("plugin:event|listen");
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const subscribed = vi.fn();
    render(<Follower onEvent={first} onSubscribed={subscribed} />);
    await waitFor(() => expect(subscribed).toHaveBeenCalledTimes(1));
    expect(warn).toHaveBeenCalled();
  });
});
