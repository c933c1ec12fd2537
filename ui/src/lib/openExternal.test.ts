import { afterEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { checkExternalTarget, LINK_FAILED_EVENT, openExternal, openLink, type UnopenedLink } from "./openExternal";

describe("the external-link guard", () => {
  it.each([
    ["https://zandorvine.com", "https://zandorvine.com/"],
    ["  https://www.zandorvine.com/help?x=1#top ", "https://www.zandorvine.com/help?x=1#top"],
    ["HTTPS://ZANDORVINE.COM/Terms", "https://zandorvine.com/Terms"],
    ["mailto:support@zandorvine.com", "mailto:support@zandorvine.com"],
    [" MAILTO: SUPPORT@Zandorvine.COM ?subject=Hi there ", "MAILTO: SUPPORT@Zandorvine.COM ?subject=Hi there"],
  ])("allows %j and opens %j", (target, opened) => {
    expect(checkExternalTarget(target)).toBe(opened);
  });

  it.each([
    ["", "Missing external target."],
    ["   \n", "Missing external target."],
    ["mailto:someone@zandorvine.com", "Blocked untrusted mail recipient."],
    ["mailto:support@zandorvine.com.evil.example", "Blocked untrusted mail recipient."],
    ["mailto:support@zandorvine.com,other@example.org", "Blocked untrusted mail recipient."],
    ["http://zandorvine.com/help", "Blocked unsupported external protocol: http:"],
    ["javascript:alert(1)", "Blocked unsupported external protocol: javascript:"],
    ["file:///etc/passwd", "Blocked unsupported external protocol: file:"],
    ["https://docs.zandorvine.com/", "Blocked untrusted external host: docs.zandorvine.com"],
    ["https://zandorvine.com.evil.example/", "Blocked untrusted external host: zandorvine.com.evil.example"],
    ["https://zandorvine.com:8443/", "Blocked untrusted external host: zandorvine.com:8443"],
    ["https://evil.example/?next=https://zandorvine.com", "Blocked untrusted external host: evil.example"],
  ])("refuses %j with %j", (target, message) => {
    expect(() => checkExternalTarget(target)).toThrow(message);
  });

  it("refuses a text that is no address with the browser's parse error", () => {
    expect(() => checkExternalTarget("zandorvine.com/help")).toThrow(TypeError);
  });
});

describe("openExternal", () => {
  let bridge: FakeBridge | undefined;
  afterEach(() => bridge?.uninstall());

  it("opens through the shell's opener, with only the address", async () => {
    bridge = installFakeBridge();
    bridge.handle("plugin:opener|open_url", () => null);
    await openExternal(" https://zandorvine.com/help ");
    expect(bridge.calls).toEqual([{ cmd: "plugin:opener|open_url", args: { url: "https://zandorvine.com/help" } }]);
  });

  it("passes the opener's failure on and opens nothing for a refused address", async () => {
    bridge = installFakeBridge();
    bridge.deny("plugin:opener|open_url", "opener failed");
    await expect(openExternal("https://zandorvine.com")).rejects.toBe("opener failed");
    await expect(openExternal("https://example.org")).rejects.toThrow("Blocked untrusted external host: example.org");
    expect(bridge.calls).toHaveLength(1);
  });

  it("opens a new tab without opener outside the shell", async () => {
    const open = vi.spyOn(window, "open").mockImplementation(() => null);
    await openExternal("mailto:support@zandorvine.com?subject=Help");
    expect(open).toHaveBeenCalledWith("mailto:support@zandorvine.com?subject=Help", "_blank", "noopener,noreferrer");
  });
});

describe("openLink", () => {
  let bridge: FakeBridge | undefined;
  afterEach(() => bridge?.uninstall());

  it.each([
    ["https://zandorvine.com/help", { address: "https://zandorvine.com/help", mail: false }],
    [" mailto:support@zandorvine.com?subject=Help ", { address: "support@zandorvine.com", mail: true }],
  ])("tells the page what to copy when %j cannot be opened; nothing when it can", async (target, detail) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const seen: UnopenedLink[] = [];
    const onFailed = (e: Event) => seen.push((e as CustomEvent<UnopenedLink>).detail);
    window.addEventListener(LINK_FAILED_EVENT, onFailed);
    try {
      bridge = installFakeBridge();
      bridge.handle("plugin:opener|open_url", () => null);
      await openLink(target);
      expect(seen).toEqual([]);
      bridge.deny("plugin:opener|open_url", "no handler");
      await openLink(target);
      expect(seen).toEqual([detail]);
      expect(console.error).toHaveBeenCalled();
    } finally {
      window.removeEventListener(LINK_FAILED_EVENT, onFailed);
    }
  });
});
