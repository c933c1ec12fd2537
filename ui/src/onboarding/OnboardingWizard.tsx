// The onboarding wizard shown to a signed-in user who has neither finished nor skipped it: what they do,
// which modules to set up, a few choices per module, a summary. Nothing is written before the save at
// the end (finished or skipped).

import { useRef, useState, type ReactNode } from "react";
import type { AuthUser } from "../auth/session";
import { invoke } from "../lib/bridge";
import { updateSettings } from "../lib/settings";
import { HoldButton } from "../shell/controls/HoldButton";
import { Icon, type IconName } from "../shell/controls/Icon";
import { KeyChip, Section, SegmentedChoice, PillChooser } from "../shell/controls/controls";
import { useFocusHeadingOn } from "../shell/controls/focus";
import { KeyCaptureButton, refusedKey } from "../shell/controls/KeyCapture";
import { radioGroupKeys, radioTabIndex } from "../shell/controls/roving";
import {
  AGENTS,
  APPS,
  AUTOCAPS,
  back,
  capturedKey,
  forward,
  HOTKEY_PRESETS,
  MODULES,
  primaryLabel,
  ROLES,
  screenName,
  shownStep,
  stepCount,
  STYLES,
  TONES,
  type Agent,
  type AnswerStyle,
  type Autocap,
  type MeetingApp,
  type ModuleId,
  type Position,
  type Role,
  type Tone,
} from "./steps";
import "./onboarding.css";

export interface OnboardingProps {
  user: AuthUser;
  initialHotkey: string;
  /**
   * Finished or skipped and saved, with the dictation key now in effect. `notice` says so when the
   * chosen key was refused and the earlier one stays.
   */
  onDone: (hotkey: string, notice?: string) => void;
}

export const SKIP_QUESTION = "Skip setup? You can run it again from Settings.";
export const SAVE_FAILED = "Setup could not be saved. Please try again. ";

const MODULE_ICONS: Record<ModuleId, IconName> = { ovik: "dictation", belvane: "meetings", tormick: "interviews" };

/** The key refused by the back end: the earlier one stays in effect and in the settings. */
export function refusedKeyNotice(chosen: string, kept: string, reason: string): string {
  return `The dictation key ${chosen} could not be set up (${reason}), so dictation still uses ${kept}. Choose another key in Settings.`;
}

function FocusChips({ value, onChange }: { value: Agent | null; onChange: (v: Agent | null) => void }) {
  return (
    <div className="zdv-pills" role="group" aria-label="What are you preparing for?">
      {AGENTS.map((a) => (
        <button
          key={a.value}
          type="button"
          aria-pressed={a.value === value}
          className={`zdv-pill${a.value === value ? " is-chosen" : ""}`}
          onClick={() => onChange(a.value === value ? null : a.value)}
        >
          {a.label}
        </button>
      ))}
    </div>
  );
}

// One part of the product in a list: its icon, name and tagline, and what the list adds after them.
function ModuleRow(props: { id: ModuleId; name: string; tagline: string; children?: ReactNode }) {
  const { id, name, tagline, children } = props;
  return (
    <li className="zdv-onb-module">
      <span className="zdv-onb-tile">
        <Icon name={MODULE_ICONS[id]} size={18} />
      </span>
      <span className="zdv-onb-module-text">
        <strong>{name}</strong>
        <span>{tagline}</span>
      </span>
      {children}
    </li>
  );
}

function Screen({ title, text, children }: { title: string; text: string; children?: ReactNode }) {
  return (
    <div className="zdv-onb-screen">
      <h1>{title}</h1>
      <p className="zdv-onb-text">{text}</p>
      {children}
    </div>
  );
}

function SummaryRow({ label, children, onChange }: { label: string; children: ReactNode; onChange: () => void }) {
  return (
    <li className="zdv-onb-summary-row">
      <span className="zdv-onb-summary-label">{label}</span>
      <span className="zdv-onb-summary-value">{children}</span>
      {/* eight buttons read "Change": the name says which row each one changes */}
      <button type="button" className="zdv-pill is-row" aria-label={`Change ${label.toLowerCase()}`} onClick={onChange}>
        Change
      </button>
    </li>
  );
}

export default function OnboardingWizard({ initialHotkey, onDone }: OnboardingProps) {
  const [pos, setPos] = useState<Position>({ step: 1, moduleIndex: 0 });
  const [role, setRole] = useState<Role | null>(null);
  const [enabled, setEnabled] = useState<Record<ModuleId, boolean>>({ ovik: true, belvane: true, tormick: true });
  const [hotkey, setHotkey] = useState(initialHotkey);
  // the key is taken from the keyboard only after "Press a key": a keyboard user tabbing through the
  // screen must not set Tab as the dictation key
  const [capturing, setCapturing] = useState(false);
  const [taken, setTaken] = useState(false);
  const [refusal, setRefusal] = useState("");
  const [tone, setTone] = useState<Tone>("pro");
  const [apps, setApps] = useState<MeetingApp[]>(["zoom", "meet", "teams"]);
  const [autocap, setAutocap] = useState<Autocap>("always");
  const [agent, setAgent] = useState<Agent | null>(null);
  const [style, setStyle] = useState<AnswerStyle>("bullet");
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState("");

  const chosen = MODULES.map((m) => m.id).filter((id) => enabled[id]);
  const current: ModuleId | null = pos.step === 4 ? (chosen[pos.moduleIndex] ?? null) : null;

  // each new step or module screen takes the focus to its heading
  const screenRef = useRef<HTMLDivElement>(null);
  useFocusHeadingOn(screenRef, `${pos.step}-${pos.moduleIndex}`);

  const onCapturedKey = (e: KeyboardEvent) => {
    const key = capturedKey(e);
    if (key === null) return;
    const refused = refusedKey(e);
    setRefusal(refused ?? "");
    if (refused) return;
    setHotkey(key);
    setCapturing(false);
    setTaken(true);
  };

  const save = async (finished: boolean) => {
    if (saving) return;
    setSaving(true);
    setError("");
    let refusal: string | null = null;
    try {
      await invoke("set_hotkey", { key: hotkey });
    } catch (err) {
      refusal = String(err);
    }
    try {
      let kept = hotkey;
      await updateSettings((config) => {
        // a refused key is not stored: the settings keep the key that is still in effect
        const earlier = typeof config.hotkey === "string" && config.hotkey ? config.hotkey : initialHotkey;
        kept = refusal === null ? hotkey : earlier;
        return {
          onboarding_complete: finished ? true : config.onboarding_complete === true,
          onboarding_skipped: !finished,
          onboarding_prefs: {
            role,
            enabled_modules: chosen,
            ovik_tone: tone,
            belvane_apps: apps,
            belvane_autocap: autocap,
            tormick_agent: agent,
            tormick_style: style,
          },
          hotkey: kept,
        };
      });
      onDone(kept, refusal === null ? undefined : refusedKeyNotice(hotkey, kept, refusal));
    } catch (err) {
      setError(SAVE_FAILED + String(err));
    } finally {
      setSaving(false);
    }
  };

  const goForward = () => {
    const next = forward(pos, chosen);
    if (next === "save") void save(true);
    else setPos(next);
  };

  const skipSetup = () => {
    if (saving) return;
    if (window.confirm(SKIP_QUESTION)) void save(false);
  };

  const jumpTo = (step: Position["step"], module?: ModuleId) =>
    setPos((p) => ({ step, moduleIndex: module ? chosen.indexOf(module) : p.moduleIndex }));

  const renderScreen = (): ReactNode => {
    switch (pos.step) {
      case 1:
        return (
          <Screen
            title="Welcome to Zandorvine"
            text="A short setup: what you do, which parts you want, and your dictation key. Nothing here is permanent; all of it can be changed later in Settings."
          >
            <ul className="zdv-onb-modules">
              {MODULES.map((m) => (
                <ModuleRow key={m.id} id={m.id} name={m.screen} tagline={m.tagline} />
              ))}
            </ul>
            <p className="zdv-onb-note">
              Zandorvine needs your microphone, and system audio for meetings. You can review both under Settings, in
              Permissions.
            </p>
          </Screen>
        );
      case 2:
        return (
          <Screen
            title="What do you do?"
            text="It sets a starting tone for dictation and the first interview focus. It does not matter if none fits exactly."
          >
            <div
              className="zdv-onb-roles"
              role="radiogroup"
              aria-label="Your role"
              onKeyDown={radioGroupKeys(
                ROLES.map((r) => r.value),
                setRole,
              )}
            >
              {ROLES.map((r, i) => (
                <button
                  key={r.value}
                  type="button"
                  role="radio"
                  aria-checked={role === r.value}
                  tabIndex={radioTabIndex(
                    i,
                    ROLES.findIndex((x) => x.value === role),
                  )}
                  className={`zdv-onb-role${role === r.value ? " is-chosen" : ""}`}
                  onClick={() => setRole(r.value)}
                >
                  <strong>{r.name}</strong>
                  <span>{r.hint}</span>
                </button>
              ))}
            </div>
          </Screen>
        );
      case 3:
        return (
          <Screen
            title="What would you like to set up?"
            text="Dictation, meeting notes, and interview practice are all part of Zandorvine. Skip anything you do not need today."
          >
            <ul className="zdv-onb-modules">
              {MODULES.map((m) => (
                <ModuleRow key={m.id} id={m.id} name={m.name} tagline={m.tagline}>
                  <input
                    type="checkbox"
                    aria-label={`Set up ${m.screen}`}
                    checked={enabled[m.id]}
                    onChange={() => setEnabled((e) => ({ ...e, [m.id]: !e[m.id] }))}
                  />
                </ModuleRow>
              ))}
            </ul>
            {enabled.tormick && (
              <Section
                title="What are you preparing for?"
                note="Optional. It sets the first interview focus; you can change it at any time."
              >
                <FocusChips value={agent} onChange={setAgent} />
              </Section>
            )}
          </Screen>
        );
      case 4:
        if (current === "ovik") {
          return (
            <Screen
              title="Set up dictation"
              text="Hold the key in any app, speak, and let go. The text is typed where your cursor is."
            >
              <Section
                title="Dictation key"
                note={
                  capturing || !taken ? "Press the keys you want to use, or pick one below." : "This is your dictation key."
                }
              >
                <div className="zdv-onb-key">
                  <KeyChip shortcut={hotkey} />
                  <KeyCaptureButton
                    className="zdv-pill is-row"
                    listening={capturing}
                    onListen={() => {
                      setRefusal("");
                      setCapturing(true);
                    }}
                    onStop={() => setCapturing(false)}
                    onKey={onCapturedKey}
                    listeningText="Listening… (Escape stops)"
                  >
                    {taken ? "Press again" : "Press a key"}
                  </KeyCaptureButton>
                </div>
                {refusal && (
                  <p role="status" className="zdv-onb-refusal">
                    {refusal}
                  </p>
                )}
                <div className="zdv-pills" role="group" aria-label="Dictation key presets">
                  {HOTKEY_PRESETS.map((p) => (
                    <button
                      key={p}
                      type="button"
                      aria-pressed={hotkey === p}
                      className={`zdv-pill${hotkey === p ? " is-chosen" : ""}`}
                      onClick={() => {
                        setHotkey(p);
                        setCapturing(false);
                        setTaken(true);
                        setRefusal("");
                      }}
                    >
                      {p}
                    </button>
                  ))}
                </div>
              </Section>
              <Section title="Starting tone" note="How dictation is tidied up when tidy-up is on.">
                <SegmentedChoice label="Starting tone" choices={TONES} value={tone} onChange={setTone} />
              </Section>
            </Screen>
          );
        }
        if (current === "belvane") {
          return (
            <Screen
              title="Set up meetings"
              text="Choose the meeting apps you use. Recording happens on your computer; no bot joins the call."
            >
              <Section title="Meeting apps you use">
                <PillChooser label="Meeting apps you use" choices={APPS} selected={apps} multiple onChange={setApps} />
              </Section>
              <Section title="Record meetings">
                <SegmentedChoice label="Record meetings" choices={AUTOCAPS} value={autocap} onChange={setAutocap} />
              </Section>
              <p className="zdv-onb-note">
                Meetings need access to system audio. You can review it under Settings, in Permissions.
              </p>
            </Screen>
          );
        }
        return (
          <Screen
            title="Set up interviews"
            text="Choose what you are preparing for and how the coach writes its answers."
          >
            <Section title="What are you preparing for?">
              <FocusChips value={agent} onChange={setAgent} />
            </Section>
            <Section title="How the coach answers">
              <SegmentedChoice label="How the coach answers" choices={STYLES} value={style} onChange={setStyle} />
            </Section>
            <p className="zdv-onb-note">When you share your screen, share a window that does not include the coach window.</p>
          </Screen>
        );
      case 5: {
        const label = <T extends string>(list: readonly { value: T; label: string }[], v: T | null) =>
          list.find((x) => x.value === v)?.label;
        return (
          <Screen title="You are set" text="This is what you chose. All of it can be changed in Settings.">
            <ul className="zdv-onb-summary">
              <SummaryRow label="Role" onChange={() => jumpTo(2)}>
                {ROLES.find((r) => r.value === role)?.name ?? "Not chosen"}
              </SummaryRow>
              <SummaryRow label="Set up" onChange={() => jumpTo(3)}>
                {chosen.length ? chosen.map(screenName).join(", ") : "Nothing yet"}
              </SummaryRow>
              {enabled.ovik && (
                <>
                  <SummaryRow label="Dictation key" onChange={() => jumpTo(4, "ovik")}>
                    <KeyChip shortcut={hotkey} />
                  </SummaryRow>
                  <SummaryRow label="Starting tone" onChange={() => jumpTo(4, "ovik")}>
                    {label(TONES, tone)}
                  </SummaryRow>
                </>
              )}
              {enabled.belvane && (
                <>
                  <SummaryRow label="Meeting apps" onChange={() => jumpTo(4, "belvane")}>
                    {apps.length ? apps.map((a) => label(APPS, a)).join(", ") : "None chosen"}
                  </SummaryRow>
                  <SummaryRow label="Record meetings" onChange={() => jumpTo(4, "belvane")}>
                    {label(AUTOCAPS, autocap)}
                  </SummaryRow>
                </>
              )}
              {enabled.tormick && (
                <>
                  <SummaryRow label="Preparing for" onChange={() => jumpTo(4, "tormick")}>
                    {label(AGENTS, agent) ?? "Not chosen"}
                  </SummaryRow>
                  <SummaryRow label="Coach answers" onChange={() => jumpTo(4, "tormick")}>
                    {label(STYLES, style)}
                  </SummaryRow>
                </>
              )}
            </ul>
            {enabled.ovik && (
              <p className="zdv-onb-hint">
                To try it, click into any text field, hold <KeyChip shortcut={hotkey} /> and say {'"hello Zandorvine"'}.
              </p>
            )}
          </Screen>
        );
      }
    }
  };

  return (
    <div className="zdv-onb">
      <div className="zdv-onb-header">
        <span className="zdv-onb-counter">
          Step {shownStep(pos, chosen)} of {stepCount(chosen)}
        </span>
        {/* on the summary there is nothing left to skip: "Open Zandorvine" ends the setup */}
        {pos.step !== 5 && (
          <HoldButton className="zdv-pill" unavailable={saving} onClick={skipSetup}>
            Skip setup
          </HoldButton>
        )}
      </div>
      <div key={`${pos.step}-${pos.moduleIndex}`} ref={screenRef} className="zdv-fade">
        {renderScreen()}
      </div>
      {error && (
        <p role="alert" className="zdv-onb-error">
          {error}
        </p>
      )}
      <div className="zdv-onb-footer">
        {pos.step !== 1 ? (
          <HoldButton className="zdv-pill" unavailable={saving} onClick={() => setPos(back(pos, chosen))}>
            <Icon name="back" size={14} />
            Back
          </HoldButton>
        ) : (
          <span />
        )}
        <span className="zdv-onb-footer-right">
          {pos.step !== 5 && (
            <HoldButton className="zdv-pill" unavailable={saving} onClick={goForward}>
              Skip this step
            </HoldButton>
          )}
          <HoldButton className="zdv-pill is-primary" busy={saving} onClick={goForward}>
            {saving ? "Saving…" : primaryLabel(pos, chosen)}
          </HoldButton>
        </span>
      </div>
    </div>
  );
}
