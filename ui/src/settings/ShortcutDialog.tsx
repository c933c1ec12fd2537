// The dialog in which the user presses (or picks) a new dictation key: pressing starts from its own
// control ("Press keys"), so Tab, Shift+Tab and Escape keep their usual work. Saving asks the back end whether
// the key clashes, registers it, tells AppRoot and writes it into the settings.

import { useId, useState } from "react";
import { invoke } from "../lib/bridge";
import { updateSettings } from "../lib/settings";
import { defaultDictationHotkey } from "../lib/platform";
import { KeyChip } from "../shell/controls/controls";
import { Dialog } from "../shell/controls/Dialog";
import { KeyCaptureButton, refusedKey } from "../shell/controls/KeyCapture";
import { captureShortcut, modifierNames, SHORTCUT_PRESETS, shortcutSaveError, typingKeyWarning } from "./shortcut";
import { HoldButton } from "../shell/controls/HoldButton";

export interface ShortcutDialogProps {
  /** Called with check_hotkey_conflict's note ("" for none) before the key is registered. */
  onConflictNote: (note: string) => void;
  /** The key was registered: AppRoot takes it. */
  onSaved: (key: string) => void;
  onClose: () => void;
}

export function ShortcutDialog({ onConflictNote, onSaved, onClose }: ShortcutDialogProps) {
  const [listening, setListening] = useState(false);
  const [captured, setCaptured] = useState("");
  const [refusal, setRefusal] = useState("");
  const [error, setError] = useState("");
  const [saving, setSaving] = useState(false);
  const titleId = useId();

  // only while the capture control has the focus; Tab, Shift+Tab and Escape never reach here
  const onKey = (e: KeyboardEvent) => {
    const got = captureShortcut(e);
    if (got.kind === "partial") {
      setCaptured(got.text);
      return;
    }
    const refused = got.kind === "key" ? refusedKey(e) : null;
    if (refused) {
      setCaptured("");
      setRefusal(refused);
      return;
    }
    if (got.kind === "key") {
      setCaptured(got.text);
      setRefusal("");
      setError("");
      setListening(false);
    }
  };

  const listen = () => {
    setCaptured("");
    setRefusal("");
    setError("");
    setListening(true);
  };

  // stopped half way: the modifiers alone are no key
  const stop = () => {
    setListening(false);
    setCaptured((c) => (c.endsWith("...") ? "" : c));
  };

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
    <Dialog
      layerClassName="zdv-dialog-layer"
      className="zdv-dialog zdv-fade"
      labelledBy={titleId}
      onClose={onClose}
      closeOnOutsidePress
    >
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
              setRefusal("");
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
      {(refusal || warning) && (
        <p role="status" className="zdv-danger">
          {refusal || warning}
        </p>
      )}
      {error && (
        <p role="alert" className="zdv-danger">
          {error}
        </p>
      )}
      <div className="zdv-dialog-buttons">
        <KeyCaptureButton
          className="zdv-pill is-left"
          autoFocus
          listening={listening}
          onListen={listen}
          onStop={stop}
          onKey={onKey}
          listeningText="Listening… (Escape stops)"
        >
          {captured ? "Press again" : "Press keys"}
        </KeyCaptureButton>
        <button type="button" className="zdv-pill" onClick={onClose}>
          Cancel
        </button>
        <HoldButton className="zdv-pill is-primary" disabled={!complete} busy={saving} onClick={() => void save()}>
          Save
        </HoldButton>
      </div>
    </Dialog>
  );
}
