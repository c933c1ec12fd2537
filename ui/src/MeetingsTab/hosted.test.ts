import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeHosted } from "../test/fakeHosted";

const hosted = fakeHosted();
vi.mock("../lib/hostedClient", () => ({ hostedClient: async () => hosted.client }));

import {
  attachMeetingCaptureContext,
  findUploadedMeetingId,
  loadCoachProfile,
  meetingRow,
  patchMeetingSpeakers,
  saveLastMeetingContext,
  uploadMeeting,
} from "./hosted";

beforeEach(() => {
  hosted.reset();
  vi.spyOn(console, "info").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

describe("the hosted meeting row", () => {
  it("carries the record's fields, the speaker map and the language as a list", () => {
    const row = meetingRow("local-1", {
      meeting_id: "local-1",
      title: "",
      transcript: "t",
      duration_secs: 125.6,
      timestamp: "2026-03-03T09:05:00+00:00",
      utterances: [
        { speaker: 0, text: "a", start: 0, end: 1 },
        { speaker: 1, text: "b", start: 1, end: 2 },
      ],
      speaker_names: { "1": "Ana" },
      language: "en",
    });
    expect(row).toMatchObject({
      title: "Untitled Meeting",
      speakers: { "0": "Speaker 0", "1": "Ana" },
      duration_seconds: 126,
      captured_at: "2026-03-03T09:05:00.000Z",
      summary: "",
      key_decisions: [],
      language: ["en"],
      source: "app",
      source_local_id: "local-1",
    });
    expect(meetingRow("x", { meeting_id: "x" }).language).toBeNull();
  });

  it("is captured now when the record's time does not parse", () => {
    const before = Date.now();
    const at = Date.parse(meetingRow("x", { meeting_id: "x", timestamp: "last Tuesday" }).captured_at);
    expect(at).toBeGreaterThanOrEqual(before);
  });

  it("is inserted for the user as pending and answers its id; an error answers null", async () => {
    hosted.respond(() => ({ data: { id: 42 } }));
    expect(await uploadMeeting("u1", meetingRow("l", { meeting_id: "l", transcript: "secret words" }))).toBe("42");
    expect(hosted.argsOf(hosted.queries[0], "insert")?.[0]).toMatchObject({ user_id: "u1", processing_status: "pending" });
    expect(hosted.argsOf(hosted.queries[0], "select")).toEqual(["id"]);
    // the log shows the transcript's length, not its words
    expect(JSON.stringify(vi.mocked(console.info).mock.calls)).not.toContain("secret words");
    hosted.respond(() => ({ error: { message: "denied" } }));
    expect(await uploadMeeting("u1", meetingRow("l", { meeting_id: "l" }))).toBeNull();
  });
});

describe("finding a meeting uploaded before", () => {
  it("finds it by its local id for this user", async () => {
    hosted.respond(() => ({ data: { id: "h1" } }));
    expect(await findUploadedMeetingId("u1", "l1")).toBe("h1");
    expect(hosted.queries[0]!.steps).toContainEqual(["eq", ["user_id", "u1"]]);
    expect(hosted.queries[0]!.steps).toContainEqual(["eq", ["source_local_id", "l1"]]);
  });

  it("claims a row of the same time and length uploaded elsewhere, for this user only", async () => {
    hosted.respond((q) => {
      if (q.steps.some(([m, a]) => m === "eq" && a[0] === "source_local_id")) return { data: null };
      if (q.steps.some(([m]) => m === "update")) return { data: null };
      return { data: [{ id: "h7", source_local_id: null }, { id: "h8", source_local_id: null }] };
    });
    const hint = { capturedAt: "2026-03-03T09:05:00Z", durationSecs: 125.4 };
    expect(await findUploadedMeetingId("u1", "l1", hint)).toBe("h7");
    const [, same, claim] = hosted.queries;
    expect(same!.steps).toEqual([
      ["select", ["id, source_local_id"]],
      ["eq", ["user_id", "u1"]],
      ["eq", ["captured_at", "2026-03-03T09:05:00.000Z"]],
      ["eq", ["duration_seconds", 125]],
      ["order", ["created_at", { ascending: true }]],
    ]);
    expect(claim!.steps).toEqual([
      ["update", [{ source_local_id: "l1" }]],
      ["eq", ["id", "h7"]],
      ["eq", ["user_id", "u1"]],
    ]);
  });

  it("answers null without a hint, with a hint that does not parse and on errors", async () => {
    hosted.respond(() => ({ data: null }));
    expect(await findUploadedMeetingId("u1", "l1")).toBeNull();
    expect(await findUploadedMeetingId("u1", "l1", { capturedAt: "soon", durationSecs: 1 })).toBeNull();
    hosted.respond(() => ({ error: { message: "down" } }));
    expect(await findUploadedMeetingId("u1", "l1", { capturedAt: "2026-03-03T09:05:00Z", durationSecs: 1 })).toBeNull();
  });
});

describe("updating rows", () => {
  it("names the user beside the row's id", async () => {
    await attachMeetingCaptureContext("u1", "h1", { profession: "Engineer", role: "", about_me: "" });
    await patchMeetingSpeakers("u1", "h1", { "0": "Ana" });
    expect(hosted.queries.map((q) => q.steps)).toEqual([
      [["update", [{ captured_profession: "Engineer", captured_role: null, captured_about_me: null }]], ["eq", ["id", "h1"]], ["eq", ["user_id", "u1"]]],
      [["update", [{ speakers: { "0": "Ana" } }]], ["eq", ["id", "h1"]], ["eq", ["user_id", "u1"]]],
    ]);
  });

  it("keeps the last meeting's context on the coach profile and reads it back with empty texts for gaps", async () => {
    await saveLastMeetingContext("u1", { role: "Pitching" });
    expect(hosted.queries[0]).toMatchObject({ table: "kestrove_accounts", steps: [["update", [{ last_meeting_role: "Pitching" }]], ["eq", ["user_id", "u1"]]] });
    hosted.respond(() => ({ data: { profession: "PM", about_me: null } }));
    expect(await loadCoachProfile("u1")).toEqual({ profession: "PM", about_me: "", last_meeting_role: "" });
    hosted.respond(() => ({ error: { message: "no table" } }));
    expect(await loadCoachProfile("u1")).toEqual({ profession: "", about_me: "", last_meeting_role: "" });
  });

  it("reads the coach profile from the user's own row; a missing row reads as empty texts", async () => {
    hosted.respond(() => ({ data: { profession: "Designer", about_me: null, last_meeting_role: "Facilitator" } }));
    expect(await loadCoachProfile("u1")).toEqual({ profession: "Designer", about_me: "", last_meeting_role: "Facilitator" });
    expect(hosted.queries[0]).toEqual({
      table: "kestrove_accounts",
      steps: [
        ["select", ["profession, about_me, last_meeting_role"]],
        ["eq", ["user_id", "u1"]],
        ["maybeSingle", []],
      ],
    });
    hosted.respond(() => ({ data: null }));
    expect(await loadCoachProfile("u1")).toEqual({ profession: "", about_me: "", last_meeting_role: "" });
  });
});
