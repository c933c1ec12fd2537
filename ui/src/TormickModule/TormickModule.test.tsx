import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { createServer, type IncomingHttpHeaders, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { ready } from "../lib/bridge";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { fakeHosted } from "../test/fakeHosted";

const { hosted, auth } = vi.hoisted(() => ({
  hosted: { current: null as ReturnType<typeof fakeHosted> | null },
  auth: { session: null as { accessToken: string; refreshToken: string; user: { id: string; email?: string } } | null },
}));
vi.mock("../lib/hostedClient", () => ({ hostedClient: async () => hosted.current!.client }));
vi.mock("../auth/session", () => ({
  freshSession: vi.fn(async () => auth.session),
  getFreshSession: vi.fn(async () => auth.session),
}));

import TormickModule from "./TormickModule";
import { hasRealAnswers, recapText, roleTitle, startInterview } from "./interviewFlow";
import { normalizeSession } from "./sessions";

// the service's session start, on a loopback port
let server: Server;
let origin: string;
let seen: Array<{ url?: string; headers: IncomingHttpHeaders }>;
let reply: { status: number; body: unknown };
beforeAll(async () => {
  server = createServer((req, res) => {
    seen.push({ url: req.url, headers: req.headers });
    req.resume();
    req.on("end", () => res.writeHead(reply.status, { "content-type": "application/json" }).end(JSON.stringify(reply.body)));
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});
afterAll(() => new Promise<void>((done) => server.close(() => done())));

let bridge: FakeBridge;
const cmds = () => bridge.calls.map((c) => c.cmd).filter((c) => !c.startsWith("plugin:") && c !== "__zdv_ready");
const argsOf = (cmd: string) => bridge.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

const ANALYSIS = {
  verdict: "good",
  score: 74,
  summary: "Clear stories, thin on numbers.",
  strengths: ["Structure"],
  improvements: ["Quantify impact"],
  topics: ["Leadership"],
  per_question: [{ question: "Tell me about a project you led.", rating: "good", candidate_answer_summary: "The rewrite", feedback: "Good arc." }],
  speaking_metrics: { candidate_talk_ratio: 0.62, avg_answer_words: 140, filler_words: 1 },
  transcript: [
    { speaker: "interviewer", text: "Tell me about a project you led." },
    { speaker: "candidate", text: "I led the payments rewrite across three teams last spring." },
  ],
};

beforeEach(() => {
  seen = [];
  reply = { status: 200, body: { session_id: "svc-42" } };
  hosted.current = fakeHosted();
  auth.session = { accessToken: "tok", refreshToken: "r", user: { id: "user-1", email: "ada@example.org" } };
  bridge = installFakeBridge({ label: "main" });
  bridge.handle("get_interview_profile", () => ({ about_me: "I build payment systems.", resume: "Acme, 2021–" }));
  bridge.handle("load_config", () => ({ last_job_description: "\nStaff Engineer, Payments\nRemote", last_project: "" }));
  bridge.handle("save_config", () => null);
  bridge.handle("get_interview_answer_mode", () => "project");
  bridge.handle("set_interview_answer_mode", () => null);
  bridge.handle("get_capture_activity", () => false);
  bridge.handle("start_meeting_capture", () => "cap-1");
  bridge.handle("show_copilot_window", () => null);
  bridge.handle("hide_copilot_window", () => null);
  bridge.handle("start_interview_assist", () => null);
  bridge.handle("verify_capture_ready", () => null);
  bridge.handle("stop_interview_assist", () => ({ session_id: "svc-42", candidate_wav_path: "/m/candidate.wav", candidate_duration_secs: 300 }));
  bridge.handle("stop_meeting_capture", () => ({ meeting_id: "m1", wav_path: "/m/m1.wav", duration_secs: 301, candidate_wav_path: "/m/candidate.wav" }));
  bridge.handle("analyze_interview_session", () => ANALYSIS);
});
afterEach(() => {
  cleanup();
  bridge.uninstall();
});

async function mount() {
  render(<TormickModule email="ada@main.example" userId="user-1" active serviceOrigin={origin} />);
  await screen.findByRole("button", { name: "Résumé, added" });
  await waitFor(() => expect(screen.getByLabelText<HTMLTextAreaElement>("What are you interviewing for?").value).toContain("Staff"));
  await waitFor(() => expect(screen.queryByText("Loading your sessions…")).toBeNull());
  await ready(); // the main page says so once its screens listen; events reach the screen from then on
}

describe("the Interviews screen", () => {
  it("starts a session in order and ends it with a saved recap", async () => {
    await mount();
    expect(screen.getByRole("radio", { name: "Hiring manager" }).getAttribute("aria-checked")).toBe("true");
    fireEvent.click(screen.getByRole("button", { name: "Start session" }));
    await screen.findByRole("heading", { name: "Interview session in progress" });

    expect(cmds()).toEqual([
      "get_interview_profile",
      "load_config",
      "get_interview_answer_mode",
      "get_capture_activity",
      "start_meeting_capture",
      "show_copilot_window",
      "start_interview_assist",
      "verify_capture_ready",
    ]);
    expect(seen).toHaveLength(1);
    expect(seen[0]!.url).toBe("/api/interview/session-start");
    expect(seen[0]!.headers).toMatchObject({ "x-desktop-protocol": "2", "x-email": "ada@example.org", "x-token": "tok" });
    expect(argsOf("start_meeting_capture")).toEqual([{ deviceIndex: null, email: "ada@example.org", token: "tok" }]);
    expect(argsOf("start_interview_assist")).toEqual([
      { jobDescription: "\nStaff Engineer, Payments\nRemote", email: "ada@example.org", sessionId: "svc-42" },
    ]);
    expect(argsOf("verify_capture_ready")).toEqual([{ captureId: "cap-1" }]);
    expect(bridge.sent).toContainEqual({ target: null, event: "copilot-project-sync", payload: { ready: false } });

    // the table keeps what is inserted, and the list reads it back
    const rows: object[] = [];
    hosted.current!.respond((q) => {
      if (q.steps[0]![0] !== "insert") return { data: rows };
      rows.push({ ...(q.steps[0]![1][0] as object), id: "row-9", started_at: new Date().toISOString() });
      return { data: rows };
    });
    fireEvent.click(screen.getByRole("button", { name: "End session" }));
    await screen.findByRole("heading", { name: "Staff Engineer, Payments" });
    expect(cmds().slice(8)).toEqual(["stop_interview_assist", "stop_meeting_capture", "hide_copilot_window", "analyze_interview_session"]);
    expect(argsOf("analyze_interview_session")).toEqual([
      {
        sessionId: "svc-42",
        interviewerWavPath: "/m/m1.wav",
        candidateWavPath: "/m/candidate.wav",
        role: "Staff Engineer, Payments",
        jobDescription: "\nStaff Engineer, Payments\nRemote",
        aboutMe: "I build payment systems.",
        resume: "Acme, 2021–",
        mode: "manager",
        email: "ada@example.org",
        token: "tok",
      },
    ]);
    const insert = hosted.current!.queries.find((q) => q.steps[0]![0] === "insert")!;
    expect(insert.steps[0]![1][0]).toMatchObject({ duration_secs: 301, question_count: 1, verdict: "good", score: 74, mode: "manager" });
    expect(screen.getByText("Good, 74 out of 100")).toBeTruthy();
    expect(screen.getByText("You talked for 62% of the conversation.")).toBeTruthy();
    expect(screen.getByText("You used 1 filler word.")).toBeTruthy();
  });

  it("says the wait for the recap through a status that is there, empty, before the session ends", async () => {
    let answer: (v: unknown) => void = () => {};
    bridge.handle("analyze_interview_session", () => new Promise((resolve) => (answer = resolve)));
    await mount();
    fireEvent.click(screen.getByRole("button", { name: "Start session" }));
    await screen.findByRole("heading", { name: "Interview session in progress" });
    const region = document.querySelector('.zdv-visually-hidden[role="status"]')!;
    expect(region.textContent).toBe("");
    fireEvent.click(screen.getByRole("button", { name: "End session" }));
    await screen.findByRole("heading", { name: "Reviewing your interview" });
    expect(region.isConnected).toBe(true);
    expect(region.textContent).toBe("Transcribing both sides and writing your recap. This can take a minute or two.");
    await act(async () => answer(ANALYSIS));
    await waitFor(() => expect(screen.queryByRole("heading", { name: "Reviewing your interview" })).toBeNull());
    expect(region.isConnected).toBe(true);
    expect(region.textContent).toBe("");
  });

  it("opens the Résumé editor and starts nothing when the résumé is blank", async () => {
    bridge.handle("get_interview_profile", () => ({ about_me: "Me", resume: "  " }));
    render(<TormickModule email="ada@main.example" userId="user-1" active serviceOrigin={origin} />);
    await screen.findByText("Both About me and Résumé are needed before a session.");
    expect(screen.getByRole("region", { name: "Résumé" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Résumé, not added yet" })); // closes it
    fireEvent.click(screen.getByRole("button", { name: "Start session" }));
    await screen.findByText("Add your About me and Résumé below before starting a session.");
    expect(screen.getByRole("region", { name: "Résumé" })).toBeTruthy();
    expect(cmds()).toEqual(["get_interview_profile", "load_config", "get_interview_answer_mode"]);
  });

  it.each([
    ["a capture is running", () => bridge.handle("get_capture_activity", () => true), "Finish the current recording before starting an interview.", false],
    ["the service refuses", () => (reply = { status: 403, body: { error: "No interviews left this month." } }), "No interviews left this month.", false],
    ["the service answers no id", () => (reply = { status: 200, body: {} }), "Could not start session. Try again.", false],
    ["no hosted session", () => (auth.session = null), "Session expired. Please sign in again.", false],
    [
      "the interview fails to start",
      () =>
        bridge.handle("start_interview_assist", () => {
          throw "No active meeting capture";
        }),
      "No active meeting capture",
      true,
    ],
  ])("undoes a start when %s", async (_what, arrange, text, captured) => {
    arrange();
    await mount();
    fireEvent.click(screen.getByRole("button", { name: "Start session" }));
    await screen.findByText(text);
    expect(screen.getByRole("heading", { name: "Interviews" })).toBeTruthy();
    expect(argsOf("stop_meeting_capture")).toEqual(captured ? [{ captureId: "cap-1" }] : []);
    expect(argsOf("hide_copilot_window")).toEqual([{}]);
    expect(screen.getByRole<HTMLButtonElement>("button", { name: "Start session" }).disabled).toBe(false);
  });

  it("runs one start at a time: a second click while a field still saves starts nothing more", async () => {
    const saves: Array<() => void> = [];
    bridge.handle("save_config", () => new Promise((done) => saves.push(() => done(null))));
    await mount();
    fireEvent.change(screen.getByLabelText("What are you interviewing for?"), { target: { value: "Staff Engineer, Payments" } });
    const button = () => screen.getByRole<HTMLButtonElement>("button", { name: /^(Start session|Starting…)$/ });
    button().focus();
    fireEvent.click(button());
    expect(button().textContent).toBe("Starting…");
    // it keeps the focus while it starts: said busy, not disabled
    expect([button().disabled, button().getAttribute("aria-disabled"), button().getAttribute("aria-busy")]).toEqual([false, "true", "true"]);
    expect(document.activeElement).toBe(button());
    fireEvent.click(button());
    await waitFor(() => expect(saves.length).toBeGreaterThan(0));
    await act(async () => {
      for (let i = 0; i < 20; i++) {
        saves.splice(0).forEach((done) => done());
        await new Promise((r) => setTimeout(r, 5));
      }
    });
    await screen.findByRole("heading", { name: "Interview session in progress" });
    expect(argsOf("get_capture_activity")).toHaveLength(1);
    expect(argsOf("start_meeting_capture")).toHaveLength(1);
    expect(argsOf("start_interview_assist")).toHaveLength(1);
    expect(argsOf("stop_meeting_capture")).toEqual([]);
    expect(argsOf("hide_copilot_window")).toEqual([]);
  });

  it("never undoes a capture that another start holds", async () => {
    await mount();
    bridge.handle("get_capture_activity", () => true);
    const held = { id: "cap-0" };
    await expect(startInterview(held, { jobDescription: "x", email: "ada@main.example", projectReady: false }, origin)).rejects.toThrow(
      "Finish the current recording before starting an interview.",
    );
    expect(held.id).toBe("cap-0");
    expect(argsOf("stop_interview_assist")).toEqual([]);
    expect(argsOf("stop_meeting_capture")).toEqual([]);
  });

  it("fails the start when the capture reports an error while the interview starts", async () => {
    await mount();
    bridge.handle("start_interview_assist", () => {
      bridge.emit("capture-error", { capture_id: "cap-1", code: "system_audio_failed", message: "System audio capture stopped" });
      return null;
    });
    fireEvent.click(screen.getByRole("button", { name: "Start session" }));
    await screen.findByText("Capture stopped during startup. Please retry.");
    expect(argsOf("verify_capture_ready")).toEqual([]);
    expect(argsOf("stop_meeting_capture")).toEqual([{ captureId: "cap-1" }]); // once, by the capture error
  });

  it("goes home without an analysis when no track was written, and reports stop failures", async () => {
    bridge.handle("stop_interview_assist", () => {
      throw "No active interview session";
    });
    bridge.handle("stop_meeting_capture", () => ({ meeting_id: "m1", wav_path: "", duration_secs: 0 }));
    await mount();
    fireEvent.click(screen.getByRole("button", { name: "Start session" }));
    await screen.findByRole("heading", { name: "Interview session in progress" });
    fireEvent.click(screen.getByRole("button", { name: "End session" }));
    await screen.findByText("No active interview session");
    expect(argsOf("analyze_interview_session")).toEqual([]);
    expect(screen.getByRole("heading", { name: "Interviews" })).toBeTruthy();
  });

  it("saves nothing when the candidate said too little", async () => {
    bridge.handle("analyze_interview_session", () => ({ ...ANALYSIS, transcript: [{ speaker: "candidate", text: "yes yes yes no" }] }));
    await mount();
    fireEvent.click(screen.getByRole("button", { name: "Start session" }));
    await screen.findByRole("heading", { name: "Interview session in progress" });
    fireEvent.click(screen.getByRole("button", { name: "End session" }));
    await screen.findByText("No real answers were detected, so this session was not saved.");
    expect(hosted.current!.queries.some((q) => q.steps[0]![0] === "insert")).toBe(false);
  });

  it("follows the interviewer type chosen in a copilot window, but not Project", async () => {
    await mount();
    act(() => bridge.emit("copilot-mode-sync", { source: "copilot", mode: "technical" }));
    expect(screen.getByRole("radio", { name: "Technical" }).getAttribute("aria-checked")).toBe("true");
    act(() => bridge.emit("copilot-mode-sync", { source: "copilot", mode: "project" }));
    expect(screen.getByRole("radio", { name: "Technical" }).getAttribute("aria-checked")).toBe("true");
    fireEvent.click(screen.getByRole("radio", { name: "Recruiter" }));
    await waitFor(() => expect(argsOf("set_interview_answer_mode")).toEqual([{ mode: "recruiter" }]));
    expect(bridge.sent).toContainEqual({ target: null, event: "copilot-mode-sync", payload: { source: "main", mode: "recruiter" } });
  });

  it("keeps the focus on the profile's Save while it saves and once there is nothing left to save", async () => {
    let saved!: () => void;
    bridge.handle("save_interview_profile", () => new Promise((done) => (saved = () => done(null))));
    await mount();
    fireEvent.click(screen.getByRole("button", { name: "About me, added" }));
    fireEvent.change(screen.getByRole("textbox", { name: "About me" }), { target: { value: "I build payment systems and teams." } });
    const save = screen.getByRole<HTMLButtonElement>("button", { name: "Save" });
    save.focus();
    fireEvent.click(save);
    expect(save.textContent).toBe("Saving…");
    expect([save.disabled, save.getAttribute("aria-disabled"), save.getAttribute("aria-busy")]).toEqual([false, "true", "true"]);
    fireEvent.click(save);
    expect(argsOf("save_interview_profile")).toHaveLength(1);
    await act(async () => saved());
    await waitFor(() => expect(save.textContent).toBe("Saved"));
    expect([save.disabled, save.getAttribute("aria-disabled"), save.getAttribute("aria-busy")]).toEqual([false, "true", null]);
    expect(document.activeElement).toBe(save);
    fireEvent.click(save);
    expect(argsOf("save_interview_profile")).toHaveLength(1);
  });

  it("keeps the focus on a recap's Save notes while it saves and once saved", async () => {
    let saved: (() => void) | null = null;
    hosted.current!.respond((q) =>
      q.steps.some(([m]) => m === "update")
        ? new Promise((done) => (saved = () => done({ data: null, error: null })))
        : { data: [{ id: "r2", started_at: new Date().toISOString(), role: "Staff engineer", duration_secs: 300, question_count: 1, transcript: [{ speaker: "candidate", text: "hi" }], notes: "" }] },
    );
    await mount();
    fireEvent.click(await screen.findByRole("button", { name: /Staff engineer/ }));
    await screen.findByRole("heading", { name: "Staff engineer" });
    fireEvent.click(screen.getByRole("tab", { name: "Notes" }));
    const save = screen.getByRole<HTMLButtonElement>("button", { name: "Save notes" });
    expect(save.getAttribute("aria-disabled")).toBe("true");
    fireEvent.change(screen.getByRole("textbox", { name: "Notes" }), { target: { value: "Numbers first." } });
    expect(save.getAttribute("aria-disabled")).toBeNull();
    save.focus();
    fireEvent.click(save);
    await waitFor(() => expect(saved).not.toBeNull());
    expect([save.disabled, save.getAttribute("aria-disabled"), save.getAttribute("aria-busy")]).toEqual([false, "true", "true"]);
    fireEvent.click(save);
    await act(async () => saved!());
    await screen.findByText("Saved.");
    expect([save.disabled, save.getAttribute("aria-disabled")]).toEqual([false, "true"]);
    expect(document.activeElement).toBe(save);
    expect(hosted.current!.queries.filter((q) => q.steps.some(([m]) => m === "update"))).toHaveLength(1);
  });

  it("lists the recaps by day with a summary and opens one", async () => {
    const today = new Date();
    today.setHours(9, 5, 0, 0);
    hosted.current!.respond(() => ({
      data: [
        { id: "r2", started_at: today.toISOString(), role: "Staff engineer", duration_secs: 300, question_count: 1, verdict: "strong", score: 88, transcript: [{ speaker: "candidate", text: "hi" }] },
        { id: "r1", started_at: "2026-01-03T10:00:00Z", role: null, duration_secs: 20, question_count: 4, verdict: "odd", score: 60, summary: "ok", transcript: [] },
        { id: "r0", started_at: "2026-01-02T10:00:00Z", transcript: null, summary: "ok" },
      ],
    }));
    await mount();
    await screen.findByText("2 sessions so far, average score 74.");
    expect(screen.getByRole("img", { name: "Scores of your last 2 sessions, oldest first: 60, 88" })).toBeTruthy();
    expect(screen.getByRole("region", { name: "Today" }).textContent).toContain("Staff engineer1 question, 5 minutes · Strong, 889:05 AM");
    expect(screen.getByRole("region", { name: "Sat, Jan 3" }).textContent).toContain("Interview session4 questions, under a minute · Mixed, 60");
    fireEvent.click(screen.getByRole("button", { name: /Staff engineer/ }));
    await screen.findByRole("heading", { name: "Staff engineer" });
    fireEvent.click(screen.getByRole("tab", { name: "Transcript" }));
    expect(screen.getByText("You")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Interviews" }));
    await screen.findByRole("heading", { name: "Interviews" });
  });
});

describe("the texts of an interview", () => {
  it("takes the role title from the first non-blank line, cut to 120 characters", () => {
    expect(roleTitle(`\n  ${"x".repeat(200)}  \nmore`)).toBe("x".repeat(120));
    expect(roleTitle(" \n\t")).toBe("Interview session");
  });

  it("counts real answers as 8 distinct words of the candidate, in any script", () => {
    const said = (text: string) => ({ transcript: [{ speaker: "candidate", text }, { speaker: "interviewer", text: "one two three four five six seven eight" }] });
    expect(hasRealAnswers(said("yes yes yes no"))).toBe(false);
    expect(hasRealAnswers(said("I led the team, shipped it and learned a lot"))).toBe(true);
    expect(hasRealAnswers(said("Я руководил командой и мы выпустили продукт вовремя"))).toBe(true);
    expect(hasRealAnswers({ ...said("I led the team, shipped it and learned a lot"), empty: true })).toBe(false);
  });

  it("writes the copied recap with the sections it has", () => {
    const s = normalizeSession({
      id: "r",
      started_at: "2026-01-03T10:00:00Z",
      role: "Staff engineer",
      duration_secs: 1_530,
      score: 74,
      notes: "Follow up on the offer.",
      analysis: { ...ANALYSIS, strengths: [], per_question: [{ question: "Why us?", rating: "weak", candidate_answer_summary: "Money", feedback: "Say more.", model_answer: "The mission." }] },
    });
    const lines = recapText(s).split("\n");
    expect(lines[0]).toBe("# Interview Recap - Staff engineer");
    expect(lines[1]).toMatch(/ \| 26 min \| verdict: good \(74\)$/);
    expect(lines.slice(2)).toEqual([
      "",
      "Clear stories, thin on numbers.",
      "",
      "## Improvements",
      "- Quantify impact",
      "",
      "## Per-question",
      "",
      "Q 1 (weak): Why us?",
      "You said: Money",
      "Say more.",
      "Model answer: The mission.",
      "",
      "## My notes",
      "Follow up on the offer.",
    ]);
  });
});
