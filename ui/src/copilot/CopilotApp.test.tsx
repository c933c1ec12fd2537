import { afterEach, describe, expect, it } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { CopilotApp } from "./CopilotApp";
import { answerHotkeyLabel } from "../lib/platform";

let bridge: FakeBridge;

afterEach(() => {
  cleanup();
  bridge.uninstall();
});

async function mount(label: string) {
  bridge = installFakeBridge({ label });
  for (const cmd of ["get_interview_answer_mode", "get_interview_answer_language", "list_monitors", "load_config"]) {
    bridge.handle(cmd, () => null);
  }
  bridge.handle("set_interview_answer_mode", () => null);
  bridge.handle("plugin:window|is_maximized", () => false);
  render(<CopilotApp />);
  await waitFor(() => expect(bridge.isReady).toBe(true));
}
const send = (event: string, payload: unknown) => act(() => bridge.emit(event, payload));

// jsdom lays nothing out: give the answer panel a size to scroll in
function scrollable(el: HTMLElement, content: number, visible: number) {
  Object.defineProperty(el, "scrollHeight", { configurable: true, value: content });
  Object.defineProperty(el, "clientHeight", { configurable: true, value: visible });
}

describe("the copilot page", () => {
  it("opens with every panel in the primary and none in a clone", async () => {
    await mount("copilot");
    expect(screen.getByRole("region", { name: "Live transcript" })).toBeTruthy();
    expect(screen.getByRole("region", { name: "Concepts" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Hide" })).toBeTruthy();
    cleanup();
    bridge.uninstall();

    await mount("copilot-3");
    expect(screen.queryByRole("region", { name: "Live transcript" })).toBeNull();
    expect(screen.queryByRole("region", { name: "Concepts" })).toBeNull();
    expect(screen.getByRole("button", { name: "Close this clone" })).toBeTruthy();
    send("interview-ask-start", { question: "Who is on the panel?" });
    expect(screen.getByRole("button", { name: "Expand Ask AI panel" })).toBeTruthy();
    expect(screen.queryByText("Who is on the panel?")).toBeNull(); // collapsed
  });

  it("shows the transcript newest first, the question card, and the streamed answer", async () => {
    await mount("copilot");
    send("interview-transcript-chunk", "Hello, thanks for joining.");
    send("interview-transcript-chunk", "Tell me about a project you led.");
    send("interview-question-detected", "Tell me about a project you led.");
    const items = screen.getAllByRole("listitem").map((li) => li.textContent);
    expect(items[0]).toContain("Tell me about a project you led.");
    expect(screen.getByLabelText("Question detected").textContent).toContain("“Tell me about a project you led.”");
    expect(screen.getByText(/Interview \/ Transcribing/)).toBeTruthy();

    send("interview-answer-start", null);
    expect(screen.getByText("Composing suggested answer...")).toBeTruthy();
    expect(screen.getByText("Writing…")).toBeTruthy();
    send("interview-answer-chunk", "[context] We were losing orders.\n[action] I rebuilt checkout.");
    expect(screen.getByText("We were losing orders.")).toBeTruthy();
    expect(screen.getByRole("heading", { name: "02 Action" })).toBeTruthy();
    send("interview-answer-done", null);
    expect(screen.queryByText("Writing…")).toBeNull();
    expect(screen.getByText(/Interview \/ Listening/)).toBeTruthy();
  });

  it("tells a screen reader each event once: the question, the answer's end, the chat reply and its error", async () => {
    await mount("copilot");
    const told: string[] = [];
    const region = screen.getByRole("status");
    // what the region says after each event (one event at a time, as they come from the bridge)
    const step = (event: string, payload: unknown) => {
      send(event, payload);
      const text = region.textContent ?? "";
      if (text && text !== told[told.length - 1]) told.push(text);
    };
    step("interview-transcript-chunk", "Thanks for joining.");
    step("interview-transcript-chunk", "Tell me about a project you led.");
    step("interview-question-detected", "Tell me about a project you led.");
    step("interview-status", "transcribing");
    step("interview-answer-start", null);
    for (const word of ["I ", "rebuilt ", "checkout."]) step("interview-answer-chunk", word);
    step("interview-status", "listening");
    step("interview-answer-done", null);
    step("interview-ask-start", { question: "What should I stress?" });
    step("interview-ask-chunk", "Stress the **measured** result.");
    step("interview-ask-done", null);
    step("interview-ask-start", { question: "And the team?" });
    step("interview-ask-error", "The service is busy.");
    expect(told).toEqual([
      "Question detected: Tell me about a project you led.",
      "Suggested answer ready",
      "Copilot: Stress the measured result.",
      "Copilot could not answer: The service is busy.",
    ]);
    // the status label changes with every line and token: it is no live region
    expect(screen.getByText(/Interview \/ Listening/).closest("[aria-live]")).toBeNull();
  });

  it("mirrors the answer panel's scroll with the other windows", async () => {
    await mount("copilot");
    const panel = screen.getByRole("region", { name: "Answers" });
    scrollable(panel, 1_200, 400);

    send("copilot-scroll-sync", { source: "copilot-2", ratio: 0.5 });
    expect(panel.scrollTop).toBe(400);
    send("copilot-scroll-sync", { source: "copilot", ratio: 1 }); // its own: ignored
    expect(panel.scrollTop).toBe(400);

    // the window just moved there by another's ratio holds back its own broadcast for a moment
    fireEvent.scroll(panel);
    await new Promise((done) => setTimeout(done, 200));
    panel.scrollTop = 200;
    fireEvent.scroll(panel);
    fireEvent.scroll(panel); // at most once per frame
    await waitFor(() => expect(bridge.sent.filter((e) => e.event === "copilot-scroll-sync")).toHaveLength(1));
    expect(bridge.sent.find((e) => e.event === "copilot-scroll-sync")?.payload).toEqual({ source: "copilot", ratio: 0.25 });
  });

  it("follows the interviewer type chosen elsewhere and announces its own choice", async () => {
    await mount("copilot");
    const select = screen.getByLabelText<HTMLSelectElement>("Interviewer type");
    expect(select.value).toBe("manager");
    expect(screen.getByRole<HTMLOptionElement>("option", { name: "Project" }).disabled).toBe(true);
    send("copilot-mode-sync", { source: "main", mode: "technical" });
    expect(select.value).toBe("technical");
    send("copilot-project-sync", { ready: true });
    expect(screen.getByRole<HTMLOptionElement>("option", { name: "Project" }).disabled).toBe(false);

    fireEvent.change(select, { target: { value: "recruiter" } });
    await waitFor(() => expect(bridge.calls.some((c) => c.cmd === "set_interview_answer_mode")).toBe(true));
    expect(bridge.sent).toContainEqual({ target: null, event: "copilot-mode-sync", payload: { source: "copilot", mode: "recruiter" } });
  });

  it("draws one side panel in a narrow window, the one opened last, and sizes a panel by its buttons", async () => {
    // the window's width as the page's media query reads it (jsdom has none)
    let narrow = true;
    const changed = new Set<() => void>();
    window.matchMedia = ((query: string) => ({
      get matches() {
        return narrow && query.includes("max-width");
      },
      addEventListener: (_: string, fn: () => void) => changed.add(fn),
      removeEventListener: (_: string, fn: () => void) => changed.delete(fn),
    })) as unknown as typeof window.matchMedia;
    try {
      await mount("copilot");
      const panels = () => screen.queryAllByRole("region").map((r) => r.getAttribute("aria-label")).filter((n) => n === "Live transcript" || n === "Concepts");
      expect(panels()).toEqual(["Live transcript"]);
      fireEvent.click(screen.getByRole("button", { name: "Concepts" }));
      expect(panels()).toEqual(["Concepts"]);
      expect(screen.getByRole("button", { name: "Transcript" }).getAttribute("aria-pressed")).toBe("false");
      // (jsdom keeps no min() width: the handle's value says it)
      const width = () => screen.getByRole("separator", { name: "Concepts panel width" }).getAttribute("aria-valuenow");
      expect(width()).toBe("260");
      fireEvent.click(screen.getByRole("button", { name: "Narrow the concepts panel" }));
      expect(width()).toBe("240");
      fireEvent.click(screen.getByRole("button", { name: "Widen the concepts panel" }));
      expect(width()).toBe("260");
      // at either limit its button keeps the focus, says it cannot act, and does nothing
      for (const [name, other] of [
        ["Narrow the concepts panel", "Widen the concepts panel"],
        ["Widen the concepts panel", "Narrow the concepts panel"],
      ]) {
        const step = screen.getByRole<HTMLButtonElement>("button", { name });
        step.focus();
        for (let i = 0; i < 100 && step.getAttribute("aria-disabled") !== "true"; i++) fireEvent.click(step);
        expect([step.disabled, step.getAttribute("aria-disabled"), document.activeElement]).toEqual([false, "true", step]);
        const limit = width();
        fireEvent.click(step);
        expect(width()).toBe(limit);
        expect(screen.getByRole("button", { name: other }).getAttribute("aria-disabled")).toBeNull();
      }
      for (let i = 0; i < 100 && Number(width()) > 260; i++) fireEvent.click(screen.getByRole("button", { name: "Narrow the concepts panel" }));
      // wide again: both, as chosen
      narrow = false;
      act(() => changed.forEach((fn) => fn()));
      expect(panels()).toEqual(["Live transcript", "Concepts"]);
    } finally {
      delete (window as { matchMedia?: unknown }).matchMedia;
    }
  });

  it("opens with its heading focused and leaves the focus on a control still there after each action", async () => {
    await mount("copilot");
    bridge.handle("ask_copilot", () => null);
    const focused = () => {
      const el = document.activeElement as HTMLElement;
      return `${el.tagName.toLowerCase()}:${el.getAttribute("aria-label") ?? el.textContent}`;
    };
    const press = (name: string) => {
      const button = screen.getByRole("button", { name });
      button.focus();
      fireEvent.click(button);
    };
    expect(focused()).toBe("h1:Copilot");

    send("interview-transcript-chunk", "First line.");
    send("interview-transcript-chunk", "Newest line.");
    send("interview-concepts-update", {
      concepts: [{ term: "Feature flag", definition: "A switch.", bullets: [] }],
      suggestedQuestions: ["How did you measure it?"],
    });
    const field = screen.getByRole<HTMLInputElement>("textbox", { name: "Ask Copilot" });
    fireEvent.change(field, { target: { value: "What should I stress?" } });
    press("Send");
    expect(field.value).toBe("");
    expect(focused()).toBe("input:Ask Copilot");
    press("How did you measure it?");
    expect(focused()).toBe("input:Ask Copilot");
    expect(bridge.calls.filter((c) => c.cmd === "ask_copilot").map((c) => (c.args as { question: string }).question)).toEqual([
      "What should I stress?",
      "How did you measure it?",
    ]);

    // a concept's card and its row replace each other; the panel's collapse leaves its toggle
    press("Collapse Feature flag");
    expect(focused()).toMatch(/^button:Feature flag/);
    fireEvent.click(document.activeElement!);
    expect(focused()).toBe("button:Collapse Feature flag");
    press("Collapse concepts panel");
    expect(screen.queryByRole("region", { name: "Concepts" })).toBeNull();
    expect(focused()).toBe("button:Concepts");

    // Jump to latest: the newest entry (on top in an interview)
    const list = screen.getByRole("region", { name: "Transcript entries" });
    scrollable(list, 1_000, 200);
    list.scrollTop = 500;
    fireEvent.scroll(list);
    press("Jump to latest");
    expect(screen.queryByRole("button", { name: "Jump to latest" })).toBeNull();
    expect((document.activeElement as HTMLElement).textContent).toContain("Newest line.");
  });

  it("closes the Display popover when the focus leaves it and its button, and keeps it open inside them", async () => {
    await mount("copilot");
    const button = screen.getByRole("button", { name: "Display" });
    const popover = () => screen.queryByRole("group", { name: "Display" });
    button.focus();
    fireEvent.click(button);
    expect(document.activeElement).toBe(screen.getByRole("slider", { name: /^Answer text/ }));
    const focus = (el: HTMLElement) => act(() => el.focus());
    // within it and back to its button: still open
    focus(screen.getByRole("slider", { name: "Opacity" }));
    focus(button);
    expect(popover()).not.toBeNull();
    // on to what follows it, as Tab from its last control goes
    focus(screen.getByRole("slider", { name: "Opacity" }));
    focus(screen.getByRole("textbox", { name: "Ask Copilot" }));
    expect(popover()).toBeNull();
    expect(button.getAttribute("aria-expanded")).toBe("false");
  });

  it("keeps Analyze screen focusable while it works, and takes no second press meanwhile", async () => {
    let answer: (v: unknown) => void = () => {};
    await mount("copilot");
    bridge.handle("load_config", () => ({ last_email: "ada@example.org", saved_access_token: "t" }));
    bridge.handle("capture_and_analyze_screen", () => new Promise((done) => (answer = done)));
    const button = screen.getByRole("button", { name: "Analyze screen" });
    button.focus();
    fireEvent.click(button);
    await screen.findByRole("button", { name: "Analyzing…" });
    expect(button.getAttribute("aria-disabled")).toBe("true");
    expect(document.activeElement).toBe(button);
    fireEvent.click(button);
    await act(async () => answer("A checkout form."));
    await screen.findByRole("button", { name: "Analyze screen" });
    expect(document.activeElement).toBe(button);
    expect(bridge.calls.filter((c) => c.cmd === "capture_and_analyze_screen")).toHaveLength(1);
  });

  it("switches to meeting mode on a meeting init and back on a new interview", async () => {
    await mount("copilot");
    send("meeting-copilot-init", { meetingContext: "Design review", transcript: [{ speaker: 0, text: "Let's start." }] });
    expect(screen.getByText(/Meeting \/ Listening/)).toBeTruthy();
    expect(screen.getByText("Design review")).toBeTruthy();
    const concepts = screen.getByRole("region", { name: "Concepts" });
    expect(concepts.textContent).toContain("Concepts appear during interview sessions.");
    expect(concepts.textContent).not.toContain("Terms from the conversation");
    expect(screen.queryByRole("button", { name: "Concepts" })).toBeNull(); // the toggle is interview-only
    expect(screen.getByPlaceholderText("Ask anything about this meeting…")).toBeTruthy();
    send("interview-session-started", null);
    expect(screen.getByText(/Interview \/ Listening/)).toBeTruthy();
    expect(screen.getByText("The conversation will appear here as people speak.")).toBeTruthy();
    expect(screen.getByRole("region", { name: "Concepts" }).textContent).not.toContain("Concepts appear during interview sessions.");
  });
});

describe("the copilot page's tooltips", () => {
  it("none repeats a control's name; the others give way while a focus ring shows", async () => {
    await mount("copilot");
    send("interview-session-started", null);
    send("interview-concepts-update", {
      concepts: [{ term: "Feature flag", definition: "A switch.", bullets: [] }],
      suggestedQuestions: ["How did you measure it?"],
    });
    const titled = () =>
      [...document.querySelectorAll("button[title]")].map((b) => `${b.getAttribute("aria-label") ?? b.textContent?.trim()}: ${b.getAttribute("title")}`);
    expect(titled()).toEqual([
      `Suggest an answer: Suggest an answer (${answerHotkeyLabel()})`,
      "Transcript: Hide transcript",
      "Concepts: Hide concepts panel",
      "Analyze screen: Analyze the primary screen with AI",
      "How did you measure it?: Send this question to the AI",
      "Send: Send (Enter)",
    ]);
    for (const name of ["Minimize", "Hide", "Narrow the transcript panel", "Widen the concepts panel"]) {
      expect(screen.getByRole("button", { name }).hasAttribute("title")).toBe(false);
    }
    // a ring on "Concepts": no tooltip is drawn over it from the control under the pointer
    const concepts = screen.getByRole("button", { name: "Concepts" });
    Object.assign(concepts.style, { outlineStyle: "solid", outlineWidth: "2px" });
    await act(async () => {
      concepts.focus();
      await Promise.resolve();
    });
    expect(titled()).toEqual([]);
  });
});
