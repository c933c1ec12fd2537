// The dialog in which the user presses (or picks) a new dictation key. Saving asks the back end whether
// the key clashes, registers it, tells AppRoot and writes it into the settings.

import { useEffect, useId, useRef, useState } from "react";
import { invoke } from "../lib/bridge";
import { updateSettings } from "../lib/settings";
import { defaultDictationHotkey } from "../lib/platform";
import { KeyChip } from "../shell/controls/controls";
import { captureShortcut, modifierNames, SHORTCUT_PRESETS, shortcutSaveError, typingKeyWarning } from "./shortcut";

export interface ShortcutDialogProps {
  /** Called with check_hotkey_conflict's note ("" for none) before the key is registered. */
  onConflictNote: (note: string) => void;
  /** The key was registered: AppRoot takes it. */
  onSaved: (key: string) => void;
  onClose: () => void;
}

export function ShortcutDialog({ onConflictNote, onSaved, onClose }: ShortcutDialogProps) {
  const [listening, setListening] = useState(true);
  const [captured, setCaptured] = useState("");
  const [error, setError] = useState("");
  const [saving, setSaving] = useState(false);
  const dialog = useRef<HTMLDivElement>(null);
  const titleId = useId();
  const closeRef = useRef(onClose);
  closeRef.current = onClose;

  // while listening the dialog takes every key first; afterwards only Escape matters
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!listening) {
        if (e.key === "Escape") closeRef.current();
        return;
      }
      e.preventDefault();
      e.stopImmediatePropagation();
      const got = captureShortcut(e);
      if (got.kind === "close") closeRef.current();
      else if (got.kind === "partial") setCaptured(got.text);
      else {
        setCaptured(got.text);
        setError("");
        setListening(false);
      }
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [listening]);

  const complete = captured !== "" && !captured.endsWith("...");
  const warning = captured ? typingKeyWarning(captured) : null;

  const save = async () => {
    if (!complete || saving) return;
    setError("");
    setSaving(true);
    try {
      const note = await invoke("check_hotkey_conflict", { key: captured });
      onConflictNote(typeof note === "string" ? note : "");
      await invoke("set_hotkey", { key: captured });
      onSaved(captured);
      await updateSettings({ hotkey: captured });
      onClose();
    } catch (err) {
      setError(shortcutSaveError(String(err), defaultDictationHotkey()));
    } finally {
      setSaving(false);
    }
  };

  return (
    <div
      className="zdv-dialog-layer"
      onPointerDown={(e) => {
        if (!dialog.current?.contains(e.target as Node)) onClose();
      }}
    >
      <div ref={dialog} className="zdv-dialog zdv-fade" role="dialog" aria-modal="true" aria-labelledby={titleId}>
        <h2 id={titleId} className="zdv-dialog-title">
          Choose a dictation key
        </h2>
        <div className="zdv-shortcut-display" aria-live="polite">
          {captured ? <KeyChip shortcut={captured} /> : listening ? "Press the keys now…" : "No key chosen yet"}
        </div>
        <div className="zdv-pills" role="group" aria-label="Suggested keys">
          {SHORTCUT_PRESETS.map((p) => (
            <button
              key={p}
              type="button"
              aria-pressed={captured === p}
              className={`zdv-pill${captured === p ? " is-chosen" : ""}`}
              onClick={() => {
                setCaptured(p);
                setListening(false);
                setError("");
              }}
            >
              {p}
            </button>
          ))}
        </div>
        <ul className="zdv-dialog-hints">
          <li>Use {modifierNames()} with a typing key, or choose a function key.</li>
          <li>Ctrl, Alt or Shift on their own will not work.</li>
          <li>Some Ctrl or Alt plus letter shortcuts belong to the operating system and cannot be used.</li>
        </ul>
        {warning && (
          <p role="status" className="zdv-danger">
            {warning}
          </p>
        )}
        {error && (
          <p role="alert" className="zdv-danger">
            {error}
          </p>
        )}
        <div className="zdv-dialog-buttons">
          {!listening && (
            <button
              type="button"
              className="zdv-pill is-left"
              onClick={() => {
                setCaptured("");
                setError("");
                setListening(true);
              }}
            >
              Press again
            </button>
          )}
          <button type="button" className="zdv-pill" onClick={onClose}>
            Cancel
          </button>
          <button type="button" className="zdv-pill is-primary" disabled={!complete || saving} onClick={() => void save()}>
            Save
          </button>
        </div>
      </div>
    </div>
  );
}
