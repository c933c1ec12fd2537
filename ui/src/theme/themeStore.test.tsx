import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, render, screen, cleanup } from "@testing-library/react";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { ready } from "../lib/bridge";
import {
  createThemeStore,
  followAnnouncedTheme,
  readInitialTheme,
  resetThemeStoreForTests,
  themeStore,
  useTheme,
} from "./themeStore";

const flush = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

beforeEach(() => {
  localStorage.clear();
  document.documentElement.removeAttribute("data-theme");
  document.documentElement.style.removeProperty("--c-paper");
  resetThemeStoreForTests();
});

describe("the theme a page starts with", () => {
  it.each([
    ["?theme=light", "dark", "light"],
    ["?theme=dark", "light", "dark"],
    ["?theme=Light", "light", "light"],
    ["?theme=blue", "light", "light"],
    ["", "light", "light"],
    ["", "Light", "dark"],
    ["", "dark", "dark"],
    ["", null, "dark"],
    ["?oauth-hint=1&theme=light", null, "light"],
  ])("query %j with stored %j is %s", (search, stored, expected) => {
    if (stored !== null) localStorage.setItem("zdv_theme", stored);
    expect(readInitialTheme(search)).toBe(expected);
  });

  it("is dark when storage cannot be read", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    expect(readInitialTheme("")).toBe("dark");
  });
});

describe("setting the theme", () => {
  let bridge: FakeBridge;
  afterEach(() => {
    cleanup();
    bridge?.uninstall();
  });

  it("marks the page, stores the choice and tells subscribers; a storage failure is no failure", async () => {
    bridge = installFakeBridge({ label: "overlay" });
    const store = createThemeStore("dark");
    const seen = vi.fn();
    store.subscribe(seen);
    vi.spyOn(Storage.prototype, "setItem").mockImplementationOnce(() => {
      throw new Error("quota");
    });
    await store.set("light");
    expect(document.documentElement.getAttribute("data-theme")).toBe("light");
    expect(store.current()).toBe("light");
    expect(seen).toHaveBeenCalledTimes(1);
    await store.set("dark");
    expect(localStorage.getItem("zdv_theme")).toBe("dark");
  });

  it("keeps the main window's appearance and background in step", async () => {
    bridge = installFakeBridge({ label: "main" });
    bridge.handle("plugin:window|set_theme", () => null);
    bridge.handle("plugin:window|set_background_color", () => null);
    document.documentElement.style.setProperty("--c-paper", " #fafaf6");
    await createThemeStore("dark").set("light");
    expect(bridge.calls).toEqual([
      { cmd: "plugin:window|set_theme", args: { theme: "light" } },
      { cmd: "plugin:window|set_background_color", args: { color: "#fafaf6" } },
    ]);
  });

  it("logs native failures as warnings and skips an empty background", async () => {
    bridge = installFakeBridge({ label: "main" });
    bridge.deny("plugin:window|set_theme");
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    await createThemeStore("dark").apply();
    expect(warn).toHaveBeenCalledWith(
      "[theme] Could not update native appearance:",
      "Command plugin:window|set_theme not allowed by ACL",
    );
    expect(bridge.calls.map((c) => c.cmd)).toEqual(["plugin:window|set_theme"]);

    document.documentElement.style.setProperty("--c-paper", "#2a2a28");
    bridge.handle("plugin:window|set_theme", () => null);
    bridge.deny("plugin:window|set_background_color", "no window");
    await createThemeStore("dark").apply();
    expect(warn).toHaveBeenCalledWith("[theme] Could not update window background:", "no window");
  });

  it.each(["overlay", "copilot", "copilot-3"])("never touches the native window of %s", async (label) => {
    bridge = installFakeBridge({ label });
    document.documentElement.style.setProperty("--c-paper", "#2a2a28");
    await createThemeStore("dark").setAndAnnounce("light");
    expect(bridge.calls.filter((c) => c.cmd.startsWith("plugin:window|"))).toEqual([]);
  });

  it("announces a change to every window; a failed announcement is ignored", async () => {
    bridge = installFakeBridge({ label: "main" });
    bridge.handle("plugin:window|set_theme", () => null);
    const store = createThemeStore("dark");
    await store.toggle();
    expect(bridge.sent).toEqual([{ target: null, event: "theme-changed", payload: "light" }]);
    bridge.deny("plugin:event|emit");
    await expect(store.toggle()).resolves.toBeUndefined();
    expect(store.current()).toBe("dark");
  });

  it("re-renders components that use it", async () => {
    bridge = installFakeBridge({ label: "copilot" });
    function Probe() {
      const { theme, toggle } = useTheme();
      return <button onClick={() => void toggle()}>{theme}</button>;
    }
    localStorage.setItem("zdv_theme", "light");
    render(<Probe />);
    expect(screen.getByRole("button").textContent).toBe("light");
    await act(() => themeStore().set("dark"));
    expect(screen.getByRole("button").textContent).toBe("dark");
  });
});

describe("following another window's theme", () => {
  let bridge: FakeBridge;
  afterEach(() => bridge.uninstall());

  it("applies an announced light or dark and ignores anything else", async () => {
    bridge = installFakeBridge({ label: "overlay" });
    const store = createThemeStore("dark");
    await followAnnouncedTheme(store);
    await ready();
    bridge.emit("theme-changed", "light");
    await flush();
    expect(document.documentElement.getAttribute("data-theme")).toBe("light");
    bridge.emit("theme-changed", "blue");
    bridge.emit("theme-changed", { theme: "dark" });
    await flush();
    expect(store.current()).toBe("light");
  });

  it("does nothing outside the shell", async () => {
    bridge = installFakeBridge();
    bridge.uninstall();
    await expect(followAnnouncedTheme(createThemeStore("dark"))).resolves.toBeTypeOf("function");
  });
});
