import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import OnboardingWizard, { SAVE_FAILED, SKIP_QUESTION } from "./OnboardingWizard";
import { back, capturedKey, forward, type ModuleId, type Position } from "./steps";

// a busy machine runs these screen walks slowly
vi.setConfig({ testTimeout: 20_000 });

let bridge: FakeBridge;
let config: Record<string, unknown>;
let onDone: ReturnType<typeof vi.fn<(key: string, notice?: string) => void>>;

const DEFAULT_PREFS = {
  role: null,
  enabled_modules: ["ovik", "belvane", "tormick"],
  ovik_tone: "pro",
  belvane_apps: ["zoom", "meet", "teams"],
  belvane_autocap: "always",
  tormick_agent: null,
  tormick_style: "bullet",
};

function mount(initialHotkey = "Control+Shift+Space") {
  render(<OnboardingWizard user={{ id: "u1", email: "ada@example.org" }} initialHotkey={initialHotkey} onDone={onDone} />);
}

const counter = () => document.querySelector(".zdv-onb-counter")!.textContent;
const heading = () => screen.getByRole("heading", { level: 1 }).textContent;
// buttons by their text: role queries are slow in jsdom and these tests walk many screens
function buttonNamed(name: string): HTMLButtonElement {
  const found = [...document.querySelectorAll("button")].filter((b) => b.textContent?.trim() === name);
  if (found.length !== 1) throw new Error(`${found.length} buttons named "${name}"`);
  return found[0]!;
}
const click = (name: string) => fireEvent.click(buttonNamed(name));
const primary = () => document.querySelector<HTMLButtonElement>(".zdv-onb-footer .is-primary")!;
const saved = () => bridge.calls.filter((c) => c.cmd === "save_config").map((c) => c.args.config as Record<string, unknown>);
const commands = () => bridge.calls.map((c) => c.cmd).filter((c) => !c.startsWith("plugin:"));
const summary = () =>
  Object.fromEntries(
    [...document.querySelectorAll(".zdv-onb-summary-row")].map((r) => [
      r.querySelector(".zdv-onb-summary-label")!.textContent,
      r.querySelector(".zdv-onb-summary-value")!.textContent,
    ]),
  );
// a key press on the dictation screen's capture control (it listens only while it has the focus)
const key = (init: KeyboardEventInit) =>
  fireEvent.keyDown(document.querySelector<HTMLButtonElement>(".zdv-onb-key button")!, init);

function toggleModule(screenName: string) {
  fireEvent.click(screen.getByRole("checkbox", { name: `Set up ${screenName}` }));
}

beforeEach(() => {
  bridge = installFakeBridge();
  config = { hotkey: "Control+Shift+Space", onboarding_complete: false, onboarding_skipped: false, history_days: 7 };
  bridge.handle("set_hotkey", () => null);
  bridge.handle("load_config", () => structuredClone(config));
  bridge.handle("save_config", (args) => {
    config = args.config as Record<string, unknown>;
    return null;
  });
  onDone = vi.fn<(key: string, notice?: string) => void>();
});

afterEach(() => {
  cleanup();
  bridge.uninstall();
  vi.restoreAllMocks();
});

describe("moving through the wizard", () => {
  it("with all three modules: seven steps, the button labels, then the save", async () => {
    mount();
    const seen: Array<[string | null, string | null, string]> = [];
    for (let i = 0; i < 7; i++) {
      seen.push([counter(), heading(), primary().textContent!]);
      if (i < 6) fireEvent.click(primary());
    }
    expect(seen).toEqual([
      ["Step 1 of 7", "Welcome to Zandorvine", "Start setup"],
      ["Step 2 of 7", "What do you do?", "Continue"],
      ["Step 3 of 7", "What would you like to set up?", "Continue"],
      ["Step 4 of 7", "Set up dictation", "Next: Meetings"],
      ["Step 5 of 7", "Set up meetings", "Next: Interviews"],
      ["Step 6 of 7", "Set up interviews", "Next: Summary"],
      ["Step 7 of 7", "You are set", "Open Zandorvine"],
    ]);
    expect(screen.queryByRole("button", { name: "Skip this step" })).toBeNull();
    // nothing is left to skip on the summary
    expect(screen.queryByRole("button", { name: "Skip setup" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Back" }));
    expect(screen.getByRole("button", { name: "Skip setup" })).toBeTruthy();
    fireEvent.click(primary());
    expect(summary()).toEqual({
      Role: "Not chosen",
      "Set up": "Dictation, Meetings, Interviews",
      "Dictation key": "ControlShiftSpace",
      "Starting tone": "Professional",
      "Meeting apps": "Zoom, Google Meet, Teams",
      "Record meetings": "Always",
      "Preparing for": "Not chosen",
      "Coach answers": "Bullet points",
    });
    expect(document.querySelector(".zdv-onb-hint")!.textContent).toBe(
      'To try it, click into any text field, hold ControlShiftSpace and say "hello Zandorvine".',
    );
    expect(bridge.calls.filter((c) => !c.cmd.startsWith("plugin:"))).toEqual([]); // nothing written before the end

    fireEvent.click(primary());
    await waitFor(() => expect(onDone).toHaveBeenCalledWith("Control+Shift+Space", undefined));
    expect(commands()).toEqual(["set_hotkey", "load_config", "save_config"]);
    expect(saved()).toEqual([
      {
        history_days: 7,
        onboarding_complete: true,
        onboarding_skipped: false,
        onboarding_prefs: DEFAULT_PREFERENCES_FOR_TEST(),
        hotkey: "Control+Shift+Space",
      },
    ]);
  });

  it("with no module: four steps, straight to a summary with nothing set up, and back to the modules", () => {
    mount();
    click("Start setup");
    click("Continue");
    for (const name of ["Dictation", "Meetings", "Interviews"]) toggleModule(name);
    expect(counter()).toBe("Step 3 of 4");
    expect(screen.queryByRole("group", { name: "What are you preparing for?" })).toBeNull();
    click("Continue");
    expect(counter()).toBe("Step 4 of 4");
    expect(heading()).toBe("You are set");
    expect(summary()).toEqual({ Role: "Not chosen", "Set up": "Nothing yet" });
    expect(document.querySelector(".zdv-onb-hint")).toBeNull();
    click("Back");
    expect(heading()).toBe("What would you like to set up?");
  });

  it("with only meetings: one module screen whose button finishes, and only its summary rows", () => {
    mount();
    click("Start setup");
    click("Continue");
    toggleModule("Dictation");
    toggleModule("Interviews");
    click("Continue");
    expect([counter(), heading(), primary().textContent]).toEqual(["Step 4 of 5", "Set up meetings", "Next: Summary"]);
    click("Skip this step");
    expect(counter()).toBe("Step 5 of 5");
    expect(Object.keys(summary())).toEqual(["Role", "Set up", "Meeting apps", "Record meetings"]);
  });

  it("goes back through the module screens in order", () => {
    mount();
    click("Start setup");
    click("Continue");
    toggleModule("Meetings");
    click("Continue");
    click("Next: Interviews");
    click("Next: Summary");
    expect(counter()).toBe("Step 6 of 6");
    const trail: Array<string | null> = [];
    for (let i = 0; i < 5; i++) {
      click("Back");
      trail.push(heading());
    }
    expect(trail).toEqual([
      "Set up interviews",
      "Set up dictation",
      "What would you like to set up?",
      "What do you do?",
      "Welcome to Zandorvine",
    ]);
    expect(screen.queryByRole("button", { name: "Back" })).toBeNull();
  });

  it("jumps from the summary to the screen of a row and leaves step 3 forwards at the first module", () => {
    mount();
    for (const label of ["Start setup", "Continue", "Continue", "Next: Meetings", "Next: Interviews", "Next: Summary"]) click(label);
    const row = (label: string) => screen.getByText(label).closest("li")! as HTMLElement;
    fireEvent.click(within(row("Record meetings")).getByRole("button", { name: "Change record meetings" }));
    expect(heading()).toBe("Set up meetings");
    click("Next: Interviews");
    click("Next: Summary");
    fireEvent.click(within(row("Role")).getByRole("button", { name: "Change role" }));
    expect(heading()).toBe("What do you do?");
    fireEvent.click(screen.getByRole("radio", { name: /Recruiter/ }));
    fireEvent.click(screen.getByRole("radio", { name: /Recruiter/ }));
    expect(screen.getByRole("radio", { name: /Recruiter/ }).getAttribute("aria-checked")).toBe("true");
    click("Continue");
    click("Continue");
    expect(heading()).toBe("Set up dictation");
  });

  it.each<[string, Position, ModuleId[], Position | "save"]>([
    ["module screen with more to come", { step: 4, moduleIndex: 0 }, ["ovik", "tormick"], { step: 4, moduleIndex: 1 }],
    ["last module screen", { step: 4, moduleIndex: 1 }, ["ovik", "tormick"], { step: 5, moduleIndex: 1 }],
    ["summary", { step: 5, moduleIndex: 0 }, ["ovik"], "save"],
    ["modules with none chosen", { step: 3, moduleIndex: 2 }, [], { step: 5, moduleIndex: 0 }],
    ["modules", { step: 3, moduleIndex: 2 }, ["belvane"], { step: 4, moduleIndex: 0 }],
  ])("forward from the %s", (_what, from, chosen, to) => {
    expect(forward(from, chosen)).toEqual(to);
  });

  it.each<[string, Position, ModuleId[], Position]>([
    ["second module screen", { step: 4, moduleIndex: 1 }, ["ovik", "tormick"], { step: 4, moduleIndex: 0 }],
    ["summary with none chosen", { step: 5, moduleIndex: 0 }, [], { step: 3, moduleIndex: 0 }],
    ["summary", { step: 5, moduleIndex: 0 }, ["ovik", "belvane", "tormick"], { step: 4, moduleIndex: 2 }],
    ["first module screen", { step: 4, moduleIndex: 0 }, ["ovik"], { step: 3, moduleIndex: 0 }],
    ["role", { step: 2, moduleIndex: 0 }, ["ovik"], { step: 1, moduleIndex: 0 }],
  ])("back from the %s", (_what, from, chosen, to) => {
    expect(back(from, chosen)).toEqual(to);
  });
});

describe("the choices", () => {
  it("names each Change button after its row, beginning with its word", () => {
    mount();
    for (const label of ["Start setup", "Continue", "Continue", "Next: Meetings", "Next: Interviews", "Next: Summary"]) click(label);
    const names = [...document.querySelectorAll(".zdv-onb-summary-row button")].map((b) => b.getAttribute("aria-label"));
    expect(names).toEqual([
      "Change role",
      "Change set up",
      "Change dictation key",
      "Change starting tone",
      "Change meeting apps",
      "Change record meetings",
      "Change preparing for",
      "Change coach answers",
    ]);
  });

  it("takes the focus to the heading of every new step", () => {
    mount();
    for (const [label, next] of [
      ["Start setup", "What do you do?"],
      ["Continue", "What would you like to set up?"],
      ["Continue", "Set up dictation"],
      ["Back", "What would you like to set up?"],
    ] as const) {
      click(label);
      expect(document.activeElement, next).toBe(screen.getByRole("heading", { level: 1 }));
      expect(heading()).toBe(next);
    }
  });

  it("the role cards are one Tab stop and the arrows choose among them", () => {
    mount();
    click("Start setup");
    const radios = () => screen.getAllByRole("radio");
    expect(radios().map((r) => r.tabIndex)).toEqual([0, -1, -1, -1, -1, -1]);
    radios()[0]!.focus();
    fireEvent.keyDown(radios()[0]!, { key: "ArrowDown" });
    expect(document.activeElement).toBe(radios()[1]);
    expect(radios()[1]!.getAttribute("aria-checked")).toBe("true");
    fireEvent.keyDown(radios()[1]!, { key: "ArrowLeft" });
    fireEvent.keyDown(radios()[0]!, { key: "ArrowLeft" });
    expect(document.activeElement).toBe(radios()[5]);
    expect(radios().map((r) => r.tabIndex)).toEqual([-1, -1, -1, -1, -1, 0]);
  });

  function toDictation() {
    mount();
    click("Start setup");
    click("Continue");
    click("Continue");
    expect(heading()).toBe("Set up dictation");
  }

  it("takes the dictation key from the keyboard only after its control is pressed", () => {
    toDictation();
    const shown = () => document.querySelector(".zdv-onb-key .zdv-keychip")!.textContent;
    const control = () => document.querySelector<HTMLButtonElement>(".zdv-onb-key button")!;
    expect(screen.getByText("Press the keys you want to use, or pick one below.")).toBeTruthy();
    // nothing listens before the control is pressed: Tab, a letter, anything goes its usual way
    for (const init of [{ key: "Tab", code: "Tab" }, { key: "k", code: "KeyK", ctrlKey: true }]) {
      const event = new KeyboardEvent("keydown", { ...init, bubbles: true, cancelable: true });
      act(() => void control().dispatchEvent(event));
      expect(event.defaultPrevented).toBe(false);
    }
    expect(shown()).toBe("ControlShiftSpace");
    expect(control().textContent).toBe("Press a key");
    fireEvent.click(control());
    expect(control().getAttribute("aria-pressed")).toBe("true");
    key({ key: "Shift", code: "ShiftLeft", shiftKey: true });
    expect(shown()).toBe("ControlShiftSpace");
    key({ key: "K", code: "KeyK", shiftKey: true });
    expect(shown()).toBe("ShiftK");
    expect(screen.getByText("This is your dictation key.")).toBeTruthy();
    key({ key: "x", code: "KeyX" }); // capture is off
    expect(shown()).toBe("ShiftK");
    const cases: Array<[KeyboardEventInit, string]> = [
      [{ key: " ", code: "Space" }, "Space"],
      [{ key: "Enter", code: "Enter", ctrlKey: true }, "Ctrl+Enter"],
      [{ key: "d", code: "KeyD", ctrlKey: true }, "Ctrl+D"],
      [{ key: "F8", code: "F8", altKey: true, metaKey: true }, "Alt+Cmd+F8"],
    ];
    for (const [init, text] of cases) {
      click("Press again");
      const event = new KeyboardEvent("keydown", { ...init, bubbles: true, cancelable: true });
      act(() => void control().dispatchEvent(event));
      expect(event.defaultPrevented).toBe(true);
      expect(summaryKeyText()).toBe(text);
    }
    fireEvent.click(screen.getByRole("button", { name: "Control+Shift+R" }));
    expect(summaryKeyText()).toBe("Control+Shift+R");
    expect(screen.getByRole("button", { name: "Control+Shift+R" }).getAttribute("aria-pressed")).toBe("true");
    key({ key: "q", code: "KeyQ", ctrlKey: true }); // a preset turns capture off
    expect(summaryKeyText()).toBe("Control+Shift+R");
  });

  it("refuses keys that would break typing, with a sentence, and keeps listening", () => {
    toDictation();
    fireEvent.click(buttonNamed("Press a key"));
    const refused: Array<[KeyboardEventInit, RegExp]> = [
      [{ key: "Enter", code: "Enter" }, /^Enter is needed for typing and moving around in every app/],
      [{ key: "Enter", code: "Enter", shiftKey: true }, /^Enter is needed/],
      [{ key: "k", code: "KeyK" }, /^K alone types a character in every app, so it cannot be the dictation key\. Add Ctrl, Alt or Super/],
      [{ key: "7", code: "Digit7" }, /^7 alone types a character/],
    ];
    for (const [init, sentence] of refused) {
      key(init);
      expect(screen.getByRole("status").textContent).toMatch(sentence);
      expect(summaryKeyText()).toBe("Control+Shift+Space");
    }
    key({ key: "k", code: "KeyK", ctrlKey: true, shiftKey: true });
    expect(summaryKeyText()).toBe("Ctrl+Shift+K");
    expect(screen.queryByRole("status")).toBeNull();
  });

  it("Escape and leaving the control stop listening and keep the key; Tab is never taken", () => {
    toDictation();
    const control = () => document.querySelector<HTMLButtonElement>(".zdv-onb-key button")!;
    fireEvent.click(control());
    for (const init of [{ key: "Tab", code: "Tab" }, { key: "Tab", code: "Tab", shiftKey: true }]) {
      const event = new KeyboardEvent("keydown", { ...init, bubbles: true, cancelable: true });
      act(() => void control().dispatchEvent(event));
      expect(event.defaultPrevented).toBe(false); // the browser moves the focus on
      expect(summaryKeyText()).toBe("Control+Shift+Space");
    }
    key({ key: "Escape", code: "Escape" });
    expect(control().getAttribute("aria-pressed")).toBe("false");
    key({ key: "d", code: "KeyD", ctrlKey: true });
    expect(summaryKeyText()).toBe("Control+Shift+Space");
    fireEvent.click(control());
    fireEvent.blur(control());
    expect(control().getAttribute("aria-pressed")).toBe("false");
  });

  it("keeps the meeting apps in the order they were turned on", async () => {
    mount();
    for (const label of ["Start setup", "Continue", "Continue", "Next: Meetings"]) click(label);
    const apps = screen.getByRole("group", { name: "Meeting apps you use" });
    fireEvent.click(within(apps).getByRole("button", { name: "Zoom" }));
    fireEvent.click(within(apps).getByRole("button", { name: "Zoom" }));
    fireEvent.click(screen.getByRole("radio", { name: "Ask each time" }));
    click("Next: Interviews");
    click("Next: Summary");
    expect(summary()["Meeting apps"]).toBe("Google Meet, Teams, Zoom");
    expect(summary()["Record meetings"]).toBe("Ask each time");
    click("Open Zandorvine");
    await waitFor(() => expect(onDone).toHaveBeenCalled());
    expect(saved()[0]!.onboarding_prefs).toMatchObject({ belvane_apps: ["meet", "teams", "zoom"], belvane_autocap: "ask" });
  });

  it("clears the interview focus when the chosen chip is picked again", async () => {
    mount();
    click("Start setup");
    fireEvent.click(screen.getByRole("radio", { name: /Engineer/ }));
    click("Continue");
    const focus = () => screen.getByRole("group", { name: "What are you preparing for?" });
    fireEvent.click(within(focus()).getByRole("button", { name: "Data or ML" }));
    for (const label of ["Continue", "Next: Meetings", "Next: Interviews"]) click(label);
    expect(within(focus()).getByRole("button", { name: "Data or ML" }).getAttribute("aria-pressed")).toBe("true");
    fireEvent.click(within(focus()).getByRole("button", { name: "Data or ML" }));
    fireEvent.click(screen.getByRole("radio", { name: "Keywords only" }));
    click("Next: Summary");
    expect(summary()["Preparing for"]).toBe("Not chosen");
    expect(summary()["Role"]).toBe("Engineer");
    click("Open Zandorvine");
    await waitFor(() => expect(onDone).toHaveBeenCalled());
    expect(saved()[0]!.onboarding_prefs).toMatchObject({ role: "eng", tormick_agent: null, tormick_style: "keywords" });
  });
});

function summaryKeyText(): string {
  return [...document.querySelectorAll(".zdv-onb-key .zdv-key")].map((k) => k.textContent).join("+");
}

function DEFAULT_PREFERENCES_FOR_TEST() {
  return structuredClone(DEFAULT_PREFS);
}

describe("skipping and saving", () => {
  it("skips from the first screen after the question, writing the defaults and the initial key", async () => {
    const confirm = vi.spyOn(window, "confirm").mockReturnValueOnce(false).mockReturnValueOnce(true);
    mount("F8");
    click("Skip setup");
    expect(confirm).toHaveBeenCalledWith(SKIP_QUESTION);
    expect(saved()).toEqual([]);
    click("Skip setup");
    await waitFor(() => expect(onDone).toHaveBeenCalledWith("F8", undefined));
    expect(bridge.calls.find((c) => c.cmd === "set_hotkey")!.args).toEqual({ key: "F8" });
    expect(saved()[0]).toMatchObject({
      onboarding_complete: false,
      onboarding_skipped: true,
      onboarding_prefs: DEFAULT_PREFS,
      hotkey: "F8",
    });
  });

  it.each([
    ["finishing after a skipped run", { onboarding_complete: false, onboarding_skipped: true }, true, [true, false]],
    ["skipping after a finished run", { onboarding_complete: true, onboarding_skipped: false }, false, [true, true]],
  ])("%s", async (_what, flags, finish, [complete, skipped]) => {
    config = { ...config, ...flags };
    vi.spyOn(window, "confirm").mockReturnValue(true);
    mount();
    if (finish) {
      for (const label of ["Start setup", "Continue", "Continue", "Next: Meetings", "Next: Interviews", "Next: Summary", "Open Zandorvine"]) {
        click(label);
      }
    } else {
      click("Skip setup");
    }
    await waitFor(() => expect(onDone).toHaveBeenCalled());
    expect(saved()[0]).toMatchObject({ onboarding_complete: complete, onboarding_skipped: skipped });
  });

  it("stays on the summary with every choice when the save is refused, and retries the whole save", async () => {
    bridge.deny("save_config", "Saved credentials are unavailable.");
    mount();
    for (const label of ["Start setup", "Continue", "Continue"]) click(label);
    fireEvent.click(screen.getByRole("button", { name: "Control+Shift+D" }));
    for (const label of ["Next: Meetings", "Next: Interviews", "Next: Summary"]) click(label);
    click("Open Zandorvine");
    expect((await screen.findByRole("alert")).textContent).toBe(SAVE_FAILED + "Saved credentials are unavailable.");
    expect(heading()).toBe("You are set");
    expect(summary()["Dictation key"]).toBe("ControlShiftD");
    expect(onDone).not.toHaveBeenCalled();
    bridge.handle("save_config", () => null);
    click("Open Zandorvine");
    await waitFor(() => expect(onDone).toHaveBeenCalledWith("Control+Shift+D", undefined));
    expect(bridge.calls.filter((c) => c.cmd === "set_hotkey")).toHaveLength(2);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("shows Saving… and refuses a second save while one runs", async () => {
    let release!: () => void;
    bridge.handle("set_hotkey", () => new Promise((done) => (release = () => done(null))));
    vi.spyOn(window, "confirm").mockReturnValue(true);
    mount();
    click("Skip setup");
    const saving = await screen.findByRole("button", { name: "Saving…" });
    // the footer's and header's buttons keep a focus they have: unavailable, not disabled
    for (const b of [saving, screen.getByRole("button", { name: "Skip setup" })]) {
      expect([b.getAttribute("aria-disabled"), (b as HTMLButtonElement).disabled]).toEqual(["true", false]);
    }
    expect(saving.getAttribute("aria-busy")).toBe("true");
    click("Skip setup");
    release();
    await waitFor(() => expect(onDone).toHaveBeenCalledTimes(1));
    expect(bridge.calls.filter((c) => c.cmd === "set_hotkey")).toHaveLength(1);
  });

  it("keeps the earlier key when the chosen one is refused, and says so", async () => {
    config = { ...config, hotkey: "Control+Shift+Space" };
    bridge.deny("set_hotkey", "This shortcut is reserved for Tormick answers.");
    mount();
    for (const label of ["Start setup", "Continue", "Continue", "Press a key"]) click(label);
    key({ key: "h", code: "KeyH", ctrlKey: true, shiftKey: true });
    for (const label of ["Next: Meetings", "Next: Interviews", "Next: Summary", "Open Zandorvine"]) click(label);
    await waitFor(() => expect(onDone).toHaveBeenCalled());
    expect(saved()[0]!.hotkey).toBe("Control+Shift+Space");
    expect(saved()[0]!.onboarding_complete).toBe(true);
    const [kept, notice] = onDone.mock.calls[0]!;
    expect(kept).toBe("Control+Shift+Space");
    expect(notice).toBe(
      "The dictation key Ctrl+Shift+H could not be set up (This shortcut is reserved for Tormick answers.), so dictation still uses Control+Shift+Space. Choose another key in Settings.",
    );
  });
});

describe("capturedKey", () => {
  it("orders the modifiers Ctrl, Shift, Alt, Cmd and waits on a modifier alone", () => {
    const k = (init: Partial<KeyboardEvent>) =>
      capturedKey({ key: "", code: "", ctrlKey: false, shiftKey: false, altKey: false, metaKey: false, ...init });
    expect(k({ key: "Meta", metaKey: true })).toBeNull();
    expect(k({ key: "Alt", altKey: true })).toBeNull();
    expect(k({ key: "å", altKey: true, metaKey: true, ctrlKey: true, shiftKey: true })).toBe("Ctrl+Shift+Alt+Cmd+Å");
    expect(k({ key: "ArrowUp" })).toBe("ArrowUp");
  });
});
