// Root of the copilot window's page (and its clones): the live transcript, the suggested answer, the
// earlier answers, the concept cards and the chat, in interview or meeting mode. The state and what each
// event does to it live in ./model; this file draws it and wires it to the bridge and the window.

import { useEffect, useId, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore, type KeyboardEvent, type PointerEvent, type ReactNode } from "react";
import { emit, invoke, invokePlugin, isInShell, listen, ready, windowLabel, type EventName } from "../lib/bridge";
import { answerHotkeyLabel } from "../lib/platform";
import { useTheme } from "../theme/themeStore";
import { recordVanduEvent } from "../vanduEvents";
import { adoptSavedSession } from "../auth/session";
import { AnswerText } from "./AnswerText";
import { focusHeading } from "../shell/controls/focus";
import { useTooltip } from "../shell/controls/tooltip";
import { announcement, sessionId } from "./logic";
import { CopilotModel, PRIMARY, STATUS_LABEL, type AnswerMode, type CopilotState } from "./model";
import { useWindowFrame } from "./windowFrame";
import "./copilot.css";
import { holdProps } from "../shell/controls/HoldButton";

const EVENTS: EventName[] = [
  "interview-session-started",
  "interview-status",
  "interview-transcript-chunk",
  "interview-question-detected",
  "interview-answer-start",
  "interview-answer-chunk",
  "interview-answer-done",
  "interview-session-expired",
  "interview-concepts-update",
  "interview-ask-start",
  "interview-ask-chunk",
  "interview-ask-error",
  "interview-ask-done",
  "meeting-copilot-init",
  "meeting-transcript-chunk",
  "meeting-copilot-answer-start",
  "meeting-copilot-answer-chunk",
  "meeting-copilot-answer-done",
  "meeting-copilot-answer-error",
  "copilot-project-sync",
  "copilot-mode-sync",
  "copilot-language-sync",
];

const OPACITY = [0.25, 0.45, 0.65, 0.82, 1];
const MODES: { value: AnswerMode; label: string }[] = [
  { value: "recruiter", label: "Recruiter" },
  { value: "manager", label: "Manager" },
  { value: "technical", label: "Technical" },
  { value: "project", label: "Project" },
];

const clock = (t: number) => new Date(t).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });

/** The page's one model, made with the bridge. */
export function makeModel(label: string, onAnswerMoved?: () => void): CopilotModel {
  return new CopilotModel({
    label,
    now: () => Date.now(),
    call: invoke,
    broadcast: emit,
    metrics: { newId: sessionId, record: (e) => recordVanduEvent(e) },
    closeWindow: () => invokePlugin<void>("window", "close"),
    onAnswerMoved,
  });
}

export function CopilotApp() {
  const label = windowLabel() ?? PRIMARY;
  const answerPanel = useRef<HTMLDivElement>(null);
  // this window's scroll broadcasts are held back until then
  const holdUntil = useRef(0);
  const model = useMemo(
    () =>
      makeModel(label, () => {
        holdUntil.current = Date.now() + 600;
        answerPanel.current?.scrollTo?.({ top: 0, behavior: "smooth" });
      }),
    [label],
  );
  const s = useSyncExternalStore(model.subscribe, model.snapshot);
  const said = useAnnouncements(model);
  const { theme } = useTheme();
  const frame = useWindowFrame();
  const tip = useTooltip();
  const clone = model.isClone;

  const [showTranscript, setShowTranscript] = useState(!clone);
  const [showConcepts, setShowConcepts] = useState(!clone);
  // a narrow window draws one side panel, the one opened last, so the answers and the chat keep their room
  const narrow = useNarrowWindow();
  const [lastOpened, setLastOpened] = useState<SidePanel>("transcript");
  const transcriptShown = showTranscript && !(narrow && showConcepts && lastOpened === "concepts");
  const conceptsShown = showConcepts && !(narrow && showTranscript && lastOpened === "transcript");
  const togglePanel = (which: SidePanel) => {
    const [shown, show] = which === "transcript" ? [transcriptShown, setShowTranscript] : [conceptsShown, setShowConcepts];
    show(!shown);
    if (!shown) setLastOpened(which);
  };
  const [chatOpen, setChatOpen] = useState(!clone);
  const [textSize, setTextSize] = useState(15);
  const [opacity, setOpacity] = useState(OPACITY.length - 1);
  const [displayOpen, setDisplayOpen] = useState(false);
  const [field, setField] = useState("");
  const [widths, setWidths] = useState({ transcript: 280, concepts: 260 });
  const chatHeading = useId();
  const root = useRef<HTMLDivElement>(null);
  const askField = useRef<HTMLInputElement>(null);
  const conceptsToggle = useRef<HTMLButtonElement>(null);
  const displayButton = useRef<HTMLButtonElement>(null);
  const displayMenu = useRef<HTMLDivElement>(null);
  // the display popover opens under its button, moved left as far as needed to stay inside the window, and
  // takes the focus to its first control
  useLayoutEffect(() => {
    const menu = displayMenu.current;
    if (!displayOpen || !menu) return;
    menu.style.left = "0px";
    const over = menu.getBoundingClientRect().right - (document.documentElement.clientWidth - 8);
    if (over > 0) menu.style.left = `${-Math.ceil(over)}px`;
    menu.querySelector<HTMLElement>("input, button")?.focus();
  }, [displayOpen]);

  // the window opens with its heading focused, so the keyboard and a screen reader start from its name
  useEffect(() => focusHeading(root.current), []);

  // An action whose control goes away or is disabled under the focus hands the focus on: the control
  // named here, once the action's change is drawn.
  const focusNext = useRef<(() => HTMLElement | null | undefined) | null>(null);
  useLayoutEffect(() => {
    const target = focusNext.current?.();
    focusNext.current = null;
    target?.focus();
  });
  const focusAfter = (target: () => HTMLElement | null | undefined) => {
    focusNext.current = target;
  };

  // start: the stored settings, the events, the saved session for the insights recorder
  useEffect(() => {
    let gone = false;
    const unlisten: Array<() => void> = [];
    void model.start();
    const subscriptions = EVENTS.map((event) =>
      listen(event, (e) => model.handle(event, e.payload)).then(
        (u) => (gone ? u() : unlisten.push(u)),
        (err: unknown) => console.warn(`[copilot] could not follow "${event}":`, err),
      ),
    );
    void Promise.all(subscriptions).then(() => ready());
    void adoptSavedSession().catch((err: unknown) => console.warn("[copilot] session hand-over failed:", err));
    const flush = () => void model.flushMetrics();
    const onHidden = () => document.visibilityState === "hidden" && flush();
    document.addEventListener("visibilitychange", onHidden);
    window.addEventListener("pagehide", flush);
    return () => {
      gone = true;
      unlisten.forEach((u) => u());
      document.removeEventListener("visibilitychange", onHidden);
      window.removeEventListener("pagehide", flush);
    };
  }, [model]);

  // scroll mirroring between copilot windows
  useEffect(() => {
    if (!isInShell()) return;
    let gone = false;
    let off: (() => void) | null = null;
    listen("copilot-scroll-sync", (e) => {
      const p = e.payload;
      const el = answerPanel.current;
      if (!el || p?.source === label || typeof p?.ratio !== "number") return;
      const room = el.scrollHeight - el.clientHeight;
      if (room <= 0) return;
      const target = Math.round(p.ratio * room);
      if (Math.abs(target - el.scrollTop) < 1) return;
      holdUntil.current = Date.now() + 150;
      el.scrollTop = target;
    }).then(
      (u) => (gone ? u() : (off = u)),
      (err: unknown) => console.warn("[copilot] could not follow scroll sync:", err),
    );
    return () => {
      gone = true;
      off?.();
    };
  }, [label]);

  const frameRequest = useRef(0);
  const onAnswerScroll = () => {
    if (Date.now() < holdUntil.current || frameRequest.current) return;
    frameRequest.current = requestAnimationFrame(() => {
      frameRequest.current = 0;
      const el = answerPanel.current;
      if (!el) return;
      const room = el.scrollHeight - el.clientHeight;
      const ratio = room > 0 ? Math.min(1, Math.max(0, el.scrollTop / room)) : 0;
      emit("copilot-scroll-sync", { source: label, ratio }).catch(() => undefined);
    });
  };

  const shortcut = answerHotkeyLabel();
  const interview = s.mode === "interview";

  // outside the shell the page answers the shortcut itself; inside, the global shortcut does it
  useEffect(() => {
    if (isInShell()) return;
    const mac = navigator.platform.includes("Mac");
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (e.key.toLowerCase() !== "h") return;
      if (mac ? e.ctrlKey && e.shiftKey : e.altKey) {
        e.preventDefault();
        model.suggest();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [model]);

  // the Send button and the chips disable as the question goes: the field keeps the focus for the next one
  const send = (text: string) => {
    if (!model.ask(text)) return;
    setField("");
    askField.current?.focus();
  };

  // a concept's row and its open card are different controls: the focus goes to the one now in its place
  const toggleConcept = (id: number) => {
    model.toggleConcept(id);
    focusAfter(() => root.current?.querySelector<HTMLElement>(`[data-concept="${id}"]`));
  };

  const drag = (which: "transcript" | "concepts") => (e: PointerEvent) => {
    const startX = e.clientX;
    const startW = widths[which];
    const limit = Math.max(220, window.innerWidth * 0.45);
    document.body.classList.add("zdv-cp-resizing");
    const move = (ev: globalThis.PointerEvent) => {
      const dx = ev.clientX - startX;
      const w = Math.min(limit, Math.max(170, which === "transcript" ? startW + dx : startW - dx));
      setWidths((old) => ({ ...old, [which]: w }));
    };
    const up = () => {
      document.body.classList.remove("zdv-cp-resizing");
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  };

  // drawn at most a share of the window, whatever its size now (the handles and step buttons follow the same rule)
  const share = narrow ? NARROW_SHARE : WIDE_SHARE;
  const panelWidth = (w: number) => `min(${w}px, ${share * 100}vw)`;
  const range = panelRange(share);
  const sizer = (which: SidePanel, name: string): PanelSizer => ({
    name,
    now: Math.min(range.max, Math.max(range.min, Math.round(Math.min(widths[which], window.innerWidth * share)))),
    ...range,
    onWidth: (w) => setWidths((old) => ({ ...old, [which]: Math.min(range.max, Math.max(range.min, w)) })),
  });
  const transcriptSizer = sizer("transcript", "transcript panel");
  const conceptsSizer = sizer("concepts", "concepts panel");
  const entries = interview ? [...s.transcript].reverse() : s.transcript;
  const questionCard = s.question && (
    <section className="zdv-cp-question" aria-label="Question detected">
      <div className="zdv-cp-question-head">
        <span>Question detected</span>
        <span className="zdv-cp-time">{clock(s.question.time)}</span>
      </div>
      <p>“{s.question.text}”</p>
    </section>
  );
  const hasAnswer = s.answer !== "" || s.streaming;
  const compactSize = Math.max(11, textSize - 1);

  return (
    <div
      ref={root}
      className="zdv-copilot"
      style={{ opacity: OPACITY[opacity], ["--cp-text" as string]: `${textSize}px`, ["--cp-text-compact" as string]: `${compactSize}px` }}
    >
      <header className="zdv-cp-header" onPointerDown={frame.dragFromHeader}>
        <h1 className="zdv-cp-title">Copilot</h1>
        <span className="zdv-cp-mode">
          {interview ? "Interview" : "Meeting"} / {STATUS_LABEL[s.status]}
        </span>
        <p className="zdv-visually-hidden" role="status">
          {said}
        </p>
        <span className="zdv-cp-spacer" />
        <button type="button" className="zdv-pill zdv-cp-suggest" title={tip(`Suggest an answer (${shortcut})`)} onClick={() => model.suggest()}>
          Suggest an answer
        </button>
        <button type="button" className="zdv-cp-icon" aria-label="Minimize" onClick={frame.minimize}>
          –
        </button>
        <button
          type="button"
          className="zdv-cp-icon"
          aria-label={clone ? "Close this clone" : "Hide"}
          onClick={() => void model.close()}
        >
          ×
        </button>
      </header>

      {/* the header is the window's banner; the rest, its controls and panels, the main landmark */}
      <main className="zdv-cp-main">
        <div className="zdv-cp-actions">
          <button
            type="button"
            className="zdv-pill"
            aria-pressed={transcriptShown}
            title={tip(transcriptShown ? "Hide transcript" : "Show transcript")}
            onClick={() => togglePanel("transcript")}
          >
            Transcript
          </button>
          {interview && (
            <button
              ref={conceptsToggle}
              type="button"
              className="zdv-pill"
              aria-pressed={conceptsShown}
              title={tip(conceptsShown ? "Hide concepts panel" : "Show concepts panel")}
              onClick={() => togglePanel("concepts")}
            >
              Concepts
            </button>
          )}
          {/* not disabled while it works, which would drop the focus: it says so and does nothing */}
          <button
            type="button"
            className="zdv-pill"
            title={tip("Analyze the primary screen with AI")}
            aria-disabled={s.capturing || undefined}
            onClick={() => void model.analyzeScreen()}
          >
            {s.capturing ? "Analyzing…" : "Analyze screen"}
          </button>
          {interview && (
            <label className="zdv-cp-select">
              <span className="zdv-visually-hidden">Interviewer type</span>
              <select value={s.answerMode} onChange={(e) => model.chooseAnswerMode(e.target.value as AnswerMode)}>
                {MODES.map((m) => (
                  <option key={m.value} value={m.value} disabled={m.value === "project" && !s.projectReady}>
                    {m.label}
                  </option>
                ))}
              </select>
            </label>
          )}
          <div
            className="zdv-cp-display"
            onKeyDown={(e) => {
              // Escape closes the popover from its button as from inside it; the focus goes back to the button
              if (e.key !== "Escape" || !displayOpen) return;
              e.preventDefault();
              setDisplayOpen(false);
              displayButton.current?.focus();
            }}
            onBlur={(e) => {
              // the popover goes when the focus leaves it and its button (by Tab or a click elsewhere), or it
              // would cover what the focus went to, and Escape there would not reach it
              const to = e.relatedTarget;
              if (displayOpen && to instanceof Node && !e.currentTarget.contains(to)) setDisplayOpen(false);
            }}
          >
            <button
              ref={displayButton}
              type="button"
              className="zdv-pill"
              aria-expanded={displayOpen}
              onClick={() => setDisplayOpen((v) => !v)}
            >
              Display
            </button>
            {displayOpen && (
              <div
                ref={displayMenu}
                className="zdv-cp-display-menu"
                role="group"
                aria-label="Display"
              >
                <label>
                  Answer text {textSize}px
                  <input type="range" min={11} max={22} value={textSize} onChange={(e) => setTextSize(Number(e.target.value))} />
                </label>
                <label>
                  Opacity
                  <input
                    type="range"
                    min={0}
                    max={OPACITY.length - 1}
                    value={opacity}
                    aria-valuetext={`${Math.round(OPACITY[opacity]! * 100)}%`}
                    onChange={(e) => setOpacity(Number(e.target.value))}
                  />
                </label>
                <button type="button" className="zdv-pill" onClick={() => void model.duplicate(theme)}>
                  Duplicate window
                </button>
                <button type="button" className="zdv-pill" onClick={() => void frame.toggleMaximize()}>
                  {frame.maximized ? "Restore window" : "Maximize window"}
                </button>
                {interview && (
                  <button type="button" className="zdv-pill" onClick={() => model.toggleLanguage()}>
                    {s.language === "es" ? "Spanish answers" : "English answers"}
                  </button>
                )}
              </div>
            )}
          </div>
          {!interview && s.meeting.meetingContext && <span className="zdv-cp-context">{s.meeting.meetingContext}</span>}
        </div>

        <div className="zdv-cp-workspace">
          {transcriptShown && (
            <>
              <TranscriptPanel
                width={panelWidth(widths.transcript)}
                status={s.status}
                count={s.transcript.length}
                newestOnTop={interview}
                steps={<WidthSteps sizer={transcriptSizer} side="left" />}
              >
                {interview && questionCard}
                {entries.length === 0 ? (
                  <p className="zdv-cp-empty">The conversation will appear here as people speak.</p>
                ) : (
                  <ol className="zdv-cp-entries">
                    {entries.map((e) => (
                      <li key={e.id}>
                        <span className="zdv-cp-time">{clock(e.time)}</span> {e.text}
                      </li>
                    ))}
                  </ol>
                )}
                {!interview && questionCard}
              </TranscriptPanel>
              <PanelHandle label="Transcript panel width" sizer={transcriptSizer} side="left" onPointerDown={drag("transcript")} />
            </>
          )}

          <div className="zdv-cp-column">
            <section className="zdv-cp-answers" ref={answerPanel} onScroll={onAnswerScroll} aria-label="Answers" tabIndex={0}>
              {hasAnswer ? (
                <article key={s.answerKey} className="zdv-cp-card" aria-busy={s.streaming}>
                  <div className="zdv-cp-card-head">
                    <h2>Suggested answer</h2>
                    {s.streaming && <span className="zdv-working-text">Writing…</span>}
                  </div>
                  {s.questionText && <p className="zdv-cp-for">for “{s.questionText}”</p>}
                  {s.answer ? (
                    <AnswerText text={s.answer} streaming={s.streaming} />
                  ) : (
                    <p className="zdv-cp-composing">Composing suggested answer...</p>
                  )}
                </article>
              ) : (
                <div className="zdv-cp-idle">
                  <p className="zdv-cp-kicker">HERE WHEN YOU NEED IT</p>
                  <h2>Stay in the conversation.</h2>
                  <p>Your copilot follows along. When a question comes up, get a clear answer without losing your place.</p>
                  <p>
                    <kbd className="zdv-key">{shortcut}</kbd> to suggest an answer
                  </p>
                </div>
              )}
              {s.earlier.length > 0 && (
                <div className="zdv-cp-earlier">
                  <h2>
                    Earlier AI Answers <span className="zdv-cp-count">{s.earlier.length}</span>
                  </h2>
                  {s.earlier.map((a) => (
                    <article key={a.id} className="zdv-cp-card is-earlier">
                      <div className="zdv-cp-card-head">
                        <h3>Earlier answer</h3>
                        <span className="zdv-cp-time">{clock(a.time)}</span>
                      </div>
                      {a.question && (
                        <div className="zdv-cp-answered">
                          <span>Answered question</span>
                          <p>{a.question}</p>
                        </div>
                      )}
                      <AnswerText text={a.text} compact />
                    </article>
                  ))}
                </div>
              )}
            </section>

            <section className={`zdv-cp-chat${chatOpen && s.chat.length ? " is-open" : ""}`} aria-label="Ask Copilot">
              {s.chat.length > 0 && (
                <div className="zdv-cp-chat-head">
                  <h2 id={chatHeading}>Your conversation with Copilot</h2>
                  <button
                    type="button"
                    className="zdv-cp-icon"
                    aria-label={chatOpen ? "Collapse Ask AI panel" : "Expand Ask AI panel"}
                    aria-expanded={chatOpen}
                    onClick={() => setChatOpen((v) => !v)}
                  >
                    {chatOpen ? "▾" : "▴"}
                  </button>
                </div>
              )}
              {chatOpen && s.chat.length > 0 && <ChatMessages messages={s.chat} labelledBy={chatHeading} />}
              {s.suggestions.length > 0 && (
                <div className="zdv-cp-chips">
                  {s.suggestions.map((q) => (
                    <button key={q} type="button" className="zdv-pill" title={tip("Send this question to the AI")} disabled={s.chatStreaming} onClick={() => send(q)}>
                      {q}
                    </button>
                  ))}
                </div>
              )}
              <p className="zdv-cp-caption">
                Ask Copilot <span>{interview ? "Using your interview context" : "Using your meeting context"}</span>
              </p>
              <div className="zdv-cp-ask">
                <input
                  ref={askField}
                  type="text"
                  aria-label="Ask Copilot"
                  placeholder={interview ? "Ask anything about this interview…" : "Ask anything about this meeting…"}
                  value={field}
                  onChange={(e) => setField(e.target.value)}
                  onKeyDown={(e: KeyboardEvent<HTMLInputElement>) => {
                    if (e.key === "Enter") {
                      e.preventDefault();
                      send(field);
                    }
                  }}
                />
                <button
                  type="button"
                  className="zdv-pill"
                  aria-label="Send"
                  title={tip("Send (Enter)")}
                  disabled={s.chatStreaming || field.trim() === ""}
                  onClick={() => send(field)}
                >
                  Send
                </button>
              </div>
            </section>
          </div>

          {/* In a meeting the panel stays to say where the cards come from; its toggle is interview-only. */}
          {conceptsShown && (
            <>
              <PanelHandle label="Concepts panel width" sizer={conceptsSizer} side="right" onPointerDown={drag("concepts")} />
              <section className="zdv-cp-panel zdv-cp-concepts" style={{ width: panelWidth(widths.concepts) }} aria-label="Concepts">
                <div className="zdv-cp-panel-head">
                  <h2>
                    Concepts <span className="zdv-cp-count">{s.concepts.length}</span>
                  </h2>
                  <WidthSteps sizer={conceptsSizer} side="right" />
                </div>
                {!interview && <p className="zdv-cp-empty">Concepts appear during interview sessions.</p>}
                {s.concepts.length === 0 ? (
                  interview && <p className="zdv-cp-empty">Terms from the conversation get a quick refresher card here as they come up.</p>
                ) : (
                  <ul className="zdv-cp-concept-list">
                    {s.concepts.map((c) =>
                      c.expanded ? (
                        <li key={c.id} className="zdv-cp-concept is-open">
                          <div className="zdv-cp-card-head">
                            <h3 className={c.justMentioned ? "is-fresh" : undefined}>{c.term}</h3>
                            <button
                              type="button"
                              className="zdv-cp-link"
                              aria-label={`Collapse ${c.term}`}
                              data-concept={c.id}
                              onClick={() => toggleConcept(c.id)}
                            >
                              Collapse
                            </button>
                          </div>
                          {c.justMentioned && <span className="zdv-cp-badge">just mentioned</span>}
                          <span className="zdv-cp-time">{clock(c.time)}</span>
                          <p>{c.definition}</p>
                          {c.bullets.length > 0 && (
                            <ul className="zdv-cp-bullets">
                              {c.bullets.map((b, i) => (
                                <li key={i}>▸ {b}</li>
                              ))}
                            </ul>
                          )}
                        </li>
                      ) : (
                        <li key={c.id} className="zdv-cp-concept">
                          <button
                            type="button"
                            className="zdv-cp-concept-row"
                            title={tip(c.definition)}
                            aria-expanded={false}
                            data-concept={c.id}
                            onClick={() => toggleConcept(c.id)}
                          >
                            <span>{c.term}</span>
                            <span className="zdv-cp-time">{clock(c.time)}</span>
                            <span aria-hidden="true">›</span>
                          </button>
                        </li>
                      ),
                    )}
                  </ul>
                )}
                <button
                  type="button"
                  className="zdv-cp-link"
                  aria-label="Collapse concepts panel"
                  onClick={() => {
                    setShowConcepts(false);
                    // its toggle, which a meeting does not have: then the field
                    focusAfter(() => conceptsToggle.current ?? askField.current);
                  }}
                >
                  Collapse
                </button>
              </section>
            </>
          )}
        </div>
      </main>
    </div>
  );
}

/**
 * What the page's live region says: one sentence per event worth hearing (./logic `announcement`), taken
 * from every change of the model, not from the drawn snapshots, which may fold several changes into one.
 */
function useAnnouncements(model: CopilotModel): string {
  const [said, setSaid] = useState("");
  useEffect(() => {
    let was = model.snapshot();
    const heard = { question: "" };
    const off = model.subscribe(() => {
      const now = model.snapshot();
      const text = announcement(was, now, heard);
      was = now;
      // the same sentence twice in a row is still told twice
      if (text) setSaid((old) => (old === text ? `${text}\u00a0` : text));
    });
    return () => void off();
  }, [model]);
  return said;
}

type SidePanel = "transcript" | "concepts";

const NARROW = "(max-width: 719px)";
// the share of the window's width a side panel may take: a quarter beside another one, a third alone
const WIDE_SHARE = 1 / 4;
const NARROW_SHARE = 1 / 3;
const HANDLE_STEP = 20;

/** Whether the window is narrow enough for one side panel only. */
function useNarrowWindow(): boolean {
  return useSyncExternalStore(
    (changed) => {
      const query = window.matchMedia?.(NARROW);
      query?.addEventListener("change", changed);
      return () => query?.removeEventListener("change", changed);
    },
    () => window.matchMedia?.(NARROW).matches ?? false,
  );
}

/** The widths a side panel may be set to in the window as it is now. */
function panelRange(share: number): { min: number; max: number } {
  const max = Math.max(1, Math.round(window.innerWidth * share));
  return { min: Math.min(170, max), max };
}

/** A side panel's width as drawn, its bounds and how to set it. */
interface PanelSizer {
  name: string;
  now: number;
  min: number;
  max: number;
  onWidth(width: number): void;
}

interface PanelHandleProps {
  label: string;
  sizer: PanelSizer;
  /** The side of the window the panel is on: its handle's arrow away from that side widens it. */
  side: "left" | "right";
  onPointerDown(e: PointerEvent): void;
}

/** The drag handle between a side panel and the answers, a window splitter the arrows, Home and End move too. */
function PanelHandle({ label, sizer, side, onPointerDown }: PanelHandleProps) {
  const { now, min, max, onWidth } = sizer;
  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    const [wider, narrower] = side === "left" ? ["ArrowRight", "ArrowLeft"] : ["ArrowLeft", "ArrowRight"];
    const next =
      e.key === wider ? now + HANDLE_STEP : e.key === narrower ? now - HANDLE_STEP : e.key === "Home" ? min : e.key === "End" ? max : null;
    if (next === null) return;
    e.preventDefault();
    onWidth(next);
  };
  return (
    <div
      className="zdv-cp-handle"
      role="separator"
      aria-orientation="vertical"
      aria-label={label}
      aria-valuemin={min}
      aria-valuemax={max}
      aria-valuenow={now}
      tabIndex={0}
      onKeyDown={onKeyDown}
      onPointerDown={onPointerDown}
    />
  );
}

/** The handle's steps as two buttons in the panel's head, for a pointer that cannot drag. */
function WidthSteps({ sizer, side }: { sizer: PanelSizer; side: "left" | "right" }) {
  const { name, now, min, max, onWidth } = sizer;
  const narrower = (
    <button
      type="button"
      className={`zdv-cp-icon zdv-cp-step is-${side}`}
      aria-label={`Narrow the ${name}`}
      {...holdProps(now <= min, false, () => onWidth(now - HANDLE_STEP))}
    />
  );
  const wider = (
    <button
      type="button"
      className={`zdv-cp-icon zdv-cp-step is-${side === "left" ? "right" : "left"}`}
      aria-label={`Widen the ${name}`}
      {...holdProps(now >= max, false, () => onWidth(now + HANDLE_STEP))}
    />
  );
  // the arrows point the way the panel's edge moves
  return (
    <span className="zdv-cp-steps">
      {side === "left" ? narrower : wider}
      {side === "left" ? wider : narrower}
    </span>
  );
}

/** The chat's messages: they keep to the newest one unless the user scrolled more than 60 px up. */
function ChatMessages({ messages, labelledBy }: { messages: CopilotState["chat"]; labelledBy: string }) {
  const list = useRef<HTMLOListElement>(null);
  const away = useRef(false);
  useEffect(() => {
    const el = list.current;
    if (el && !away.current) el.scrollTop = el.scrollHeight;
  }, [messages]);
  // also when the list gets smaller (suggestion chips came, the window shrank)
  useEffect(() => {
    const el = list.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const sized = new ResizeObserver(() => {
      if (!away.current) el.scrollTop = el.scrollHeight;
    });
    sized.observe(el);
    return () => sized.disconnect();
  }, []);
  const onScroll = () => {
    const el = list.current;
    if (el) away.current = el.scrollHeight - el.clientHeight - el.scrollTop > 60;
  };
  return (
    <ol className="zdv-cp-messages" ref={list} onScroll={onScroll} tabIndex={0} aria-labelledby={labelledBy}>
      {messages.map((m) => (
        <li key={m.id} className={`zdv-cp-msg is-${m.role}${m.error ? " is-error" : ""}`}>
          {m.role === "assistant" ? m.text ? <AnswerText text={m.text} compact /> : <p>{m.streaming ? "thinking…" : "—"}</p> : <p>{m.text}</p>}
          <span className="zdv-cp-time">{clock(m.time)}</span>
        </li>
      ))}
    </ol>
  );
}

interface TranscriptPanelProps {
  width: string;
  steps: ReactNode;
  status: string;
  count: number;
  newestOnTop: boolean;
  children: ReactNode;
}

function TranscriptPanel({ width, status, count, newestOnTop, steps, children }: TranscriptPanelProps) {
  const list = useRef<HTMLDivElement>(null);
  const [away, setAway] = useState(false);
  const tip = useTooltip();
  // the panel keeps to the newest end unless the user scrolled more than 60 px away from it
  useEffect(() => {
    const el = list.current;
    if (el && !away) el.scrollTop = newestOnTop ? 0 : el.scrollHeight;
  });
  const onScroll = () => {
    const el = list.current;
    if (!el) return;
    const fromNewest = newestOnTop ? el.scrollTop : el.scrollHeight - el.clientHeight - el.scrollTop;
    setAway(fromNewest > 60);
  };
  // the button goes once the list is back at its newest end: the focus goes to the newest entry
  const jumpToLatest = () => {
    setAway(false);
    const el = list.current;
    const entries = el?.querySelectorAll<HTMLElement>(".zdv-cp-entries > li");
    const newest = entries?.length ? entries[newestOnTop ? 0 : entries.length - 1]! : el;
    if (!newest) return;
    if (!newest.hasAttribute("tabindex")) newest.tabIndex = -1;
    newest.focus({ preventScroll: true });
  };
  return (
    <section className="zdv-cp-panel zdv-cp-transcript" style={{ width }} aria-label="Live transcript">
      <div className="zdv-cp-panel-head">
        <h2>
          Live transcript <span className="zdv-cp-count">{count}</span>
        </h2>
        {steps}
      </div>
      <div className="zdv-cp-scroll" ref={list} onScroll={onScroll} tabIndex={0} role="region" aria-label="Transcript entries">
        {children}
      </div>
      {away && (
        <button type="button" className="zdv-pill zdv-cp-jump" title={tip("Scroll back to the newest transcript entry")} onClick={jumpToLatest}>
          Jump to latest
        </button>
      )}
      {(status === "listening" || status === "transcribing") && (
        <p className="zdv-cp-footer">
          <span className="zdv-cp-dot zdv-working" aria-hidden="true" /> {status}…
        </p>
      )}
    </section>
  );
}
