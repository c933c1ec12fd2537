// The custom vocabulary: terms as removable chips and a field that adds them.
import { useEffect, useRef, useState, type KeyboardEvent } from "react";

export const MAX_TERMS = 96;

export interface VocabularyEditorProps {
  terms: string[];
  onChange: (terms: string[]) => void;
}

export function VocabularyEditor({ terms, onChange }: VocabularyEditorProps) {
  const [draft, setDraft] = useState("");
  const list = useRef<HTMLUListElement>(null);
  const field = useRef<HTMLInputElement>(null);
  // after a chip's "×" the focus goes to the chip now in its place (else the one before it, else the field)
  const [removedAt, setRemovedAt] = useState<number | null>(null);

  useEffect(() => {
    if (removedAt === null) return;
    setRemovedAt(null);
    const buttons = list.current?.querySelectorAll<HTMLButtonElement>("button") ?? [];
    (buttons[Math.min(removedAt, buttons.length - 1)] ?? field.current)?.focus();
  }, [removedAt]);

  const add = () => {
    const term = draft.trim();
    if (!term) return;
    setDraft("");
    if (terms.some((t) => t.toLowerCase() === term.toLowerCase())) return;
    onChange([...terms, term].slice(0, MAX_TERMS));
  };

  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter" || e.key === ",") {
      e.preventDefault();
      add();
    } else if (e.key === "Backspace" && draft === "" && terms.length > 0) {
      onChange(terms.slice(0, -1));
    }
  };

  return (
    <div className="zdv-vocab">
      {terms.length > 0 && (
        <ul ref={list} className="zdv-vocab-chips" aria-label="Vocabulary terms">
          {terms.map((t, i) => (
            <li key={`${i}-${t}`} className="zdv-vocab-chip">
              <span>{t}</span>
              <button
                type="button"
                aria-label={`Remove ${t}`}
                onClick={() => {
                  setRemovedAt(i);
                  onChange(terms.filter((_, j) => j !== i));
                }}
              >
                ×
              </button>
            </li>
          ))}
        </ul>
      )}
      <div className="zdv-vocab-row">
        <div className="zdv-field">
          <input
            ref={field}
            type="text"
            aria-label="Add a vocabulary term"
            placeholder="Type a term and press Enter"
            spellCheck={false}
            value={draft}
            onChange={(e) => setDraft(e.target.value)}
            onKeyDown={onKeyDown}
            onBlur={add}
          />
        </div>
        {terms.length > 0 && (
          <button
            type="button"
            className="zdv-pill is-row"
            onClick={() => {
              onChange([]);
              field.current?.focus();
            }}
          >
            Remove all
          </button>
        )}
      </div>
      <p className="zdv-settings-note">
        {terms.length} of {MAX_TERMS} terms. They are kept on this computer and sent to the transcription server only
        when you dictate.
      </p>
    </div>
  );
}
