// The settings screen: appearance, general (dictation key, launch at login, how long dictations are
// kept), permissions, dictation, interviews and about. AppRoot owns the dictation key and the five
// dictation preferences; the rest the screen reads and writes itself.

import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { invoke, invokePlugin, isInShell } from "../lib/bridge";
import { viewTransition } from "../lib/engine";
import { loadSettings, updateSettings, type SettingsRecord } from "../lib/settings";
import type { PermissionKind, Permissions } from "../lib/permissions";
import { platformDisplayName, usePlatformCapabilities } from "../lib/platform";
import { KeyChip, Switch } from "../shell/controls/controls";
import { Icon } from "../shell/controls/Icon";
import { radioGroupKeys } from "../shell/controls/roving";
import { themeStore, useTheme, type Theme } from "../theme/themeStore";
import { ShortcutDialog } from "./ShortcutDialog";
import { modifierNames, typingKeyWarning } from "./shortcut";
import { VocabularyEditor } from "./VocabularyEditor";
import "./settings.css";

export type SettingsSection = "dictation" | null;

export interface DictationPreferences {
  translate_to_en: boolean;
  processing_enabled: boolean;
  custom_vocabulary: string[];
  voice_commands_enabled: boolean;
  keep_audio: boolean;
}

export interface SettingsProps {
  hotkey: string;
  onHotkeyChange: (key: string) => void;
  preferences: DictationPreferences;
  onPreferenceChange: <K extends keyof DictationPreferences>(key: K, value: DictationPreferences[K]) => void;
  appVersion: string;
  section: SettingsSection;
  onRestartOnboarding: () => void;
}

const SAVED_FOR_MS = 1500;

const PREVIEWS: Record<Theme, Record<"side" | "page" | "card" | "edge" | "ink" | "rule", string>> = {
  dark: { side: "#222220", page: "#2a2a28", card: "#323230", edge: "#464643", ink: "#efefea", rule: "#5a5a56" },
  light: { side: "#f1f1ea", page: "#fafaf6", card: "#ffffff", edge: "#d2d2c6", ink: "#1e1f1a", rule: "#c9c9be" },
};

const PERMISSION_ROWS: readonly { kind: PermissionKind; label: string; note: string }[] = [
  { kind: "microphone", label: "Microphone", note: "Dictation and your side of meetings and interviews." },
  { kind: "screen", label: "Screen & System Audio Recording", note: "Meeting audio and screen analysis when you request it." },
  { kind: "accessibility", label: "Accessibility", note: "Paste dictated text into the app you were using." },
];

/** "not_determined" → "Not determined". */
export function statusWord(status: string): string {
  const text = status.replace(/_/g, " ");
  return text.charAt(0).toUpperCase() + text.slice(1);
}

function Row({
  label,
  note,
  control,
  children,
}: {
  label: string;
  note?: ReactNode;
  control?: ReactNode;
  children?: ReactNode;
}) {
  return (
    <div className="zdv-settings-row">
      <div className="zdv-settings-row-main">
        <div className="zdv-settings-row-text">
          <div className="zdv-settings-label">{label}</div>
          {note !== undefined && note !== null && <div className="zdv-settings-note">{note}</div>}
        </div>
        {control}
      </div>
      {children}
    </div>
  );
}

function Block({ title, children, ref }: { title: string; children: ReactNode; ref?: React.Ref<HTMLElement> }) {
  return (
    <section ref={ref} className="zdv-settings-block" aria-label={title}>
      <h2>{title}</h2>
      {children}
    </section>
  );
}

function ThemeCard({ theme, label, current, onChoose }: { theme: Theme; label: string; current: boolean; onChoose: () => void }) {
  const c = PREVIEWS[theme];
  return (
    <button
      type="button"
      role="radio"
      aria-checked={current}
      tabIndex={current ? 0 : -1}
      className={`zdv-theme-card${current ? " is-current" : ""}`}
      onClick={onChoose}
    >
      <span className="zdv-theme-preview" style={{ borderColor: c.edge, background: c.page }} aria-hidden="true">
        <span className="zdv-theme-side" style={{ background: c.side }} />
        <span className="zdv-theme-page">
          <span className="zdv-theme-bar" style={{ background: c.ink }} />
          <span className="zdv-theme-card-sample" style={{ background: c.card, borderColor: c.edge }} />
          <span className="zdv-theme-line" style={{ background: c.rule, width: "78%" }} />
          <span className="zdv-theme-line" style={{ background: c.rule, width: "60%" }} />
        </span>
      </span>
      <span className="zdv-theme-label">
        {label}
        {current && (
          <span className="zdv-theme-check" aria-hidden="true">
            <Icon name="check" size={12} />
          </span>
        )}
      </span>
    </button>
  );
}

function chooseTheme(theme: Theme): void {
  const apply = () => void themeStore().setAndAnnounce(theme);
  // never on WebKitGTK, where it crashes the program (lib/engine.ts)
  const transition = viewTransition();
  const reduced = typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;
  if (transition && !reduced) transition(apply);
  else apply();
}

export default function SettingsScreen({
  hotkey,
  onHotkeyChange,
  preferences,
  onPreferenceChange,
  appVersion,
  section,
  onRestartOnboarding,
}: SettingsProps) {
  const caps = usePlatformCapabilities();
  const mac = caps.os === "macos";
  const { theme } = useTheme();
  const [dialogOpen, setDialogOpen] = useState(false);
  const [conflictNote, setConflictNote] = useState("");
  const [daysToKeep, setDaysToKeep] = useState(7);
  const [startAtLogin, setStartAtLogin] = useState(false);
  const [saveStatus, setSaveStatus] = useState("");
  const [permissions, setPermissions] = useState<Permissions | null>(null);
  const [permissionError, setPermissionError] = useState("");
  const [stealth, setStealth] = useState(false);
  const general = useRef<HTMLElement>(null);
  const savedTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const live = useRef(true);

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
      if (savedTimer.current) clearTimeout(savedTimer.current);
    };
  }, []);

  // --- opening ---------------------------------------------------------------------------------------

  useEffect(() => {
    (async () => {
      let config: SettingsRecord;
      try {
        config = await loadSettings();
      } catch (err) {
        console.error("[settings] load_config failed:", err);
        return;
      }
      if (!live.current) return;
      if (typeof config.history_days === "number") setDaysToKeep(config.history_days);
      try {
        const enabled = await invokePlugin<boolean>("autostart", "is_enabled");
        if (live.current) setStartAtLogin(enabled === true);
      } catch (err) {
        console.warn("[settings] autostart state unknown:", err);
        if (live.current) setStartAtLogin(config.launch_at_startup === true);
      }
    })();
  }, []);

  useEffect(() => {
    if (section === "dictation") general.current?.scrollIntoView?.({ block: "start" });
  }, [section]);

  const readPermissions = useCallback(async () => {
    try {
      const status = await invoke("get_permission_status");
      if (live.current) setPermissions(status);
    } catch (err) {
      if (live.current) setPermissionError(String(err));
    }
  }, []);

  useEffect(() => {
    if (!isInShell()) return;
    void readPermissions();
    const onFocus = () => void readPermissions();
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  }, [readPermissions]);

  useEffect(() => {
    invoke("get_stealth_mode").then(
      (on) => live.current && setStealth(on === true),
      (err: unknown) => console.error("[stealth] load failed:", err),
    );
  }, []);

  // --- general ---------------------------------------------------------------------------------------

  const saveGeneral = async (days: number, atLogin: boolean): Promise<void> => {
    if (savedTimer.current) clearTimeout(savedTimer.current);
    setSaveStatus("Saving…");
    try {
      await updateSettings({ history_days: days, launch_at_startup: atLogin });
    } catch (err) {
      if (live.current) setSaveStatus("");
      throw err;
    }
    if (!live.current) return;
    setSaveStatus("Saved.");
    savedTimer.current = setTimeout(() => live.current && setSaveStatus(""), SAVED_FOR_MS);
  };

  const toggleStartAtLogin = async (next: boolean) => {
    setStartAtLogin(next);
    try {
      await invokePlugin("autostart", next ? "enable" : "disable");
      await saveGeneral(daysToKeep, next);
    } catch (err) {
      console.error("Autostart toggle failed:", err);
      // show what the system reports now, not a guess: the change may have happened before the failure
      let actual = !next;
      try {
        actual = (await invokePlugin<boolean>("autostart", "is_enabled")) === true;
      } catch {
        // unknown: assume the change did not happen
      }
      if (live.current) setStartAtLogin(actual);
    }
  };

  const saveDays = (days: number) => {
    saveGeneral(days, startAtLogin).catch((err: unknown) => console.error("[settings] could not save:", err));
  };

  const unit = daysToKeep === 1 ? "day" : "days";
  const warning = typingKeyWarning(hotkey || "", modifierNames(mac));
  const keyNote = conflictNote ? (
    <span className="zdv-danger">{conflictNote}</span>
  ) : warning ? (
    <span className="zdv-danger">{warning}</span>
  ) : (
    `Hold it in any app on ${platformDisplayName()} to dictate.`
  );

  // --- the rest --------------------------------------------------------------------------------------

  const request = async (kind: PermissionKind) => {
    setPermissionError("");
    try {
      await invoke("request_permission", { kind });
      await readPermissions();
    } catch (err) {
      if (live.current) setPermissionError(String(err));
    }
  };

  const toggleStealth = (next: boolean) => {
    setStealth(next);
    invoke("set_stealth_mode", { enabled: next }).catch((err: unknown) => {
      console.error("[stealth] toggle failed:", err);
      if (live.current) setStealth(!next);
    });
  };

  const pref = <K extends "processing_enabled" | "translate_to_en" | "voice_commands_enabled" | "keep_audio">(
    key: K,
    label: string,
    note: ReactNode,
  ) => (
    <Row
      label={label}
      note={note}
      control={<Switch label={label} on={preferences[key]} onChange={(on) => onPreferenceChange(key, on)} />}
    />
  );

  const inShell = isInShell();
  const stealthLabel = caps.os === "windows" ? "Hide Zandorvine from the Windows taskbar" : "Hide Zandorvine from the taskbar";

  return (
    <div className="zdv-settings zdv-stagger">
      <h1>Settings</h1>

      <Block title="Appearance">
        <div
          className="zdv-theme-cards"
          role="radiogroup"
          aria-label="Appearance"
          onKeyDown={radioGroupKeys(["dark", "light"] as const, chooseTheme)}
        >
          <ThemeCard theme="dark" label="Dark" current={theme === "dark"} onChoose={() => chooseTheme("dark")} />
          <ThemeCard theme="light" label="Light" current={theme === "light"} onChoose={() => chooseTheme("light")} />
        </div>
      </Block>

      <Block title="General" ref={general}>
        <div className="zdv-settings-card">
          <Row
            label="Dictation key"
            note={keyNote}
            control={
              <span className="zdv-settings-control">
                <KeyChip shortcut={hotkey} />
                <button
                  type="button"
                  className="zdv-pill is-outline"
                  onClick={() => {
                    setConflictNote("");
                    setDialogOpen(true);
                  }}
                >
                  Change key
                </button>
              </span>
            }
          />
          <Row
            label="Open Zandorvine when the computer starts"
            control={
              <Switch
                label="Open Zandorvine when the computer starts"
                on={startAtLogin}
                onChange={(on) => void toggleStartAtLogin(on)}
              />
            }
          />
          <Row
            label="Keep dictations for"
            note={`Dictations older than ${daysToKeep} ${unit} are deleted automatically.`}
            control={
              <span className="zdv-settings-control">
                <span className="zdv-settings-status" role="status">
                  {saveStatus}
                </span>
                <input
                  type="range"
                  className="zdv-days-slider"
                  aria-label="Days to keep dictations"
                  min={1}
                  max={30}
                  step={1}
                  value={daysToKeep}
                  onChange={(e) => setDaysToKeep(Number(e.currentTarget.value))}
                  onPointerUp={(e) => saveDays(Number(e.currentTarget.value))}
                  onKeyUp={(e) => saveDays(Number(e.currentTarget.value))}
                />
                <span className="zdv-days-value">
                  {daysToKeep} {unit}
                </span>
              </span>
            }
          />
        </div>
      </Block>

      <Block title="Permissions">
        <div className="zdv-settings-card">
          {PERMISSION_ROWS.map((row) => {
            const status = permissions?.[row.kind];
            // no sound server, or none with a microphone: its own sentence, and no permission to ask for
            const problem = row.kind === "microphone" && status !== "granted" ? permissions?.microphone_problem : undefined;
            const text = problem ? "Unavailable" : status ? statusWord(status) : inShell ? "Checking…" : "";
            return (
              <Row
                key={row.kind}
                label={row.label}
                note={problem ? <span className="zdv-danger">{problem}</span> : row.note}
                control={
                  <span className="zdv-settings-control">
                    <span className={status === "granted" ? "zdv-permission-ok" : "zdv-danger"}>{text}</span>
                    {/* the same words on three rows: the name says which permission */}
                    {!problem && (
                      <button
                        type="button"
                        className="zdv-pill is-outline is-row"
                        aria-label={status === "granted" ? `Review ${row.label} access` : `Allow access to ${row.label}`}
                        onClick={() => void request(row.kind)}
                      >
                        {status === "granted" ? "Review" : "Allow access"}
                      </button>
                    )}
                  </span>
                }
              />
            );
          })}
          <div className="zdv-settings-footer">
            <p>
              {mac
                ? "After changing access in System Settings, come back here to refresh. Restart Zandorvine if macOS asks you to."
                : "After changing access in your system settings, come back here to refresh. Restart Zandorvine if your system asks you to."}
            </p>
            {permissionError && (
              <p role="alert" className="zdv-danger">
                {permissionError}
              </p>
            )}
          </div>
        </div>
      </Block>

      <Block title="Dictation">
        <div className="zdv-settings-card">
          {pref(
            "processing_enabled",
            "Tidy up grammar and filler words",
            "Turns what you say into clear writing that is ready to send.",
          )}
          {pref("translate_to_en", "Translate to English", "Speak in any language; the text is typed in English.")}
          {pref(
            "voice_commands_enabled",
            "Speak punctuation",
            'Say "comma", "period", "new line" or "open paren" mid-sentence and the mark is typed instead of the word. For example, "hello comma it\'s me period" becomes "Hello, it\'s me."',
          )}
          {pref(
            "keep_audio",
            "Keep dictation audio",
            "Saves the recording beside each dictation, on this computer only, and deletes it after 7 days. Off unless you turn it on.",
          )}
          <Row label="Custom vocabulary" note="Names, brands, jargon and acronyms. Transcription leans towards these spellings.">
            <VocabularyEditor
              terms={preferences.custom_vocabulary}
              onChange={(terms) => onPreferenceChange("custom_vocabulary", terms)}
            />
          </Row>
        </div>
      </Block>

      <Block title="Interviews">
        <div className="zdv-settings-card">
          <Row
            label={stealthLabel}
            note="The main window and the coach window leave the taskbar. Open the app from its icon in the system tray."
            control={<Switch label={stealthLabel} on={stealth} onChange={toggleStealth} />}
          />
        </div>
      </Block>

      <Block title="About">
        <div className="zdv-settings-card">
          <Row
            label="Zandorvine"
            control={appVersion ? <span className="zdv-settings-version">Version {appVersion}</span> : undefined}
          />
          <Row
            label="Setup guide"
            note="Go through the first-run steps again."
            control={
              <button type="button" className="zdv-pill is-outline is-row" onClick={onRestartOnboarding}>
                Run it again
              </button>
            }
          />
        </div>
      </Block>

      {dialogOpen && (
        <ShortcutDialog onConflictNote={setConflictNote} onSaved={onHotkeyChange} onClose={() => setDialogOpen(false)} />
      )}
    </div>
  );
}
