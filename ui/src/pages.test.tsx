import { afterEach, describe, expect, it } from "vitest";
import { cleanup, render, screen, waitFor } from "@testing-library/react";
import { installFakeBridge, type FakeBridge } from "./test/fakeBridge";
import { MainPage } from "./MainPage";
import { OverlayApp } from "./overlay/OverlayApp";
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
    expect(screen.getByRole("heading", { name: "Approve the Google sign-in to continue" })).toBeTruthy();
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

  it("the overlay page draws nothing until a dictation starts, and is ready", async () => {
    bridge = installFakeBridge({ label: "overlay" });
    const { container } = render(<OverlayApp />);
    expect(container.textContent).toBe("");
    await waitFor(() => expect(bridge.isReady).toBe(true));
    expect([...bridge.subscriptions.values()].sort()).toEqual(["overlay-state", "overlay-volume"]);
  });

  it.each([["copilot", CopilotApp, "Zandorvine Copilot"]])("the %s page shows its title and is ready", async (label, Root, title) => {
    bridge = installFakeBridge({ label });
    render(<Root />);
    expect(screen.getByRole("heading", { name: title })).toBeTruthy();
    await waitFor(() => expect(bridge.isReady).toBe(true));
  });
});
