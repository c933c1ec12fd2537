import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { makeModel } from "./CopilotApp";
import { CHAT_WINDOW_CHARS, MAX_EARLIER, NOT_SIGNED_IN, type CopilotModel } from "./model";

let bridge: FakeBridge;
const calls = (cmd: string) => bridge.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const settle = () => new Promise((done) => setTimeout(done, 0));

function pageOf(label: string) {
  bridge = installFakeBridge({ label });
  bridge.handle("generate_meeting_answer", () => null);
  bridge.handle("force_interview_answer", () => null);
  bridge.handle("ask_copilot", () => null);
  return makeModel(label);
}

function meeting(m: CopilotModel) {
  m.handle("meeting-copilot-init", { meetingContext: "Quarterly review", transcript: [{ speaker: 0, text: "Hello all." }], role: "PM" });
}

const chunk = (m: CopilotModel, text: string) => m.handle("meeting-transcript-chunk", { speaker: 1, text });

function answer(m: CopilotModel, kind: "interview" | "meeting-copilot", text: string) {
  m.handle(`${kind}-answer-start`, null);
  m.handle(`${kind}-answer-chunk`, text);
  m.handle(`${kind}-answer-done`, null);
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(new Date(2026, 0, 5, 10, 0, 0));
});
afterEach(() => {
  vi.useRealTimers();
  bridge?.uninstall();
});

describe("meeting mode", () => {
  it("asks once for the same question within 60 s, and again after", async () => {
    const m = pageOf("copilot");
    meeting(m);
    expect(m.state).toMatchObject({ mode: "meeting", transcript: [{ text: "Hello all." }] });

    chunk(m, "Can you tell me about the roadmap?");
    await settle();
    expect(calls("generate_meeting_answer")).toEqual([
      {
        question: "Hello all. Can you tell me about the roadmap?",
        meetingContext: "Quarterly review",
        role: "PM",
        objective: "",
        profession: "",
        aboutMe: "",
      },
    ]);
    answer(m, "meeting-copilot", "It ships in March.");
    expect(m.state.answer).toBe("It ships in March.");
    expect(m.state.questionText).toBe("Hello all. Can you tell me about the roadmap?");

    vi.setSystemTime(Date.now() + 30_000);
    chunk(m, "can you tell me about the roadmap");
    await settle();
    expect(calls("generate_meeting_answer")).toHaveLength(1);

    vi.setSystemTime(Date.now() + 30_000); // 60 s after it was asked
    chunk(m, "Can you tell me about the roadmap?");
    await settle();
    expect(calls("generate_meeting_answer")).toHaveLength(2);
  });

  it("keeps a chunk that arrives while an answer is in flight out of the question buffer", async () => {
    const m = pageOf("copilot");
    meeting(m);
    chunk(m, "What is the budget?");
    await settle();
    m.handle("meeting-copilot-answer-start", null);
    chunk(m, "And who owns it?"); // shown, not buffered
    expect(m.state.transcript.map((e) => e.text)).toContain("And who owns it?");
    m.handle("meeting-copilot-answer-chunk", "Ten thousand.");
    m.handle("meeting-copilot-answer-done", null);
    chunk(m, "Thanks.");
    m.suggest(); // asks with what the buffer holds
    await settle();
    expect(calls("generate_meeting_answer").map((a) => a.question)).toEqual(["Hello all. What is the budget?", "Thanks."]);
  });

  it("asks nothing while a statement is all there is, and the buffer keeps its chunks for later", async () => {
    const m = pageOf("copilot");
    meeting(m);
    chunk(m, "We grew fast.");
    await settle();
    expect(calls("generate_meeting_answer")).toHaveLength(0);
    chunk(m, "How did you hire?");
    await settle();
    expect(calls("generate_meeting_answer").map((a) => a.question)).toEqual(["Hello all. We grew fast. How did you hire?"]);
  });

  it("clears the in-flight guard when the call fails, so the next question is asked", async () => {
    const m = pageOf("copilot");
    meeting(m);
    bridge.handle("generate_meeting_answer", () => {
      throw "offline";
    });
    chunk(m, "Why now?");
    await settle();
    bridge.handle("generate_meeting_answer", () => null);
    chunk(m, "What changed since the spring?");
    await settle();
    expect(calls("generate_meeting_answer")).toHaveLength(2);
  });

  it("only the primary window asks; a clone shows the primary's answer", async () => {
    const clone = pageOf("copilot-3");
    meeting(clone);
    chunk(clone, "Can you walk us through the numbers?");
    await settle();
    expect(calls("generate_meeting_answer")).toHaveLength(0);
    clone.handle("meeting-copilot-answer-start", null);
    clone.handle("meeting-copilot-answer-chunk", "Revenue doubled.");
    expect(clone.state).toMatchObject({ answer: "Revenue doubled.", status: "ready", streaming: true });
    expect(clone.state.questionText).toBe("Hello all. Can you walk us through the numbers?");
  });

  it("shows a failed meeting answer and listens again", () => {
    const m = pageOf("copilot");
    meeting(m);
    m.handle("meeting-copilot-answer-start", null);
    m.handle("meeting-copilot-answer-error", "quota reached");
    expect(m.state).toMatchObject({ answer: "Couldn't get a meeting answer: quota reached", streaming: false, status: "listening" });
  });
});

describe("interview answers", () => {
  it("takes the text since the last answer as the question and moves the shown answer into the earlier ones", () => {
    const m = pageOf("copilot");
    m.handle("interview-session-started", null);
    m.handle("interview-transcript-chunk", "Tell me about");
    m.handle("interview-transcript-chunk", "  ");
    m.handle("interview-transcript-chunk", "a project you led.");
    expect(m.state.status).toBe("transcribing");
    m.handle("interview-answer-start", null);
    expect(m.state).toMatchObject({ status: "thinking", streaming: true, questionText: "Tell me about a project you led." });
    m.handle("interview-answer-chunk", "I led ");
    expect(m.state.status).toBe("ready");
    m.handle("interview-answer-chunk", "the payments rewrite.");
    m.handle("interview-answer-done", null);
    expect(m.state).toMatchObject({ answer: "I led the payments rewrite.", streaming: false, status: "listening" });

    m.handle("interview-transcript-chunk", "Why did it matter?");
    m.handle("interview-answer-start", null);
    expect(m.state.questionText).toBe("Why did it matter?");
    expect(m.state.earlier).toMatchObject([{ text: "I led the payments rewrite.", question: "Tell me about a project you led." }]);
    m.handle("interview-answer-done", null);
    m.handle("interview-answer-chunk", "late"); // after the end: not taken
    expect(m.state.answer).toBe("");
  });

  it("keeps at most 50 earlier answers, dropping the oldest", () => {
    const m = pageOf("copilot");
    for (let i = 0; i <= MAX_EARLIER + 1; i++) answer(m, "interview", `answer ${i}`);
    expect(m.state.earlier).toHaveLength(MAX_EARLIER);
    expect(m.state.earlier[0]!.text).toBe(`answer ${MAX_EARLIER}`);
    expect(m.state.earlier[MAX_EARLIER - 1]!.text).toBe("answer 1");
  });

  it("puts new concept cards in front and keeps the cards when only suggestions come", () => {
    const m = pageOf("copilot");
    m.handle("interview-concepts-update", {
      concepts: [
        { term: "Idempotency", definition: "Same call, same effect.", bullets: ["retries", " "] },
        { term: "CAP", definition: "Pick two." },
        { term: "", definition: "no term" },
      ],
      suggestedQuestions: ["How do retries work?"],
    });
    expect(m.state.concepts.map((c) => [c.term, c.justMentioned, c.expanded, c.bullets])).toEqual([
      ["Idempotency", true, true, ["retries"]],
      ["CAP", true, false, []],
    ]);
    m.handle("interview-concepts-update", { concepts: [], suggestedQuestions: ["What is CAP?", "Why two?"] });
    expect(m.state.concepts).toHaveLength(2);
    expect(m.state.suggestions).toEqual(["What is CAP?", "Why two?"]);
    m.handle("interview-concepts-update", { concepts: [{ term: "Sharding", definition: "Split data." }], suggestedQuestions: [] });
    expect(m.state.concepts.map((c) => [c.term, c.justMentioned, c.expanded])).toEqual([
      ["Sharding", true, true],
      ["Idempotency", false, false],
      ["CAP", false, false],
    ]);
    expect(m.state.suggestions).toEqual(["What is CAP?", "Why two?"]);
  });
});

describe("chat", () => {
  it("sends at most the last 40 entries and 6,000 characters, and streams the reply", async () => {
    const m = pageOf("copilot");
    for (let i = 0; i < 60; i++) m.handle("interview-transcript-chunk", `${i} ${"x".repeat(200)}`);
    expect(m.ask("  What did they ask first? ")).toBe(true);
    await settle();
    const [sent] = calls("ask_copilot");
    expect(sent).toMatchObject({ question: "What did they ask first?", mode: "interview", meetingContext: "" });
    const window = String(sent!.transcriptWindow);
    expect(window.length).toBeLessThanOrEqual(CHAT_WINDOW_CHARS);
    expect(window.split("\n").length).toBeLessThanOrEqual(40);
    expect(window.endsWith(`59 ${"x".repeat(200)}`)).toBe(true);

    m.handle("interview-ask-start", { question: "What did they ask first?" });
    expect(m.ask("another")).toBe(false); // one at a time
    m.handle("interview-ask-chunk", "About ");
    m.handle("interview-ask-chunk", "scale.");
    m.handle("interview-ask-done", null);
    expect(m.state.chat.map((c) => [c.role, c.text, c.streaming])).toEqual([
      ["user", "What did they ask first?", false],
      ["assistant", "About scale.", false],
    ]);
    expect(m.state.chatStreaming).toBe(false);
  });

  it("cuts the window between characters, never inside one written as two UTF-16 units", async () => {
    // 3,000 emoji (two units each) and a tail: the cut 6,000 units from the end lands on a pair's second
    // half ("x") or between two pairs ("xy").
    for (const [tail, length] of [
      ["x", CHAT_WINDOW_CHARS - 1],
      ["xy", CHAT_WINDOW_CHARS],
    ] as const) {
      const m = pageOf("copilot");
      m.handle("interview-transcript-chunk", "😀".repeat(3_000) + tail);
      m.ask("what?");
      await settle();
      const window = String(calls("ask_copilot")[0]!.transcriptWindow);
      expect(/\p{Cs}/u.test(window)).toBe(false); // no half of a pair
      expect(window).toBe("😀".repeat((length - tail.length) / 2) + tail);
      bridge.uninstall();
    }
  });

  it("shows a failed send and a streamed error", async () => {
    const m = pageOf("copilot");
    bridge.handle("ask_copilot", () => {
      throw "no interview running";
    });
    m.ask("hello");
    await settle();
    expect(m.state.chat.at(-1)).toMatchObject({ role: "assistant", text: "Couldn't send that: no interview running", error: true });
    m.handle("interview-ask-start", { question: "again" });
    m.handle("interview-ask-error", "Couldn't get an answer — try again");
    expect(m.state.chat.at(-1)).toMatchObject({ text: "Couldn't get an answer — try again", error: true, streaming: false });
    // the error alone ends the question: the next one goes (and the suggestion chips are enabled again)
    expect(m.state.chatStreaming).toBe(false);
    expect(m.ask("and now?")).toBe(true);
  });
});

describe("answer style and language", () => {
  it("takes another window's choices, ignores its own, and tells the others of a change", async () => {
    const m = pageOf("copilot");
    bridge.handle("set_interview_answer_mode", () => null);
    bridge.handle("set_interview_answer_language", () => null);
    m.handle("copilot-mode-sync", { source: "main", mode: "technical" });
    expect(m.state.answerMode).toBe("technical");
    m.handle("copilot-mode-sync", { source: "copilot-2", mode: "nonsense" });
    expect(m.state.answerMode).toBe("manager");
    m.handle("copilot-mode-sync", { source: "copilot", mode: "recruiter" }); // its own echo
    expect(m.state.answerMode).toBe("manager");

    m.chooseAnswerMode("recruiter");
    m.chooseAnswerMode("recruiter"); // unchanged: nothing sent
    m.toggleLanguage();
    await settle();
    expect(calls("set_interview_answer_mode")).toEqual([{ mode: "recruiter" }]);
    expect(calls("set_interview_answer_language")).toEqual([{ language: "es" }]);
    expect(bridge.sent.map((e) => [e.event, e.payload])).toEqual([
      ["copilot-mode-sync", { source: "copilot", mode: "recruiter" }],
      ["copilot-language-sync", { source: "copilot", language: "es" }],
    ]);
    m.handle("copilot-language-sync", { source: "copilot-4", language: "fr" });
    expect(m.state.language).toBe("en");
    m.handle("copilot-project-sync", { ready: true });
    expect(m.state.projectReady).toBe(true);
  });

  it("starts from the stored mode, language, project notes and monitors; failures keep the start values", async () => {
    const m = pageOf("copilot");
    bridge.handle("get_interview_answer_mode", () => "project");
    bridge.handle("get_interview_answer_language", () => "es");
    bridge.handle("load_config", () => ({ last_project: "  fraud pipeline " }));
    await m.start(); // list_monitors has no handler: it fails
    expect(m.state).toMatchObject({ answerMode: "project", language: "es", projectReady: true, monitors: [] });
  });
});

describe("screen analysis and window controls", () => {
  it("analyses the primary monitor with the stored credentials, and says so without them", async () => {
    const m = pageOf("copilot");
    bridge.handle("list_monitors", () => [{ id: 4 }, { id: 9, is_primary: true }]);
    bridge.handle("load_config", () => ({ last_email: "", saved_access_token: "t" }));
    bridge.handle("capture_and_analyze_screen", () => "A code editor with a failing test.");
    await m.start();
    await m.analyzeScreen();
    expect(m.state).toMatchObject({ answer: NOT_SIGNED_IN, status: "listening", capturing: false });
    expect(calls("capture_and_analyze_screen")).toHaveLength(0);

    bridge.handle("load_config", () => ({ last_email: "ada@example.org", saved_access_token: "tok" }));
    await m.analyzeScreen();
    expect(calls("capture_and_analyze_screen")).toEqual([{ monitorId: 9, email: "ada@example.org", token: "tok", prompt: null }]);
    expect(m.state).toMatchObject({ answer: "A code editor with a failing test.", status: "ready" });
    expect(m.state.earlier[0]!.text).toBe(NOT_SIGNED_IN);
  });

  it.each([
    ["copilot-3", "close_copilot_clone", [{ label: "copilot-3" }]],
    ["copilot", "hide_copilot_window", [{}]],
  ])("the close button in %s calls %s", async (label, cmd, args) => {
    const m = pageOf(label);
    bridge.handle(cmd, () => null);
    await m.close();
    expect(calls(cmd)).toEqual(args);
    expect(calls("plugin:window|close")).toHaveLength(0);
  });

  it("never closes the primary when hiding fails, and shows why", async () => {
    const m = pageOf("copilot");
    bridge.handle("hide_copilot_window", () => {
      throw "the window manager refused";
    });
    bridge.handle("plugin:window|close", () => null);
    await m.close();
    expect(calls("plugin:window|close")).toHaveLength(0);
    expect(m.state.answer).toBe("Couldn't hide the window: the window manager refused");
  });

  it("closes a clone outright when its close call fails", async () => {
    const m = pageOf("copilot-5");
    bridge.handle("close_copilot_clone", () => {
      throw "gone";
    });
    bridge.handle("plugin:window|close", () => null);
    await m.close();
    expect(calls("plugin:window|close")).toHaveLength(1);
  });

  it("shows a failed duplicate", async () => {
    const m = pageOf("copilot");
    bridge.handle("spawn_copilot_clone", () => {
      throw "Unable to allocate copilot clone label";
    });
    await m.duplicate("dark");
    expect(calls("spawn_copilot_clone")).toEqual([{ theme: "dark" }]);
    expect(m.state.answer).toBe("Couldn't duplicate window: Unable to allocate copilot clone label");
  });
});
