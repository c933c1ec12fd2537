import { readFileSync } from "node:fs";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { TitleBar } from "./TitleBar";

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
  for (const c of ["minimize", "close", "toggle_maximize", "maximize", "unmaximize", "start_dragging"]) {
    bridge.handle(`plugin:window|${c}`, () => null);
  }
  bridge.handle("plugin:window|start_resize_dragging", () => null);
});
afterEach(() => {
  cleanup();
  bridge.uninstall();
});

const windowCalls = () => bridge.calls.map((c) => c.cmd.replace("plugin:window|", ""));

describe("the title bar", () => {
  it("shows the product in its full form and a drag region that drags only from the bar itself", async () => {
    render(<TitleBar form="full" />);
    expect(screen.getByText("Zandorvine")).toBeTruthy();
    expect(screen.getByRole("img", { name: "Zandorvine" })).toBeTruthy();
    const region = document.querySelector("[data-zdv-drag-region]")!;
    fireEvent.mouseDown(region, { button: 2 });
    fireEvent.mouseDown(region, { button: 0 });
    await waitFor(() => expect(windowCalls()).toEqual(["start_dragging"]));
    fireEvent.mouseDown(screen.getByRole("button", { name: "Close" }), { button: 0 });
    expect(windowCalls()).toEqual(["start_dragging"]);
  });

  it("maximises or restores on a double-click of the bar, without a second drag", async () => {
    render(<TitleBar form="full" />);
    const region = document.querySelector("[data-zdv-drag-region]")!;
    fireEvent.mouseDown(region, { button: 0, detail: 1 });
    fireEvent.mouseDown(region, { button: 0, detail: 2 });
    await waitFor(() => expect(windowCalls()).toEqual(["start_dragging", "toggle_maximize"]));
    // on a button of the bar a double-click stays two clicks of that button
    fireEvent.mouseDown(screen.getByRole("button", { name: "Minimize" }), { button: 0, detail: 2 });
    expect(windowCalls()).toEqual(["start_dragging", "toggle_maximize"]);
  });

  it("resizes the window from each edge and corner handle with a primary press", async () => {
    render(<TitleBar form="bare" />);
    const handles = [...document.querySelectorAll<HTMLElement>("[data-resize-direction]")];
    expect(handles.map((h) => h.dataset.resizeDirection)).toEqual([
      "North",
      "South",
      "East",
      "West",
      "NorthEast",
      "NorthWest",
      "SouthEast",
      "SouthWest",
    ]);
    for (const h of handles) {
      fireEvent.mouseDown(h, { button: 2 });
      fireEvent.mouseDown(h, { button: 0 });
    }
    await waitFor(() => expect(bridge.calls).toHaveLength(8));
    expect(bridge.calls.map((c) => [c.cmd, c.args])).toEqual(
      handles.map((h) => ["plugin:window|start_resize_dragging", { direction: h.dataset.resizeDirection }]),
    );
  });

  it("reports a refused resize and draws no handles outside the shell", async () => {
    bridge.deny("plugin:window|start_resize_dragging", "Command plugin:window|start_resize_dragging not allowed");
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const { unmount } = render(<TitleBar form="full" />);
    fireEvent.mouseDown(document.querySelector("[data-resize-direction=SouthEast]")!, { button: 0 });
    await waitFor(() =>
      expect(error).toHaveBeenCalledWith(
        "[titlebar] resize failed:",
        "Command plugin:window|start_resize_dragging not allowed",
      ),
    );
    unmount();
    bridge.uninstall();
    render(<TitleBar form="full" />);
    expect(document.querySelector("[data-resize-direction]")).toBeNull();
  });

  it("minimises the window, and its close button asks the shell to close it (hidden to the tray, or quit)", async () => {
    render(<TitleBar form="full" />);
    fireEvent.click(screen.getByRole("button", { name: "Minimize" }));
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    await waitFor(() => expect(windowCalls()).toEqual(["minimize", "close"]));
  });

  it.each([
    [true, ["toggle_maximize", "is_maximized", "unmaximize"]],
    [false, ["toggle_maximize", "is_maximized", "maximize"]],
  ])("falls back to asking the window when the toggle fails (maximised: %s)", async (maximized, expected) => {
    bridge.deny("plugin:window|toggle_maximize", "no toggle");
    bridge.handle("plugin:window|is_maximized", () => maximized);
    render(<TitleBar form="full" />);
    fireEvent.click(screen.getByRole("button", { name: "Maximize / Restore" }));
    await waitFor(() => expect(windowCalls()).toEqual(expected));
  });

  it("logs both failures when the fallback fails too", async () => {
    bridge.deny("plugin:window|toggle_maximize", "no toggle");
    bridge.deny("plugin:window|is_maximized", "no state");
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    render(<TitleBar form="full" />);
    fireEvent.click(screen.getByRole("button", { name: "Maximize / Restore" }));
    await waitFor(() =>
      expect(error).toHaveBeenCalledWith("[titlebar] maximize toggle failed:", "no toggle", "no state"),
    );
  });

  it("dims the window buttons until the pointer is over the bar", () => {
    render(<TitleBar form="bare" />);
    const group = screen.getByRole("button", { name: "Minimize" }).parentElement!;
    expect(group.className).toContain("is-dimmed");
    fireEvent.mouseEnter(group.parentElement!);
    expect(group.className).not.toContain("is-dimmed");
  });

  it("disables the window buttons outside the shell, undimmed", () => {
    bridge.uninstall();
    render(<TitleBar form="full" />);
    const min = screen.getByRole("button", { name: "Minimize" });
    expect(min.hasAttribute("disabled")).toBe(true);
    expect(min.parentElement!.className).not.toContain("is-dimmed");
  });

  it("labels the sidebar toggle by what it will do", () => {
    const toggle = vi.fn();
    const { rerender } = render(<TitleBar form="bare" sidebarCollapsed={false} onToggleSidebar={toggle} />);
    const open = screen.getByRole("button", { name: "Collapse sidebar" });
    expect([open.hasAttribute("title"), open.getAttribute("aria-expanded"), open.getAttribute("aria-controls")]).toEqual([
      false,
      "true",
      "app-sidebar",
    ]);
    expect(screen.getByTestId("titlebar-strip").style.width).toBe("208px");
    fireEvent.click(open);
    expect(toggle).toHaveBeenCalledTimes(1);
    rerender(<TitleBar form="bare" sidebarCollapsed onToggleSidebar={toggle} />);
    expect(screen.getByRole("button", { name: "Expand sidebar" }).getAttribute("aria-expanded")).toBe("false");
  });
});

// --- contrast of the window buttons, from the stylesheets themselves ----------------------------------

const css = (path: string) => readFileSync(new URL(path, import.meta.url), "utf8");

/** The declarations of the first rule whose selector is exactly `selector`. */
function declarations(sheet: string, selector: string): Record<string, string> {
  const start = sheet.indexOf(`${selector} {`);
  if (start < 0) return {};
  const body = sheet.slice(sheet.indexOf("{", start) + 1, sheet.indexOf("}", start));
  const out: Record<string, string> = {};
  for (const part of body.split(";")) {
    const colon = part.indexOf(":");
    if (colon > 0) out[part.slice(0, colon).trim()] = part.slice(colon + 1).trim();
  }
  return out;
}

function themeTokens(theme: "dark" | "light"): Record<string, string> {
  const sheet = css("../theme/theme.css");
  return declarations(sheet, theme === "dark" ? ':root[data-theme="dark"]' : ':root[data-theme="light"]');
}

function rgb(hex: string): [number, number, number] {
  const m = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(hex);
  if (!m) throw new Error(`not a #rrggbb colour: ${hex}`);
  return [parseInt(m[1]!, 16), parseInt(m[2]!, 16), parseInt(m[3]!, 16)];
}

function luminance([r, g, b]: [number, number, number]): number {
  const lin = (c: number) => {
    const s = c / 255;
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

function contrast(a: [number, number, number], b: [number, number, number]): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi! + 0.05) / (lo! + 0.05);
}

/** `fg` drawn at `opacity` over `bg`. */
const over = (fg: [number, number, number], bg: [number, number, number], opacity: number) =>
  fg.map((c, i) => c * opacity + bg[i]! * (1 - opacity)) as [number, number, number];

describe("the window buttons' contrast", () => {
  const shell = css("./shell.css");
  const tokenOf = (value: string | undefined) => /^var\((--[\w-]+)\)$/.exec(value ?? "")?.[1];
  const button = declarations(shell, ".zdv-window-button");
  const dimmedGroup = declarations(shell, ".zdv-window-buttons.is-dimmed");
  const dimmedButton = declarations(shell, ".zdv-window-buttons.is-dimmed .zdv-window-button");

  // the full title bar sits on the sidebar colour, the bare one on the paper
  it.each([
    ["dark", "--c-side"],
    ["dark", "--c-paper"],
    ["light", "--c-side"],
    ["light", "--c-paper"],
  ] as const)("%s theme on %s: 3:1 or more at rest and under the pointer", (theme, background) => {
    const tokens = themeTokens(theme);
    const bg = rgb(tokens[background]!);
    const restColor = tokenOf(dimmedButton.color ?? button.color)!;
    const restOpacity = Number(dimmedGroup.opacity ?? dimmedButton.opacity ?? 1);
    const rest = contrast(over(rgb(tokens[restColor]!), bg, restOpacity), bg);
    const hover = contrast(rgb(tokens[tokenOf(button.color)!]!), bg);
    expect(rest).toBeGreaterThanOrEqual(3);
    expect(hover).toBeGreaterThanOrEqual(3);
  });
});
