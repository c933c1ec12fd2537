import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { resetThemeStoreForTests } from "../theme/themeStore";
import SettingsScreen, { type DictationPreferences, type SettingsProps } from "./SettingsScreen";
import { typingKeyWarning } from "./shortcut";

vi.setConfig({ testTimeout: 20_000 });

let bridge: FakeBridge;
let config: Record<string, unknown>;
let autostart: { enabled: boolean; refuse: string | null };
let props: SettingsProps;

const PREFS: DictationPreferences = {
  translate_to_en: false,
  processing_enabled: true,
  custom_vocabulary: ["Plex"],
  voice_commands_enabled: false,
  keep_audio: false,
};

function mount(over: Partial<SettingsProps> = {}) {
  props = {
    hotkey: "Control+Shift+Space",
    onHotkeyChange: vi.fn(),
    preferences: PREFS,
    onPreferenceChange: vi.fn(),
    appVersion: "2.7.1",
    section: null,
    onRestartOnboarding: vi.fn(),
    ...over,
  };
  return render(<SettingsScreen {...props} />);
}

const calls = (cmd: string) => bridge.calls.filter((c) => c.cmd === cmd);
const saves = () => calls("save_config").map((c) => c.args.config as Record<string, unknown>);
const switchNamed = (name: string) => screen.getByRole("switch", { name });
const block = (name: string) => screen.getByRole("region", { name });

beforeEach(() => {
  resetThemeStoreForTests();
  localStorage.clear();
  document.documentElement.removeAttribute("data-theme");
  bridge = installFakeBridge();
  config = { hotkey: "Control+Shift+Space", history_days: 12, launch_at_startup: false, last_email: "ada@example.org" };
  autostart = { enabled: true, refuse: null };
  bridge.handle("load_config", () => structuredClone(config));
  bridge.handle("save_config", (args) => {
    config = args.config as Record<string, unknown>;
    return null;
  });
  bridge.handle("plugin:autostart|is_enabled", () => autostart.enabled);
  for (const cmd of ["enable", "disable"] as const) {
    bridge.handle(`plugin:autostart|${cmd}`, () => {
      if (autostart.refuse) throw autostart.refuse;
      autostart.enabled = cmd === "enable";
      return null;
    });
  }
  bridge.handle("get_permission_status", () => ({ microphone: "granted", screen: "denied", accessibility: "not_determined" }));
  bridge.handle("request_permission", () => null);
  bridge.handle("get_stealth_mode", () => false);
  bridge.handle("set_stealth_mode", () => null);
  bridge.handle("get_platform_capabilities", () => ({
    os: "linux",
    system_audio: true,
    stealth_mode: false,
    default_dictation_hotkey: "Control+Shift+Space",
    answer_hotkey: "Control+Shift+H",
  }));
  bridge.handle("check_hotkey_conflict", () => null);
  bridge.handle("set_hotkey", () => null);
  bridge.handle("plugin:window|set_theme", () => null);
  bridge.handle("plugin:window|set_background_color", () => null);
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
});

afterEach(() => {
  cleanup();
  bridge.uninstall();
  vi.useRealTimers();
});

describe("opening", () => {
  it("reads the days to keep and the real launch-at-login state", async () => {
    mount();
    await waitFor(() => expect(switchNamed("Open Zandorvine when the computer starts").getAttribute("aria-checked")).toBe("true"));
    expect(screen.getByRole("slider", { name: "Days to keep dictations" })).toHaveProperty("value", "12");
    expect(screen.getByText("Dictations older than 12 days are deleted automatically.")).toBeTruthy();
    expect(screen.getByText("12 days")).toBeTruthy();
  });

  it("falls back to the stored launch-at-login value when the plugin cannot say", async () => {
    config.launch_at_startup = true;
    bridge.deny("plugin:autostart|is_enabled", "no autostart here");
    mount();
    await waitFor(() => expect(switchNamed("Open Zandorvine when the computer starts").getAttribute("aria-checked")).toBe("true"));
  });

  it("keeps 7 days and off when the settings cannot be read", async () => {
    bridge.deny("load_config", "Saved credentials are unavailable.");
    mount();
    await waitFor(() => expect(console.error).toHaveBeenCalledWith("[settings] load_config failed:", "Saved credentials are unavailable."));
    expect(screen.getByText("7 days")).toBeTruthy();
    expect(switchNamed("Open Zandorvine when the computer starts").getAttribute("aria-checked")).toBe("false");
    expect(calls("plugin:autostart|is_enabled")).toEqual([]);
  });

  it("scrolls to the General section when opened for the dictation key", async () => {
    const scroll = vi.fn();
    Element.prototype.scrollIntoView = scroll;
    const view = mount({ section: "dictation" });
    expect(scroll).toHaveBeenCalledTimes(1);
    expect(scroll.mock.instances[0]).toBe(block("General"));
    view.rerender(<SettingsScreen {...props} section={null} />);
    expect(scroll).toHaveBeenCalledTimes(1);
  });
});

describe("general", () => {
  it("turns launch at login on and saves it with the days", async () => {
    autostart.enabled = false;
    mount();
    const sw = () => switchNamed("Open Zandorvine when the computer starts");
    await waitFor(() => expect(calls("plugin:autostart|is_enabled")).toHaveLength(1));
    fireEvent.click(sw());
    expect(sw().getAttribute("aria-checked")).toBe("true");
    await waitFor(() => expect(saves()).toHaveLength(1));
    expect(saves()[0]).toMatchObject({ history_days: 12, launch_at_startup: true, last_email: "ada@example.org" });
    expect(calls("plugin:autostart|enable")).toHaveLength(1);
    expect(await screen.findByText("Saved.")).toBeTruthy();
  });

  it("turns the switch back and writes nothing when the system refuses", async () => {
    autostart.enabled = false;
    autostart.refuse = "permission denied";
    mount();
    await waitFor(() => expect(calls("plugin:autostart|is_enabled")).toHaveLength(1));
    fireEvent.click(switchNamed("Open Zandorvine when the computer starts"));
    await waitFor(() => expect(console.error).toHaveBeenCalledWith("Autostart toggle failed:", "permission denied"));
    await waitFor(() =>
      expect(switchNamed("Open Zandorvine when the computer starts").getAttribute("aria-checked")).toBe("false"),
    );
    expect(saves()).toEqual([]);
  });

  it("shows what the system reports when launch at login changed but the save failed", async () => {
    autostart.enabled = false;
    mount();
    await waitFor(() => expect(calls("plugin:autostart|is_enabled")).toHaveLength(1));
    bridge.deny("save_config", "disk full");
    fireEvent.click(switchNamed("Open Zandorvine when the computer starts"));
    await waitFor(() => expect(console.error).toHaveBeenCalledWith("Autostart toggle failed:", "disk full"));
    await waitFor(() => expect(calls("plugin:autostart|is_enabled")).toHaveLength(2));
    // the launch at login is on now, whatever the settings file says
    expect(switchNamed("Open Zandorvine when the computer starts").getAttribute("aria-checked")).toBe("true");
    expect(screen.queryByText("Saved.")).toBeNull();
    expect(screen.queryByText("Saving…")).toBeNull();
  });

  it("saves the days once, on release", async () => {
    mount();
    const slider = screen.getByRole("slider", { name: "Days to keep dictations" });
    await waitFor(() => expect(slider).toHaveProperty("value", "12"));
    for (const v of ["11", "10", "9", "1"]) fireEvent.change(slider, { target: { value: v } });
    expect(screen.getByText("Dictations older than 1 day are deleted automatically.")).toBeTruthy();
    expect(saves()).toEqual([]);
    fireEvent.pointerUp(slider);
    await waitFor(() => expect(saves()).toHaveLength(1));
    expect(saves()[0]).toMatchObject({ history_days: 1, launch_at_startup: true });
    fireEvent.change(slider, { target: { value: "2" } });
    fireEvent.keyUp(slider, { key: "ArrowRight" });
    await waitFor(() => expect(saves()).toHaveLength(2));
    expect(saves()[1]).toMatchObject({ history_days: 2 });
  });

  it("shows Saved. for a moment", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    mount();
    const slider = screen.getByRole("slider", { name: "Days to keep dictations" });
    fireEvent.pointerUp(slider);
    for (let i = 0; i < 20 && !screen.queryByText("Saved."); i++) await act(async () => {});
    expect(screen.getByText("Saved.")).toBeTruthy();
    await act(async () => vi.advanceTimersByTime(1499));
    expect(screen.getByText("Saved.")).toBeTruthy();
    await act(async () => vi.advanceTimersByTime(1));
    expect(screen.queryByText("Saved.")).toBeNull();
  });

  it.each([
    ["Shift+A", true],
    ["Space", true],
    ["Shift+Enter", true],
    ["Control+A", false],
    ["F8", false],
    ["Alt+Space", false],
  ])("warns about %s as a typing key: %s", (shortcut, warns) => {
    mount({ hotkey: shortcut });
    const row = screen.getByText("Dictation key").closest(".zdv-settings-row") as HTMLElement;
    const note = row.querySelector(".zdv-settings-note")!.textContent;
    if (warns) {
      expect(note).toBe(typingKeyWarning(shortcut, "Ctrl, Alt or Super"));
      expect(note).toMatch(/is a typing key/);
    } else {
      expect(note).toBe("Hold it in any app on Linux to dictate.");
    }
  });
});

describe("the shortcut dialog", () => {
  async function openDialog() {
    mount();
    const opener = screen.getByRole("button", { name: "Change key" });
    opener.focus(); // as a click or the keyboard leaves it
    fireEvent.click(opener);
    return screen.getByRole("dialog", { name: "Choose a dictation key" });
  }
  /** Opens the dialog and starts listening from its capture control, which has the focus. */
  async function listening() {
    const dialog = await openDialog();
    fireEvent.click(within(dialog).getByRole("button", { name: "Press keys" }));
    return dialog;
  }
  const display = () => document.querySelector(".zdv-shortcut-display")!.textContent;
  // keys reach the control that has the focus, as in the browser
  const press = (init: KeyboardEventInit) => fireEvent.keyDown(document.activeElement!, init);
  const save = () => screen.getByRole("button", { name: "Save" });

  it("listens for the keys, after its control is pressed, and names them", async () => {
    const dialog = await openDialog();
    expect(display()).toBe("No key chosen yet");
    const control = within(dialog).getByRole("button", { name: "Press keys" });
    expect(document.activeElement).toBe(control);
    press({ key: "d", code: "KeyD", ctrlKey: true }); // not listening yet
    expect(display()).toBe("No key chosen yet");
    fireEvent.click(control);
    expect(display()).toBe("Press the keys now…");
    expect(save()).toHaveProperty("disabled", true);
    press({ key: "Meta", code: "MetaLeft", metaKey: true });
    expect(display()).toBe("Super...");
    expect(save()).toHaveProperty("disabled", true);
    press({ key: " ", code: "Space", ctrlKey: true, shiftKey: true });
    expect(display()).toBe("CtrlShiftSpace");
    expect(save()).toHaveProperty("disabled", false);
    fireEvent.click(within(dialog).getByRole("button", { name: "Press again" }));
    expect(display()).toBe("Press the keys now…");
    press({ key: "˚", code: "KeyK", altKey: true });
    expect(display()).toBe("AltK");
    fireEvent.click(within(dialog).getByRole("button", { name: "Press again" }));
    press({ key: "F8", code: "F8" });
    expect(display()).toBe("F8");
    fireEvent.click(within(dialog).getByRole("button", { name: "Press again" }));
    press({ key: "a", code: "KeyA", shiftKey: true });
    expect(display()).toBe("ShiftA");
    expect(within(dialog).getByRole("status").textContent).toMatch(/^Shift\+A is a typing key/);
    fireEvent.click(within(dialog).getByRole("button", { name: "Control+Shift+D" }));
    expect(display()).toBe("ControlShiftD");
    expect(within(dialog).getByRole("button", { name: "Control+Shift+D" }).getAttribute("aria-pressed")).toBe("true");
    expect(within(dialog).getByText("Use Ctrl, Alt or Super with a typing key, or choose a function key.")).toBeTruthy();
  });

  it("refuses Enter and a plain letter with a sentence and keeps listening", async () => {
    const dialog = await listening();
    press({ key: "Enter", code: "Enter" });
    expect(within(dialog).getByRole("status").textContent).toMatch(/^Enter is needed for typing and moving around in every app/);
    press({ key: "q", code: "KeyQ" });
    expect(within(dialog).getByRole("status").textContent).toMatch(/^Q alone types a character in every app/);
    expect(save()).toHaveProperty("disabled", true);
    press({ key: "q", code: "KeyQ", ctrlKey: true });
    expect(display()).toBe("CtrlQ");
    expect(within(dialog).queryByRole("status")).toBeNull();
  });

  it("Escape first stops listening, then closes and gives the focus back to the key's button", async () => {
    await listening();
    press({ key: "Control", code: "ControlLeft", ctrlKey: true });
    expect(display()).toBe("Ctrl...");
    press({ key: "Escape", code: "Escape" });
    expect(screen.getByRole("dialog")).toBeTruthy();
    expect(display()).toBe("No key chosen yet");
    press({ key: "Escape", code: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Change key" }));
  });

  it("closes on Escape, on Cancel and on a press outside it", async () => {
    await openDialog();
    press({ key: "Escape", code: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    const dialog = await (async () => {
      fireEvent.click(screen.getByRole("button", { name: "Change key" }));
      return screen.getByRole("dialog");
    })();
    fireEvent.pointerDown(dialog);
    expect(screen.queryByRole("dialog")).not.toBeNull();
    fireEvent.pointerDown(dialog.parentElement!);
    expect(screen.queryByRole("dialog")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Change key" }));
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("saves: conflict check, registration, AppRoot, then the settings; shows the conflict note", async () => {
    bridge.handle("check_hotkey_conflict", () => "Another app may use Ctrl+Shift+K.");
    await listening();
    press({ key: "K", code: "KeyK", ctrlKey: true, shiftKey: true });
    fireEvent.click(save());
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    const order = bridge.calls
      .map((c) => c.cmd)
      .filter((c) => ["check_hotkey_conflict", "set_hotkey", "load_config", "save_config"].includes(c));
    expect(order.slice(-4)).toEqual(["check_hotkey_conflict", "set_hotkey", "load_config", "save_config"]);
    expect(calls("set_hotkey")[0]!.args).toEqual({ key: "Ctrl+Shift+K" });
    expect(props.onHotkeyChange).toHaveBeenCalledWith("Ctrl+Shift+K");
    expect(saves()[0]).toMatchObject({ hotkey: "Ctrl+Shift+K", history_days: 12 });
    expect(screen.getByText("Another app may use Ctrl+Shift+K.").className).toBe("zdv-danger");
  });

  it.each([
    [
      "Failed to register hotkey: grab refused",
      "This shortcut could not be registered. Another app (Microsoft Teams, for example) may already use it. Try a different one, such as Control+Shift+Space.",
    ],
    ["This shortcut is reserved for Tormick answers.", "The key could not be saved: This shortcut is reserved for Tormick answers."],
  ])("stays open and explains a refused key: %s", async (refusal, message) => {
    bridge.deny("set_hotkey", refusal);
    await listening();
    press({ key: "J", code: "KeyJ", ctrlKey: true });
    fireEvent.click(save());
    expect((await screen.findByRole("alert")).textContent).toBe(message);
    expect(screen.getByRole("dialog")).toBeTruthy();
    expect(props.onHotkeyChange).not.toHaveBeenCalled();
    expect(saves()).toEqual([]);
  });
});

describe("permissions", () => {
  it("shows each status and asks again after a request, on focus, and shows failures", async () => {
    mount();
    const card = block("Permissions");
    expect(within(card).getAllByText("Checking…")).toHaveLength(3);
    await within(card).findByText("Granted");
    expect(within(card).getByText("Denied")).toBeTruthy();
    expect(within(card).getByText("Not determined")).toBeTruthy();
    expect(within(card).getAllByRole("button").map((b) => b.textContent)).toEqual(["Review", "Allow access", "Allow access"]);
    // the same words on three rows: each name says which permission, beginning with the words shown
    expect(within(card).getAllByRole("button").map((b) => b.getAttribute("aria-label"))).toEqual([
      "Review Microphone access",
      "Allow access to Screen & System Audio Recording",
      "Allow access to Accessibility",
    ]);
    expect(calls("get_permission_status")).toHaveLength(1);

    fireEvent.click(within(card).getByRole("button", { name: "Allow access to Screen & System Audio Recording" }));
    await waitFor(() => expect(calls("get_permission_status")).toHaveLength(2));
    expect(calls("request_permission")[0]!.args).toEqual({ kind: "screen" });

    fireEvent.focus(window);
    await waitFor(() => expect(calls("get_permission_status")).toHaveLength(3));

    bridge.deny("request_permission", "The permission window could not be opened.");
    fireEvent.click(within(card).getByRole("button", { name: "Review Microphone access" }));
    expect((await within(card).findByRole("alert")).textContent).toBe("The permission window could not be opened.");
  });

  // no sound server, or one with only monitors: its own sentence, and nothing to allow
  it("says why the microphone cannot be used where no permission is the cause, and offers no Allow access", async () => {
    const problem = "No sound server is running, so there is no microphone. Start PulseAudio or PipeWire, then retry.";
    bridge.handle("get_permission_status", () => ({
      microphone: "denied",
      screen: "granted",
      accessibility: "granted",
      microphone_problem: problem,
    }));
    mount();
    const card = block("Permissions");
    expect(await within(card).findByText(problem)).toBeTruthy();
    expect(within(card).getByText("Unavailable")).toBeTruthy();
    expect(within(card).queryByText("Denied")).toBeNull();
    expect(within(card).getAllByRole("button").map((b) => b.getAttribute("aria-label"))).toEqual([
      "Review Screen & System Audio Recording access",
      "Review Accessibility access",
    ]);
  });

  it("stops listening for the focus when it goes away", async () => {
    const view = mount();
    await waitFor(() => expect(calls("get_permission_status")).toHaveLength(1));
    view.unmount();
    fireEvent.focus(window);
    await new Promise((r) => setTimeout(r, 10));
    expect(calls("get_permission_status")).toHaveLength(1);
  });

  it("reads nothing outside the application", () => {
    bridge.uninstall();
    mount();
    expect(within(block("Permissions")).queryByText("Checking…")).toBeNull();
  });
});

describe("dictation, interviews, about, appearance", () => {
  it("reports each dictation switch to AppRoot", () => {
    mount();
    const cases: Array<[string, keyof DictationPreferences, boolean]> = [
      ["Tidy up grammar and filler words", "processing_enabled", false],
      ["Translate to English", "translate_to_en", true],
      ["Speak punctuation", "voice_commands_enabled", true],
      ["Keep dictation audio", "keep_audio", true],
    ];
    for (const [label, key, value] of cases) {
      fireEvent.click(switchNamed(label));
      expect(props.onPreferenceChange).toHaveBeenLastCalledWith(key, value);
    }
    fireEvent.change(screen.getByRole("textbox", { name: "Add a vocabulary term" }), { target: { value: "Zandorvine" } });
    fireEvent.keyDown(screen.getByRole("textbox", { name: "Add a vocabulary term" }), { key: "Enter" });
    expect(props.onPreferenceChange).toHaveBeenLastCalledWith("custom_vocabulary", ["Plex", "Zandorvine"]);
  });

  it("shows the stealth switch's state and turns it back when the change fails", async () => {
    bridge.handle("get_stealth_mode", () => true);
    mount();
    const sw = () => switchNamed("Hide Zandorvine from the taskbar");
    await waitFor(() => expect(sw().getAttribute("aria-checked")).toBe("true"));
    bridge.deny("set_stealth_mode", "not offered here");
    fireEvent.click(sw());
    expect(sw().getAttribute("aria-checked")).toBe("false");
    await waitFor(() => expect(sw().getAttribute("aria-checked")).toBe("true"));
    expect(console.error).toHaveBeenCalledWith("[stealth] toggle failed:", "not offered here");
    expect(calls("set_stealth_mode")[0]!.args).toEqual({ enabled: false });
  });

  it("logs a failed stealth read", async () => {
    bridge.deny("get_stealth_mode", "nope");
    mount();
    await waitFor(() => expect(console.error).toHaveBeenCalledWith("[stealth] load failed:", "nope"));
  });

  it("shows the version and runs the setup again", () => {
    mount();
    expect(within(block("About")).getByText("Version 2.7.1")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Run it again" }));
    expect(props.onRestartOnboarding).toHaveBeenCalledTimes(1);
    cleanup();
    mount({ appVersion: "" });
    expect(within(block("About")).queryByText(/Version/)).toBeNull();
  });

  it("switches the theme here and tells the other windows", async () => {
    mount();
    const group = screen.getByRole("radiogroup", { name: "Appearance" });
    expect(within(group).getByRole("radio", { name: /Dark/ }).getAttribute("aria-checked")).toBe("true");
    fireEvent.click(within(group).getByRole("radio", { name: /Light/ }));
    await waitFor(() => expect(document.documentElement.getAttribute("data-theme")).toBe("light"));
    await waitFor(() => expect(bridge.sent).toContainEqual({ target: null, event: "theme-changed", payload: "light" }));
    expect(within(group).getByRole("radio", { name: /Light/ }).getAttribute("aria-checked")).toBe("true");
    expect(localStorage.getItem("zdv_theme")).toBe("light");
  });
});
