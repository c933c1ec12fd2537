// The copilot page's logic on texts and times: the meeting question detector and its repeat test, the
// layout of a suggested answer, and the per-answer figures of a session, flushed as one insights event.
// Nothing here touches the page or the bridge, so each window runs it on its own state.

// --- meeting questions -------------------------------------------------------------------------------

const OPENERS = [
  "how ", "what ", "why ", "when ", "where ", "who ", "could you", "can you", "would you", "will you",
  "tell me", "tell us", "describe ", "explain ", "walk me through", "walk us through", "share ", "give me",
  "give us", "talk about", "talk me through", "talk us through", "have you", "did you", "do you", "were you",
  "are you",
];

const isSpace = (c: string) => /\s/u.test(c);
const isLetter = (c: string) => /\p{L}/u.test(c);
const isUpper = (c: string) => /\p{Lu}/u.test(c);

// "Anna, what …": a name being addressed, not yet the question itself
function addressesSomeone(text: string): boolean {
  const chars = [...text];
  if (!chars[0] || !isUpper(chars[0])) return false;
  let i = 1;
  while (i < chars.length && isLetter(chars[i]!)) i++;
  return i >= 2 && chars[i] === "," && i + 1 < chars.length && isSpace(chars[i + 1]!);
}

function sentences(text: string): string[] {
  const out: string[] = [];
  let start = 0;
  for (let i = 1; i < text.length; i++) {
    if (isSpace(text[i]!) && (text[i - 1] === "." || text[i - 1] === "!")) {
      out.push(text.slice(start, i));
      start = i + 1;
    }
  }
  out.push(text.slice(start));
  return out;
}

/** Whether the joined meeting chunks read as a question put to the user. */
export function isMeetingQuestion(joined: string): boolean {
  const text = joined.trim();
  if (!text) return false;
  if (addressesSomeone(text)) return false;
  if (text.includes("?")) return true;
  return sentences(text).some((s) => {
    const lower = s.toLowerCase().trim();
    return OPENERS.some((o) => lower.startsWith(o));
  });
}

/** Lower case, no apostrophes, every other run of non-alphanumerics one blank. */
export function normalizeQuestion(text: string): string {
  return text
    .toLowerCase()
    .replace(/['’]/g, "")
    .replace(/[^a-z0-9]+/g, " ")
    .trim();
}

/** Whether two normalised questions are the same question asked again. */
export function isSimilarQuestion(a: string, b: string): boolean {
  if (!a || !b) return false;
  if (a === b) return true;
  const [short, long] = a.length <= b.length ? [a, b] : [b, a];
  if (long.includes(short) && long.length <= short.length * 3) return true;
  const wa = new Set(a.split(" "));
  const wb = new Set(b.split(" "));
  let shared = 0;
  for (const w of wa) if (wb.has(w)) shared++;
  return shared / Math.min(wa.size, wb.size) >= 0.82;
}

/** A meeting question is asked again only when it is new, or the same one was asked this long ago. */
export const REPEAT_WINDOW_MS = 60_000;

// --- answer layout -------------------------------------------------------------------------------------

export type SectionKind = "context" | "action" | "result" | "plain";

export interface AnswerSection {
  kind: SectionKind;
  text: string;
}

const TAGS = ["context", "action", "result"] as const;

// "[context] rest": the tag's kind and what follows it, or null
function readTag(line: string): { kind: SectionKind; rest: string } | null {
  if (!line.startsWith("[")) return null;
  const close = line.indexOf("]");
  if (close < 0) return null;
  const word = line.slice(1, close).toLowerCase();
  const kind = TAGS.find((t) => t === word);
  return kind ? { kind, rest: line.slice(close + 1) } : null;
}

/** Whether the answer is laid out in context, action and result sections. */
export function isStructuredAnswer(answer: string): boolean {
  return answer.split("\n").some((line) => {
    const tag = readTag(line);
    return tag !== null && tag.rest.length > 0 && isSpace(tag.rest[0]!);
  });
}

/** The answer's sections in order; lines before the first tag are plain paragraphs. */
export function answerSections(answer: string): AnswerSection[] {
  const out: AnswerSection[] = [];
  let open: AnswerSection | null = null;
  for (const line of answer.split("\n")) {
    const tag = readTag(line);
    if (tag) {
      open = { kind: tag.kind, text: tag.rest.trim() };
      out.push(open);
      continue;
    }
    const text = line.trim();
    if (!text) continue;
    if (open) open.text = open.text ? `${open.text}\n${text}` : text;
    else out.push({ kind: "plain", text });
  }
  return out;
}

/** Lines of an answer section: a "•" or "·" start is a bullet. */
export function sectionLines(text: string): Array<{ bullet: boolean; text: string }> {
  return text.split("\n").map((line) => {
    const m = /^[•·]\s+/u.exec(line);
    return m ? { bullet: true, text: line.slice(m[0].length) } : { bullet: false, text: line };
  });
}

/** "•" and "·" line starts as Markdown bullets. */
export function normalizeBullets(answer: string): string {
  return answer.replace(/^[•·][^\S\n]+/gmu, "- ");
}

// --- session metrics -------------------------------------------------------------------------------------

export function wordCount(text: string): number {
  const t = text.trim();
  return t ? t.split(/\s+/u).length : 0;
}

export interface Turn {
  answer_word_count: number;
  answer_char_count: number;
  answer_duration_ms: number;
  ttft_ms: number;
  question_word_count: number;
}

export interface InsightsEvent {
  module: string;
  eventType: string;
  occurredAt: Date;
  durationSec: number;
  metrics: Record<string, unknown>;
  sourceRef: string;
}

export interface MetricsDeps {
  now(): number;
  newId(): string;
  record(event: InsightsEvent): Promise<unknown>;
}

/** The text since the last answer: the transcript from `start` on, trimmed, blanks dropped. */
export function textSince(transcript: readonly { text: string }[], start: number): string {
  return transcript
    .slice(start)
    .map((e) => e.text.trim())
    .filter(Boolean)
    .join(" ");
}

export function sessionId(): string {
  try {
    if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  } catch {
    // an insecure context has no randomUUID
  }
  return `m-${Date.now()}-${Math.floor(Math.random() * 1e9)}`;
}

const mean = (xs: number[]) => xs.reduce((a, b) => a + b, 0) / xs.length;
function stddev(xs: number[]): number {
  if (xs.length < 2) return 0;
  const m = mean(xs);
  return Math.sqrt(mean(xs.map((x) => (x - m) ** 2)));
}

/** The figures of one window's answers, flushed as one "interview_session" insights event. */
export class SessionMetrics {
  id: string;
  start: number;
  turns: Turn[] = [];
  /** Index of the transcript entry where the current question begins. */
  questionStart = 0;
  private open: { start: number; firstChunk: number | null; questionWords: number } | null = null;
  private flushing = false;

  constructor(private deps: MetricsDeps) {
    this.id = deps.newId();
    this.start = deps.now();
  }

  get turnOpen(): boolean {
    return this.open !== null;
  }

  startTurn(questionText: string): void {
    this.open = { start: this.deps.now(), firstChunk: null, questionWords: wordCount(questionText) };
  }

  noteFirstChunk(): void {
    if (this.open && this.open.firstChunk === null) this.open.firstChunk = this.deps.now() - this.open.start;
  }

  /** Closes the open turn; a non-blank answer is kept and moves the question start to `transcriptLength`. */
  finishTurn(answer: string, questionText: string, transcriptLength: number): void {
    const open = this.open;
    if (!open) return;
    this.open = null;
    const text = answer.trim();
    if (!text) return;
    const duration = Math.max(0, this.deps.now() - open.start);
    this.turns.push({
      answer_word_count: wordCount(text),
      answer_char_count: text.length,
      answer_duration_ms: duration,
      ttft_ms: open.firstChunk ?? duration,
      question_word_count: Math.max(open.questionWords, wordCount(questionText)),
    });
    this.questionStart = transcriptLength;
  }

  /** Records the finished turns as one event and starts a new session; the question start stays. */
  async flush(mode: string): Promise<void> {
    if (this.flushing || this.turns.length === 0) return;
    this.flushing = true;
    const turns = this.turns;
    const start = this.start;
    const end = this.deps.now();
    const id = this.id;
    this.turns = [];
    this.start = end;
    this.id = this.deps.newId();
    try {
      const ttft = turns.map((t) => t.ttft_ms);
      const words = turns.map((t) => t.answer_word_count);
      const elapsed = Math.max(0, end - start);
      await this.deps.record({
        module: "tormick",
        eventType: "interview_session",
        occurredAt: new Date(start),
        durationSec: Math.round(elapsed / 1000),
        sourceRef: id,
        metrics: {
          mode,
          turns_count: turns.length,
          session_duration_ms: elapsed,
          avg_ttft_ms: Math.round(mean(ttft)),
          stddev_ttft_ms: Math.round(stddev(ttft)),
          avg_answer_duration_ms: Math.round(mean(turns.map((t) => t.answer_duration_ms))),
          avg_answer_word_count: Math.round(mean(words)),
          stddev_answer_word_count: Math.round(stddev(words)),
          avg_question_word_count: Math.round(mean(turns.map((t) => t.question_word_count))),
          total_coaching_words: words.reduce((a, b) => a + b, 0),
          turns,
        },
      });
    } catch (err) {
      console.warn("[copilot] session metrics not recorded:", err);
    } finally {
      this.flushing = false;
    }
  }
}

// --- what a screen reader is told ------------------------------------------------------------------------

/** Markdown's marks left out, so a screen reader does not read them out. */
export function spokenText(markdown: string): string {
  return markdown
    .replace(/^\s{0,3}(#{1,6}|[-*+]|>)\s+/gm, "")
    .replace(/(\*\*|__|`+)/g, "")
    .replace(/\s+/g, " ")
    .trim();
}

/** The parts of the page's state the announcements follow. */
export interface Announced {
  question: { text: string; time: number } | null;
  answer: string;
  streaming: boolean;
  answerKey: number;
  capturing: boolean;
  chat: ReadonlyArray<{ id: number; role: "user" | "assistant"; text: string; streaming: boolean; error: boolean }>;
}

/**
 * The one sentence to announce for the change from `was` to `now`, or null: a detected question, an
 * answer that is ready, a chat reply or its error, the screen analysis, a notice in the answer card.
 * Streamed tokens, transcript lines and the status churn say nothing. `heard` keeps the last question
 * told across calls.
 */
export function announcement(was: Announced, now: Announced, heard: { question: string }): string | null {
  if (was.capturing && !now.capturing) return now.answer.trim() || null;
  if (now.question && now.question !== was.question) {
    // the answer's start shows the text since the last answer, which holds the question just told
    const text = now.question.text.trim();
    if (text && !(heard.question && text.includes(heard.question))) {
      heard.question = text;
      return `Question detected: ${text}`;
    }
  }
  if (was.streaming && !now.streaming && now.answerKey === was.answerKey) {
    // an answer that ended on its own is ready; one replaced by an error says the error
    if (now.answer !== was.answer) return now.answer.trim() || null;
    return now.answer.trim() ? "Suggested answer ready" : null;
  }
  if (now.answerKey !== was.answerKey && !now.streaming && !now.capturing && now.answer.trim()) return now.answer.trim();
  const reply = now.chat[now.chat.length - 1];
  if (reply?.role === "assistant" && !reply.streaming) {
    const before = was.chat.find((m) => m.id === reply.id);
    if (!before || before.streaming) {
      const text = spokenText(reply.text);
      if (!text) return null;
      return reply.error ? `Copilot could not answer: ${text}` : `Copilot: ${text}`;
    }
  }
  return null;
}
