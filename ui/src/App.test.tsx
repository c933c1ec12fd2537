import { afterEach, describe, expect, it } from "vitest";
import { cleanup, render, screen, waitFor } from "@testing-library/react";
import { installFakeBridge, type FakeBridge } from "./test/fakeBridge";
import { App } from "./App";
import { OverlayApp } from "./overlay/OverlayApp";
import { CopilotApp } from "./copilot/CopilotApp";

describe.each([
  ["main", App, "Zandorvine"],
  ["overlay", OverlayApp, "Zandorvine Overlay"],
  ["copilot", CopilotApp, "Zandorvine Copilot"],
])("the %s page", (label, Root, title) => {
  let bridge: FakeBridge;
  afterEach(() => {
    cleanup();
    bridge.uninstall();
  });

  it("shows its title and tells the native side it is ready", async () => {
    bridge = installFakeBridge({ label });
    render(<Root />);
    expect(screen.getByRole("heading", { name: title })).toBeTruthy();
    await waitFor(() => expect(bridge.isReady).toBe(true));
  });
});
