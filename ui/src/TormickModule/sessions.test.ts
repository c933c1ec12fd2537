import { beforeEach, describe, expect, it, vi } from "vitest";
import { fakeHosted } from "../test/fakeHosted";

const { hosted, session } = vi.hoisted(() => ({
  hosted: { current: null as ReturnType<typeof fakeHosted> | null },
  session: { user: null as { id: string } | null },
}));

vi.mock("../lib/hostedClient", () => ({ hostedClient: async () => hosted.current!.client }));
vi.mock("../auth/session", () => ({
  getFreshSession: vi.fn(async () => (session.user ? { accessToken: "a", refreshToken: "r", user: session.user } : null)),
}));

import {
  createSession,
  deleteSession,
  listInterviewSessions,
  listSessions,
  normalizeSession,
  sessionStats,
  updateNotes,
  type InterviewSession,
} from "./sessions";

beforeEach(() => {
  hosted.current = fakeHosted();
  session.user = { id: "user-1" };
});

describe("a hosted row, normalised", () => {
  it("takes defaults for what is missing or mistyped", () => {
    const s = normalizeSession({ id: 7, score: "90", verdict: "excellent", analysis: null }, new Date("2026-01-02T03:04:05Z"));
    expect(s).toMatchObject({
      id: "",
      user_id: "",
      created_at: "2026-01-02T03:04:05.000Z",
      role: null,
      duration_secs: 0,
      question_count: 0,
      verdict: "mixed",
      score: 0,
      summary: "",
      transcript: [],
      notes: null,
      mode: null,
    });
    expect(s.analysis).toMatchObject({ verdict: "mixed", strengths: [], per_question: [], speaking_metrics: {} });
  });

  it("prefers started_at, the row's transcript, and falls back to the row's score in the analysis", () => {
    const s = normalizeSession({
      id: "s1",
      started_at: "2026-03-01T09:00:00Z",
      created_at: "2026-03-02T09:00:00Z",
      score: 71,
      verdict: "good",
      analysis: { verdict: "strong", transcript: [{ speaker: "interviewer", text: "Hi" }] },
      transcript: [{ speaker: "candidate", text: "Hello", start: 1.5 }],
    });
    expect(s.created_at).toBe("2026-03-01T09:00:00.000Z");
    expect(s.transcript).toEqual([{ speaker: "candidate", text: "Hello", start: 1.5 }]);
    expect(s.analysis.score).toBe(71);
    expect(s.analysis.verdict).toBe("strong");
    expect(normalizeSession({ analysis: { transcript: [{ speaker: "x", text: "from analysis" }] } }).transcript).toEqual([
      { speaker: "x", text: "from analysis" },
    ]);
  });
});

describe("hosted interview sessions", () => {
  it("lists the user's rows with a transcript, newest first, dropping empty ones", async () => {
    hosted.current!.respond(() => ({
      data: [
        { id: "a", started_at: "2026-03-03T10:00:00Z", transcript: [{ speaker: "candidate", text: "Hi" }], duration_secs: 90 },
        { id: "b", started_at: "2026-03-02T10:00:00Z", transcript: [], summary: "  " },
        { id: "c", started_at: "2026-03-01T10:00:00Z", transcript: [], summary: "Short but summarised." },
      ],
    }));
    expect((await listSessions()).map((s) => s.id)).toEqual(["a", "c"]);
    const q = hosted.current!.queries[0]!;
    expect(q.table).toBe("interview_sessions");
    expect(q.steps).toEqual([
      ["select", ["*"]],
      ["eq", ["user_id", "user-1"]],
      ["not", ["transcript", "is", null]],
      ["order", ["started_at", { ascending: false }]],
    ]);
    expect((await listInterviewSessions())[0]).toMatchObject({ id: "a", duration_sec: 90, duration_secs: 90 });
  });

  it("answers an empty list without a user or on a read error", async () => {
    session.user = null;
    expect(await listSessions()).toEqual([]);
    expect(hosted.current!.queries).toHaveLength(0);
    session.user = { id: "user-1" };
    hosted.current!.respond(() => ({ error: { message: "permission denied" } }));
    expect(await listSessions()).toEqual([]);
  });

  it("saves a recap row for the user and answers it as stored", async () => {
    hosted.current!.respond((q) => ({ data: [{ ...(q.steps[0]![1][0] as object), id: "new-1", started_at: "2026-03-04T10:00:00Z" }] }));
    const analysis = { verdict: "good", score: 77.4, summary: "Solid.", per_question: [{}, {}], transcript: [{ speaker: "candidate", text: "x" }] };
    const saved = await createSession("Staff engineer", 1_234.6, "technical", analysis);
    expect(hosted.current!.argsOf(hosted.current!.queries[0], "insert")).toEqual([
      {
        user_id: "user-1",
        role: "Staff engineer",
        duration_secs: 1_235,
        question_count: 2,
        verdict: "good",
        score: 77.4,
        summary: "Solid.",
        analysis,
        transcript: analysis.transcript,
        notes: "",
        mode: "technical",
      },
    ]);
    expect(saved).toMatchObject({ id: "new-1", role: "Staff engineer", verdict: "good" });

    hosted.current!.respond(() => ({ error: { message: "offline" } }));
    expect(await createSession(null, -5, null, {})).toBeNull();
    expect(hosted.current!.argsOf(hosted.current!.queries[1], "insert")).toMatchObject([
      { role: null, duration_secs: 0, verdict: "mixed", score: 0, summary: "", transcript: [], mode: null },
    ]);
  });

  it("changes and removes a row only for the signed-in user, never by its id alone", async () => {
    expect(await updateNotes("s1", "Ask about on-call")).toBe(true);
    expect(await deleteSession("s1")).toBe(true);
    const [update, remove] = hosted.current!.queries;
    expect(update!.steps).toEqual([
      ["update", [{ notes: "Ask about on-call" }]],
      ["eq", ["id", "s1"]],
      ["eq", ["user_id", "user-1"]],
    ]);
    expect(remove!.steps).toEqual([
      ["delete", []],
      ["eq", ["id", "s1"]],
      ["eq", ["user_id", "user-1"]],
    ]);
    hosted.current!.respond(() => ({ error: { message: "offline" } }));
    expect(await deleteSession("s1")).toBe(false);
    session.user = null;
    expect(await updateNotes("s1", "x")).toBe(false);
  });
});

describe("session statistics", () => {
  const withScores = (...scores: number[]) => scores.map((score) => ({ score }) as InterviewSession);

  it("counts, averages and trends the newest ten, oldest first", () => {
    // newest first: 54, 53, 52, 50, 50, 50 → oldest first 50, 50, 50, 52, 53, 54: 53 ≥ 50 + 3
    expect(sessionStats(withScores(54, 53, 52, 50, 50, 50))).toEqual({
      count: 6,
      averageScore: 52,
      trend: [50, 50, 50, 52, 53, 54],
      improving: true,
    });
    expect(sessionStats(withScores(54, 53, 51, 50, 50, 50)).improving).toBe(false);
    expect(sessionStats(withScores(90)).improving).toBe(false);
    expect(sessionStats(withScores(...Array.from({ length: 12 }, (_, i) => i))).trend).toEqual([9, 8, 7, 6, 5, 4, 3, 2, 1, 0]);
    expect(sessionStats([])).toEqual({ count: 0, averageScore: 0, trend: [], improving: false });
  });
});
