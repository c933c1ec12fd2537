// How the Interviews screen runs an interview: the start chain (service session, meeting capture, copilot
// window, interview start, capture check) with its undo, the end chain (stops, analysis, saved recap), and
// the texts it derives on the way (role title, the real-answers test, the copied recap).

import { freshSession } from "../auth/session";
import { emit, invoke, type CaptureResult, type InterviewStop } from "../lib/bridge";
import { SERVICE_API, serviceRequest } from "../lib/services";
import { CAPTURE_LOST, ensureHeld, startCapture, stopCapture, undoCapture, verifyCapture, type CaptureSlot } from "../lib/capture";
import { ensureCapturePermissions } from "../lib/permissions";
import { isRecord } from "../lib/read";
import { createSession, type InterviewSession } from "./sessions";

export const BLANK_PROFILE = "Add your About me and Résumé below before starting a session.";
export const CAPTURE_BUSY = "Finish the current recording before starting an interview.";
export const SESSION_EXPIRED = "Session expired. Please sign in again.";
export const START_REFUSED = "Could not start session. Try again.";
export const NO_REAL_ANSWERS = "No real answers were detected, so this session was not saved.";
export const NOT_SAVED = "The recap was generated but could not be saved.";
export { CAPTURE_LOST };

/** The first non-blank line of the job description, trimmed, at most 120 characters. */
export function roleTitle(jobDescription: string): string {
  const line = jobDescription.split("\n").map((l) => l.trim()).find(Boolean);
  return line ? [...line].slice(0, 120).join("") : "Interview session";
}

/** Whether the candidate said at least 8 distinct words in the analysed transcript. */
export function hasRealAnswers(analysis: Record<string, unknown>): boolean {
  if (analysis.empty === true) return false;
  const words = new Set<string>();
  for (const seg of Array.isArray(analysis.transcript) ? analysis.transcript : []) {
    if (!isRecord(seg)) continue;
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
  let body: unknown;
  let ok = false;
  try {
    const reply = await serviceRequest("/api/interview/session-start", {
      origin,
      identity: { email, token },
      headers: { "X-Desktop-Protocol": "2" },
    });
    ok = reply.ok;
    body = reply.json();
  } catch (err) {
    console.warn("[interviews] session start failed:", err);
  }
  const id = isRecord(body) ? body.session_id : undefined;
  if (ok && typeof id === "string" && id) return id;
  const refusal = isRecord(body) ? body.error : undefined;
  throw new Error(typeof refusal === "string" && refusal ? refusal : START_REFUSED);
}

// --- the chains --------------------------------------------------------------------------------------

/** The capture id of the running interview; a capture error clears it while the start still runs. */
export type HeldCapture = CaptureSlot;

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
    mine = await startCapture(held, { email, token: session.accessToken });
    const captureId = mine;
    await invoke("show_copilot_window");
    emit("copilot-project-sync", { ready: input.projectReady }).catch(() => undefined);
    await invoke("start_interview_assist", { jobDescription: input.jobDescription, email, sessionId });
    ensureHeld(held, captureId);
    await verifyCapture(held, captureId);
  } catch (err) {
    await undoCapture(held, mine, (id) => invoke("stop_interview_assist", { captureId: id }));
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
  let interview: InterviewStop | null = null;
  let meeting: CaptureResult | null = null;
  try {
    interview = await invoke("stop_interview_assist", { captureId });
  } catch (e) {
    report.stopErrors.push(text(e));
  }
  try {
    meeting = await stopCapture({ id: captureId }, captureId);
  } catch (e) {
    report.stopErrors.push(text(e));
  }
  await invoke("hide_copilot_window").catch((e: unknown) => console.warn("[interviews] hide_copilot_window failed:", e));
  const interviewerWavPath = meeting?.wav_path ?? "";
  const candidateWavPath = interview?.candidate_wav_path ?? "";
  if (!interviewerWavPath && !candidateWavPath) return report;
  report.analysed = true;
  onAnalysing();
  try {
    const session = await freshSession();
    if (!session?.accessToken) throw new Error(SESSION_EXPIRED);
    const role = roleTitle(input.jobDescription);
    const answer = await invoke("analyze_interview_session", {
      sessionId: interview?.session_id ?? "",
      interviewerWavPath,
      candidateWavPath,
      role,
      jobDescription: input.jobDescription,
      aboutMe: input.aboutMe,
      resume: input.resume,
      mode: input.mode,
      email: session.user.email || input.email,
      token: session.accessToken,
    });
    // the service's analysis as it answered it
    const analysis = isRecord(answer) ? answer : {};
    if (!hasRealAnswers(analysis)) {
      report.error = NO_REAL_ANSWERS;
      return report;
    }
    const duration = meeting?.duration_secs ?? interview?.candidate_duration_secs ?? 0;
    report.saved = await createSession(role, duration, input.mode, analysis);
    if (!report.saved) report.error = NOT_SAVED;
  } catch (e) {
    report.error = `Analysis failed: ${text(e)}`;
  }
  return report;
}
