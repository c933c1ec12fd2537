// The meetings screen's model driven without React: the fake bridge plays the back end, the fake hosted
// client the hosted tables.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { FreshSession } from "../auth/session";
import { CAPTURE_LOST } from "../lib/capture";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { fakeHosted } from "../test/fakeHosted";

const hosted = fakeHosted();
vi.mock("../lib/hostedClient", () => ({ hostedClient: async () => hosted.client }));
let session: FreshSession | null;
vi.mock("../auth/session", () => ({ getFreshSession: async () => session }));

import { MeetingsModel } from "./model";

const ID = "4f9c2d1e-0000-4000-8000-000000000002";
const CAPTURE = { meeting_id: ID, wav_path: `/m/${ID}.wav`, duration_secs: 42, candidate_wav_path: null };

let bridge: FakeBridge;
let model: MeetingsModel;
const callsOf = (cmd: string) => bridge.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const until = async (done: () => boolean) => {
  await vi.waitFor(() => expect(done()).toBe(true), { timeout: 10_000 });
};

beforeEach(() => {
  session = { accessToken: "tok", user: { id: "u1", email: "ada@example.com" } } as FreshSession;
  hosted.reset();
  hosted.respond(() => ({ data: null }));
  bridge = installFakeBridge();
  bridge.handle("get_meetings", () => []);
  bridge.handle("start_meeting_capture", () => ID);
  bridge.handle("verify_capture_ready", () => null);
  bridge.handle("stop_meeting_capture", () => CAPTURE);
  bridge.handle("get_meeting", () => ({ meeting_id: ID, title: "Sync" }));
  vi.stubGlobal("fetch", async () => new Response("{}", { status: 202 }));
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "info").mockImplementation(() => {});
  model = new MeetingsModel(() => 1_000);
});

afterEach(() => {
  model.dispose();
  bridge.uninstall();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("the meetings model", () => {
  it("starts a capture for the signed-in identity and records from the moment it is verified", async () => {
    await model.start();
    expect(callsOf("start_meeting_capture")).toEqual([{ deviceIndex: null, email: "ada@example.com", token: "tok" }]);
    expect(callsOf("verify_capture_ready")).toEqual([{ captureId: ID }]);
    expect(model.state).toMatchObject({ phase: "capturing", startedAt: 1_000, error: null });
  });

  it("fails a start whose capture broke while it was checked, and leaves the stop to the capture error", async () => {
    let verified: (v: null) => void = () => {};
    bridge.handle("verify_capture_ready", () => new Promise((resolve) => (verified = resolve)));
    const starting = model.start();
    await until(() => callsOf("verify_capture_ready").length === 1);
    model.captureError({ capture_id: ID, code: "system_audio_failed", message: "System audio stopped." });
    expect(model.state.error).toBe("System audio stopped.");
    verified(null);
    await starting;
    expect(model.state).toMatchObject({ phase: "idle", error: CAPTURE_LOST });
    // one stop: the capture error's, which answers what was recorded for processing
    expect(callsOf("stop_meeting_capture")).toEqual([{ captureId: ID }]);
    await until(() => model.state.broken !== null);
    expect(model.state.broken?.result).toEqual(CAPTURE);
  });

  it("ignores the capture errors of other captures, and those of its own once it is stopped", async () => {
    await model.start();
    model.captureError({ capture_id: "dictation", code: "microphone_failed", message: "other" });
    expect(model.state).toMatchObject({ phase: "capturing", error: null });
    bridge.handle("transcribe_meeting", () => new Promise(() => {}));
    void model.stop();
    await until(() => model.state.phase === "transcribing");
    model.captureError({ capture_id: ID, code: "system_audio_failed", message: "late" });
    expect(model.state.error).toBeNull();
    expect(callsOf("stop_meeting_capture")).toHaveLength(1);
  });

  it("names speakers from what they say, never over a name the user typed", async () => {
    await model.start();
    model.speakers({ detected: [1, 0], active: [1] });
    model.speakers({ detected: [0, 1, 2], active: [] });
    expect(model.state.firstSeen).toEqual([1, 0, 2]);
    model.nameSpeaker(1, "Bo");
    for (const [speaker, text] of [[0, "Hi, I'm Dana"], [0, "as I said, I'm Dana"], [1, "I'm Carl"], [1, "I'm Carl"]] as const) {
      model.transcriptChunk({ speaker, text });
    }
    expect(model.state.speakerNames).toEqual({ "0": "Dana", "1": "Bo" });
  });

  // a row still "pending" says its write-ups were never asked for, unless this run asked or is about to
  it("knows which uploads it asked the service to write: its own, and those it asked again for", async () => {
    hosted.respond((q) => (q.steps.some(([m]) => m === "insert") ? { data: { id: "h-after-stop" } } : { data: null }));
    bridge.handle("transcribe_meeting", () => ({ meeting_id: ID, title: "Sync", utterances: [] }));
    bridge.handle("cleanup_meeting_wav", () => null);
    let requested: (v: Response) => void = () => {};
    vi.stubGlobal("fetch", () => new Promise<Response>((resolve) => (requested = resolve)));
    await model.start();
    await model.stop();
    // uploaded, its processing request not answered yet: already counted as asked
    await until(() => model.wasAsked("h-after-stop"));
    requested(new Response("{}", { status: 202 }));

    expect(model.wasAsked("h-earlier-run")).toBe(false);
    vi.stubGlobal("fetch", async () => new Response("{}", { status: 202 }));
    expect(await model.askAgain("h-earlier-run")).toBe(true);
    expect(model.wasAsked("h-earlier-run")).toBe(true);
    session = null;
    expect(await model.askAgain("h-nobody")).toBe(false);
    expect(model.wasAsked("h-nobody")).toBe(false);
  });

  it("opens a recap with its record, and closes it again on a record that cannot be read", async () => {
    await model.openRecap(ID);
    expect(model.state).toMatchObject({ openId: ID, record: { meeting_id: ID, title: "Sync" }, loadingId: null });
    bridge.handle("get_meeting", () => {
      throw "Failed to parse meeting: bad";
    });
    await model.openRecap("other");
    expect(model.state).toMatchObject({ openId: null, error: "Failed to parse meeting: bad", loadingId: null });
  });
});
