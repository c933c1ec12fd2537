// Small shared controls of the main window's screens.

import { useId, type ReactNode } from "react";
import { defaultDictationHotkey } from "../../lib/platform";
import { Icon } from "./Icon";
import { radioGroupKeys, radioTabIndex } from "./roving";

/** A shortcut as a row of keys; an empty shortcut shows the platform's default. */
export function KeyChip({ shortcut }: { shortcut: string }) {
  const text = shortcut.trim() || defaultDictationHotkey();
  return (
    <span className="zdv-keychip">
      {text.split("+").map((part, i) => (
        <kbd key={i} className="zdv-key">
          {part}
        </kbd>
      ))}
    </span>
  );
}

export function PageHeader({ title, children }: { title: string; children?: ReactNode }) {
  return (
    <header className="zdv-page-header">
      <h1>{title}</h1>
      {children !== undefined && <p>{children}</p>}
    </header>
  );
}

export function Section({ title, note, children }: { title: string; note?: ReactNode; children?: ReactNode }) {
  const id = useId();
  return (
    <section className="zdv-section" aria-labelledby={id}>
      <h2 id={id}>{title}</h2>
      {note !== undefined && <p className="zdv-section-note">{note}</p>}
      {children}
    </section>
  );
}

export interface Choice<T extends string> {
  value: T;
  label: string;
}

/** One of several, as a row of pills. */
export function SegmentedChoice<T extends string>({
  label,
  choices,
  value,
  onChange,
}: {
  label: string;
  choices: readonly Choice<T>[];
  value: T;
  onChange: (value: T) => void;
}) {
  return (
    <div
      className="zdv-segmented"
      role="radiogroup"
      aria-label={label}
      onKeyDown={radioGroupKeys(
        choices.map((c) => c.value),
        onChange,
      )}
    >
      {choices.map((c, i) => (
        <button
          key={c.value}
          type="button"
          role="radio"
          aria-checked={c.value === value}
          tabIndex={radioTabIndex(
            i,
            choices.findIndex((x) => x.value === value),
          )}
          className={`zdv-pill${c.value === value ? " is-chosen" : ""}`}
          onClick={() => onChange(c.value)}
        >
          {c.label}
        </button>
      ))}
    </div>
  );
}

/** Pills to pick one (single) or several (multiple, each pill showing a check or a plus). */
export function PillChooser<T extends string>({
  label,
  choices,
  selected,
  multiple = false,
  onChange,
}: {
  label: string;
  choices: readonly Choice<T>[];
  selected: readonly T[];
  multiple?: boolean;
  onChange: (selected: T[]) => void;
}) {
  const toggle = (v: T) => {
    if (!multiple) return onChange([v]);
    onChange(selected.includes(v) ? selected.filter((s) => s !== v) : [...selected, v]);
  };
  return (
    <div className="zdv-pills" role="group" aria-label={label}>
      {choices.map((c) => {
        const on = selected.includes(c.value);
        return (
          <button
            key={c.value}
            type="button"
            aria-pressed={on}
            className={`zdv-pill${on ? " is-chosen" : ""}`}
            onClick={() => toggle(c.value)}
          >
            {multiple && <Icon name={on ? "check" : "plus"} size={14} />}
            {c.label}
          </button>
        );
      })}
    </div>
  );
}

/**
 * A polite status (or, with `alert`, an error said at once) that stays in the page while it has nothing to
 * say, drawn only with `className` while it has: a region inserted together with its text is not announced.
 */
export function LiveStatus({ text, className, alert = false, id }: { text: string; className?: string; alert?: boolean; id?: string }) {
  return (
    <p id={id} role={alert ? "alert" : "status"} className={text && className ? className : "zdv-visually-hidden"}>
      {text}
    </p>
  );
}

export function Spinner({ label = "Loading" }: { label?: string }) {
  return <span className="zdv-spinner" role="progressbar" aria-label={label} />;
}

/** An on/off switch. */
export function Switch({ label, on, onChange }: { label: string; on: boolean; onChange: (on: boolean) => void }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      aria-label={label}
      className={`zdv-switch${on ? " is-on" : ""}`}
      onClick={() => onChange(!on)}
    >
      <span className="zdv-switch-knob" />
    </button>
  );
}
