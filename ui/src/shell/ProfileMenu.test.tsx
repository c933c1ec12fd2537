import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { placeMenu, ProfileMenu } from "./ProfileMenu";
import type { ViewId } from "./views";

const USER = { id: "u1", email: "jane.doe@example.org", user_metadata: {} };

let navigate: ReturnType<typeof vi.fn<(v: ViewId) => void>>;
let bridge: FakeBridge;

beforeEach(() => {
  navigate = vi.fn<(v: ViewId) => void>();
  bridge = installFakeBridge();
  bridge.handle("plugin:opener|open_url", () => null);
});
afterEach(() => {
  cleanup();
  bridge.uninstall();
});

function open() {
  render(<ProfileMenu user={USER} accountActive={false} onNavigate={navigate} />);
  const trigger = screen.getByRole("button", { name: "jane.doe, account" });
  fireEvent.click(trigger);
  return { trigger, menu: screen.getByRole("menu", { name: "Account and workspace" }) };
}

const enabledItems = () => screen.getAllByRole("menuitem").filter((i) => !i.hasAttribute("disabled"));

describe("the profile menu", () => {
  it("names a user without metadata by the e-mail's local part, with one initial", () => {
    render(<ProfileMenu user={USER} accountActive onNavigate={navigate} />);
    const trigger = screen.getByRole("button", { name: "jane.doe, account" });
    // the name is shown, so no tooltip repeats it (one would cover the ring of the control beside it)
    expect([trigger.querySelector(".zdv-nav-label")?.textContent, trigger.hasAttribute("title")]).toEqual(["jane.doe", false]);
    expect(trigger.querySelector(".zdv-avatar")!.getAttribute("data-initials")).toBe("J");
    expect(trigger.className).toContain("is-active");
    expect(trigger.getAttribute("aria-haspopup")).toBe("menu");
  });

  it("lists its items in order; those without an action are disabled and marked as coming", () => {
    const { trigger, menu } = open();
    // drawn from the page's end, in a landmark of its own
    expect(menu.parentElement?.getAttribute("role")).toBe("region");
    expect(menu.parentElement?.getAttribute("aria-label")).toBe("Account menu");
    expect(menu.parentElement?.parentElement).toBe(document.body);
    expect(trigger.getAttribute("aria-expanded")).toBe("true");
    expect(trigger.getAttribute("aria-controls")).toBe("zdv-profile-menu");
    const items = screen.getAllByRole("menuitem");
    expect(items.map((i) => [i.textContent, i.hasAttribute("disabled")])).toEqual([
      ["Invite teammatesComing soon", true],
      ["jane.doe", false],
      ["Add workspaceComing soon", true],
      ["Manage templatesComing soon", true],
      ["Zandorvine for MobileComing soon", true],
      ["Help center", false],
      ["Settings", false],
    ]);
    expect(items.filter((i) => i.hasAttribute("title"))).toEqual([]);
    expect(menu.textContent).toContain("Personal account");
    expect(menu.textContent).toContain("jane.doe@example.org");
    expect(document.activeElement).toBe(enabledItems()[0]);
  });

  it("moves the focus with the arrow keys, Home and End, wrapping around", () => {
    const { menu } = open();
    const [account, help, settings] = enabledItems();
    const key = (k: string) => fireEvent.keyDown(menu, { key: k });
    key("ArrowUp");
    expect(document.activeElement).toBe(settings);
    key("ArrowDown");
    expect(document.activeElement).toBe(account);
    key("ArrowDown");
    expect(document.activeElement).toBe(help);
    key("End");
    expect(document.activeElement).toBe(settings);
    key("Home");
    expect(document.activeElement).toBe(account);
  });

  it.each(["Escape", "Tab"])("%s closes it and returns the focus to the trigger", (k) => {
    const { trigger, menu } = open();
    fireEvent.keyDown(menu, { key: k });
    expect(screen.queryByRole("menu")).toBeNull();
    expect(document.activeElement).toBe(trigger);
  });

  it("closes on a second click, a press outside or a resize, and not on a press inside", () => {
    const { trigger, menu } = open();
    fireEvent.pointerDown(menu);
    expect(screen.queryByRole("menu")).not.toBeNull();
    fireEvent.click(trigger);
    expect(screen.queryByRole("menu")).toBeNull();
    fireEvent.click(trigger);
    fireEvent.pointerDown(document.body);
    expect(screen.queryByRole("menu")).toBeNull();
    fireEvent.click(trigger);
    fireEvent(window, new Event("resize"));
    expect(screen.queryByRole("menu")).toBeNull();
  });

  it("closes before the chosen action runs: account, settings, help", async () => {
    const { trigger } = open();
    fireEvent.click(screen.getByRole("menuitem", { name: /jane\.doe/ }));
    expect(screen.queryByRole("menu")).toBeNull();
    expect(document.activeElement).toBe(trigger);
    expect(navigate).toHaveBeenLastCalledWith("account");
    fireEvent.click(trigger);
    fireEvent.click(screen.getByRole("menuitem", { name: "Settings" }));
    expect(navigate).toHaveBeenLastCalledWith("settings");
    fireEvent.click(trigger);
    fireEvent.click(screen.getByRole("menuitem", { name: "Help center" }));
    await Promise.resolve();
    expect(bridge.calls).toEqual([{ cmd: "plugin:opener|open_url", args: { url: "https://zandorvine.com/help" } }]);
  });

  it("falls back to the initials when the picture does not load", () => {
    render(
      <ProfileMenu
        user={{ id: "u", email: "a@b.c", user_metadata: { full_name: "Ada Lovelace", picture: "https://lh3.googleusercontent.com/p" } }}
        accountActive={false}
        onNavigate={navigate}
      />,
    );
    const img = document.querySelector("img.zdv-avatar")!;
    fireEvent.error(img);
    expect(document.querySelector("img.zdv-avatar")).toBeNull();
    const trigger = screen.getByRole("button", { name: "Ada Lovelace, account" });
    expect(trigger.querySelector(".zdv-avatar.is-initials")!.getAttribute("data-initials")).toBe("AL");
    // the name begins with the text the button shows
    expect(trigger.textContent).toBe("Ada Lovelace");
  });
});

describe("where the menu goes", () => {
  it.each([
    [{ left: 8, top: 760 }, 1240, 800, { left: 8, bottom: 46, maxHeight: 746 }],
    [{ left: 1200, top: 500 }, 1240, 800, { left: 968, bottom: 306, maxHeight: 486 }],
    [{ left: -20, top: 100 }, 300, 400, { left: 8, bottom: 306, maxHeight: 86 }],
    [{ left: 100, top: 100 }, 200, 400, { left: 8, bottom: 306, maxHeight: 86 }],
  ])("trigger at %j in %d × %d", (rect, w, h, expected) => {
    const p = placeMenu(rect, w, h);
    expect(p).toEqual(expected);
    expect(p.left + 264).toBeLessThanOrEqual(Math.max(w - 8, 8 + 264));
  });
});
