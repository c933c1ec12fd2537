import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { FreshSession } from "../auth/session";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { fakeHosted } from "../test/fakeHosted";

const hosted = fakeHosted();
vi.mock("../lib/hostedClient", () => ({ hostedClient: async () => hosted.client }));

import {
  processStoppedCapture,
  SESSION_EXPIRED,
  SUMMARY_MISSING,
  TAKING_LONGER,
  type StopHooks,
  type StopInputs,
} from "./afterStop";
import type { MeetingRecord } from "./text";

/** A whole 16 kHz mono WAV of `n` samples at `level`, base64. */
function wavB64(level: number, n = 64): string {
  const bytes = new Uint8Array(44 + n * 2);
  const view = new DataView(bytes.buffer);
  for (let i = 0; i < n; i++) view.setInt16(44 + i * 2, i % 2 ? level : -level, true);
  return btoa(String.fromCharCode(...bytes));
}

const ID = "4f9c2d1e-0000-4000-8000-000000000001";
const SYSTEM = `/m/${ID}.wav`;
const MIC = `/m/candidate-${ID}.wav`;
const MIX = `/m/mix-${ID}.wav`;
const session: FreshSession = { accessToken: "tok", refreshToken: "r", user: { id: "user-1", email: "ada@example.com" } };

const utterances = [
  { speaker: 0, text: "hello", start: 0, end: 3 },
  { speaker: 1, text: "hi", start: 3, end: 6 },
];
const summary: MeetingRecord = {
  meeting_id: ID,
  title: "Sync",
  summary: "S",
  transcript: "hello hi",
  capture_audio_path: MIX,
  utterances,
  speaker_names: {},
  duration_secs: 6,
  timestamp: "2026-03-03T09:05:00+00:00",
  suggested_speaker_names: { "0": "Guessed Zero", "1": "Guessed One" },
};

let bridge: FakeBridge;
let fetches: Array<{ url: string; init: RequestInit }>;
let voiceAnswer: { status: number; body: unknown };
let errors: string[];
let lists: number;
let marks: Array<[string, boolean]>;
let background: Promise<void> | null;

function hooks(over: Partial<StopHooks> = {}): StopHooks {
  return {
    session: async () => session,
    showError: (t) => errors.push(t),
    reloadList: () => lists++,
    uploaded: () => {},
    identifying: (id, on) => marks.push([id, on]),
    background: (w) => (background = w),
    ...over,
  };
}

function inputs(over: Partial<StopInputs> = {}): StopInputs {
  return {
    capture: { meeting_id: ID, wav_path: SYSTEM, duration_secs: 6, candidate_wav_path: MIC },
    speakerNames: {},
    meetingName: "",
    meetingContext: "",
    userId: "user-1",
    coach: { profession: "Engineer", about_me: "" },
    ...over,
  };
}

const callsOf = (cmd: string) => bridge.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

beforeEach(() => {
  bridge = installFakeBridge();
  hosted.reset();
  hosted.respond((q) => (q.steps.some(([m]) => m === "insert") ? { data: { id: "h-9" } } : { data: null }));
  errors = [];
  lists = 0;
  marks = [];
  background = null;
  fetches = [];
  voiceAnswer = { status: 200, body: { success: true, speakers: [] } };
  vi.stubGlobal("fetch", async (url: string, init: RequestInit) => {
    fetches.push({ url, init });
    if (url.endsWith("/speaker-embed")) return new Response(JSON.stringify(voiceAnswer.body), { status: voiceAnswer.status });
    return new Response("{}", { status: 202 });
  });
  bridge.handle("transcribe_meeting", () => summary);
  bridge.handle("rename_meeting", () => null);
  bridge.handle("rename_speaker", () => null);
  bridge.handle("get_meetings", () => []);
  bridge.handle("get_meeting", () => summary);
  bridge.handle("cleanup_meeting_wav", () => null);
  bridge.handle("frontend_log", () => null);
  // the system track holds speaker 1 loudly and speaker 0 faintly; the microphone the other way round
  bridge.handle("extract_speaker_clips", (a) =>
    a.wavPath === SYSTEM
      ? [{ speaker_id: 0, audio_b64: wavB64(200) }, { speaker_id: 1, audio_b64: wavB64(9000) }]
      : [{ speaker_id: 0, audio_b64: wavB64(8000) }, { speaker_id: 1, audio_b64: wavB64(300) }],
  );
  vi.spyOn(console, "info").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(async () => {
  // the upload of one case must not run on into the next
  await background;
  bridge.uninstall();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  vi.useRealTimers();
});

describe("after a stop", () => {
  it("transcribes, names, cuts voice samples from the one-channel tracks, then removes all three recordings", async () => {
    await processStoppedCapture(inputs({ speakerNames: { "1": "Bo" }, meetingName: "Budget review" }), hooks());
    expect(callsOf("transcribe_meeting")).toEqual([
      { meetingId: ID, wavPath: SYSTEM, candidateWavPath: MIC, durationSecs: 6, email: "ada@example.com", token: "tok" },
    ]);
    expect(callsOf("rename_meeting")).toEqual([{ meetingId: ID, newTitle: "Budget review" }]);
    // the live names first; a suggestion never replaces one of them
    expect(callsOf("rename_speaker")).toEqual([
      { meetingId: ID, speakerId: "1", newName: "Bo" },
      { meetingId: ID, speakerId: "0", newName: "Guessed Zero" },
    ]);
    // clips from the system track and the microphone track, never from the two-channel mix
    expect(callsOf("extract_speaker_clips").map((a) => a.wavPath)).toEqual([SYSTEM, MIC]);
    expect(callsOf("cleanup_meeting_wav").map((a) => a.wavPath).sort()).toEqual([SYSTEM, MIC, MIX].sort());
    expect(errors).toEqual([]);

    await background;
    const voice = fetches.find((f) => f.url.endsWith("/api/meeting/speaker-embed"))!;
    expect(voice.init.headers).toMatchObject({ "X-Email": "ada@example.com", "X-Token": "tok", "X-Meeting-Id": ID });
    const sent = JSON.parse(String(voice.init.body)) as { speakers: Array<{ speaker_id: number; audio_b64: string }> };
    // each voice from the track that holds it the louder: speaker 0 (the user) from the microphone
    expect(sent.speakers).toEqual([
      { speaker_id: 0, audio_b64: wavB64(8000) },
      { speaker_id: 1, audio_b64: wavB64(9000) },
    ]);
    expect(marks).toEqual([[ID, true], [ID, false]]);
  });

  it("uploads the stored meeting, attaches its context and asks for the write-ups", async () => {
    const seen: string[] = [];
    await processStoppedCapture(inputs({ meetingContext: "Pitching" }), hooks({ uploaded: (l, h) => seen.push(`${l}→${h}`) }));
    await background;
    expect(seen).toEqual([`${ID}→h-9`]);
    const insert = hosted.queries.find((q) => q.steps.some(([m]) => m === "insert"))!;
    expect(hosted.argsOf(insert, "insert")?.[0]).toMatchObject({ user_id: "user-1", source_local_id: ID, source: "app", title: "Sync" });
    const attach = hosted.queries.find((q) => JSON.stringify(q.steps).includes("captured_role"))!;
    expect(attach.steps).toContainEqual(["eq", ["user_id", "user-1"]]);
    expect(JSON.stringify(hosted.queries)).toContain('"last_meeting_role":"Pitching"');
    const processing = fetches.find((f) => f.url.endsWith("/api/meeting/process-async"))!;
    expect(JSON.parse(String(processing.init.body))).toEqual({ meeting_id: "h-9" });
    expect(processing.init.headers).toMatchObject({ "Content-Type": "application/json", "X-Email": "ada@example.com", "X-Token": "tok" });
  });

  it("applies the names the voice matching is sure of, patches the hosted row and logs counts, never names", async () => {
    voiceAnswer = {
      status: 200,
      body: {
        success: true,
        speakers: [
          { speaker_id: 0, name: "Ada Lovelace", suggested_name: "Ada", confidence: 0.91234, profile_id: "p", embedding: [0.1, 0.2] },
          { speaker_id: 1, name: null, suggested_name: "Charles Babbage", confidence: 0.4, embedding: [0.3] },
        ],
      },
    };
    await processStoppedCapture(inputs({ speakerNames: { "1": "Bo" } }), hooks());
    await background;
    expect(callsOf("rename_speaker")).toContainEqual({ meetingId: ID, speakerId: "0", newName: "Ada Lovelace" });
    const patch = hosted.queries.find((q) => JSON.stringify(q.steps).includes('"speakers"') && q.steps.some(([m]) => m === "update"))!;
    expect(patch.steps).toEqual(expect.arrayContaining([["eq", ["id", "h-9"]], ["eq", ["user_id", "user-1"]]]));
    const logged = callsOf("frontend_log").map((a) => String(a.message));
    expect(logged).toContain('[speaker-embed] response: {"success":true,"speakerCount":2,"confirmedCount":1}');
    expect(logged).toContain('[speaker-embed] auto-applying confirmed names: {"count":1}');
    const everything = JSON.stringify([logged, vi.mocked(console.info).mock.calls, vi.mocked(console.warn).mock.calls]);
    for (const secret of ["Ada", "Charles", "Bo", "0.1"]) expect(everything).not.toContain(secret);
  });

  it("keeps the failed voice request's body out of the log", async () => {
    voiceAnswer = { status: 500, body: { error: "no profile for Ada" } };
    await processStoppedCapture(inputs(), hooks());
    await background;
    const logged = callsOf("frontend_log").map((a) => String(a.message));
    expect(logged.some((l) => l.startsWith('[speaker-embed] request failed: {"status":500'))).toBe(true);
    expect(JSON.stringify(logged)).not.toContain("Ada");
    expect(marks).toEqual([[ID, true], [ID, false]]);
  });

  it("sends no voice request for a meeting of one speaker, and uses the system track alone without a microphone", async () => {
    bridge.handle("transcribe_meeting", () => ({ ...summary, capture_audio_path: SYSTEM, utterances: [utterances[0]] }));
    await processStoppedCapture(inputs(), hooks());
    await background;
    expect(callsOf("extract_speaker_clips")).toEqual([]);
    expect(fetches.some((f) => f.url.endsWith("/speaker-embed"))).toBe(false);

    bridge.calls.length = 0;
    bridge.handle("transcribe_meeting", () => ({ ...summary, capture_audio_path: SYSTEM }));
    await processStoppedCapture(inputs({ capture: { meeting_id: ID, wav_path: SYSTEM, duration_secs: 6, candidate_wav_path: null } }), hooks());
    expect(callsOf("extract_speaker_clips").map((a) => a.wavPath)).toEqual([SYSTEM]);
    expect(callsOf("cleanup_meeting_wav").map((a) => a.wavPath)).toEqual([SYSTEM]);
  });

  it("goes on without samples when cutting them fails", async () => {
    bridge.handle("extract_speaker_clips", () => {
      throw "Unexpected WAV format: 2ch 16000Hz 16bit";
    });
    await processStoppedCapture(inputs(), hooks());
    await background;
    expect(fetches.some((f) => f.url.endsWith("/speaker-embed"))).toBe(false);
    expect(callsOf("cleanup_meeting_wav")).toHaveLength(3);
    expect(errors).toEqual([]);
  });

  it("says the summary is missing but still keeps the transcript and cleans up", async () => {
    bridge.handle("transcribe_meeting", () => ({ ...summary, summary_error: "HTTP 500" }));
    await processStoppedCapture(inputs(), hooks());
    expect(errors).toEqual([SUMMARY_MISSING]);
    expect(callsOf("cleanup_meeting_wav")).toHaveLength(3);
  });
});

describe("when the meeting is not transcribed", () => {
  it("without a session transcribes nothing and keeps the recordings", async () => {
    await processStoppedCapture(inputs(), hooks({ session: async () => null }));
    expect(errors).toEqual([SESSION_EXPIRED]);
    expect(callsOf("transcribe_meeting")).toEqual([]);
    expect(callsOf("cleanup_meeting_wav")).toEqual([]);
  });

  it("shows the transcription's error (or its own) and keeps the recordings", async () => {
    bridge.handle("transcribe_meeting", () => {
      throw "Failed to upload: network down";
    });
    await processStoppedCapture(inputs(), hooks());
    expect(errors).toEqual(["Failed to upload: network down"]);
    expect(callsOf("cleanup_meeting_wav")).toEqual([]);
    expect(callsOf("rename_speaker")).toEqual([]);
    expect(background).toBeNull();
  });

  it("stops waiting after 300 s, keeps the recordings and reloads the list for when the back end finishes", async () => {
    vi.useFakeTimers();
    let finish: (v: unknown) => void = () => {};
    bridge.handle("transcribe_meeting", () => new Promise((resolve) => (finish = resolve)));
    const done = processStoppedCapture(inputs(), hooks());
    await vi.advanceTimersByTimeAsync(299_999);
    expect(errors).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    await done;
    expect(errors).toEqual([TAKING_LONGER]);
    expect(lists).toBe(1);
    expect(callsOf("cleanup_meeting_wav")).toEqual([]);
    // a late answer changes nothing
    finish(summary);
    await vi.advanceTimersByTimeAsync(10);
    expect(callsOf("rename_speaker")).toEqual([]);
  });

  it("an answer just inside the 300 s counts as transcribed", async () => {
    vi.useFakeTimers();
    bridge.handle("transcribe_meeting", () => new Promise((resolve) => setTimeout(() => resolve(summary), 299_000)));
    const done = processStoppedCapture(inputs(), hooks());
    await vi.advanceTimersByTimeAsync(300_000);
    await done;
    expect(errors).toEqual([]);
    expect(callsOf("cleanup_meeting_wav")).toHaveLength(3);
  });
});
