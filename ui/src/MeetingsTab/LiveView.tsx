// The live view of a running capture: title, timer, stop, the meeting's context and the speakers heard.

import { useEffect, useId, useRef, useState } from "react";
import { useTooltip } from "../shell/controls/tooltip";
import { HoldButton } from "../shell/controls/HoldButton";
import { clockText, speakerName } from "./text";

export interface LiveViewProps {
  title: string;
  elapsed: number;
  onStop(): void;
  /** A stop is under way: the stop button says so and takes no second click. */
  stopping?: boolean;
  alert: React.ReactNode;
  context: string;
  prefilled: boolean;
  onContextChange(text: string): void;
  nameSaved: boolean;
  onUseAsName(): void;
  onOpenCopilot(): void;
  speakers: number[];
  active: ReadonlySet<number>;
  names: Record<string, string>;
  onName(speaker: number, name: string): void;
}

function SpeakerChip({ speaker, active, names, onName }: { speaker: number; active: boolean; names: Record<string, string>; onName(name: string): void }) {
  const shown = speakerName(speaker, names);
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState(shown);
  const chip = useRef<HTMLButtonElement>(null);
  const field = useRef<HTMLInputElement>(null);
  const back = useRef(false);
  useEffect(() => {
    if (editing) field.current?.focus();
    else if (back.current) {
      back.current = false;
      chip.current?.focus();
    }
  }, [editing]);
  const finish = (save: boolean) => {
    if (save && text.trim() !== "") onName(text.trim());
    back.current = true;
    setEditing(false);
  };
  if (editing) {
    return (
      <span className={`zdv-mt-chip${active ? " is-active" : ""}`}>
        <span className="zdv-mt-dot" aria-hidden="true" />
        <input
          ref={field}
          className="zdv-mt-chip-field"
          aria-label={`Name for ${shown}`}
          value={text}
          onChange={(e) => setText(e.target.value)}
          onBlur={() => editing && finish(true)}
          onKeyDown={(e) => {
            if (e.key === "Enter") {
              e.preventDefault();
              finish(true);
            } else if (e.key === "Escape") {
              e.preventDefault();
              e.stopPropagation();
              finish(false);
            }
          }}
        />
      </span>
    );
  }
  return (
    <button
      ref={chip}
      type="button"
      className={`zdv-mt-chip${active ? " is-active" : ""}`}
      onClick={() => {
        setText(shown);
        setEditing(true);
      }}
    >
      <span className="zdv-mt-dot" aria-hidden="true" />
      {shown}
    </button>
  );
}

export function LiveView(p: LiveViewProps) {
  const fieldId = useId();
  const hintId = useId();
  const speakersId = useId();
  const tip = useTooltip();
  return (
    <div className="zdv-meetings is-live">
      <header className="zdv-mt-live-head">
        <h1 className="zdv-mt-heading zdv-mt-live-title" title={tip(p.title)}>
          {p.title}
        </h1>
        <span className="zdv-mt-timer" role="timer" aria-label="Elapsed time">
          {clockText(p.elapsed)}
        </span>
        <HoldButton className="zdv-pill zdv-mt-stop" busy={p.stopping} onClick={p.onStop}>
          {p.stopping ? "Stopping…" : "Stop recording"}
        </HoldButton>
      </header>
      {p.alert}
      <p className="zdv-mt-note">
        There is nothing to do while the call runs. When you stop, Zandorvine writes the summary, the action items and the
        full transcript. No bot joins the call.
      </p>
      <section className="zdv-mt-card" aria-labelledby={`${fieldId}-h`}>
        <h2 id={`${fieldId}-h`}>What this meeting is about</h2>
        <div className="zdv-mt-field">
          <input
            id={fieldId}
            aria-label="What this meeting is about"
            aria-describedby={hintId}
            placeholder={'Your role and goal, for example "Pitching Q2 budget approval"'}
            value={p.context}
            onChange={(e) => p.onContextChange(e.target.value)}
          />
          {p.context !== "" && (
            <button type="button" className="zdv-mt-link" onClick={() => p.onContextChange("")}>
              Clear
            </button>
          )}
        </div>
        <p id={hintId} className="zdv-mt-hint">
          {p.prefilled ? "Filled in from your last meeting. Edit or clear it any time." : "Optional. It helps the copilot tailor its suggestions."}
        </p>
        <div className="zdv-mt-actions">
          <button type="button" className="zdv-pill" disabled={p.context.trim() === ""} onClick={p.onUseAsName}>
            {p.nameSaved ? "Name saved" : "Use as meeting name"}
          </button>
          <button type="button" className="zdv-pill" onClick={p.onOpenCopilot}>
            Open copilot
          </button>
        </div>
      </section>
      <section className="zdv-mt-card" aria-labelledby={speakersId}>
        <h2 id={speakersId}>Speakers heard so far</h2>
        {p.speakers.length === 0 ? (
          <p className="zdv-mt-hint">Waiting for voices…</p>
        ) : (
          <>
            <div className="zdv-mt-chips">
              {p.speakers.map((n) => (
                <SpeakerChip key={n} speaker={n} active={p.active.has(n)} names={p.names} onName={(name) => p.onName(n, name)} />
              ))}
            </div>
            <p className="zdv-mt-hint">Select a speaker to name them.</p>
          </>
        )}
      </section>
    </div>
  );
}
