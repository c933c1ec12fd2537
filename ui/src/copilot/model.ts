// The copilot page's state and what each back-end event, window event and user action does to it. The
// model calls the back end through the functions it is given, so tests drive it with the fake bridge
// and the page only draws its snapshots.

import type { AnswerOf, ArgsOf, CommandName, EventName, EventPayloads, Monitor } from "../lib/bridge";
import { isRecord } from "../lib/read";
import {
  isMeetingQuestion,
  isSimilarQuestion,
  normalizeQuestion,
  REPEAT_WINDOW_MS,
  SessionMetrics,
  textSince,
  type MetricsDeps,
} from "./logic";

export type Mode = "interview" | "meeting";
export type Status = "listening" | "transcribing" | "thinking" | "ready";
export type AnswerMode = "manager" | "technical" | "recruiter" | "project";
export type Language = "en" | "es";

export const STATUS_LABEL: Record<Status, string> = {
  listening: "Listening",
  transcribing: "Transcribing",
  thinking: "Thinking",
  ready: "Ready",
};

export interface Entry {
  id: number;
  text: string;
  time: number;
}

export interface Earlier {
  id: number;
  text: string;
  time: number;
  question: string;
}

export interface Concept {
  id: number;
  term: string;
  definition: string;
  bullets: string[];
  time: number;
  justMentioned: boolean;
  expanded: boolean;
}

export interface ChatMessage {
  id: number;
  role: "user" | "assistant";
  text: string;
  time: number;
  streaming: boolean;
  error: boolean;
}

export interface MeetingContext {
  meetingContext: string;
  role: string;
  objective: string;
  profession: string;
  aboutMe: string;
}

export type MonitorInfo = Monitor;

export interface CopilotState {
  mode: Mode;
  status: Status;
  transcript: Entry[];
  question: { text: string; time: number } | null;
  answer: string;
  streaming: boolean;
  questionText: string;
  /** Changes whenever the answer card starts afresh. */
  answerKey: number;
  earlier: Earlier[];
  concepts: Concept[];
  suggestions: string[];
  chat: ChatMessage[];
  chatStreaming: boolean;
  meeting: MeetingContext;
  answerMode: AnswerMode;
  language: Language;
  projectReady: boolean;
  monitors: MonitorInfo[];
  capturing: boolean;
}

export const MAX_EARLIER = 50;
export const QUESTION_BUFFER = 15;
export const CHAT_ENTRIES = 40;
export const CHAT_WINDOW_CHARS = 6_000;
export const SESSION_REFRESHED = "Session refreshed. Your next question will pick up the new token automatically.";
export const NOT_SIGNED_IN = "Not signed in. Please sign in on the main window first.";

const EMPTY_MEETING: MeetingContext = { meetingContext: "", role: "", objective: "", profession: "", aboutMe: "" };

export function initialState(): CopilotState {
  return {
    mode: "interview",
    status: "listening",
    transcript: [],
    question: null,
    answer: "",
    streaming: false,
    questionText: "",
    answerKey: 0,
    earlier: [],
    concepts: [],
    suggestions: [],
    chat: [],
    chatStreaming: false,
    meeting: EMPTY_MEETING,
    answerMode: "manager",
    language: "en",
    projectReady: false,
    monitors: [],
    capturing: false,
  };
}

export function coerceAnswerMode(v: unknown): AnswerMode {
  return v === "technical" || v === "recruiter" || v === "project" ? v : "manager";
}

const str = (v: unknown) => (typeof v === "string" ? v : "");
/** A field of an event's payload; payloads come from the back end and from other pages, so they are read. */
const field = (payload: unknown, key: string): unknown => (isRecord(payload) ? payload[key] : undefined);
const isLowSurrogate = (unit: number) => unit >= 0xdc00 && unit <= 0xdfff;

/** What the model needs of the outside world; the page gives it the bridge, tests the fake one. */
export interface CopilotDeps {
  label: string;
  now(): number;
  call<C extends CommandName>(cmd: C, ...args: ArgsOf<C>): Promise<AnswerOf<C>>;
  /** Sends a window event to every window; failures are the caller's to ignore. */
  broadcast<E extends EventName>(event: E, payload: EventPayloads[E]): Promise<void>;
  metrics: Omit<MetricsDeps, "now">;
  /** Closes this window outright (the fallback of a failed close call). */
  closeWindow(): Promise<void>;
  /** The shown answer went into the earlier answers: the panel scrolls to the top. */
  onAnswerMoved?(): void;
}

/** The primary copilot window; every other label is a clone. */
export const PRIMARY = "copilot";

export class CopilotModel {
  state: CopilotState = initialState();
  readonly metrics: SessionMetrics;
  private listeners = new Set<() => void>();
  private nextId = 1;
  // the answer chunks are taken only between an answer's start and its end
  private answerActive = false;
  // meeting mode: the texts not yet asked about, and the guard against asking twice
  private buffer: string[] = [];
  private inFlight = false;
  private pending = "";
  private lastAsked = "";
  private lastAskedAt = 0;

  constructor(private deps: CopilotDeps) {
    this.metrics = new SessionMetrics({ ...deps.metrics, now: deps.now });
  }

  get isClone(): boolean {
    return this.deps.label !== PRIMARY;
  }

  subscribe = (fn: () => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  snapshot = () => this.state;

  private set(patch: Partial<CopilotState>) {
    this.state = { ...this.state, ...patch };
    for (const fn of this.listeners) fn();
  }

  private id() {
    return this.nextId++;
  }

  private log(what: string, err: unknown) {
    console.warn(`[copilot] ${what}:`, err);
  }

  /** The question since the last answer, from the transcript. */
  textSinceLastAnswer(): string {
    return textSince(this.state.transcript, this.metrics.questionStart);
  }

  // --- page start ------------------------------------------------------------------------------------

  async start(): Promise<void> {
    const { call } = this.deps;
    await Promise.all([
      call("get_interview_answer_mode").then(
        (m) => this.set({ answerMode: coerceAnswerMode(m) }),
        (e: unknown) => this.log("get_interview_answer_mode failed", e),
      ),
      call("load_config").then(
        (c) => {
          const project = c?.last_project;
          this.set({ projectReady: typeof project === "string" && project.trim() !== "" });
        },
        (e: unknown) => this.log("load_config failed", e),
      ),
      call("get_interview_answer_language").then(
        (l) => this.set({ language: l === "es" ? "es" : "en" }),
        (e: unknown) => this.log("get_interview_answer_language failed", e),
      ),
      call("list_monitors").then(
        (m) => this.set({ monitors: Array.isArray(m) ? m : [] }),
        (e: unknown) => this.log("list_monitors failed", e),
      ),
    ]);
  }

  // --- answers ---------------------------------------------------------------------------------------

  /** Moves a non-blank shown answer to the front of the earlier answers (at most 50). */
  private moveAnswerToEarlier(): Partial<CopilotState> {
    const text = this.state.answer.trim();
    if (!text) return {};
    const earlier = [
      { id: this.id(), text, time: this.deps.now(), question: this.state.questionText.trim() },
      ...this.state.earlier,
    ].slice(0, MAX_EARLIER);
    this.deps.onAnswerMoved?.();
    return { earlier };
  }

  private answerStart(question: string) {
    this.metrics.finishTurn(this.state.answer, this.state.questionText, this.state.transcript.length);
    const moved = this.moveAnswerToEarlier();
    this.answerActive = true;
    this.set({
      ...moved,
      questionText: question,
      question: question ? { text: question, time: this.deps.now() } : this.state.question,
      answer: "",
      answerKey: this.state.answerKey + 1,
      streaming: true,
      status: "thinking",
    });
    this.metrics.startTurn(question);
  }

  private answerChunk(payload: unknown) {
    if (!this.answerActive) return;
    this.metrics.noteFirstChunk();
    this.set({
      streaming: true,
      answer: this.state.answer + str(payload),
      status: this.state.status === "thinking" ? "ready" : this.state.status,
    });
  }

  private answerEnd(extra: Partial<CopilotState> = {}) {
    this.answerActive = false;
    this.set({ streaming: false, status: "listening", ...extra });
    this.metrics.finishTurn(this.state.answer, this.state.questionText, this.state.transcript.length);
  }

  // --- events ------------------------------------------------------------------------------------------

  /** Handles one event addressed to the page. */
  handle(event: string, payload: unknown): void {
    const now = this.deps.now();
    switch (event) {
      case "interview-session-started":
        this.answerActive = false;
        this.set({
          mode: "interview",
          transcript: [],
          answer: "",
          earlier: [],
          concepts: [],
          suggestions: [],
          chat: [],
          streaming: false,
          chatStreaming: false,
          question: null,
          questionText: "",
          status: "listening",
        });
        return;
      case "interview-status":
        if (payload === "listening" || payload === "transcribing" || payload === "thinking" || payload === "ready") {
          this.set({ status: payload });
        }
        return;
      case "interview-transcript-chunk":
        this.set({
          status: "transcribing",
          transcript: [...this.state.transcript, { id: this.id(), text: str(payload), time: now }],
        });
        return;
      case "interview-question-detected": {
        const text = str(payload).trim();
        if (text) this.set({ questionText: text, question: { text, time: now } });
        return;
      }
      case "interview-answer-start":
        this.answerStart(this.textSinceLastAnswer());
        return;
      case "interview-answer-chunk":
      case "meeting-copilot-answer-chunk":
        this.answerChunk(payload);
        return;
      case "interview-answer-done":
        this.answerEnd();
        return;
      case "interview-session-expired":
        this.answerActive = false;
        this.set({
          ...this.moveAnswerToEarlier(),
          answer: SESSION_REFRESHED,
          answerKey: this.state.answerKey + 1,
          streaming: false,
          question: null,
          status: "listening",
        });
        return;
      case "interview-concepts-update":
        this.conceptsUpdate(payload);
        return;
      case "interview-ask-start": {
        const question = str(field(payload, "question"));
        this.set({
          chatStreaming: true,
          chat: [
            ...this.state.chat.map((m) => (m.streaming ? { ...m, streaming: false } : m)),
            { id: this.id(), role: "user", text: question, time: now, streaming: false, error: false },
            { id: this.id(), role: "assistant", text: "", time: now, streaming: true, error: false },
          ],
        });
        return;
      }
      case "interview-ask-chunk":
        this.editLastStreaming((m) => ({ ...m, text: m.text + str(payload) }));
        return;
      case "interview-ask-error":
        // the error ends the question; the "done" that follows it is not waited for
        this.editLastStreaming((m) => ({ ...m, text: m.text || str(payload), streaming: false, error: true }));
        this.set({ chatStreaming: false });
        return;
      case "interview-ask-done":
        this.set({ chatStreaming: false, chat: this.state.chat.map((m) => (m.streaming ? { ...m, streaming: false } : m)) });
        return;
      case "meeting-copilot-init":
        this.meetingInit(payload);
        return;
      case "meeting-transcript-chunk":
        this.meetingChunk(payload);
        return;
      case "meeting-copilot-answer-start":
        this.inFlight = true;
        this.answerStart(this.pending.trim() || this.textSinceLastAnswer());
        return;
      case "meeting-copilot-answer-done":
        this.inFlight = false;
        this.pending = "";
        this.buffer = [];
        this.answerEnd();
        return;
      case "meeting-copilot-answer-error":
        this.inFlight = false;
        this.answerActive = false;
        this.set({
          answer: `Couldn't get a meeting answer: ${str(payload)}`,
          streaming: false,
          status: "listening",
        });
        return;
      case "copilot-project-sync":
        this.set({ projectReady: field(payload, "ready") === true });
        return;
      case "copilot-mode-sync":
        if (field(payload, "source") !== this.deps.label) this.set({ answerMode: coerceAnswerMode(field(payload, "mode")) });
        return;
      case "copilot-language-sync":
        if (field(payload, "source") !== this.deps.label) this.set({ language: field(payload, "language") === "es" ? "es" : "en" });
        return;
    }
  }

  private editLastStreaming(edit: (m: ChatMessage) => ChatMessage) {
    const last = this.state.chat[this.state.chat.length - 1];
    if (!last || last.role !== "assistant" || !last.streaming) return;
    this.set({ chat: [...this.state.chat.slice(0, -1), edit(last)] });
  }

  private conceptsUpdate(payload: unknown) {
    const concepts = field(payload, "concepts");
    const now = this.deps.now();
    const fresh = (Array.isArray(concepts) ? concepts : []).filter(isRecord).filter((c) => str(c.term) && str(c.definition));
    const patch: Partial<CopilotState> = {};
    if (fresh.length) {
      const older = this.state.concepts.map((c) => (c.justMentioned ? { ...c, justMentioned: false, expanded: false } : c));
      const added = fresh.map((c, i) => ({
        id: this.id(),
        term: str(c.term),
        definition: str(c.definition),
        bullets: (Array.isArray(c.bullets) ? c.bullets : []).filter((b): b is string => typeof b === "string" && b.trim() !== ""),
        time: now,
        justMentioned: true,
        expanded: i === 0,
      }));
      patch.concepts = [...added, ...older];
    }
    const asked = field(payload, "suggestedQuestions");
    const suggestions = (Array.isArray(asked) ? asked : []).filter(
      (s): s is string => typeof s === "string" && s.trim() !== "",
    );
    if (suggestions.length) patch.suggestions = suggestions;
    if (fresh.length || suggestions.length) this.set(patch);
  }

  toggleConcept(id: number) {
    this.set({ concepts: this.state.concepts.map((c) => (c.id === id ? { ...c, expanded: !c.expanded } : c)) });
  }

  // --- meeting mode ------------------------------------------------------------------------------------

  private meetingInit(payload: unknown) {
    const p = isRecord(payload) ? payload : {};
    const now = this.deps.now();
    const chunks: unknown[] = Array.isArray(p.transcript) ? p.transcript : [];
    const transcript = chunks.map((c) => ({ id: this.id(), text: str(field(c, "text")), time: now }));
    this.inFlight = false;
    this.pending = "";
    this.lastAsked = "";
    this.lastAskedAt = 0;
    this.answerActive = false;
    this.buffer = transcript.slice(-QUESTION_BUFFER).map((e) => e.text);
    this.set({
      mode: "meeting",
      meeting: {
        meetingContext: str(p.meetingContext),
        role: str(p.role),
        objective: str(p.objective),
        profession: str(p.profession),
        aboutMe: str(p.aboutMe),
      },
      transcript,
      answer: "",
      earlier: [],
      concepts: [],
      suggestions: [],
      chat: [],
      questionText: "",
      chatStreaming: false,
      question: null,
    });
  }

  private meetingChunk(payload: unknown) {
    const text = str(field(payload, "text"));
    this.set({ transcript: [...this.state.transcript, { id: this.id(), text, time: this.deps.now() }] });
    if (this.inFlight) return;
    this.buffer = [...this.buffer, text].slice(-QUESTION_BUFFER);
    if (this.state.mode !== "meeting" || this.state.streaming) return;
    // Every copilot window sees the same chunk; only the primary asks, the clones show its answer.
    if (this.isClone) return;
    const joined = this.buffer.join(" ").trim();
    if (!isMeetingQuestion(joined)) return;
    const normal = normalizeQuestion(joined);
    const now = this.deps.now();
    if (isSimilarQuestion(normal, this.lastAsked) && now - this.lastAskedAt < REPEAT_WINDOW_MS) {
      this.buffer = [];
      return;
    }
    this.buffer = [];
    this.inFlight = true;
    this.pending = joined;
    this.lastAsked = normal;
    this.lastAskedAt = now;
    this.askMeeting(joined).catch((e: unknown) => {
      this.inFlight = false;
      this.log("generate_meeting_answer failed", e);
    });
  }

  private askMeeting(question: string) {
    const m = this.state.meeting;
    return this.deps.call("generate_meeting_answer", {
      question,
      meetingContext: m.meetingContext,
      role: m.role,
      objective: m.objective,
      profession: m.profession,
      aboutMe: m.aboutMe,
    });
  }

  // --- user actions ------------------------------------------------------------------------------------

  /** "Suggest an answer". */
  suggest(): void {
    if (this.state.mode === "meeting") {
      const joined = this.buffer.join(" ").trim();
      if (!joined) return;
      this.buffer = [];
      this.askMeeting(joined).catch((e: unknown) => this.log("generate_meeting_answer failed", e));
      return;
    }
    this.deps.call("force_interview_answer").catch((e: unknown) => this.log("force_interview_answer failed", e));
  }

  /** The last 40 transcript entries, trimmed, blanks dropped, one a line, at most the last 6,000 characters. */
  transcriptWindow(): string {
    const text = this.state.transcript
      .slice(-CHAT_ENTRIES)
      .map((e) => e.text.trim())
      .filter(Boolean)
      .join("\n");
    if (text.length <= CHAT_WINDOW_CHARS) return text;
    // Lengths count UTF-16 units: a cut inside a surrogate pair would leave half a character, which the
    // bridge cannot carry, so the cut moves past it.
    let start = text.length - CHAT_WINDOW_CHARS;
    if (isLowSurrogate(text.charCodeAt(start))) start += 1;
    return text.slice(start);
  }

  /** Sends a chat question; answers whether it went (the field is cleared then). */
  ask(raw: string): boolean {
    const question = raw.trim();
    if (!question || this.state.chatStreaming) return false;
    this.deps
      .call("ask_copilot", {
        question,
        transcriptWindow: this.transcriptWindow(),
        mode: this.state.mode,
        meetingContext: this.state.meeting.meetingContext,
      })
      .catch((e: unknown) => {
        this.set({
          chatStreaming: false,
          chat: [
            ...this.state.chat,
            { id: this.id(), role: "assistant", text: `Couldn't send that: ${String(e)}`, time: this.deps.now(), streaming: false, error: true },
          ],
        });
      });
    return true;
  }

  chooseAnswerMode(mode: AnswerMode) {
    if (mode === this.state.answerMode) return;
    this.set({ answerMode: mode });
    this.deps.call("set_interview_answer_mode", { mode }).catch((e: unknown) => this.log("set_interview_answer_mode failed", e));
    this.deps.broadcast("copilot-mode-sync", { source: this.deps.label, mode }).catch(() => undefined);
  }

  toggleLanguage() {
    const language: Language = this.state.language === "en" ? "es" : "en";
    this.set({ language });
    this.deps
      .call("set_interview_answer_language", { language })
      .catch((e: unknown) => this.log("set_interview_answer_language failed", e));
    this.deps.broadcast("copilot-language-sync", { source: this.deps.label, language }).catch(() => undefined);
  }

  /** Shows a message in the answer card, the shown answer going into the earlier answers. */
  private notice(text: string) {
    this.answerActive = false;
    this.set({ ...this.moveAnswerToEarlier(), answer: text, answerKey: this.state.answerKey + 1, streaming: false });
  }

  async analyzeScreen(): Promise<void> {
    if (this.state.capturing) return;
    const monitors = this.state.monitors;
    const monitorId = (monitors.find((m) => m.is_primary) ?? monitors[0])?.id ?? 0;
    this.answerActive = false;
    this.set({
      capturing: true,
      ...this.moveAnswerToEarlier(),
      answer: "",
      answerKey: this.state.answerKey + 1,
      streaming: false,
      question: null,
      questionText: "",
      status: "thinking",
    });
    try {
      let config: Record<string, unknown> = {};
      try {
        config = (await this.deps.call("load_config")) ?? {};
      } catch (e) {
        this.log("load_config failed", e);
      }
      const email = str(config.last_email);
      const token = str(config.saved_access_token);
      if (!email || !token) {
        this.set({ answer: NOT_SIGNED_IN, status: "listening" });
        return;
      }
      try {
        const reply = await this.deps.call("capture_and_analyze_screen", { monitorId, email, token, prompt: null });
        this.set({ answer: str(reply), status: "ready" });
      } catch (e) {
        this.set({ answer: `Screen analysis failed: ${String(e)}`, status: "listening" });
      }
    } finally {
      this.set({ capturing: false });
    }
  }

  async duplicate(theme: string): Promise<void> {
    try {
      await this.deps.call("spawn_copilot_clone", { theme });
    } catch (e) {
      this.notice(`Couldn't duplicate window: ${String(e)}`);
    }
  }

  /** Finishes the open turn and flushes the metrics (the close waits for this at most 1,500 ms). */
  async flushMetrics(): Promise<void> {
    this.metrics.finishTurn(this.state.answer, this.state.questionText, this.state.transcript.length);
    await this.metrics.flush(this.state.mode);
  }

  /**
   * The close button: the primary hides (and is never closed: a failed hide is shown, the window
   * stays), a clone closes itself, any other window closes.
   */
  async close(): Promise<void> {
    await Promise.race([this.flushMetrics(), new Promise((done) => setTimeout(done, 1_500))]);
    const label = this.deps.label;
    if (label === PRIMARY) {
      try {
        await this.deps.call("hide_copilot_window");
      } catch (e) {
        this.log("hide_copilot_window failed", e);
        this.notice(`Couldn't hide the window: ${String(e)}`);
      }
      return;
    }
    try {
      if (label.startsWith("copilot-")) {
        await this.deps.call("close_copilot_clone", { label });
        return;
      }
    } catch (e) {
      this.log("close_copilot_clone failed", e);
    }
    await this.deps.closeWindow().catch((e: unknown) => this.log("close failed", e));
  }
}
