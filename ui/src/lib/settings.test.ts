import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { loadSettings, updateSettings } from "./settings";

// The back end's store as the pages see it: whole records in, whole records out, each answer a little
// later, so calls made at once overlap as they do in the application.
let bridge: FakeBridge;
let stored: Record<string, unknown>;
const later = () => new Promise((resolve) => setTimeout(resolve, 5));

beforeEach(() => {
  bridge = installFakeBridge({ label: "main" });
  stored = { hotkey: "Control+Shift+Space", history_days: 7, history: [{ text: "kept" }] };
  bridge.handle("load_config", async () => {
    await later();
    return structuredClone(stored);
  });
  bridge.handle("save_config", async (args) => {
    await later();
    stored = structuredClone(args.config as Record<string, unknown>);
    return null;
  });
});

afterEach(() => bridge.uninstall());

describe("the settings client", () => {
  it("keeps both of two changes made at once, each written over the record the other left", async () => {
    await Promise.all([updateSettings({ hotkey: "Alt+Space" }), updateSettings({ history_days: 30 })]);
    expect(stored).toEqual({ hotkey: "Alt+Space", history_days: 30, history: [{ text: "kept" }] });
    // one after another: read, save, read, save
    expect(bridge.calls.map((c) => c.cmd)).toEqual(["load_config", "save_config", "load_config", "save_config"]);
  });

  it("hands a function patch the latest record and answers the record as saved", async () => {
    const first = updateSettings({ onboarding_complete: true });
    const second = updateSettings((latest) => ({ onboarding_skipped: latest.onboarding_complete !== true }));
    await first;
    await expect(second).resolves.toMatchObject({ onboarding_complete: true, onboarding_skipped: false });
    expect(stored.onboarding_skipped).toBe(false);
  });

  it("fails a change whose save is refused with the error text, and still runs the next one", async () => {
    bridge.handle("save_config", () => {
      throw "Your saved sign-in could not be read, so nothing can be saved yet. Sign in again.";
    });
    const refused = updateSettings({ hotkey: "F9" });
    await expect(refused).rejects.toBe(
      "Your saved sign-in could not be read, so nothing can be saved yet. Sign in again.",
    );
    bridge.handle("save_config", (args) => {
      stored = args.config as Record<string, unknown>;
      return null;
    });
    await updateSettings({ history_days: 1 });
    expect(stored).toMatchObject({ hotkey: "Control+Shift+Space", history_days: 1 });
  });

  it("fails a change when the record cannot be read, unless asked to write the patch alone", async () => {
    bridge.deny("load_config", "Saved credentials are unavailable.");
    await expect(updateSettings({ hotkey: "F9" })).rejects.toBe("Saved credentials are unavailable.");
    expect(bridge.calls.filter((c) => c.cmd === "save_config")).toEqual([]);
    await updateSettings({ last_email: "ada@example.org" }, { evenIfUnreadable: true });
    expect(stored).toEqual({ last_email: "ada@example.org" });
  });

  it("reads a missing or malformed record as an empty one", async () => {
    for (const answer of [null, [1, 2], "text"]) {
      bridge.handle("load_config", () => answer);
      await expect(loadSettings()).resolves.toEqual({});
    }
  });
});
