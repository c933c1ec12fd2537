import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, render, screen, waitFor } from "@testing-library/react";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import {
  defaultCapabilities,
  defaultDictationHotkey,
  platformDisplayName,
  secretStoreWording,
  usePlatformCapabilities,
} from "./platform";
import { CredentialBanner } from "../shell/CredentialBanner";
import { CAPTURE_PERMISSIONS_MISSING, ensureCapturePermissions } from "./permissions";

const LINUX = "Linux x86_64";
const MAC = "MacIntel";

describe("platform defaults", () => {
  it("match the back end's answers on this desktop and never name another system", () => {
    expect(defaultCapabilities(LINUX)).toEqual({
      os: "linux",
      system_audio: true,
      stealth_mode: false,
      default_dictation_hotkey: "Control+Shift+Space",
      answer_hotkey: "Control+Shift+H",
    });
    expect(platformDisplayName(LINUX)).toBe("Linux");
    expect(platformDisplayName("")).toBe("Linux");
    expect(defaultDictationHotkey(LINUX)).toBe("Control+Shift+Space");
  });

  it("take the mac values from a mac platform text", () => {
    expect(defaultCapabilities(MAC).os).toBe("macos");
    expect(platformDisplayName(MAC)).toBe("macOS");
  });
});

function Caps() {
  const caps = usePlatformCapabilities();
  return <output>{`${caps.os} ${caps.default_dictation_hotkey}`}</output>;
}

describe("the secret store's messages on this desktop", () => {
  // the back end's texts as it sends them
  it.each([
    [
      "Keychain could not be accessed silently. Unlock your login Keychain, then choose Try again.",
      "The system keyring could not be accessed silently. Unlock the system keyring, then choose Try again.",
    ],
    [
      "Your saved sign-in could not be read from the Keychain. Sign in again.",
      "Your saved sign-in could not be read from the system keyring. Sign in again.",
    ],
    [
      "Your sign-in could not be saved to Keychain. Automatic retries are paused. Unlock your login Keychain, then choose Try again.",
      "Your sign-in could not be saved to the system keyring. Automatic retries are paused. Unlock the system keyring, then choose Try again.",
    ],
    ["Could not restore your sign-in. Please try again.", "Could not restore your sign-in. Please try again."],
  ])("%j reads %j on Linux and stays as it is elsewhere", (text, linux) => {
    expect(secretStoreWording(text, "linux")).toBe(linux);
    expect(secretStoreWording(text, "linux", null)).toBe(linux);
    expect(secretStoreWording(text, "macos")).toBe(text);
    expect(secretStoreWording(text, "macos", "Passwords and Keys")).toBe(text);
  });

  it("names the keyring application where the desktop has one", () => {
    expect(
      secretStoreWording(
        "Keychain could not be accessed silently. Unlock your login Keychain, then choose Try again.",
        "linux",
        "Passwords and Keys",
      ),
    ).toBe(
      "The system keyring could not be accessed silently. Unlock the system keyring in Passwords and Keys, then choose Try again.",
    );
  });

  it("the credential banner uses the platform the back end reports", async () => {
    const bridge = installFakeBridge();
    try {
      bridge.handle("get_platform_capabilities", () => ({
        ...defaultCapabilities(LINUX),
        os: "linux",
        keyring_app: "Passwords and Keys",
      }));
      render(<CredentialBanner text="Keychain could not be accessed silently. Unlock your login Keychain, then choose Try again." />);
      await waitFor(() => expect(screen.getByRole("alert").textContent).toContain("in Passwords and Keys"));
      expect(screen.getByRole("alert").textContent).toContain(
        "The system keyring could not be accessed silently. Unlock the system keyring in Passwords and Keys, then choose Try again.",
      );
      expect(screen.getByRole("alert").textContent).not.toContain("Keychain");
    } finally {
      cleanup();
      bridge.uninstall();
    }
  });
});

describe("usePlatformCapabilities", () => {
  let bridge: FakeBridge | undefined;
  afterEach(() => {
    cleanup();
    bridge?.uninstall();
    bridge = undefined;
  });

  it("starts with the default and takes the back end's answer", async () => {
    bridge = installFakeBridge();
    bridge.handle("get_platform_capabilities", () => ({
      os: "linux",
      system_audio: false,
      stealth_mode: false,
      default_dictation_hotkey: "Alt+Space",
      answer_hotkey: "Control+Shift+H",
    }));
    render(<Caps />);
    expect(screen.getByRole("status").textContent).toBe("linux Control+Shift+Space");
    await waitFor(() => expect(screen.getByRole("status").textContent).toBe("linux Alt+Space"));
  });

  it("keeps the default when the query fails, and asks nothing outside the shell", async () => {
    bridge = installFakeBridge();
    bridge.deny("get_platform_capabilities", "boom");
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    render(<Caps />);
    await waitFor(() => expect(error).toHaveBeenCalled());
    expect(screen.getByRole("status").textContent).toBe("linux Control+Shift+Space");
    cleanup();
    bridge.uninstall();
    bridge = undefined;
    render(<Caps />);
    expect(screen.getByRole("status").textContent).toBe("linux Control+Shift+Space");
  });
});

describe("ensureCapturePermissions", () => {
  let bridge: FakeBridge | undefined;
  afterEach(() => bridge?.uninstall());

  const onMac = () => vi.spyOn(navigator, "platform", "get").mockReturnValue(MAC);

  it("checks nothing on this desktop or outside the shell", async () => {
    bridge = installFakeBridge();
    vi.spyOn(navigator, "platform", "get").mockReturnValue(LINUX);
    await expect(ensureCapturePermissions()).resolves.toBeUndefined();
    expect(bridge.calls).toEqual([]);
    bridge.uninstall();
    onMac();
    await expect(ensureCapturePermissions()).resolves.toBeUndefined();
  });

  it.each([
    ["granted", "granted", true, null],
    ["granted", "denied", false, null],
    ["not_determined", "granted", true, CAPTURE_PERMISSIONS_MISSING],
    ["denied", "granted", false, CAPTURE_PERMISSIONS_MISSING],
    ["granted", "denied", true, CAPTURE_PERMISSIONS_MISSING],
  ])("microphone %s, screen %s, screen required %s", async (microphone, screen, requireScreen, failure) => {
    bridge = installFakeBridge();
    onMac();
    bridge.handle("get_permission_status", () => ({ microphone, screen, accessibility: "granted" }));
    const run = ensureCapturePermissions(requireScreen);
    if (failure) await expect(run).rejects.toThrow(failure);
    else await expect(run).resolves.toBeUndefined();
  });

  it("passes a failed status query on as its text", async () => {
    bridge = installFakeBridge();
    onMac();
    bridge.deny("get_permission_status", "This action is not available from this window.");
    await expect(ensureCapturePermissions()).rejects.toThrow("This action is not available from this window.");
  });
});
