import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  NOT_IN_SHELL,
  dispatch,
  emit,
  emitTo,
  invoke,
  invokePlugin,
  isInShell,
  listen,
  ready,
  resetBridgeForTests,
  settle,
  windowLabel,
} from "./bridge";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";

const flush = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

describe("outside the shell", () => {
  beforeEach(() => {
    delete window.webkit;
    resetBridgeForTests();
  });

  it("has no bridge: invoke and listen reject with the same text, ready does nothing", async () => {
    expect(isInShell()).toBe(false);
    await expect(invoke("load_config")).rejects.toBe(NOT_IN_SHELL);
    await expect(listen("recording-started", () => {})).rejects.toBe(NOT_IN_SHELL);
    await expect(ready()).resolves.toBeUndefined();
  });
});

describe("invoke", () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = installFakeBridge();
  });
  afterEach(() => bridge.uninstall());

  it("posts {cmd, args} and resolves with the answer", async () => {
    bridge.handle("get_vandu_history", (args) => [{ week: "2026-W50", weeks: args.weeks }]);
    await expect(invoke("get_vandu_history", { weeks: 3 })).resolves.toEqual([{ week: "2026-W50", weeks: 3 }]);
    expect(bridge.calls).toEqual([{ cmd: "get_vandu_history", args: { weeks: 3 } }]);
  });

  it("always sends an arguments object", async () => {
    bridge.handle("load_config", () => null);
    await invoke("load_config");
    expect(bridge.calls[0]).toEqual({ cmd: "load_config", args: {} });
  });

  it("names plugin commands plugin:<plugin>|<command>", async () => {
    bridge.handle("plugin:window|set_position", () => null);
    await invokePlugin("window", "set_position", { x: 1, y: 2 });
    expect(bridge.calls[0]).toEqual({ cmd: "plugin:window|set_position", args: { x: 1, y: 2 } });
  });

  it.each([
    ["an Error", new Error("This action is not available from this window.")],
    ["a string", "This action is not available from this window."],
    ["an object with a message", { message: "This action is not available from this window." }],
  ])("rejects with the plain error text when the native side rejects with %s", async (_, reason) => {
    window.webkit = { messageHandlers: { ipc: { postMessage: () => Promise.reject(reason) } } };
    await expect(invoke("start_recording", { press: 1 })).rejects.toBe("This action is not available from this window.");
  });

  it("reports a refused plugin command with the refusal text", async () => {
    bridge.deny("plugin:window|set_size");
    await expect(invokePlugin("window", "set_size", {})).rejects.toBe(
      "Command plugin:window|set_size not allowed by ACL",
    );
  });
});

describe("an answer that comes after the native handler returned", () => {
  // the native side answers the message with the marker; the answer follows as window.__zdv.settle(...)
  const marker = (id: number) => ({ __zdv_later: id });
  const native = (first: unknown) => {
    window.webkit = { messageHandlers: { ipc: { postMessage: () => Promise.resolve(first) } } };
  };
  beforeEach(() => resetBridgeForTests());
  afterEach(() => {
    delete window.webkit;
    resetBridgeForTests();
  });

  it.each([
    ["after the marker", false],
    ["before the marker's promise was handled", true],
  ])("resolves with the answer that arrives %s", async (_, first) => {
    native(marker(7));
    if (first) settle(7, true, { title: "Weekly planning" });
    const call = invoke("get_meeting", { meetingId: "m" });
    await flush();
    if (!first) window.__zdv?.settle?.(7, true, { title: "Weekly planning" });
    await expect(call).resolves.toEqual({ title: "Weekly planning" });
  });

  it("rejects with the error text of a failed answer", async () => {
    native(marker(8));
    const call = invoke("get_meeting", { meetingId: "m" });
    await flush();
    settle(8, false, "Meeting not found: m");
    await expect(call).rejects.toBe("Meeting not found: m");
  });

  it("keeps each answer to its own call, whatever the order", async () => {
    let n = 10;
    window.webkit = { messageHandlers: { ipc: { postMessage: () => Promise.resolve(marker(n++)) } } };
    const a = invoke("get_meeting", { meetingId: "a" });
    const b = invoke("get_meeting", { meetingId: "b" });
    await flush();
    settle(11, true, "b");
    settle(10, true, "a");
    await expect(Promise.all([a, b])).resolves.toEqual(["a", "b"]);
  });

  it("takes a record that only looks alike as the answer itself", async () => {
    native({ __zdv_later: 3, title: "x" });
    await expect(invoke("get_meeting", { meetingId: "m" })).resolves.toEqual({ __zdv_later: 3, title: "x" });
    native({ __zdv_later: "3" });
    await expect(invoke("get_meeting", { meetingId: "m" })).resolves.toEqual({ __zdv_later: "3" });
  });

  it("gives test drivers the same call through window.__zdv.call", async () => {
    native(marker(20));
    const call = window.__zdv?.call?.("load_config");
    await flush();
    settle(20, true, { hotkey: "F5" });
    await expect(call).resolves.toEqual({ hotkey: "F5" });
  });
});

describe("events", () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = installFakeBridge({ label: "copilot-2" });
  });
  afterEach(() => bridge.uninstall());

  it("tells the native side of each subscription and delivers only matching events", async () => {
    const started = vi.fn();
    const stopped = vi.fn();
    await listen("recording-started", started);
    await listen("recording-stopped", stopped);
    expect([...bridge.subscriptions.values()]).toEqual(["recording-started", "recording-stopped"]);

    dispatch("recording-started", { id: 7 });
    expect(started).toHaveBeenCalledTimes(1);
    expect(started.mock.calls[0]?.[0]).toMatchObject({ event: "recording-started", payload: { id: 7 } });
    expect(stopped).not.toHaveBeenCalled();
  });

  it("stops delivery and tells the native side on unlisten; a second unlisten is harmless", async () => {
    const handler = vi.fn();
    const unlisten = await listen("overlay-state", handler);
    unlisten();
    unlisten();
    await flush();
    dispatch("overlay-state", "idle");
    expect(handler).not.toHaveBeenCalled();
    expect(bridge.calls.filter((c) => c.cmd === "plugin:event|unlisten")).toHaveLength(1);
    expect(bridge.subscriptions.size).toBe(0);
  });

  it("drops the handler when the subscription is refused", async () => {
    bridge.deny("plugin:event|listen");
    const handler = vi.fn();
    await expect(listen("oauth-error", handler)).rejects.toBe(
      "Command plugin:event|listen not allowed by ACL",
    );
    dispatch("oauth-error", {});
    expect(handler).not.toHaveBeenCalled();
  });

  it("keeps delivering to the other handlers when one throws", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const after = vi.fn();
    await listen("theme-changed", () => {
      throw new Error("boom");
    });
    await listen("theme-changed", after);
    dispatch("theme-changed", "light");
    expect(after).toHaveBeenCalledTimes(1);
    expect(error).toHaveBeenCalled();
  });

  it("lets a handler remove another during delivery without calling it", async () => {
    const second = vi.fn();
    let unlistenSecond: () => void = () => {};
    await listen("overlay-volume", () => unlistenSecond());
    unlistenSecond = await listen("overlay-volume", second);
    dispatch("overlay-volume", 1);
    expect(second).not.toHaveBeenCalled();
  });

  it("sends emit and emit_to through the native side, which also delivers them back to the sender", async () => {
    const own = vi.fn();
    await listen("theme-changed", own);
    await ready();
    await emit("theme-changed", "light");
    await emitTo("main", "overlay-state", "dark");
    await emit("interview-session-expired", null);
    expect(bridge.sent).toEqual([
      { target: null, event: "theme-changed", payload: "light" },
      { target: "main", event: "overlay-state", payload: "dark" },
      { target: null, event: "interview-session-expired", payload: null },
    ]);
    await flush();
    expect(own).toHaveBeenCalledTimes(1);
    expect(own.mock.calls[0]?.[0]).toMatchObject({ payload: "light" });
  });

  it("has the native side's events wait for the ready message, then delivers them in order", async () => {
    const seen: unknown[] = [];
    await listen("meeting-volume", (e) => seen.push(e.payload));
    bridge.emit("meeting-volume", 0.1);
    bridge.emit("meeting-volume", 0.2);
    expect(seen).toEqual([]);
    await ready();
    expect(seen).toEqual([0.1, 0.2]);
    bridge.emit("meeting-volume", 0.3);
    expect(seen).toEqual([0.1, 0.2, 0.3]);
  });

  it("sends the ready message once per page", async () => {
    await Promise.all([ready(), ready()]);
    await ready();
    expect(bridge.calls.filter((c) => c.cmd === "__zdv_ready")).toHaveLength(1);
    expect(bridge.isReady).toBe(true);
  });

  it("reads the window label the native side put on window.__zdv", () => {
    expect(windowLabel()).toBe("copilot-2");
  });
});

describe("the global entry point", () => {
  afterEach(() => {
    delete window.__zdv;
    vi.resetModules();
  });

  it("keeps fields the native side set before the bridge loaded", async () => {
    delete window.__zdv;
    window.__zdv = { label: "overlay" } as NonNullable<typeof window.__zdv>;
    vi.resetModules();
    const fresh = await import("./bridge");
    const global = (): Window["__zdv"] => window.__zdv;
    expect(global()?.label).toBe("overlay");
    expect(global()?.dispatch).toBe(fresh.dispatch);
    expect(fresh.windowLabel()).toBe("overlay");
  });
});
