import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, configure, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import type { AuthUser, AuthWatch } from "../auth/session";
import type { PipelineCallbacks } from "../Dictation/pipeline";
import type { MeetingsTabProps } from "../MeetingsTab/MeetingsTab";
import type { SettingsProps } from "../settings/SettingsScreen";
import type { OnboardingProps } from "../onboarding/OnboardingWizard";
import { signOut } from "../auth/session";
import { MESSAGES } from "../Dictation/pipeline";
import { defaultCapabilities } from "../lib/platform";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { AppRoot } from "./AppRoot";

// --- stand-ins for the hosted session, the pipeline and the screens whose hand-over is tested -------

const auth = vi.hoisted(() => ({
  watch: null as AuthWatch | null,
  stopped: 0,
  retries: 0,
  row: null as null | (() => Promise<{ custom_vocabulary: string[] } | null>),
}));
vi.mock("../auth/session", () => ({
  startAuthSession: (w: AuthWatch) => {
    auth.watch = w;
    return () => {
      auth.stopped++;
    };
  },
  keepSessionFresh: () => () => {},
  signOut: vi.fn(),
  retryCredentialStorage: async () => {
    auth.retries++;
  },
  freshSession: async () => null,
  selectAccountRow: () => (auth.row ? auth.row() : Promise.resolve({ custom_vocabulary: [] })),
  ensureAccountRow: async () => {},
}));

const pipeline = vi.hoisted(() => ({ callbacks: null as PipelineCallbacks | null, stops: 0, fail: false }));
vi.mock("../Dictation/pipeline", async (original) => ({
  ...(await original<typeof import("../Dictation/pipeline")>()),
  startDictationPipeline: (callbacks: PipelineCallbacks) => {
    if (pipeline.fail) throw new Error("Dictation is not available in this version yet.");
    pipeline.callbacks = callbacks;
    return () => {
      pipeline.stops++;
    };
  },
}));

const push = vi.hoisted(() => ({ pushVocabulary: vi.fn(async (_words: readonly string[]) => {}) }));
vi.mock("../settings/vocabularyPush", () => push);

vi.mock("../Dictation/Dictation", async () => {
  const { useDictation } = await import("../Dictation/DictationContext");
  return {
    default: function DictationStandIn() {
      const p = useDictation();
      return (
        <section>
          <h1>Dictation</h1>
          <button onClick={p.onChangeKey}>Change key</button>
          <output aria-label="history">{p.history.map((h) => h.text).join(",")}</output>
          <output aria-label="pasted">{String(p.lastPasteSucceeded)}</output>
          <output aria-label="pasted by">{String(p.lastPastePress)}</output>
        </section>
      );
    },
  };
});

let meetingsMounts = 0;
vi.mock("../MeetingsTab/MeetingsTab", async () => {
  const { useEffect, useState } = await import("react");
  return {
    default: function MeetingsTabStandIn(p: MeetingsTabProps) {
      const [count, setCount] = useState(0);
      useEffect(() => {
        meetingsMounts++;
      }, []);
      return (
        <section>
          <h1>Meetings</h1>
          <button onClick={() => setCount((n) => n + 1)}>Count {count}</button>
          <output aria-label="meetings email">{p.email}</output>
        </section>
      );
    },
  };
});

vi.mock("../home/HomeScreen", () => ({
  default: () => (
    <section>
      <h1>Home</h1>
    </section>
  ),
}));

vi.mock("../onboarding/OnboardingWizard", () => ({
  default: (p: OnboardingProps) => (
    <section>
      <h1>Welcome aboard</h1>
      <output aria-label="initial hotkey">{p.initialHotkey}</output>
      <button onClick={() => p.onDone("Control+Shift+D")}>Finish setup</button>
      <button onClick={() => p.onDone("Control+Shift+Space", "The dictation key F9 could not be set up.")}>
        Finish with a refused key
      </button>
    </section>
  ),
}));

vi.mock("../settings/SettingsScreen", () => ({
  default: (p: SettingsProps) => (
    <section>
      <h1>Settings</h1>
      <output aria-label="section">{String(p.section)}</output>
      <output aria-label="hotkey">{p.hotkey}</output>
      <output aria-label="version">{p.appVersion}</output>
      <output aria-label="vocabulary">{p.preferences.custom_vocabulary.join(",")}</output>
      <button onClick={() => p.onPreferenceChange("translate_to_en", true)}>Translate on</button>
      <button onClick={() => p.onPreferenceChange("custom_vocabulary", ["Plex"])}>Set vocabulary</button>
      <button onClick={() => p.onHotkeyChange("Alt+Space")}>Change hotkey</button>
      <button onClick={p.onRestartOnboarding}>Restart onboarding</button>
    </section>
  ),
}));

// --- helpers ----------------------------------------------------------------------------------------

const ADA: AuthUser = { id: "u1", email: "ada@example.org", user_metadata: { full_name: "Ada Lovelace" } };

let bridge: FakeBridge;
let reload: ReturnType<typeof vi.fn<() => void>>;
let config: Record<string, unknown>;

function answerStartup(prefs: Record<string, unknown> = { onboarding_complete: true }) {
  bridge.handle("load_startup_preferences", () => prefs);
}

function mount() {
  render(<AppRoot reload={reload} />);
}

async function restore(user: AuthUser | null) {
  await waitFor(() => expect(auth.watch).not.toBeNull());
  act(() => {
    auth.watch!.onUser(user);
    auth.watch!.onRestored();
  });
}

async function signedInWorkspace(prefs?: Record<string, unknown>) {
  answerStartup(prefs);
  mount();
  await restore(ADA);
  await waitFor(() => expect(document.querySelector(".zdv-app.is-workspace")).not.toBeNull());
}

const currentLayer = () => document.querySelector<HTMLElement>(".zdv-layer.is-current")!;
const currentHeading = () => within(currentLayer()).getByRole("heading", { level: 1 }).textContent;
const entry = (name: string) => screen.getByRole("button", { name });

// the feature screens load as chunks of their own; on a busy machine the first load takes a while
configure({ asyncUtilTimeout: 5000 });
beforeAll(async () => {
  await Promise.all([
    import("../Dictation/Dictation"),
    import("../MeetingsTab/MeetingsTab"),
    import("../Insights/Insights"),
    import("../TormickModule/TormickModule"),
  ]);
});

beforeEach(() => {
  auth.watch = null;
  auth.stopped = 0;
  auth.retries = 0;
  auth.row = null;
  pipeline.callbacks = null;
  pipeline.stops = 0;
  pipeline.fail = false;
  push.pushVocabulary.mockClear();
  meetingsMounts = 0;
  localStorage.clear();
  reload = vi.fn<() => void>();
  config = { hotkey: "Control+Shift+Space", translate_to_en: false, custom_vocabulary: [], last_email: "" };
  bridge = installFakeBridge({ label: "main" });
  bridge.handle("plugin:app|version", () => "2.7.1");
  bridge.handle("get_platform_capabilities", () => defaultCapabilities("Linux x86_64"));
  bridge.handle("get_hotkey", () => "Control+Shift+K");
  bridge.handle("get_history", () => [{ time: "t", display_time: "d", text: "hello" }]);
  bridge.handle("load_config", () => structuredClone(config));
  bridge.handle("save_config", (args) => {
    config = args.config as Record<string, unknown>;
    return null;
  });
  for (const cmd of ["show", "set_focus", "unminimize", "set_theme", "set_background_color"]) {
    bridge.handle(`plugin:window|${cmd}`, () => null);
  }
  vi.spyOn(console, "warn").mockImplementation(() => {});
});

afterEach(() => {
  cleanup();
  bridge.uninstall();
  vi.useRealTimers();
});

// --- what the window shows --------------------------------------------------------------------------

describe("the layout AppRoot chooses", () => {
  it("shows a spinner until the preferences and the session restore are both in", async () => {
    let answer: (v: unknown) => void = () => {};
    bridge.handle("load_startup_preferences", () => new Promise((r) => (answer = r)));
    mount();
    expect(screen.getByRole("progressbar")).toBeTruthy();
    await restore(null);
    expect(screen.getByRole("progressbar")).toBeTruthy();
    await act(async () => answer({ onboarding_complete: false }));
    expect(await screen.findByRole("heading", { name: "Welcome to Zandorvine" })).toBeTruthy();
    expect(screen.queryByRole("progressbar")).toBeNull();
  });

  it("shows only the start-up error when the preferences cannot be read; Try again reloads", async () => {
    bridge.deny("load_startup_preferences", "Your saved sign-in could not be read. Sign in again to continue.");
    mount();
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toBe("Your saved sign-in could not be read. Sign in again to continue.");
    await restore(ADA);
    expect(screen.queryByRole("navigation")).toBeNull();
    expect(screen.queryByRole("button", { name: "Close" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    expect(reload).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["signed out", null, { onboarding_complete: true }, "Welcome to Zandorvine"],
    ["signed in, never onboarded", ADA, { onboarding_complete: false, onboarding_skipped: false }, "Welcome aboard"],
    ["signed in, onboarding skipped", ADA, { onboarding_skipped: true }, "Home"],
    ["signed in, onboarded", ADA, { onboarding_complete: true }, "Home"],
  ])("%s: %s", async (_, user, prefs, heading) => {
    answerStartup(prefs);
    mount();
    await restore(user);
    expect(await screen.findByRole("heading", { name: heading })).toBeTruthy();
    // the frame: a title bar with the window buttons in every layout but the error screen
    expect(screen.getByRole("button", { name: "Minimize" })).toBeTruthy();
    expect(Boolean(screen.queryByRole("navigation", { name: "Main" }))).toBe(heading === "Home");
  });

  it("shows the version in the sign-in footer, and Preview outside the shell", async () => {
    answerStartup();
    mount();
    await restore(null);
    expect(await screen.findByText("Version 2.7.1")).toBeTruthy();
    cleanup();
    bridge.uninstall();
    mount();
    await restore(null);
    expect(await screen.findByText("Version preview")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Minimize" }).hasAttribute("disabled")).toBe(true);
  });

  it("goes back to sign-in when the user signs out, keeping the view", async () => {
    await signedInWorkspace();
    fireEvent.click(entry("Insights"));
    act(() => auth.watch!.onUser(null));
    expect(await screen.findByRole("heading", { name: "Welcome to Zandorvine" })).toBeTruthy();
    act(() => auth.watch!.onUser(ADA));
    await waitFor(() => expect(currentHeading()).toBe("Insights"));
  });

  it("answers the dictation shortcut on the sign-in screen with a request to sign in, gone after sign-in", async () => {
    for (const cmd of ["abort_recording", "notify_overlay", "frontend_log"]) bridge.handle(cmd, () => null);
    answerStartup();
    mount();
    await restore(null);
    await screen.findByRole("heading", { name: "Welcome to Zandorvine" });
    await waitFor(() => expect([...bridge.subscriptions.values()]).toContain("recording-started"));
    bridge.emit("recording-started", null);
    // among the screen's statuses (the sign-in's own waits, empty, for its announcements)
    await waitFor(() =>
      expect(screen.getAllByRole("status").map((s) => s.textContent)).toContainEqual(
        expect.stringContaining("🔒 You're not signed in. Please sign in to use Zandorvine."),
      ),
    );
    await waitFor(() => expect(bridge.calls.filter((c) => c.cmd === "notify_overlay").map((c) => c.args.state)).toEqual(["error"]));
    act(() => auth.watch!.onUser(ADA));
    await waitFor(() => expect(document.querySelector(".zdv-app.is-workspace")).not.toBeNull());
    expect(screen.queryByText(/You're not signed in/)).toBeNull();
  });

  it("says when a help link cannot be opened, with the address to copy", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    bridge.deny("plugin:opener|open_url", "no application is registered for https");
    answerStartup();
    mount();
    await restore(null);
    await screen.findByRole("heading", { name: "Welcome to Zandorvine" });
    const footer = screen.getByRole("navigation", { name: "Help" });

    fireEvent.click(within(footer).getByRole("button", { name: "Help" }));
    const notice = await screen.findByText(
      "This link could not be opened on this system. Copy the address into your browser:",
    );
    const alert = notice.closest("[role=alert]") as HTMLElement;
    expect(within(alert).getByRole("textbox", { name: "Address to copy" })).toHaveProperty("value", "https://zandorvine.com/help");

    fireEvent.click(within(footer).getByRole("button", { name: "Support" }));
    expect(await screen.findByText("No mail program could be opened. Write to this address:")).toBeTruthy();
    expect(screen.getByRole("textbox", { name: "Address to copy" })).toHaveProperty("value", "support@zandorvine.com");
    fireEvent.click(screen.getByRole("button", { name: "Dismiss link message" }));
    expect(screen.queryByRole("textbox", { name: "Address to copy" })).toBeNull();
  });

  it("shows the onboarding wizard again when the settings screen asks for it", async () => {
    await signedInWorkspace();
    fireEvent.click(entry("Settings"));
    fireEvent.click(await screen.findByRole("button", { name: "Restart onboarding" }));
    expect(await screen.findByRole("heading", { name: "Welcome aboard" })).toBeTruthy();
  });

  it("takes the wizard's key and shows its notice when the chosen key was refused", async () => {
    answerStartup({ onboarding_complete: false });
    mount();
    await restore(ADA);
    fireEvent.click(await screen.findByRole("button", { name: "Finish with a refused key" }));
    await waitFor(() => expect(document.querySelector(".zdv-app.is-workspace")).not.toBeNull());
    expect(screen.getByText("The dictation key F9 could not be set up.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Open settings" }));
    await waitFor(() => expect(currentHeading()).toBe("Settings"));
    expect(screen.queryByText("The dictation key F9 could not be set up.")).toBeNull();
  });
});

describe("the unreadable settings notice", () => {
  const alertWith = (text: string) => screen.queryAllByRole("alert").find((a) => a.textContent?.includes(text));

  it("says what happened and where the old file is, stays across the layouts and goes when dismissed", async () => {
    answerStartup();
    // sent before the page is ready, as the back end's first read of the settings does
    bridge.emit("settings-unreadable", { keptAs: "/home/ada/.local/share/Zandorvine/config.json.corrupt-20260305T140709Z" });
    mount();
    const text =
      "The settings file could not be read. The old one was kept as " +
      "/home/ada/.local/share/Zandorvine/config.json.corrupt-20260305T140709Z. Default settings are in use.";
    await waitFor(() => expect(alertWith(text)).toBeTruthy());
    expect(document.querySelector(".zdv-app.is-loading")).not.toBeNull();
    await restore(ADA);
    await waitFor(() => expect(document.querySelector(".zdv-app.is-workspace")).not.toBeNull());
    expect(alertWith(text)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Dismiss settings message" }));
    expect(alertWith("settings file")).toBeUndefined();
  });

  it.each([
    [{ keptAs: null }],
    [null],
  ])("without a kept copy (%j) it says the file could not be kept", async (payload) => {
    answerStartup();
    mount();
    await waitFor(() => expect(bridge.isReady).toBe(true));
    act(() => bridge.emit("settings-unreadable", payload));
    await waitFor(() =>
      expect(alertWith("The settings file could not be read, nor kept aside. Default settings are in use.")).toBeTruthy(),
    );
  });
});

describe("the credential banner", () => {
  it("shows a failed hand-over; Try again retries the store in place: no reload, the terms box stays ticked", async () => {
    answerStartup();
    mount();
    await restore(null);
    const terms = (await screen.findByRole("checkbox")) as HTMLInputElement;
    fireEvent.click(terms);
    expect(terms.checked).toBe(true);
    act(() => auth.watch!.onCredentialProblem("Could not restore your sign-in. Please try again."));
    const banner = await screen.findByText("Could not restore your sign-in. Please try again.");
    fireEvent.click(within(banner.closest("[role=alert]") as HTMLElement).getByRole("button", { name: "Try again" }));
    await waitFor(() => expect(auth.retries).toBe(1));
    expect(reload).not.toHaveBeenCalled();
    expect((screen.getByRole("checkbox") as HTMLInputElement).checked).toBe(true);
    act(() => auth.watch!.onCredentialProblem(""));
    expect(screen.queryByText("Could not restore your sign-in. Please try again.")).toBeNull();
  });
});

// --- moving between views ---------------------------------------------------------------------------

describe("navigation", () => {
  it("opens each sidebar entry and marks it current", async () => {
    await signedInWorkspace();
    expect(currentHeading()).toBe("Home");
    for (const [name, heading] of [
      ["Meetings", "Meetings"],
      ["Dictation", "Dictation"],
      ["Interviews", "Interviews"],
      ["Insights", "Insights"],
      ["Settings", "Settings"],
      ["Home", "Home"],
    ]) {
      fireEvent.click(entry(name!));
      await waitFor(() => expect(currentHeading()).toBe(heading));
      expect(entry(name!).getAttribute("aria-current")).toBe("page");
      expect(document.querySelectorAll('.zdv-nav[aria-current="page"]')).toHaveLength(1);
    }
  });

  it("keeps a visited feature screen mounted and hidden, with its state", async () => {
    await signedInWorkspace();
    fireEvent.click(entry("Meetings"));
    const counter = await screen.findByRole("button", { name: "Count 0" });
    fireEvent.click(counter);
    expect(screen.getByRole("status", { name: "meetings email" }).textContent).toBe("ada@example.org");
    fireEvent.click(entry("Home"));
    await waitFor(() => expect(currentHeading()).toBe("Home"));
    const hidden = document.querySelector('section[aria-label="Meeting notes"]')!;
    expect(hidden.getAttribute("aria-hidden")).toBe("true");
    expect(hidden.hasAttribute("inert")).toBe(true);
    fireEvent.click(entry("Meetings"));
    await waitFor(() => expect(currentHeading()).toBe("Meetings"));
    expect(within(currentLayer()).getByRole("button", { name: "Count 1" })).toBeTruthy();
    expect(meetingsMounts).toBe(1);
    // the screen that came back takes the focus to its heading
    expect(document.activeElement).toBe(within(currentLayer()).getByRole("heading", { level: 1 }));
  });

  it("follows the tray: Dictation, Meetings and Settings only", async () => {
    await signedInWorkspace();
    fireEvent.click(entry("Settings"));
    await waitFor(() => expect(currentHeading()).toBe("Settings"));
    for (const ignored of ["vandu", "home", "account", 7, null]) {
      act(() => bridge.emit("tray-navigate", ignored));
      await Promise.resolve();
    }
    expect(currentHeading()).toBe("Settings");
    act(() => bridge.emit("tray-navigate", "ovik"));
    await waitFor(() => expect(currentHeading()).toBe("Dictation"));
    act(() => bridge.emit("tray-navigate", "belvane"));
    await waitFor(() => expect(currentHeading()).toBe("Meetings"));
  });

  it("follows a spoken route and brings the window forward; an unknown one does nothing", async () => {
    await signedInWorkspace();
    act(() => {
      window.dispatchEvent(new CustomEvent("zdv-voice-route", { detail: "nowhere" }));
    });
    expect(bridge.calls.filter((c) => c.cmd === "plugin:window|show")).toHaveLength(0);
    act(() => {
      window.dispatchEvent(new CustomEvent("zdv-voice-route", { detail: "account" }));
    });
    await waitFor(() => expect(currentHeading()).toBe("Account"));
    const windowCalls = bridge.calls.map((c) => c.cmd).filter((c) => /\|(show|set_focus|unminimize)$/.test(c));
    expect(windowCalls).toEqual(["plugin:window|show", "plugin:window|set_focus", "plugin:window|unminimize"]);
  });

  it("a spoken route still navigates when the window calls fail", async () => {
    await signedInWorkspace();
    bridge.deny("plugin:window|show");
    act(() => {
      window.dispatchEvent(new CustomEvent("zdv-voice-route", { detail: "vandu" }));
    });
    await waitFor(() => expect(currentHeading()).toBe("Insights"));
  });

  it("opens the settings at the dictation section from the dictation screen, not from the sidebar", async () => {
    await signedInWorkspace();
    fireEvent.click(entry("Dictation"));
    fireEvent.click(await screen.findByRole("button", { name: "Change key" }));
    await waitFor(() => expect(currentHeading()).toBe("Settings"));
    expect(screen.getByRole("status", { name: "section" }).textContent).toBe("dictation");
    fireEvent.click(entry("Home"));
    fireEvent.click(entry("Settings"));
    await waitFor(() => expect(screen.getByRole("status", { name: "section" }).textContent).toBe("null"));
  });

  it("removes its listeners when it goes away", async () => {
    await signedInWorkspace();
    await waitFor(() => expect([...bridge.subscriptions.values()]).toContain("tray-navigate"));
    cleanup();
    await waitFor(() => expect([...bridge.subscriptions.values()]).not.toContain("tray-navigate"));
    expect(auth.stopped).toBeGreaterThan(0);
  });
});

// --- the sidebar's remembered state -----------------------------------------------------------------

describe("the sidebar", () => {
  it.each([
    ["1", "Expand sidebar"],
    ["0", "Collapse sidebar"],
    ["true", "Collapse sidebar"],
    [null, "Collapse sidebar"],
  ])("stored %j starts with the toggle %j", async (stored, toggle) => {
    if (stored !== null) localStorage.setItem("zdv_sidebar_collapsed", stored);
    await signedInWorkspace();
    expect(screen.getByRole("button", { name: toggle })).toBeTruthy();
  });

  it("stores every change and hides the collapsed sidebar from assistive technology", async () => {
    await signedInWorkspace();
    fireEvent.click(screen.getByRole("button", { name: "Collapse sidebar" }));
    expect(localStorage.getItem("zdv_sidebar_collapsed")).toBe("1");
    const reveal = document.getElementById("app-sidebar")!;
    expect(reveal.hasAttribute("inert")).toBe(true);
    expect(reveal.getAttribute("aria-hidden")).toBe("true");
    expect(screen.getByTestId("titlebar-strip").style.width).toBe("0px");
    fireEvent.click(screen.getByRole("button", { name: "Expand sidebar" }));
    expect(localStorage.getItem("zdv_sidebar_collapsed")).toBe("0");
    expect(reveal.hasAttribute("inert")).toBe(false);
  });

  it("opens and still toggles when storage fails both ways", async () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("quota");
    });
    await signedInWorkspace();
    fireEvent.click(screen.getByRole("button", { name: "Collapse sidebar" }));
    expect(screen.getByRole("button", { name: "Expand sidebar" }).getAttribute("aria-expanded")).toBe("false");
  });
});

// --- preferences, hotkey, history and the pipeline --------------------------------------------------

describe("what AppRoot keeps for the screens", () => {
  it("reads the hotkey and the version after sign-in", async () => {
    await signedInWorkspace();
    fireEvent.click(entry("Settings"));
    await waitFor(() => expect(screen.getByRole("status", { name: "hotkey" }).textContent).toBe("Control+Shift+K"));
    expect(screen.getByRole("status", { name: "version" }).textContent).toBe("2.7.1");
  });

  it("saves a changed preference as the whole record with one key replaced; a failed save is only logged", async () => {
    config = { ...config, hotkey: "Alt+X", history: [{ text: "kept" }] };
    await signedInWorkspace();
    fireEvent.click(entry("Settings"));
    fireEvent.click(await screen.findByRole("button", { name: "Translate on" }));
    await waitFor(() => expect(config.translate_to_en).toBe(true));
    expect(config).toEqual({
      hotkey: "Alt+X",
      translate_to_en: true,
      custom_vocabulary: [],
      last_email: "",
      history: [{ text: "kept" }],
    });
    expect(pipeline.callbacks!.getProcessingOptions().translateToEn).toBe(true);

    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    bridge.deny("save_config", "Your saved sign-in could not be read, so nothing can be saved yet. Sign in again.");
    fireEvent.click(screen.getByRole("button", { name: "Change hotkey" }));
    fireEvent.click(screen.getByRole("button", { name: "Translate on" }));
    await waitFor(() => expect(error).toHaveBeenCalled());
    expect(screen.getByRole("status", { name: "hotkey" }).textContent).toBe("Alt+Space");
    expect(bridge.calls).toContainEqual({ cmd: "set_hotkey", args: { key: "Alt+Space" } });
  });

  it("keeps both of two preference changes made at once", async () => {
    await signedInWorkspace();
    fireEvent.click(entry("Settings"));
    fireEvent.click(await screen.findByRole("button", { name: "Translate on" }));
    fireEvent.click(screen.getByRole("button", { name: "Set vocabulary" }));
    await waitFor(() => expect(bridge.calls.filter((c) => c.cmd === "save_config")).toHaveLength(2));
    expect(config).toMatchObject({ hotkey: "Control+Shift+Space", translate_to_en: true, custom_vocabulary: ["Plex"] });
  });

  it("gives the pipeline the preferences of the moment", async () => {
    await signedInWorkspace({
      onboarding_complete: true,
      processing_enabled: true,
      custom_vocabulary: ["Plex", 4],
      voice_commands_enabled: true,
      keep_audio: "yes",
    });
    await waitFor(() => expect(pipeline.callbacks).not.toBeNull());
    expect(pipeline.callbacks!.getProcessingOptions()).toEqual({
      style: "professional",
      translateToEn: false,
      customVocabulary: ["Plex"],
      voiceCommands: true,
      keepAudio: false,
    });
  });

  it("pushes a changed vocabulary 2 s after the last change", async () => {
    await signedInWorkspace();
    fireEvent.click(entry("Settings"));
    const set = await screen.findByRole("button", { name: "Set vocabulary" });
    await waitFor(() => expect(bridge.calls.some((c) => c.cmd === "get_history")).toBe(true));
    vi.useFakeTimers();
    fireEvent.click(set);
    vi.advanceTimersByTime(1500);
    fireEvent.click(set);
    vi.advanceTimersByTime(1999);
    expect(push.pushVocabulary).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(push.pushVocabulary.mock.calls).toEqual([[["Plex"]]]);
  });

  it("does not push a vocabulary change once the user has signed out", async () => {
    await signedInWorkspace();
    fireEvent.click(entry("Settings"));
    const set = await screen.findByRole("button", { name: "Set vocabulary" });
    vi.useFakeTimers();
    fireEvent.click(set);
    act(() => auth.watch!.onUser(null));
    vi.advanceTimersByTime(5000);
    expect(push.pushVocabulary).not.toHaveBeenCalled();
  });

  it("adopts the account's vocabulary into an empty local list", async () => {
    auth.row = async () => ({ custom_vocabulary: ["Zandorvine", "Plex"] });
    await signedInWorkspace();
    await waitFor(() => expect(config.custom_vocabulary).toEqual(["Zandorvine", "Plex"]));
    expect(push.pushVocabulary).not.toHaveBeenCalled();
  });

  it("pushes a non-empty local vocabulary once after sign-in", async () => {
    auth.row = async () => ({ custom_vocabulary: ["Remote"] });
    await signedInWorkspace({ onboarding_complete: true, custom_vocabulary: ["Local"] });
    await waitFor(() => expect(push.pushVocabulary.mock.calls).toEqual([[["Local"]]]));
    expect(bridge.calls.some((c) => c.cmd === "save_config")).toBe(false);
  });

  it("reads the history after sign-in and after every transcript; a failed read empties it", async () => {
    await signedInWorkspace();
    fireEvent.click(entry("Dictation"));
    await waitFor(() => expect(screen.getByRole("status", { name: "history" }).textContent).toBe("hello"));
    bridge.handle("get_history", () => [{ time: "t", display_time: "d", text: "again" }]);
    act(() => pipeline.callbacks!.onTranscript());
    await waitFor(() => expect(screen.getByRole("status", { name: "history" }).textContent).toBe("again"));
    bridge.deny("get_history", "broken");
    act(() => pipeline.callbacks!.onTranscript());
    await waitFor(() => expect(screen.getByRole("status", { name: "history" }).textContent).toBe(""));
  });

  it("hands the Dictation screen the press of the last paste, and no paste to undo after a new recording", async () => {
    await signedInWorkspace();
    fireEvent.click(entry("Dictation"));
    await waitFor(() => expect(pipeline.callbacks).not.toBeNull());
    const pasted = () => [screen.getByRole("status", { name: "pasted" }).textContent, screen.getByRole("status", { name: "pasted by" }).textContent];
    expect(pasted()).toEqual(["false", "null"]);
    act(() => pipeline.callbacks!.onPasteSucceeded(7));
    expect(pasted()).toEqual(["true", "7"]);
    act(() => pipeline.callbacks!.onStateChange("recording"));
    expect(pasted()[0]).toBe("false");
  });

  it("shows the pipeline's messages with a way to the settings, and clears them on a new recording", async () => {
    await signedInWorkspace();
    await waitFor(() => expect(pipeline.callbacks).not.toBeNull());
    act(() =>
      pipeline.callbacks!.onMessage({ text: "Microphone access is blocked.", level: "error", action: "permissions" }),
    );
    fireEvent.click(screen.getByRole("button", { name: "Open settings" }));
    await waitFor(() => expect(currentHeading()).toBe("Settings"));
    expect(screen.queryByText("Microphone access is blocked.")).toBeNull();

    act(() => pipeline.callbacks!.onMessage({ text: "Nothing heard.", level: "info" }));
    expect(screen.getByRole("status", { name: "" }).textContent).toContain("Nothing heard.");
    expect(screen.queryByRole("button", { name: "Open settings" })).toBeNull();
    act(() => pipeline.callbacks!.onPasteSucceeded(3));
    act(() => pipeline.callbacks!.onStateChange("recording"));
    expect(screen.queryByText("Nothing heard.")).toBeNull();
    act(() => pipeline.callbacks!.onMessage({ text: "Nothing heard.", level: "info" }));
    fireEvent.click(screen.getByRole("button", { name: "Dismiss dictation message" }));
    expect(screen.queryByText("Nothing heard.")).toBeNull();
  });

  it("offers a new sign-in when the session expired: the button ends the session and the sign-in screen follows", async () => {
    await signedInWorkspace();
    fireEvent.click(entry("Insights"));
    await waitFor(() => expect(pipeline.callbacks).not.toBeNull());
    // the bar's status region is there, empty, before the message: a screen reader tells the text put in it
    const region = screen.getByRole("status");
    expect(region.textContent).toBe("");
    act(() => pipeline.callbacks!.onMessage({ text: MESSAGES.sessionExpired, level: "warning", action: "sign-in" }));
    expect(screen.getByRole("status")).toBe(region);
    expect(region.textContent).toBe("🔄 Your session expired — please sign in again.");
    const bar = region.parentElement!;
    expect(within(bar).queryByRole("button", { name: "Open settings" })).toBeNull();
    vi.mocked(signOut).mockClear();
    fireEvent.click(within(bar).getByRole("button", { name: "Sign in" }));
    expect(signOut).toHaveBeenCalledTimes(1);
    expect(screen.queryByText(/Your session expired/)).toBeNull();
    // the session's change notice follows the sign-out
    act(() => auth.watch!.onUser(null));
    expect(await screen.findByRole("heading", { name: "Welcome to Zandorvine" })).toBeTruthy();
    act(() => auth.watch!.onUser(ADA));
    await waitFor(() => expect(currentHeading()).toBe("Insights"));
  });

  it("stops the pipeline when the user signs out, and survives a pipeline that cannot start", async () => {
    await signedInWorkspace();
    await waitFor(() => expect(pipeline.callbacks).not.toBeNull());
    act(() => auth.watch!.onUser(null));
    await waitFor(() => expect(pipeline.stops).toBe(1));

    pipeline.fail = true;
    act(() => auth.watch!.onUser({ ...ADA, id: "u2" }));
    expect(await screen.findByRole("navigation", { name: "Main" })).toBeTruthy();
    expect(console.warn).toHaveBeenCalledWith("[pipeline] not started:", "Dictation is not available in this version yet.");
  });
});
