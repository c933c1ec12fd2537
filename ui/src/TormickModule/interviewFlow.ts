// How the Interviews screen runs an interview: the start chain (service session, meeting capture, copilot
// window, interview start, capture check) with its undo, the end chain (stops, analysis, saved recap), and
// the texts it derives on the way (role title, the real-answers test, the copied recap).

import { freshSession } from "../auth/session";
import { emit, invoke } from "../lib/bridge";
import { SERVICE_API } from "../lib/services";
import { ensureCapturePermissions } from "../lib/permissions";
import { createSession, type InterviewSession } from "./sessions";

export const BLANK_PROFILE = "Add your About me and Résumé below before starting a session.";
export const CAPTURE_BUSY = "Finish the current recording before starting an interview.";
export const SESSION_EXPIRED = "Session expired. Please sign in again.";
export const START_REFUSED = "Could not start session. Try again.";
export const CAPTURE_LOST = "Capture stopped during startup. Please retry.";
export const NO_REAL_ANSWERS = "No real answers were detected, so this session was not saved.";
export const NOT_SAVED = "The recap was generated but could not be saved.";

/** The first non-blank line of the job description, trimmed, at most 120 characters. */
export function roleTitle(jobDescription: string): string {
  const line = jobDescription.split("\n").map((l) => l.trim()).find(Boolean);
  return line ? [...line].slice(0, 120).join("") : "Interview session";
}

/** Whether the candidate said at least 8 distinct words in the analysed transcript. */
export function hasRealAnswers(analysis: Record<string, unknown>): boolean {
  if (analysis.empty === true) return false;
  const words = new Set<string>();
  for (const s of Array.isArray(analysis.transcript) ? analysis.transcript : []) {
    const seg = (s ?? {}) as Record<string, unknown>;
    if (seg.speaker !== "candidate" || typeof seg.text !== "string") continue;
    for (const w of seg.text.toLowerCase().match(/[\p{L}\p{N}]+/gu) ?? []) words.add(w);
  }
  return words.size >= 8;
}

/** The text "Copy recap" puts on the clipboard. */
export function recapText(s: InterviewSession): string {
  const a = s.analysis;
  const date = new Date(s.created_at);
  const lines = [
    `# Interview Recap - ${s.role || "Session"}`,
    `${Number.isNaN(date.getTime()) ? "" : date.toLocaleString()} | ${Math.round(s.duration_secs / 60)} min | verdict: ${a.verdict} (${a.score})`,
  ];
  const block = (...more: string[]) => lines.push("", ...more);
  if (a.summary) block(a.summary);
  if (a.strengths.length) block("## Strengths", ...a.strengths.map((x) => `- ${x}`));
  if (a.improvements.length) block("## Improvements", ...a.improvements.map((x) => `- ${x}`));
  if (a.per_question.length) {
    block("## Per-question");
    a.per_question.forEach((q, i) => {
      lines.push("", `Q ${i + 1} (${q.rating ?? ""}): ${q.question ?? ""}`, `You said: ${q.candidate_answer_summary ?? ""}`, q.feedback ?? "");
      if (q.model_answer) lines.push(`Model answer: ${q.model_answer}`);
    });
  }
  if (s.notes) block("## My notes", s.notes);
  return lines.join("\n");
}

// --- the service's session id ------------------------------------------------------------------------

/** POST /api/interview/session-start; the session id, or the refusal's text. */
export async function requestSessionStart(email: string, token: string, origin: string = SERVICE_API): Promise<string> {
  let body: Record<string, unknown> = {};
  let ok = false;
  try {
    const res = await fetch(`${origin}/api/interview/session-start`, {
      method: "POST",
      headers: { "X-Desktop-Protocol": "2", "X-Email": email, "X-Token": token },
    });
    ok = res.ok;
    body = ((await res.json().catch(() => ({}))) ?? {}) as Record<string, unknown>;
  } catch (err) {
    console.warn("[interviews] session start failed:", err);
  }
  const id = body.session_id;
  if (ok && typeof id === "string" && id) return id;
  throw new Error(typeof body.error === "string" && body.error ? body.error : START_REFUSED);
}

// --- the chains --------------------------------------------------------------------------------------

/** The capture id of the running interview; a capture error clears it while the start still runs. */
export interface HeldCapture {
  id: string | null;
}

const text = (e: unknown) => (e instanceof Error ? e.message : String(e));

export interface StartInput {
  jobDescription: string;
  /** The main window's e-mail, used when the hosted session has none. */
  email: string;
  projectReady: boolean;
}

/** Steps 4 to 13 of a start; fails with the text for the error line after undoing what it did. */
export async function startInterview(held: HeldCapture, input: StartInput, origin?: string): Promise<void> {
  // the capture this chain started: its undo never ends another one's
  let mine: string | null = null;
  try {
    if (await invoke("get_capture_activity")) throw new Error(CAPTURE_BUSY);
    await ensureCapturePermissions();
    const session = await freshSession();
    if (!session) throw new Error(SESSION_EXPIRED);
    const email = session.user.email || input.email;
    const sessionId = await requestSessionStart(email, session.accessToken, origin);
    mine = String(await invoke("start_meeting_capture", { deviceIndex: null, email, token: session.accessToken }));
    held.id = mine;
    const captureId = mine;
    await invoke("show_copilot_window");
    emit("copilot-project-sync", { ready: input.projectReady }).catch(() => undefined);
    await invoke("start_interview_assist", { jobDescription: input.jobDescription, email, sessionId });
    if (held.id !== captureId) throw new Error(CAPTURE_LOST);
    await invoke("verify_capture_ready", { captureId });
    if (held.id !== captureId) throw new Error(CAPTURE_LOST);
  } catch (err) {
    const id = held.id;
    if (id && id === mine) {
      await invoke("stop_interview_assist", { captureId: id }).catch(() => undefined);
      await invoke("stop_meeting_capture", { captureId: id }).catch(() => undefined);
      held.id = null;
    }
    await invoke("hide_copilot_window").catch(() => undefined);
    throw new Error(text(err));
  }
}

export interface EndInput {
  jobDescription: string;
  email: string;
  aboutMe: string;
  resume: string;
  mode: string;
}

export interface EndReport {
  /** Stop failures, in order; the end went on regardless. */
  stopErrors: string[];
  /** Whether there were tracks to analyse (the analysing view was shown). */
  analysed: boolean;
  /** The saved recap to open. */
  saved: InterviewSession | null;
  /** The text for the analysing view and the error line, when the analysis did not end in a saved recap. */
  error: string;
}

/** The end of a session: stops, hides the copilot, and analyses and saves the recap when there are tracks. */
export async function endInterview(
  captureId: string,
  input: EndInput,
  onAnalysing: () => void,
): Promise<EndReport> {
  const report: EndReport = { stopErrors: [], analysed: false, saved: null, error: "" };
  let interview: Record<string, unknown> = {};
  let meeting: Record<string, unknown> = {};
  try {
    interview = ((await invoke("stop_interview_assist", { captureId })) ?? {}) as Record<string, unknown>;
  } catch (e) {
    report.stopErrors.push(text(e));
  }
  try {
    meeting = ((await invoke("stop_meeting_capture", { captureId })) ?? {}) as Record<string, unknown>;
  } catch (e) {
    report.stopErrors.push(text(e));
  }
  await invoke("hide_copilot_window").catch((e: unknown) => console.warn("[interviews] hide_copilot_window failed:", e));
  const s = (v: unknown) => (typeof v === "string" ? v : "");
  const interviewerWavPath = s(meeting.wav_path);
  const candidateWavPath = s(interview.candidate_wav_path);
  if (!interviewerWavPath && !candidateWavPath) return report;
  report.analysed = true;
  onAnalysing();
  try {
    const session = await freshSession();
    if (!session?.accessToken) throw new Error(SESSION_EXPIRED);
    const role = roleTitle(input.jobDescription);
    const analysis = ((await invoke("analyze_interview_session", {
      sessionId: s(interview.session_id),
      interviewerWavPath,
      candidateWavPath,
      role,
      jobDescription: input.jobDescription,
      aboutMe: input.aboutMe,
      resume: input.resume,
      mode: input.mode,
      email: session.user.email || input.email,
      token: session.accessToken,
    })) ?? {}) as Record<string, unknown>;
    if (!hasRealAnswers(analysis)) {
      report.error = NO_REAL_ANSWERS;
      return report;
    }
    const duration =
      typeof meeting.duration_secs === "number"
        ? meeting.duration_secs
        : typeof interview.candidate_duration_secs === "number"
          ? interview.candidate_duration_secs
          : 0;
    report.saved = await createSession(role, duration, input.mode, analysis);
    if (!report.saved) report.error = NOT_SAVED;
  } catch (e) {
    report.error = `Analysis failed: ${text(e)}`;
  }
  return report;
}
