import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { resetThemeStoreForTests } from "../theme/themeStore";
import { OauthHint } from "./OauthHint";

let bridge: FakeBridge;
const commands = () => bridge.calls.map((c) => c.cmd).filter((c) => !c.startsWith("plugin:event|") && c !== "__zdv_ready");

beforeEach(() => {
  resetThemeStoreForTests();
  bridge = installFakeBridge({ label: "oauth_hint" });
  bridge.handle("cancel_oauth_loopback", () => null);
  bridge.handle("hide_oauth_hint_window", () => null);
});

afterEach(() => {
  cleanup();
  bridge.uninstall();
  resetThemeStoreForTests();
});

describe("the helper window's page", () => {
  it("speaks of the calendar connection it stands by, and is ready for the back end's events", async () => {
    render(<OauthHint />);
    expect(screen.getByRole("heading", { name: "Approve Google Calendar access to continue" })).toBeTruthy();
    expect(screen.getByRole("status").textContent).toBe("Waiting for you to allow access…");
    expect(document.querySelector(".zdv-oauth-hint-dot.zdv-working")).toBeTruthy();
    expect(document.body.textContent).not.toMatch(/sign-in|sign in|signed in/i);
    await waitFor(() => expect(bridge.isReady).toBe(true));
    expect([...bridge.subscriptions.values()]).toEqual(["theme-changed"]);
  });

  it("follows the theme another window announces", async () => {
    render(<OauthHint />);
    await waitFor(() => expect(bridge.isReady).toBe(true));
    act(() => bridge.emit("theme-changed", "light"));
    expect(document.documentElement.getAttribute("data-theme")).toBe("light");
    expect(bridge.calls.filter((c) => c.cmd.startsWith("plugin:window|"))).toEqual([]);
  });

  it("ends the connection's wait, then hides the window, and is ready for the next one", async () => {
    let cancelled: () => void = () => {};
    bridge.handle("cancel_oauth_loopback", () => new Promise((resolve) => (cancelled = () => resolve(null))));
    render(<OauthHint />);
    const cancel = screen.getByRole("button", { name: "Cancel connection" });
    cancel.focus();
    fireEvent.click(cancel);
    const button = screen.getByRole("button", { name: "Cancelling…" });
    // it keeps the focus while it cancels: said busy, presses ignored
    expect([button, document.activeElement, button.getAttribute("aria-disabled")]).toEqual([cancel, cancel, "true"]);
    expect(button).toHaveProperty("disabled", false);
    fireEvent.click(button);
    expect(commands()).toEqual(["cancel_oauth_loopback"]);
    await act(async () => cancelled());
    await screen.findByRole("button", { name: "Cancel connection" });
    expect(commands()).toEqual(["cancel_oauth_loopback", "hide_oauth_hint_window"]);
  });

  it("hides the window even when the cancel fails", async () => {
    bridge.deny("cancel_oauth_loopback", "This action is not available from this window.");
    render(<OauthHint />);
    fireEvent.click(screen.getByRole("button", { name: "Cancel connection" }));
    await waitFor(() => expect(commands()).toEqual(["cancel_oauth_loopback", "hide_oauth_hint_window"]));
    await screen.findByRole("button", { name: "Cancel connection" });
  });
});
