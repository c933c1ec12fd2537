import { describe, expect, it } from "vitest";
import {
  announcement,
  answerSections,
  isMeetingQuestion,
  isSimilarQuestion,
  isStructuredAnswer,
  normalizeBullets,
  normalizeQuestion,
  SessionMetrics,
  spokenText,
  type Announced,
  type InsightsEvent,
} from "./logic";

describe("meeting question test", () => {
  it.each([
    ["Anna, what do you think?", false], // a name addressed first
    ["Anna what do you think?", true],
    ["We shipped it. Tell me about the launch", true], // the second sentence opens with an opener
    ["Let us talk about it later", false], // the opener is not at a sentence start
    ["   ", false],
    ["So that was the plan?", true],
    ["how did you scale the team", true],
    ["Great! Walk me through the design", true],
    ["The showcase went well.", false],
    ["I, for one, agree?", true], // one letter before the comma is no name
  ])("%j → %s", (text, want) => {
    expect(isMeetingQuestion(text)).toBe(want);
  });
});

describe("question normalising and similarity", () => {
  it("normalises case, apostrophes and punctuation", () => {
    expect(normalizeQuestion("  What’s YOUR   biggest strength?! ")).toBe("whats your biggest strength");
    expect(normalizeQuestion("Don't—stop")).toBe("dont stop");
  });

  it.each([
    ["what is your biggest strength", "so what is your biggest strength", true], // containment
    ["tell me about a conflict at work", "tell me about a conflict at home", true], // 6 of 7 words
    ["tell me about a conflict at work", "describe your favourite language", false],
    ["", "", false],
    ["same", "same", true],
    ["your last job", "why did you leave your last job after two years in that role", true], // all words shared
    ["ob after", "why did you leave your last job after two years in that role", false], // contained but far longer, one word of two
  ])("%j ~ %j → %s", (a, b, want) => {
    expect(isSimilarQuestion(a, b)).toBe(want);
  });
});

describe("answer layout", () => {
  it("recognises tagged sections only with white space after the tag", () => {
    expect(isStructuredAnswer("[Context] We had two weeks.")).toBe(true);
    expect(isStructuredAnswer("intro\n[result]\tShipped")).toBe(true);
    expect(isStructuredAnswer("[context]nothing after")).toBe(false);
    expect(isStructuredAnswer("see [context] here")).toBe(false);
  });

  it("turns a plain first line and an action tag into a paragraph and section 02", () => {
    const sections = answerSections("I led the migration.\n[action] Split the work\n• ran it in waves\n\n[Result]  Done early ");
    expect(sections).toEqual([
      { kind: "plain", text: "I led the migration." },
      { kind: "action", text: "Split the work\n• ran it in waves" },
      { kind: "result", text: "Done early" },
    ]);
  });

  it("starts an empty section's text without a line feed", () => {
    expect(answerSections("[context]\n  first line \nsecond")).toEqual([{ kind: "context", text: "first line\nsecond" }]);
  });

  it("makes Markdown bullets of • and · line starts", () => {
    expect(normalizeBullets("Points:\n• one\n·  two\nnot • this")).toBe("Points:\n- one\n- two\nnot • this");
  });
});

function metricsOn() {
  let now = 1_000;
  const recorded: InsightsEvent[] = [];
  let ids = 0;
  const m = new SessionMetrics({
    now: () => now,
    newId: () => `s${++ids}`,
    record: async (e) => void recorded.push(e),
  });
  return { m, recorded, advance: (ms: number) => (now += ms), at: () => now };
}

describe("per-turn metrics", () => {
  it("averages the turns and their spread, and flushes them as one interview_session event", async () => {
    const { m, recorded, advance } = metricsOn();
    m.startTurn("why this company");
    advance(800);
    m.noteFirstChunk();
    advance(1_200);
    m.noteFirstChunk(); // only the first chunk counts
    m.finishTurn("  I like the product a lot  ", "why this company then", 3);
    m.startTurn("and your weakness");
    advance(1_200);
    m.noteFirstChunk();
    advance(800);
    m.finishTurn("Patience", "", 5);
    advance(1_000);
    await m.flush("interview");

    expect(recorded).toHaveLength(1);
    const e = recorded[0]!;
    expect(e).toMatchObject({ module: "tormick", eventType: "interview_session", sourceRef: "s1", durationSec: 5 });
    expect(e.occurredAt.getTime()).toBe(1_000);
    expect(e.metrics).toEqual({
      mode: "interview",
      turns_count: 2,
      session_duration_ms: 5_000,
      avg_ttft_ms: 1_000,
      stddev_ttft_ms: 200,
      avg_answer_duration_ms: 2_000,
      avg_answer_word_count: 4,
      stddev_answer_word_count: 3,
      avg_question_word_count: 4,
      total_coaching_words: 7,
      turns: [
        { answer_word_count: 6, answer_char_count: 24, answer_duration_ms: 2_000, ttft_ms: 800, question_word_count: 4 },
        { answer_word_count: 1, answer_char_count: 8, answer_duration_ms: 2_000, ttft_ms: 1_200, question_word_count: 3 },
      ],
    });
  });

  it("takes the answer duration as time to first chunk when no chunk came, and one turn has no spread", async () => {
    const { m, recorded, advance } = metricsOn();
    m.startTurn("q");
    advance(700);
    m.finishTurn("answer", "q", 1);
    await m.flush("meeting");
    expect(recorded[0]!.metrics).toMatchObject({ mode: "meeting", avg_ttft_ms: 700, stddev_ttft_ms: 0, stddev_answer_word_count: 0 });
  });

  it("keeps no turn for a blank answer, and a finished turn moves the question start", () => {
    const { m } = metricsOn();
    m.startTurn("q");
    m.finishTurn("   ", "q", 4);
    expect(m.turns).toHaveLength(0);
    expect(m.questionStart).toBe(0);
    expect(m.turnOpen).toBe(false);
    m.finishTurn("late", "q", 9); // no turn open: nothing
    expect(m.questionStart).toBe(0);
    m.startTurn("q");
    m.finishTurn("yes", "q", 6);
    expect(m.questionStart).toBe(6);
  });

  it("records nothing without turns, records once for two flushes at once, and keeps the question start", async () => {
    const { m, recorded } = metricsOn();
    await m.flush("interview");
    expect(recorded).toHaveLength(0);
    expect(m.id).toBe("s1");

    m.startTurn("q");
    m.finishTurn("an answer", "q", 7);
    await Promise.all([m.flush("interview"), m.flush("interview")]);
    expect(recorded).toHaveLength(1);
    expect(m.id).toBe("s2");
    expect(m.turns).toHaveLength(0);
    // the next answer's question still starts after the entries already answered
    expect(m.questionStart).toBe(7);
  });

  it("starts the next session even when recording fails", async () => {
    let now = 0;
    const m = new SessionMetrics({ now: () => now, newId: () => `id${now}`, record: () => Promise.reject(new Error("offline")) });
    m.startTurn("q");
    now = 500;
    m.finishTurn("a", "q", 1);
    await m.flush("interview");
    expect(m.id).toBe("id500");
    expect(m.start).toBe(500);
    expect(m.turns).toHaveLength(0);
  });
});

describe("what a screen reader is told", () => {
  const base: Announced = { question: null, answer: "", streaming: false, answerKey: 0, capturing: false, chat: [] };
  const q = (text: string, time = 1) => ({ text, time });
  const msg = (id: number, text: string, streaming: boolean, error = false) => ({ id, role: "assistant" as const, text, streaming, error });
  it.each<[string, Partial<Announced>, Partial<Announced>, string | null]>([
    ["a detected question", {}, { question: q("Why Go?") }, "Question detected: Why Go?"],
    ["an answer's tokens", { streaming: true, answerKey: 1, answer: "I" }, { streaming: true, answerKey: 1, answer: "I like" }, null],
    ["an answer's end", { streaming: true, answerKey: 1, answer: "I like it" }, { answerKey: 1, answer: "I like it" }, "Suggested answer ready"],
    ["an answer replaced by its error", { streaming: true, answerKey: 1, answer: "I" }, { answerKey: 1, answer: "Couldn't get a meeting answer: busy" }, "Couldn't get a meeting answer: busy"],
    ["a notice in the answer card", { answer: "old" }, { answerKey: 1, answer: "Couldn't hide the window: gone" }, "Couldn't hide the window: gone"],
    ["the screen analysis", { capturing: true, answerKey: 1 }, { answerKey: 1, answer: "A login form." }, "A login form."],
    ["the screen analysis starting", { answer: "old" }, { capturing: true, answerKey: 1 }, null],
    ["a chat reply's tokens", { chat: [msg(2, "St", true)] }, { chat: [msg(2, "Stress", true)] }, null],
    ["a chat reply's end", { chat: [msg(2, "Stress **it**", true)] }, { chat: [msg(2, "Stress **it**", false)] }, "Copilot: Stress it"],
    ["a chat send that failed", {}, { chat: [msg(3, "Couldn't send that: offline", false, true)] }, "Copilot could not answer: Couldn't send that: offline"],
    ["a reply told already", { chat: [msg(2, "Done", false)], answer: "a" }, { chat: [msg(2, "Done", false)], answer: "a" }, null],
  ])("%s", (_, was, now, said) => {
    expect(announcement({ ...base, ...was }, { ...base, ...now }, { question: "" })).toBe(said);
  });

  it("tells a question once when the answer's start shows the text around it", () => {
    const heard = { question: "" };
    const detected = { ...base, question: q("Why Go?") };
    expect(announcement(base, detected, heard)).toBe("Question detected: Why Go?");
    const started = { ...detected, question: q("Hello there.\nWhy Go?", 2), streaming: true, answerKey: 1 };
    expect(announcement(detected, started, heard)).toBeNull();
    expect(announcement(started, { ...started, question: q("And Rust?", 3) }, heard)).toBe("Question detected: And Rust?");
  });

  it.each([
    ["Stress the **measured** result.", "Stress the measured result."],
    ["## Plan\n- one\n- `two`", "Plan one two"],
    ["> quoted __text__", "quoted text"],
  ])("speaks %j as %j", (markdown, spoken) => {
    expect(spokenText(markdown)).toBe(spoken);
  });
});
