import { afterEach, describe, expect, it } from "vitest";
import { cleanup, render, screen, waitFor } from "@testing-library/react";
import { installFakeBridge, type FakeBridge } from "./test/fakeBridge";
import { MainPage } from "./MainPage";
import { mountOverlay } from "./overlay/overlayPage";
import { CopilotApp } from "./copilot/CopilotApp";

let bridge: FakeBridge;
afterEach(() => {
  cleanup();
  bridge.uninstall();
});

describe("the pages", () => {
  it("the main page is the sign-in helper window when loaded with the oauth-hint key", () => {
    bridge = installFakeBridge({ label: "oauth_hint" });
    render(<MainPage search="?oauth-hint=1" />);
    expect(screen.getByRole("heading", { name: "Approve Google Calendar access to continue" })).toBeTruthy();
  });

  it("the main page is the workspace frame otherwise, and tells the native side it is ready", async () => {
    bridge = installFakeBridge({ label: "main" });
    bridge.handle("load_startup_preferences", () => new Promise(() => {}));
    bridge.handle("plugin:app|version", () => "2.7.1");
    render(<MainPage search="?theme=light" />);
    expect(screen.getByRole("progressbar")).toBeTruthy();
    await waitFor(() => expect(bridge.isReady).toBe(true));
    expect([...bridge.subscriptions.values()]).toContain("tray-navigate");
  });

  it("the main page says it is ready right after posting its subscriptions, without waiting for their answers", async () => {
    bridge = installFakeBridge({ label: "main" });
    bridge.handle("load_startup_preferences", () => new Promise(() => {}));
    bridge.handle("plugin:app|version", () => "2.7.1");
    const answered: Array<() => void> = [];
    bridge.handle("plugin:event|listen", () => new Promise((resolve) => answered.push(() => resolve(null))));
    const named = () => bridge.calls.map((c) => (c.cmd === "plugin:event|listen" ? `listen ${String(c.args.event)}` : c.cmd));
    render(<MainPage search="?theme=light" />);
    // the first render's effects have run when render returns; later subscriptions (after the session is
    // restored, say) are not the first render's
    const firstRender = named().filter((c) => c.startsWith("listen "));
    await waitFor(() => expect(bridge.isReady).toBe(true));
    const order = named();
    expect(firstRender).toContain("listen tray-navigate");
    // every subscription of the first render went out before the ready message
    const readyAt = order.indexOf("__zdv_ready");
    expect(readyAt).toBeGreaterThan(0);
    for (const c of firstRender) expect(order.slice(0, readyAt)).toContain(c);
    expect(answered.length).toBeGreaterThan(0);
    answered.forEach((answer) => answer());
  });

  it("the overlay page draws nothing until a dictation starts, and is ready", async () => {
    bridge = installFakeBridge({ label: "overlay" });
    const container = document.body.appendChild(document.createElement("div"));
    const unmount = mountOverlay(container);
    expect(container.textContent).toBe("");
    await waitFor(() => expect(bridge.isReady).toBe(true));
    expect([...bridge.subscriptions.values()].sort()).toEqual(["overlay-state", "overlay-volume"]);
    unmount();
    container.remove();
  });

  it.each([["copilot", CopilotApp, "Copilot"]])("the %s page shows its title and is ready", async (label, Root, title) => {
    bridge = installFakeBridge({ label });
    render(<Root />);
    expect(screen.getByRole("heading", { name: title })).toBeTruthy();
    await waitFor(() => expect(bridge.isReady).toBe(true));
    // it listens before it says it is ready, so no answer chunk sent meanwhile is lost
    expect([...bridge.subscriptions.values()]).toEqual(expect.arrayContaining(["interview-answer-chunk", "meeting-copilot-init"]));
  });
});
