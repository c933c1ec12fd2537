import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import type { Args } from "../lib/bridge";
import type { FreshSession } from "../auth/session";
import {
  createDictationPipeline,
  createSignedOutGuard,
  failureMessage,
  isNoSpeech,
  MESSAGES,
  styleForApp,
  voiceRouteFor,
  VOICE_ROUTE_EVENT,
  type DictationMessage,
  type PipelineCallbacks,
  type PipelineState,
  type ProcessingOptions,
} from "./pipeline";

vi.mock("../lib/hostedClient", () => ({ hostedClient: async () => ({}) }));

const SESSION: FreshSession = {
  accessToken: "token-1",
  refreshToken: "refresh-1",
  user: { id: "user-1", email: "ada@example.org" },
};

// ---- pure rules -----------------------------------------------------------------------------------------

describe("filters", () => {
  it.each([
    ["", true],
    ["Thank you.", true],
    ["THANKS", true],
    ["thanks for watching.", true],
    ["you", true],
    ["Bye.", true],
    ["the end.", true],
    ["Subtitles by the Amara.org community", true],
    ["ok", true], // at most 3 code units without a space
    ["Hey", true],
    ["a b", false],
    ["ok go", false],
    ["Okay", false],
    ["thank you very much", false],
    ["😀😀", false], // four code units
    ["😀", true],
  ])("%j carries no speech: %s", (text, expected) => {
    expect(isNoSpeech(text)).toBe(expected);
  });
});

describe("voice routes", () => {
  it.each([
    ["Open   Settings!", "settings"],
    ["open settings", "settings"],
    ["Show Ovik.", "ovik"],
    ["go home?!", "home"],
    ["Open Belvane,;:", "belvane"],
    ["show tormick", "tormick"],
    ["OPEN VANDU", "vandu"],
    ["show account.", "account"],
    ["please open settings", null],
    ["open settings now", null],
    ["open the settings", null],
    ["open toString", null],
    ["constructor", null],
  ])("%j opens %s", (text, view) => {
    expect(voiceRouteFor(text)).toBe(view);
  });
});

describe("style per application", () => {
  it.each([
    ["professional", "Slack", "casual"],
    ["professional", "Xcode", "spoken"],
    ["professional", "discord.exe", "casual"],
    ["professional", "Microsoft Word", "professional"],
    ["professional", "Some Editor", "professional"],
    ["professional", null, "professional"],
    ["professional", "gnome-terminal-server", "spoken"],
    ["spoken", "Slack", "spoken"],
    ["", "Slack", "spoken"],
    [undefined, "Slack", "spoken"],
  ])("option %j with %j in front gives %s", (option, app, style) => {
    expect(styleForApp(option, app)).toBe(style);
  });
});

describe("error messages, first rule that fits", () => {
  const P = "permissions";
  it.each([
    ["pasting", "session-expired", `${MESSAGES.notPasted}session-expired`, "error", undefined],
    ["restoring target", "boom", `${MESSAGES.notPasted}boom`, "error", undefined],
    [
      "pasting",
      "Accessibility permission is required to paste. Open Settings → Permissions in Zandorvine.",
      `${MESSAGES.notPasted}Accessibility permission is required to paste. Open Settings → Permissions in Zandorvine.`,
      "error",
      P,
    ],
    ["transcription", "session-expired", MESSAGES.sessionExpired, "warning", "sign-in"],
    ["saving history", "session-expired", MESSAGES.sessionExpired, "warning", "sign-in"],
    ["transcription", "no-signal", MESSAGES.noSignal, "warning", P],
    ["transcription", "too short", MESSAGES.holdLonger, "info", undefined],
    ["transcription", "Failed to finalize audio", MESSAGES.holdLonger, "info", undefined],
    ["transcription", "Already currently recording", MESSAGES.holdLonger, "info", undefined],
    ["transcription", "Server error 500", "⚠️ Server error 500", "error", undefined],
    ["account check", "Microphone permission is required.", "⚠️ Microphone permission is required.", "error", P],
  ])("%s failing with %j", (stage, e, text, level, action) => {
    const m = failureMessage(stage, e);
    expect(m).toEqual(action ? { text, level, action } : { text, level });
  });
});

// ---- the controller against the fake bridge -----------------------------------------------------------

interface Seen {
  states: PipelineState[];
  messages: DictationMessage[];
  transcripts: unknown[][];
  pastes: number;
  /** the press each paste was made by, as the main window hears of it */
  pastedBy: Array<number | null>;
}

let bridge: FakeBridge;
let seen: Seen;
let stop: () => void;
let session: FreshSession | null;
let options: ProcessingOptions;
let foreground: unknown;
let routes: string[];
const onRoute = (e: Event) => routes.push(String((e as CustomEvent).detail));

function callbacks(): PipelineCallbacks {
  return {
    onStateChange: (s) => seen.states.push(s),
    onMessage: (m) => seen.messages.push(m),
    onTranscript: (...args) => seen.transcripts.push(args),
    onPasteSucceeded: (press) => {
      seen.pastes++;
      seen.pastedBy.push(press);
    },
    getProcessingOptions: () => options,
    getSession: async () => session,
  };
}

const commands = () => bridge.calls.map((c) => c.cmd).filter((c) => !c.startsWith("plugin:") && c !== "__zdv_ready");
const args = (cmd: string) => bridge.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const overlayStates = () => args("notify_overlay").map((a) => a.state);
const logLines = () => args("frontend_log").map((a) => a.message);

// Lets every promise the page has settled run on: the pipeline sets no timers of its own, so after this
// it does nothing more until the test answers a call or sends an event.
const drain = () => new Promise((r) => setTimeout(r, 0));

// A call the test answers when it likes.
interface Held {
  args: Args;
  answer(value?: unknown): void;
  fail(error: string): void;
}

// Every call of `cmd` is held, in the order sent.
function hold(cmd: string): Held[] {
  const held: Held[] = [];
  bridge.handle(
    cmd,
    (a) => new Promise((resolve, reject) => held.push({ args: a, answer: (v = null) => resolve(v), fail: reject })),
  );
  return held;
}

// Held pastes, and the most that were out at one time.
function holdPastes() {
  const held: Held[] = [];
  const count = { out: 0, most: 0 };
  bridge.handle(
    "paste_text",
    (a) =>
      new Promise((resolve, reject) => {
        count.most = Math.max(count.most, ++count.out);
        held.push({
          args: a,
          answer: () => (count.out--, resolve(null)),
          fail: (e) => (count.out--, reject(e)),
        });
      }),
  );
  return { held, count };
}

// Answers `n` held pastes one at a time as they come, each only after the page had every chance to start
// another beside it; the paste of `failing` fails.
async function answerPastes(held: Held[], n: number, failing?: string) {
  for (let i = 0; i < n; i++) {
    await vi.waitFor(() => expect(held.length).toBeGreaterThan(i));
    await drain();
    const paste = held[i]!;
    if (paste.args.text === failing) paste.fail("The application in front did not take the text");
    else paste.answer();
  }
}

async function start(cb: PipelineCallbacks = callbacks()) {
  stop = createDictationPipeline(cb);
  await vi.waitFor(() => expect(bridge.subscriptions.size).toBe(3));
  await import("../lib/bridge").then((b) => b.ready());
}

async function dictate() {
  bridge.emit("recording-started", null);
  bridge.emit("recording-stopped", null);
  await vi.waitFor(() => expect(seen.states.at(-1)).toBe("idle"));
  // the overlay notice comes last on every way out
  await vi.waitFor(() => expect(bridge.calls.at(-1)?.cmd).toMatch(/notify_overlay|frontend_log/));
  await new Promise((r) => setTimeout(r, 0));
}

beforeEach(() => {
  bridge = installFakeBridge({ label: "main" });
  seen = { states: [], messages: [], transcripts: [], pastes: 0, pastedBy: [] };
  session = SESSION;
  options = { style: "spoken", translateToEn: false, customVocabulary: ["Zandorvine"], voiceCommands: false, keepAudio: true };
  foreground = "Slack";
  routes = [];
  window.addEventListener(VOICE_ROUTE_EVENT, onRoute);
  for (const cmd of ["start_recording", "abort_recording", "append_history", "restore_foreground_window", "paste_text"]) {
    bridge.handle(cmd, () => null);
  }
  bridge.handle("notify_overlay", () => null);
  bridge.handle("frontend_log", () => null);
  bridge.handle("get_last_foreground_app", () => foreground);
  bridge.handle("stop_and_transcribe", () => ({ text: "  Hello there, world.  ", language: "en", audio_path: "/a/1.wav" }));
});

afterEach(() => {
  stop?.();
  window.removeEventListener(VOICE_ROUTE_EVENT, onRoute);
  bridge.uninstall();
});

describe("a dictation", () => {
  it("records, transcribes, stores and pastes (the back end brings the target forward), in that order", async () => {
    await start();
    await dictate();
    expect(commands()).toEqual([
      "start_recording",
      "get_last_foreground_app",
      "stop_and_transcribe",
      "append_history",
      "paste_text",
      "notify_overlay",
    ]);
    // a press announced without its number is named as press 0, which the back end knows as none
    expect(args("start_recording")).toEqual([{ deviceIndex: null, press: 0 }]);
    expect(args("stop_and_transcribe")).toEqual([
      {
        email: "ada@example.org",
        token: "token-1",
        style: "spoken",
        translateToEn: false,
        customVocabulary: ["Zandorvine"],
        voiceCommands: false,
        keepAudio: true,
        press: 0,
      },
    ]);
    expect(args("append_history")).toEqual([
      { text: "Hello there, world.", language: "en", style: "spoken", translated: false, app: "Slack", audioPath: "/a/1.wav" },
    ]);
    expect(args("paste_text")).toEqual([{ text: "Hello there, world.", press: 0 }]);
    expect(seen.states).toEqual(["recording", "processing", "idle"]);
    expect(seen.transcripts).toEqual([["Hello there, world.", "en", "spoken", false]]);
    expect(seen.pastes).toBe(1);
    expect(seen.messages).toEqual([]);
    expect(overlayStates()).toEqual(["done"]);
  });

  it("with the tidy-up setting on, stores the style of the application in front", async () => {
    options = { ...options, style: "professional" };
    await start();
    for (const [app, style] of [
      ["Slack", "casual"],
      ["Xcode", "spoken"],
      ["Some Editor", "professional"],
      [null, "professional"],
    ] as const) {
      foreground = app;
      await dictate();
      expect(args("stop_and_transcribe").at(-1)?.style).toBe(style);
      expect(args("append_history").at(-1)?.style).toBe(style);
      expect(args("append_history").at(-1)?.app).toBe(app);
    }
    // onTranscript hears the option's style, not the application's
    expect(seen.transcripts.map((t) => t[2])).toEqual(["professional", "professional", "professional", "professional"]);
  });

  it("a failing foreground question just leaves the name out", async () => {
    bridge.handle("get_last_foreground_app", () => {
      throw "no main thread";
    });
    await start();
    await dictate();
    expect(args("append_history")[0]?.app).toBeNull();
    expect(seen.pastes).toBe(1);
  });

  it.each(["Thank you.", "ok", "  ", "thanks for watching"])("%j stores nothing and pastes nothing", async (text) => {
    bridge.handle("stop_and_transcribe", () => ({ text, language: "en" }));
    await start();
    await dictate();
    expect(commands()).not.toContain("append_history");
    expect(commands()).not.toContain("paste_text");
    expect(seen.messages).toEqual([{ text: MESSAGES.noSpeech, level: "info" }]);
    expect(overlayStates()).toEqual(["done"]);
  });

  it("a short text with a space goes on", async () => {
    bridge.handle("stop_and_transcribe", () => ({ text: "ok go", language: null }));
    await start();
    await dictate();
    expect(args("paste_text")).toEqual([{ text: "ok go", press: 0 }]);
    expect(args("append_history")[0]).toMatchObject({ language: null, audioPath: null });
  });

  it("a spoken navigation phrase opens the view and stores nothing", async () => {
    bridge.handle("stop_and_transcribe", () => ({ text: "Open   Settings!", language: "en" }));
    await start();
    await dictate();
    expect(routes).toEqual(["settings"]);
    expect(commands()).not.toContain("append_history");
    expect(commands()).not.toContain("paste_text");
    expect(seen.messages).toEqual([{ text: "▸ Voice command — opening settings", level: "info" }]);
    expect(overlayStates()).toEqual(["done"]);
  });

  it("a phrase inside a sentence is dictated", async () => {
    bridge.handle("stop_and_transcribe", () => ({ text: "please open settings", language: "en" }));
    await start();
    await dictate();
    expect(routes).toEqual([]);
    expect(args("paste_text")).toEqual([{ text: "please open settings", press: 0 }]);
  });

  it("two releases of one press transcribe once", async () => {
    await start();
    bridge.emit("recording-started", null);
    bridge.emit("recording-stopped", null);
    bridge.emit("recording-stopped", null);
    await vi.waitFor(() => expect(overlayStates()).toEqual(["done"]));
    await new Promise((r) => setTimeout(r, 50));
    expect(args("stop_and_transcribe")).toHaveLength(1);
    expect(seen.states).toEqual(["recording", "processing", "idle"]);
  });

  it("a release that comes before its start waits for the start", async () => {
    let release: () => void = () => {};
    bridge.handle("start_recording", () => new Promise<null>((r) => (release = () => r(null))));
    await start();
    bridge.emit("recording-started", null);
    bridge.emit("recording-stopped", null);
    await new Promise((r) => setTimeout(r, 30));
    expect(commands()).not.toContain("stop_and_transcribe");
    release();
    await vi.waitFor(() => expect(overlayStates()).toEqual(["done"]));
    expect(seen.pastes).toBe(1);
  });
});

describe("one sentence after another", () => {
  // a transcription the test answers when it likes, by the order of the calls
  function heldTranscriptions() {
    const answers: Array<(text: string) => void> = [];
    bridge.handle("stop_and_transcribe", () => new Promise((r) => answers.push((text) => r({ text, language: "en" }))));
    return answers;
  }

  // a press and its release, then a second press while the first one's transcription is still out
  async function secondPressWhileFirstIsTranscribed(answers: Array<(text: string) => void>) {
    bridge.emit("recording-started", { press: 1 });
    bridge.emit("recording-stopped", { press: 1 });
    await vi.waitFor(() => expect(answers).toHaveLength(1));
    bridge.emit("recording-started", { press: 2 });
    await vi.waitFor(() => expect(args("start_recording")).toHaveLength(2));
  }

  it("a press while the first is written out: both pasted, in the order of the presses", async () => {
    const answers = heldTranscriptions();
    await start();
    await secondPressWhileFirstIsTranscribed(answers);
    bridge.emit("recording-stopped", null);
    await vi.waitFor(() => expect(answers).toHaveLength(2));
    answers[1]?.("the second sentence"); // the second comes back first
    await new Promise((r) => setTimeout(r, 30));
    expect(args("paste_text")).toEqual([]);
    answers[0]?.("the first sentence");
    await vi.waitFor(() => expect(args("paste_text")).toHaveLength(2));
    expect(args("paste_text")).toEqual([
      { text: "the first sentence", press: 1 },
      { text: "the second sentence", press: 2 },
    ]);
    expect(args("append_history").map((a) => a.text)).toEqual(["the first sentence", "the second sentence"]);
    await vi.waitFor(() => expect(seen.states.at(-1)).toBe("idle"));
    expect(commands()).not.toContain("abort_recording");
    // the overlay hears of the newest press only
    expect(overlayStates()).toEqual(["done"]);
    expect(seen.pastes).toBe(2);
  });

  it("a slow session check of the first press holds no newer press: its start goes at once", async () => {
    let session1: () => void = () => {};
    let calls = 0;
    const cb = callbacks();
    cb.getSession = () =>
      ++calls === 1 ? new Promise<FreshSession>((r) => (session1 = () => r(SESSION))) : Promise.resolve(SESSION);
    await start(cb);
    bridge.emit("recording-started", { press: 1 });
    bridge.emit("recording-stopped", null);
    bridge.emit("recording-started", { press: 2 });
    await drain();
    expect(args("start_recording")).toHaveLength(2);
    expect(commands()).not.toContain("stop_and_transcribe");
    expect(args("start_recording").map((a) => a.press)).toEqual([1, 2]);
    expect(seen.states.at(-1)).toBe("recording");
    session1();
    await vi.waitFor(() => expect(args("stop_and_transcribe")).toHaveLength(1));
    bridge.emit("recording-stopped", null);
    await vi.waitFor(() => expect(args("paste_text")).toHaveLength(2));
    expect(args("stop_and_transcribe").map((a) => a.press)).toEqual([1, 2]);
    expect(args("paste_text").map((a) => a.press)).toEqual([1, 2]);
  });

  it("the first's failure while the second is held neither ends the second's recording nor tells the overlay", async () => {
    const answers = heldTranscriptions();
    let pastes = 0;
    bridge.handle("paste_text", () => {
      if (++pastes === 1) throw "The application in front did not take the text within 1.5 seconds";
      return null;
    });
    await start();
    await secondPressWhileFirstIsTranscribed(answers);
    answers[0]?.("the first sentence");
    await vi.waitFor(() => expect(seen.messages).toHaveLength(1));
    expect(seen.messages[0]?.text).toBe(
      MESSAGES.notPasted + "The application in front did not take the text within 1.5 seconds",
    );
    // the first press's record ends; the second's recording goes on
    expect(args("abort_recording")).toEqual([{ press: 1 }]);
    expect(overlayStates()).toEqual([]);
    expect(seen.states.at(-1)).toBe("recording");
    bridge.emit("recording-stopped", null);
    await vi.waitFor(() => expect(answers).toHaveLength(2));
    answers[1]?.("the second sentence");
    await vi.waitFor(() => expect(overlayStates()).toEqual(["done"]));
    expect(args("paste_text").map((a) => a.text)).toEqual(["the first sentence", "the second sentence"]);
    expect(args("append_history").map((a) => a.text)).toEqual(["the first sentence", "the second sentence"]);
    expect(seen.states.at(-1)).toBe("idle");
  });
});

describe("press scenarios", () => {
  const SENTENCES = ["the first sentence", "the second sentence", "the third sentence"];

  it.each([
    // what goes wrong with the middle press, and the order its transcriptions come back in
    { fault: "its microphone does not start", answered: [3, 1] },
    { fault: "nobody is signed in any more", answered: [3, 1] },
    { fault: "its transcription fails", answered: [3, 2, 1] },
    { fault: "its transcription fails", answered: [2, 3, 1] },
    { fault: "its paste fails", answered: [3, 2, 1] },
  ])("the middle of three presses fails ($fault, answers $answered): the others paste in order, one at a time", async ({
    fault,
    answered,
  }) => {
    let starts = 0;
    bridge.handle("start_recording", () => {
      if (fault === "its microphone does not start" && ++starts === 2) throw "No microphone found.";
      return null;
    });
    let sessions = 0;
    const cb = callbacks();
    cb.getSession = async () => (fault === "nobody is signed in any more" && ++sessions === 2 ? null : SESSION);
    bridge.handle("take_failed_dictation_audio", () => null);
    const transcriptions = hold("stop_and_transcribe");
    const pastes = holdPastes();
    await start(cb);

    // the presses one after another; each has reached its transcription, or its end, before the next
    for (const n of [1, 2, 3]) {
      bridge.emit("recording-started", { press: n });
      bridge.emit("recording-stopped", null);
      await vi.waitFor(() => expect(transcriptions.length + seen.messages.length).toBe(n));
    }
    const transcribed = transcriptions.length === 3 ? [1, 2, 3] : [1, 3];
    for (const n of answered) {
      const call = transcriptions[transcribed.indexOf(n)]!;
      await drain();
      if (n === 2 && fault === "its transcription fails") call.fail("Server error 502");
      else call.answer({ text: SENTENCES[n - 1], language: "en" });
    }
    const pasted = fault === "its paste fails" ? SENTENCES : [SENTENCES[0], SENTENCES[2]];
    await answerPastes(pastes.held, pasted.length, SENTENCES[1]);

    await vi.waitFor(() => expect(seen.states.at(-1)).toBe("idle"));
    expect(pastes.held.map((p) => p.args.text)).toEqual(pasted);
    expect(pastes.count.most).toBe(1);
    expect(seen.pastes).toBe(2);
    expect(seen.messages).toHaveLength(1);
    expect(overlayStates().at(-1)).toBe("done");
  });

  it("each press's calls carry that press, so each sentence goes to the window in front at its own press", async () => {
    const windows: Record<number, string> = { 41: "chromium", 42: "mousepad" };
    bridge.handle("get_last_foreground_app", (a) => windows[Number(a.press)] ?? "the newest window");
    const transcriptions = hold("stop_and_transcribe");
    await start();
    bridge.emit("recording-started", { press: 41 });
    bridge.emit("recording-stopped", null);
    await vi.waitFor(() => expect(transcriptions).toHaveLength(1));
    bridge.emit("recording-started", { press: 42 });
    bridge.emit("recording-stopped", null);
    await vi.waitFor(() => expect(transcriptions).toHaveLength(2));
    transcriptions[1]!.answer({ text: SENTENCES[1], language: "en" });
    transcriptions[0]!.answer({ text: SENTENCES[0], language: "en" });
    await vi.waitFor(() => expect(seen.pastes).toBe(2));

    expect(args("start_recording")).toEqual([
      { deviceIndex: null, press: 41 },
      { deviceIndex: null, press: 42 },
    ]);
    expect(args("get_last_foreground_app")).toEqual([{ press: 41 }, { press: 42 }]);
    expect(transcriptions.map((t) => t.args.press)).toEqual([41, 42]);
    expect(args("append_history").map((a) => a.app)).toEqual(["chromium", "mousepad"]);
    expect(commands()).not.toContain("restore_foreground_window");  // the paste brings its window forward
    expect(args("paste_text")).toEqual([
      { text: SENTENCES[0], press: 41 },
      { text: SENTENCES[1], press: 42 },
    ]);
  });

  it("an older press that pastes after a newer one began is named as the paste's press (Redo undoes in its window)", async () => {
    const answers = hold("stop_and_transcribe");
    await start();
    bridge.emit("recording-started", { press: 1 });
    bridge.emit("recording-stopped", null);
    await vi.waitFor(() => expect(answers).toHaveLength(1));
    bridge.emit("recording-started", { press: 2 });
    bridge.emit("recording-stopped", null);
    await vi.waitFor(() => expect(answers).toHaveLength(2));
    answers[0]!.answer({ text: SENTENCES[0], language: "en" });
    await vi.waitFor(() => expect(seen.pastes).toBe(1));
    // the newer press heard nothing
    answers[1]!.answer({ text: "", language: "en" });
    await vi.waitFor(() => expect(seen.states.at(-1)).toBe("idle"));
    expect(seen.pastedBy).toEqual([1]);
  });

  it.each([
    [{ press: 7 }, { press: 7 }],
    [null, { press: 0 }],
    [{}, { press: 0 }],
    [{ press: 0 }, { press: 0 }],
    [{ press: -2 }, { press: 0 }],
    [{ press: 2.5 }, { press: 0 }],
    [{ press: "7" }, { press: 0 }],
  ])("a press announced as %j is named to the back end as %j", async (payload, named) => {
    await start();
    bridge.emit("recording-started", payload);
    bridge.emit("recording-stopped", null);
    await vi.waitFor(() => expect(seen.pastes).toBe(1));
    expect(args("start_recording")).toEqual([{ deviceIndex: null, ...named }]);
    expect(args("get_last_foreground_app")).toEqual([named]);
    expect(args("paste_text")).toEqual([{ text: "Hello there, world.", ...named }]);
  });

  const MIC_LOST = "Microphone permission revoked";
  const NO_MIC = "No microphone found.";
  it("a microphone error while the start is out, the start then failing: one message, the overlay on error", async () => {
    const startCall = hold("start_recording");
    await start();
    bridge.emit("recording-started", { press: 3 });
    await vi.waitFor(() => expect(startCall).toHaveLength(1));
    bridge.emit("capture-error", { capture_id: "dictation", code: "device_lost", message: MIC_LOST });
    bridge.emit("recording-stopped", null);
    await drain();
    startCall[0]!.fail(NO_MIC);
    await drain();

    expect(overlayStates()).toEqual(["error"]);
    expect(logLines()).toEqual([]);
    expect(seen.messages).toEqual([{ text: MESSAGES.micStart + NO_MIC, level: "error" }]);
    expect(commands()).not.toContain("abort_recording");
    expect(commands()).not.toContain("stop_and_transcribe");
    expect(seen.states).toEqual(["recording", "idle"]);
  });

  describe("a microphone lost while the key is held", () => {
    const MIC_MESSAGE = { text: MIC_LOST, level: "error", action: "permissions" };
    const lose = async (c: { startHeld?: boolean; releaseAfterNotice?: boolean } = {}) => {
      const startCall = c.startHeld ? hold("start_recording") : null;
      await start();
      bridge.emit("recording-started", { press: 3 });
      await vi.waitFor(() => expect(args("start_recording")).toHaveLength(1));
      bridge.emit("capture-error", { capture_id: "meeting-1", code: "x", message: "ignored" });
      bridge.emit("capture-error", { capture_id: "dictation", code: "device_lost", message: MIC_LOST });
      await drain();
      startCall?.[0]!.answer();
      if (c.releaseAfterNotice) {
        await vi.waitFor(() => expect(overlayStates()).toContain("mic-error"));
        bridge.emit("recording-stopped", null);
      }
    };

    it.each([
      { when: "its start had succeeded", startHeld: false, releaseAfterNotice: false },
      { when: "its start was still out", startHeld: true, releaseAfterNotice: false },
      { when: "the key goes up after the notice", startHeld: false, releaseAfterNotice: true },
    ])("$when: what was said before is written out and pasted, the overlay says the microphone stopped", async (c) => {
      await lose(c);
      await vi.waitFor(() => expect(seen.pastes).toBe(1));
      await vi.waitFor(() => expect(seen.states.at(-1)).toBe("idle"));
      await drain();
      // once, for its own press: the release after the failure stops nothing more
      expect(args("stop_and_transcribe").map((a) => a.press)).toEqual([3]);
      expect(args("paste_text")).toEqual([{ text: "Hello there, world.", press: 3 }]);
      expect(args("append_history")).toHaveLength(1);
      expect(commands()).not.toContain("abort_recording");
      expect(seen.messages).toEqual([MIC_MESSAGE]);
      expect(overlayStates()[0]).toBe("mic-error");
      expect(overlayStates().at(-1)).toBe("done");
      expect(overlayStates()).not.toContain("error");
      expect(logLines()).toEqual(["[pipeline] microphone-failed: the recording so far is kept"]);
    });

    it.each([
      ["nothing was said before it", () => ({ text: "", language: "en" })],
      ["nothing reached the recorder", () => Promise.reject("no-signal")],
      ["too little was recorded", () => Promise.reject("Recording too short")],
    ])("%s: its message stays the only one, the overlay keeps saying so", async (_what, answer) => {
      bridge.handle("take_failed_dictation_audio", () => null);
      bridge.handle("stop_and_transcribe", answer);
      await lose();
      await vi.waitFor(() => expect(seen.states.at(-1)).toBe("idle"));
      await drain();
      expect(seen.messages).toEqual([MIC_MESSAGE]);
      expect(overlayStates()).toEqual(["mic-error"]);
      expect(commands()).not.toContain("paste_text");
    });

    it("a failed transcription of what was kept offers Try again, and the overlay still says the microphone stopped", async () => {
      bridge.handle("stop_and_transcribe", () => Promise.reject("Could not connect to server"));
      bridge.handle("take_failed_dictation_audio", () => "/rec/3.wav");
      await lose();
      await vi.waitFor(() => expect(seen.messages).toHaveLength(2));
      expect(seen.messages[0]).toEqual(MIC_MESSAGE);
      expect(seen.messages[1]?.text).toBe("⚠️ Could not connect to server");
      expect(seen.messages[1]?.recording).toBeDefined();
      await drain();
      expect(overlayStates()).toEqual(["mic-error"]);
    });
  });

  describe("Try again on a failed press", () => {
    it.each([
      // what happens after the first press failed, in order; the held transcriptions are then answered last first
      { steps: ["retry", "press"], pasted: ["Said again.", "the next sentence"] },
      { steps: ["press", "retry"], pasted: ["the next sentence", "Said again."] },
    ])("$steps: pasted in that order, never beside the other", async ({ steps, pasted }) => {
      let transcriptions = 0;
      // the retry's transcription and the next press's, held together in the order sent
      const next = hold("retry_dictation_audio");
      bridge.handle("stop_and_transcribe", (a) => {
        if (++transcriptions === 1) throw "Could not connect to server";
        return new Promise((resolve, reject) => next.push({ args: a, answer: resolve, fail: reject }));
      });
      bridge.handle("take_failed_dictation_audio", () => "/rec/1.wav");
      const pastes = holdPastes();
      await start();
      bridge.emit("recording-started", { press: 1 });
      bridge.emit("recording-stopped", null);
      await vi.waitFor(() => expect(seen.messages).toHaveLength(1));
      const kept = seen.messages[0]!.recording!;

      const texts: string[] = [];
      for (const step of steps) {
        if (step === "retry") {
          kept.retry();
          texts.push("Said again.");
        } else {
          bridge.emit("recording-started", { press: 2 });
          bridge.emit("recording-stopped", null);
          texts.push("the next sentence");
        }
        await vi.waitFor(() => expect(next).toHaveLength(texts.length));
      }
      for (let i = next.length - 1; i >= 0; i--) {
        await drain();
        next[i]!.answer({ text: texts[i], language: "en" });
      }
      await answerPastes(pastes.held, 2);

      await vi.waitFor(() => expect(seen.pastes).toBe(2));
      expect(pastes.held.map((p) => p.args.text)).toEqual(pasted);
      expect(pastes.count.most).toBe(1);
      // the retry pastes into the window of its own press
      const retried = pastes.held.find((p) => p.args.text === "Said again.");
      expect(retried?.args.press).toBe(1);
      await vi.waitFor(() => expect(seen.states.at(-1)).toBe("idle"));
    });
  });
});

describe("the time limit", () => {
  it("a stop by the limit tells the user what came after was not recorded, and the dictation goes on", async () => {
    await start();
    bridge.emit("recording-started", { press: 5 });
    // the back end's limit, then the recorder's own at the same moment: one stop, one message
    bridge.emit("recording-stopped", { press: 5, limit: true });
    bridge.emit("recording-stopped", { limit: true });
    await vi.waitFor(() => expect(seen.pastes).toBe(1));
    await vi.waitFor(() => expect(seen.states.at(-1)).toBe("idle"));
    expect(seen.messages).toEqual([{ text: MESSAGES.limit, level: "warning" }]);
    expect(MESSAGES.limit).toMatch(/2-minute limit.*not recorded/);
    expect(args("stop_and_transcribe")).toHaveLength(1);
    expect(args("paste_text")).toEqual([{ text: "Hello there, world.", press: 5 }]);
    expect(overlayStates()).toEqual(["done"]);
  });

  it("the limit's stop of a press that comes after the next press began stops that press, not the next", async () => {
    await start();
    bridge.emit("recording-started", { press: 6 });
    bridge.emit("recording-stopped", { press: 6 });
    await vi.waitFor(() => expect(args("stop_and_transcribe")).toHaveLength(1));
    bridge.emit("recording-started", { press: 7 });
    await vi.waitFor(() => expect(args("start_recording")).toHaveLength(2));
    // press 6's late stop by the limit, and a stop naming a press nobody knows
    bridge.emit("recording-stopped", { press: 6, limit: true });
    bridge.emit("recording-stopped", { press: 99 });
    await vi.waitFor(() => expect(seen.pastes).toBe(1));
    await drain();
    // press 7 still records: it was not written out
    expect(args("stop_and_transcribe").map((a) => a.press)).toEqual([6]);
    expect(seen.states.at(-1)).toBe("recording");
    bridge.emit("recording-stopped", { press: 7 });
    await vi.waitFor(() => expect(seen.pastes).toBe(2));
    expect(args("stop_and_transcribe").map((a) => a.press)).toEqual([6, 7]);
  });

  it("a release says nothing of the limit", async () => {
    await start();
    await dictate();
    expect(seen.messages).toEqual([]);
  });
});

describe("ways out", () => {
  it("a microphone that does not start: a message at once, and at release a bail without a second one", async () => {
    bridge.handle("start_recording", () => {
      throw "No microphone found. Please connect a microphone and try again.";
    });
    await start();
    bridge.emit("recording-started", null);
    await vi.waitFor(() => expect(seen.messages).toHaveLength(1));
    expect(seen.messages[0]).toEqual({
      text: "Couldn't start microphone capture: No microphone found. Please connect a microphone and try again.",
      level: "error",
    });
    expect(overlayStates()).toEqual(["error"]);
    bridge.emit("recording-stopped", null);
    await vi.waitFor(() => expect(overlayStates()).toEqual(["error", "done"]));
    expect(seen.messages).toHaveLength(1);
    expect(commands()).toContain("abort_recording");
    expect(commands()).not.toContain("stop_and_transcribe");
    expect(logLines()).toContain("[pipeline] bail: start_recording never succeeded (mic error)");
    expect(seen.states).toEqual(["recording", "idle", "processing", "idle"]);
  });

  it("a release while signed out asks to sign in and tells the overlay done", async () => {
    session = null;
    await start();
    await dictate();
    expect(seen.messages).toEqual([{ text: MESSAGES.notSignedIn, level: "warning" }]);
    expect(overlayStates()).toEqual(["done"]);
    expect(commands()).toContain("abort_recording");
    expect(commands()).not.toContain("stop_and_transcribe");
    expect(logLines()).toEqual(["[pipeline] bail: no active session"]);
  });

  it.each([
    ["stop_and_transcribe", "no-signal", "transcription", { text: MESSAGES.noSignal, level: "warning", action: "permissions" }],
    ["stop_and_transcribe", "session-expired", "transcription", { text: MESSAGES.sessionExpired, level: "warning", action: "sign-in" }],
    ["stop_and_transcribe", "too short", "transcription", { text: MESSAGES.holdLonger, level: "info" }],
    ["stop_and_transcribe", "Server error 502", "transcription", { text: "⚠️ Server error 502", level: "error" }],
    ["append_history", "Could not write settings: disk full", "saving history", { text: "⚠️ Could not write settings: disk full", level: "error" }],
    ["paste_text", "Keyboard shortcut task was cancelled", "pasting", { text: `${MESSAGES.notPasted}Keyboard shortcut task was cancelled`, level: "error" }],
  ])("%s failing with %j reports one message and tells the overlay error", async (cmd, e, stage, message) => {
    bridge.handle(cmd, () => {
      throw e;
    });
    await start();
    await dictate();
    expect(seen.messages).toEqual([message]);
    expect(overlayStates()).toEqual(["error"]);
    expect(logLines()).toEqual([`[pipeline] ${stage} failed: ${e}`]);
    expect(args("abort_recording")).toHaveLength(1);
    expect(seen.pastes).toBe(0);
    // the history was stored before a failed paste; the transcript was reported then
    expect(seen.transcripts.length).toBe(stage === "pasting" || stage === "restoring target" ? 1 : 0);
  });

  describe("a failed transcription's kept recording", () => {
    const CANNOT_CONNECT = "Could not connect to server — check your connection";
    const failing = () =>
      bridge.handle("stop_and_transcribe", () => {
        throw CANNOT_CONNECT;
      });
    const retried = () => bridge.calls.filter((c) => c.cmd === "retry_dictation_audio").length;

    it("Try again after a newer press asks for and pastes into the failed press's own record", async () => {
      let transcriptions = 0;
      bridge.handle("stop_and_transcribe", () => {
        if (++transcriptions === 1) throw CANNOT_CONNECT;
        return { text: "the newer sentence", language: "en" };
      });
      bridge.handle("take_failed_dictation_audio", (a) => (a.press === 5 ? "/rec/5.wav" : null));
      await start();
      bridge.emit("recording-started", { press: 5 });
      bridge.emit("recording-stopped", { press: 5 });
      await vi.waitFor(() => expect(seen.messages).toHaveLength(1));
      bridge.emit("recording-started", { press: 6 });
      bridge.emit("recording-stopped", { press: 6 });
      await vi.waitFor(() => expect(seen.pastes).toBe(1));
      bridge.handle("retry_dictation_audio", () => ({ text: "the older sentence", language: "en" }));
      seen.messages[0]!.recording!.retry();
      await vi.waitFor(() => expect(seen.pastes).toBe(2));
      expect(args("take_failed_dictation_audio")).toEqual([{ press: 5 }]);
      expect(args("retry_dictation_audio").map((a) => a.audioPath)).toEqual(["/rec/5.wav"]);
      expect(args("paste_text")).toEqual([
        { text: "the newer sentence", press: 6 },
        { text: "the older sentence", press: 5 },
      ]);
    });

    it("is offered with the real error, and Try again transcribes it, stores it and pastes it", async () => {
      failing();
      bridge.handle("take_failed_dictation_audio", () => "/rec/1.wav");
      foreground = "Microsoft Word";
      options = { ...options, style: "professional" };
      await start();
      await dictate();
      expect(seen.messages).toHaveLength(1);
      const message = seen.messages[0]!;
      expect(message.text).toBe(`⚠️ ${CANNOT_CONNECT}`);
      expect(message.level).toBe("error");
      expect(message.recording).toBeDefined();
      expect(overlayStates()).toEqual(["error"]); // the overlay keeps its one error label
      expect(seen.pastes).toBe(0);

      bridge.handle("retry_dictation_audio", () => ({ text: " Said once, heard twice. ", language: "en" }));
      message.recording!.retry();
      await vi.waitFor(() => expect(seen.pastes).toBe(1));
      expect(args("retry_dictation_audio")).toEqual([
        {
          audioPath: "/rec/1.wav",
          email: "ada@example.org",
          token: "token-1",
          style: "professional",
          translateToEn: false,
          customVocabulary: ["Zandorvine"],
          voiceCommands: false,
          keepAudio: true,
        },
      ]);
      expect(args("append_history").at(-1)).toMatchObject({ text: "Said once, heard twice.", app: "Microsoft Word" });
      expect(args("paste_text")).toEqual([{ text: "Said once, heard twice.", press: 0 }]);
      expect(args("take_failed_dictation_audio")).toEqual([{ press: 0 }]);
      expect(seen.states.slice(-2)).toEqual(["processing", "idle"]);
      expect(overlayStates()).toEqual(["error"]); // the retry runs from the main window: no overlay notice
      // one try per offer; a dismissal after it keeps the transcribed recording's fate to the back end
      message.recording!.retry();
      message.recording!.discard();
      await new Promise((r) => setTimeout(r, 10));
      expect(retried()).toBe(1);
      expect(commands()).not.toContain("discard_dictation_audio");
    });

    it("is offered again when the retry fails, and a dismissal lets it go once", async () => {
      failing();
      bridge.handle("take_failed_dictation_audio", () => "/rec/2.wav");
      bridge.handle("retry_dictation_audio", () => {
        throw "session-expired";
      });
      bridge.handle("discard_dictation_audio", () => null);
      await start();
      await dictate();
      seen.messages[0]!.recording!.retry();
      await vi.waitFor(() => expect(seen.messages).toHaveLength(2));
      expect(seen.messages[1]).toMatchObject({ text: MESSAGES.sessionExpired, level: "warning" });
      expect(logLines()).toContain("[pipeline] retry transcription failed: session-expired");
      const again = seen.messages[1]!.recording!;
      again.discard();
      again.discard();
      again.retry();
      await vi.waitFor(() => expect(args("discard_dictation_audio")).toEqual([{ audioPath: "/rec/2.wav" }]));
      expect(retried()).toBe(1);
    });

    it.each([
      ["the back end kept nothing", () => bridge.handle("take_failed_dictation_audio", () => null)],
      [
        "the back end cannot say",
        () =>
          bridge.handle("take_failed_dictation_audio", () => {
            throw "down";
          }),
      ],
    ])("is not offered when %s", async (_, setUp) => {
      failing();
      setUp();
      await start();
      await dictate();
      expect(seen.messages).toEqual([{ text: `⚠️ ${CANNOT_CONNECT}`, level: "error" }]);
    });

    it("is not asked for when the paste failed after a transcription", async () => {
      bridge.handle("paste_text", () => {
        throw "no target";
      });
      await start();
      await dictate();
      expect(commands()).not.toContain("take_failed_dictation_audio");
      expect(seen.messages[0]?.recording).toBeUndefined();
    });
  });

  it("failures of the overlay notice, the abort and the log produce no messages", async () => {
    session = null;
    for (const cmd of ["notify_overlay", "abort_recording", "frontend_log"]) {
      bridge.handle(cmd, () => {
        throw "down";
      });
    }
    await start();
    await dictate();
    expect(seen.messages).toEqual([{ text: MESSAGES.notSignedIn, level: "warning" }]);
  });

  it("the returned call removes the three subscriptions", async () => {
    await start();
    expect([...bridge.subscriptions.values()].sort()).toEqual(["capture-error", "recording-started", "recording-stopped"]);
    stop();
    await vi.waitFor(() => expect(bridge.subscriptions.size).toBe(0));
    bridge.emit("recording-started", null);
    await new Promise((r) => setTimeout(r, 10));
    expect(commands()).toEqual([]);
  });
});

describe("the dictation shortcut while nobody is signed in", () => {
  it("ends at the press: no recording, the overlay's error state, a log line and a sign-in message", async () => {
    const messages: DictationMessage[] = [];
    stop = createSignedOutGuard((m) => messages.push(m));
    await vi.waitFor(() => expect(bridge.subscriptions.size).toBe(2));
    await import("../lib/bridge").then((b) => b.ready());

    bridge.emit("recording-started", null);
    await vi.waitFor(() => expect(overlayStates()).toEqual(["error"]));
    expect(messages).toEqual([{ text: MESSAGES.notSignedIn, level: "warning" }]);
    expect(commands()).toEqual(["frontend_log", "abort_recording", "notify_overlay"]);
    expect(logLines()).toEqual(["[pipeline] bail: dictation shortcut while signed out"]);

    // the release turned the overlay to "Writing…" in the back end: it goes back to the error state
    bridge.emit("recording-stopped", null);
    await vi.waitFor(() => expect(overlayStates()).toEqual(["error", "error"]));
    expect(messages).toHaveLength(1);
    expect(commands()).not.toContain("start_recording");
    expect(commands()).not.toContain("stop_and_transcribe");

    stop();
    await vi.waitFor(() => expect(bridge.subscriptions.size).toBe(0));
  });
});
