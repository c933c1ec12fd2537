// The signed-in user's interview sessions in the hosted table `interview_sessions`: reading them
// (normalised, for the Interviews screen and the home screen), saving a recap, notes and deleting one;
// and the statistics the screen's history shows. Every query names the signed-in user itself, so a
// row is never read, changed or removed by its id alone.

import { getFreshSession } from "../auth/session";
import { hostedClient } from "../lib/hostedClient";

export type Verdict = "strong" | "good" | "mixed" | "weak";

export interface Segment {
  speaker: string;
  text: string;
  start?: number;
}

export interface PerQuestion {
  question?: string;
  rating?: string;
  candidate_answer_summary?: string;
  feedback?: string;
  model_answer?: string;
}

export interface Analysis {
  verdict: Verdict;
  score: number;
  summary: string;
  strengths: string[];
  improvements: string[];
  topics: string[];
  per_question: PerQuestion[];
  speaking_metrics: { candidate_talk_ratio?: number; avg_answer_words?: number; filler_words?: number };
  transcript: Segment[];
  empty?: boolean;
  analysis_failed?: boolean;
}

export interface InterviewSession {
  id: string;
  user_id: string;
  created_at: string;
  role: string | null;
  duration_secs: number;
  question_count: number;
  verdict: Verdict;
  score: number;
  summary: string;
  analysis: Analysis;
  transcript: Segment[];
  notes: string | null;
  mode: string | null;
}

/** A session as the home screen lists it. */
export interface InterviewActivity {
  id: string;
  created_at: string;
  role?: string | null;
  duration_sec?: number;
  question_count?: number;
  verdict?: string | null;
  score?: number | null;
  summary?: string | null;
  mode?: string | null;
  [key: string]: unknown;
}

const TABLE = "interview_sessions";

const str = (v: unknown, d = "") => (typeof v === "string" ? v : d);
const num = (v: unknown, d = 0) => (typeof v === "number" && Number.isFinite(v) ? v : d);
const obj = (v: unknown): Record<string, unknown> =>
  v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
const list = <T>(v: unknown): T[] => (Array.isArray(v) ? (v as T[]) : []);
const texts = (v: unknown) => list<unknown>(v).filter((x): x is string => typeof x === "string");

export function coerceVerdict(v: unknown): Verdict {
  return v === "strong" || v === "good" || v === "weak" ? v : "mixed";
}

function segments(v: unknown): Segment[] {
  return list<unknown>(v).map((s) => {
    const o = obj(s);
    return { speaker: str(o.speaker), text: str(o.text), ...(typeof o.start === "number" ? { start: o.start } : {}) };
  });
}

export function normalizeAnalysis(raw: unknown, rowScore = 0): Analysis {
  const a = obj(raw);
  return {
    verdict: coerceVerdict(a.verdict),
    score: num(a.score, rowScore),
    summary: str(a.summary),
    strengths: texts(a.strengths),
    improvements: texts(a.improvements),
    topics: texts(a.topics),
    per_question: list<unknown>(a.per_question).map((q) => obj(q) as PerQuestion),
    speaking_metrics: obj(a.speaking_metrics),
    transcript: segments(a.transcript),
    ...(typeof a.empty === "boolean" ? { empty: a.empty } : {}),
    ...(typeof a.analysis_failed === "boolean" ? { analysis_failed: a.analysis_failed } : {}),
  };
}

function isoTime(v: unknown): string | null {
  if (typeof v !== "string") return null;
  const t = new Date(v);
  return Number.isNaN(t.getTime()) ? null : t.toISOString();
}

/** A hosted row as the screens use it; missing or mistyped values take their defaults. */
export function normalizeSession(raw: unknown, now: Date = new Date()): InterviewSession {
  const r = obj(raw);
  const score = num(r.score);
  const analysis = normalizeAnalysis(r.analysis, score);
  return {
    id: str(r.id),
    user_id: str(r.user_id),
    created_at: isoTime(r.started_at) ?? isoTime(r.created_at) ?? now.toISOString(),
    role: typeof r.role === "string" ? r.role : null,
    duration_secs: num(r.duration_secs),
    question_count: num(r.question_count),
    verdict: coerceVerdict(r.verdict),
    score,
    summary: str(r.summary),
    analysis,
    transcript: Array.isArray(r.transcript) ? segments(r.transcript) : analysis.transcript,
    notes: typeof r.notes === "string" ? r.notes : null,
    mode: typeof r.mode === "string" ? r.mode : null,
  };
}

function errorText(e: unknown): string {
  return e && typeof e === "object" && "message" in e ? String((e as { message: unknown }).message) : String(e);
}

async function userId(): Promise<string | null> {
  const id = (await getFreshSession())?.user?.id;
  return typeof id === "string" && id ? id : null;
}

/** The user's sessions with a transcript, newest first; never fails (an error is logged, the list empty). */
export async function listSessions(): Promise<InterviewSession[]> {
  try {
    const uid = await userId();
    if (!uid) return [];
    const { data, error } = await (await hostedClient())
      .from(TABLE)
      .select("*")
      .eq("user_id", uid)
      .not("transcript", "is", null)
      .order("started_at", { ascending: false });
    if (error) {
      console.warn("[interviews] listing sessions failed:", errorText(error));
      return [];
    }
    // the query leaves out rows without a transcript; a row that slips through is left out here too
    return list<unknown>(data)
      .filter((row) => obj(row).transcript != null)
      .map((row) => normalizeSession(row))
      .filter((s) => s.transcript.length > 0 || s.summary.trim() !== "");
  } catch (err) {
    console.warn("[interviews] listing sessions failed:", err);
    return [];
  }
}

/** The home screen's view of the same list. */
export async function listInterviewSessions(): Promise<InterviewActivity[]> {
  return (await listSessions()).map((s) => ({ ...s, duration_sec: s.duration_secs }));
}

/** Saves a finished session's recap for the signed-in user; the stored row, or null (logged). */
export async function createSession(
  role: string | null,
  durationSecs: number,
  mode: string | null,
  analysis: Record<string, unknown>,
): Promise<InterviewSession | null> {
  try {
    const uid = await userId();
    if (!uid) return null;
    const row = {
      user_id: uid,
      role: role || null,
      duration_secs: Math.max(0, Math.round(Number.isFinite(durationSecs) ? durationSecs : 0)),
      question_count: list(analysis.per_question).length,
      verdict: typeof analysis.verdict === "string" ? analysis.verdict : "mixed",
      score: num(analysis.score),
      summary: str(analysis.summary),
      analysis,
      transcript: list(analysis.transcript),
      notes: "",
      mode: mode || null,
    };
    const { data, error } = await (await hostedClient()).from(TABLE).insert(row).select("*");
    if (error) {
      console.warn("[interviews] saving the session failed:", errorText(error));
      return null;
    }
    const stored = list<unknown>(data)[0];
    return stored ? normalizeSession(stored) : null;
  } catch (err) {
    console.warn("[interviews] saving the session failed:", err);
    return null;
  }
}

/** Sets a session's notes; answers whether it was saved. */
export async function updateNotes(sessionId: string, notes: string): Promise<boolean> {
  try {
    const uid = await userId();
    if (!uid) return false;
    const { error } = await (await hostedClient()).from(TABLE).update({ notes }).eq("id", sessionId).eq("user_id", uid);
    if (error) console.warn("[interviews] saving notes failed:", errorText(error));
    return !error;
  } catch (err) {
    console.warn("[interviews] saving notes failed:", err);
    return false;
  }
}

/** Removes a session for good; answers whether it was removed. */
export async function deleteSession(sessionId: string): Promise<boolean> {
  try {
    const uid = await userId();
    if (!uid) return false;
    const { error } = await (await hostedClient()).from(TABLE).delete().eq("id", sessionId).eq("user_id", uid);
    if (error) console.warn("[interviews] deleting the session failed:", errorText(error));
    return !error;
  } catch (err) {
    console.warn("[interviews] deleting the session failed:", err);
    return false;
  }
}

export interface SessionStats {
  count: number;
  averageScore: number;
  /** The last n scores, oldest first. */
  trend: number[];
  improving: boolean;
}

/** The history's summary of a newest-first list. */
export function sessionStats(sessions: readonly InterviewSession[], n = 10): SessionStats {
  const scores = sessions.map((s) => s.score);
  const averageScore = scores.length ? Math.round(scores.reduce((a, b) => a + b, 0) / scores.length) : 0;
  const trend = scores.slice(0, n).reverse();
  const avg = (xs: number[]) => xs.reduce((a, b) => a + b, 0) / xs.length;
  const improving = trend.length >= 2 && avg(trend.slice(-3)) >= avg(trend.slice(0, 3)) + 3;
  return { count: sessions.length, averageScore, trend, improving };
}
