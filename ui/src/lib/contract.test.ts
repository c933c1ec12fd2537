// The page contract as the type check sees it: each @ts-expect-error below is a call, or a read of an
// answer or a payload, the back end's tables do not allow, and tsc (tests/ui.sh, and the application build for the pages) fails if one of them
// stops being an error. At run time the calls go to the fake bridge.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { COMMANDS, emit, EVENTS, invoke, listen } from "./bridge";

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge({ label: "main" });
});
afterEach(() => bridge.uninstall());

describe("the page contract", () => {
  it("lists the back end's commands with their windows, and its events", () => {
    expect(COMMANDS.save_config).toEqual({ access: "labels", windows: ["main"] });
    expect(COMMANDS.load_config.windows).toEqual(["main", "copilot"]);
    expect(COMMANDS.transcribe.access).toBe("main_then_copilot");
    expect(COMMANDS.ask_copilot).toEqual({ access: "main_then_copilot", windows: [] });
    expect(EVENTS["oauth-error"].windows).toEqual(["main"]);
    expect(EVENTS["recording-started"].windows).toEqual([]);
  });

  it("passes typed arguments through unchanged", async () => {
    bridge.handle("get_vandu_history", (args) => args);
    await expect(invoke("get_vandu_history", { weeks: 8 })).resolves.toEqual({ weeks: 8 });
    await expect(invoke("get_vandu_history")).resolves.toEqual({});
  });

  it("refuses, at type-check time, what the tables do not have", async () => {
    const refusals = [
      // @ts-expect-error a command the back end does not have
      () => invoke("get_histories"),
      // @ts-expect-error a key the command does not take
      () => invoke("get_vandu_history", { week: 8 }),
      // @ts-expect-error a value of the wrong JSON type
      () => invoke("set_stealth_mode", { enabled: "yes" }),
      // @ts-expect-error a required key left out
      () => invoke("paste_text", {}),
      // @ts-expect-error a required argument record left out
      () => invoke("set_hotkey"),
      // @ts-expect-error an event no table lists
      () => listen("recording-begun", () => {}),
      // @ts-expect-error an event no table lists
      () => emit("theme-change", "dark"),
    ];
    expect(refusals).toHaveLength(7);
  });

  it("types each answer and payload as its row declares, and refuses other reads at type-check time", async () => {
    bridge.handle("stop_meeting_capture", () => ({ meeting_id: "m1", wav_path: "/m1.wav", duration_secs: 2, candidate_wav_path: null }));
    const result = await invoke("stop_meeting_capture", { captureId: "m1" });
    const seconds: number = result.duration_secs;
    expect(seconds).toBe(2);
    const payloads: string[] = [];
    await listen("capture-error", (e) => payloads.push(e.payload.message));
    const refusals = [
      // @ts-expect-error a field the answer does not carry
      () => result.wavPath,
      // @ts-expect-error an answer field read as another type
      (): number => result.meeting_id,
      // @ts-expect-error a text answer read as a record
      async () => (await invoke("start_meeting_capture", { deviceIndex: null, email: "a@b.c", token: "t" })).meeting_id,
      // @ts-expect-error a field the payload does not carry
      () => listen("meeting-transcript-chunk", (e) => e.payload.speakerName),
      // @ts-expect-error a payload of the wrong shape
      () => emit("copilot-project-sync", { ready: "yes" }),
    ];
    expect(refusals).toHaveLength(5);
  });
});
