// The strip under the dictation view: what dictation or a meeting recording is doing right now, with a
// level meter and a timer while listening or recording.

import { useEffect, useState } from "react";
import type { PipelineState } from "../Dictation/pipeline";
import { requestMeetingStop, useMeetingState } from "../MeetingsTab/meetingRecorder";
import { useBridgeEvent } from "../lib/useBridgeEvent";
import { KeyChip, LiveStatus } from "../shell/controls/controls";
import { Icon } from "../shell/controls/Icon";
import "./home.css";

export type StatusMode = "dictating" | "recording" | "writing" | "recap" | "idle";

export interface DictationStatusBarProps {
  visible: boolean;
  pipelineState: PipelineState;
  hotkey: string;
  /** Today's dictations, for the pill that opens the dictation view. */
  todayCount?: number;
  onOpenDictation?: () => void;
}

const WEIGHTS = [0.45, 0.8, 1, 0.65, 0.4];
const WRITING = "Writing out what you said…";
const RECAP = "Writing the recap of your meeting…";
// what a screen reader hears at a change of mode: the strip itself is drawn anew at each change and its
// timer ticks every second
const SAID: Record<StatusMode, string> = { dictating: "Listening", recording: "Recording", writing: WRITING, recap: RECAP, idle: "" };

export function statusMode(pipeline: PipelineState, recorder: string): StatusMode {
  if (pipeline === "recording") return "dictating";
  if (recorder === "capturing") return "recording";
  if (pipeline === "processing") return "writing";
  if (recorder !== "idle") return "recap";
  return "idle";
}

/** Whole seconds as minutes and seconds, each with at least two digits: 187 → "03:07". */
export function timerText(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  return `${String(Math.floor(s / 60)).padStart(2, "0")}:${String(s % 60).padStart(2, "0")}`;
}

function clamp(v: unknown): number {
  const n = typeof v === "number" ? v : Number(v);
  return Number.isFinite(n) ? Math.min(1, Math.max(0, n)) : 0;
}

function Level({ level }: { level: number }) {
  return (
    <span className="zdv-level" aria-hidden="true">
      {WEIGHTS.map((w, i) => (
        <span key={i} className="zdv-level-bar" style={{ height: `${6 + 18 * w * level}px` }} />
      ))}
    </span>
  );
}

export function DictationStatusBar({ visible, pipelineState, hotkey, todayCount = 0, onOpenDictation }: DictationStatusBarProps) {
  const recorder = useMeetingState();
  const mode = statusMode(pipelineState, recorder.state);
  const [level, setLevel] = useState(0);
  const [now, setNow] = useState(() => Date.now());
  // dictating: counted from the moment the bar saw the pipeline start recording
  const dictating = mode === "dictating";
  const [dictationStart, setDictationStart] = useState<number | null>(null);
  useEffect(() => setDictationStart(dictating ? Date.now() : null), [dictating]);

  useEffect(() => setLevel(0), [mode]);

  const live = mode === "dictating" || mode === "recording";
  useEffect(() => {
    if (!live) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [live]);

  useBridgeEvent("overlay-volume", (e) => {
    if (visible && mode === "dictating") setLevel(clamp(e.payload));
  });
  useBridgeEvent("meeting-volume", (e) => {
    if (visible && mode === "recording") setLevel(clamp(e.payload));
  });

  const since = dictating ? dictationStart : mode === "recording" ? recorder.startedAt : null;
  const timer = since === null ? "" : timerText((now - since) / 1000);

  const content = () => {
    switch (mode) {
      case "dictating":
        return (
          <>
            <Level level={level} />
            <strong>Listening</strong>
            <span className="zdv-status-timer">{timer}</span>
            <span className="zdv-status-text">
              Release <KeyChip shortcut={hotkey} /> to paste.
            </span>
          </>
        );
      case "recording":
        return (
          <>
            <Level level={level} />
            <strong>Recording</strong>
            <span className="zdv-status-timer">{timer}</span>
            <span className="zdv-status-text">No bot joins the call.</span>
            <button type="button" className="zdv-pill" onClick={() => requestMeetingStop()}>
              Stop recording
            </button>
          </>
        );
      case "writing":
        return <span className="zdv-status-text">{WRITING}</span>;
      case "recap":
        return <span className="zdv-status-text">{RECAP}</span>;
      case "idle":
        return (
          <>
            <span className="zdv-status-text">
              Hold <KeyChip shortcut={hotkey} /> in any app to dictate.
            </span>
            {todayCount > 0 && (
              <button type="button" className="zdv-pill zdv-status-today" onClick={() => onOpenDictation?.()}>
                <Icon name="dictation" size={14} />
                {todayCount === 1 ? "1 dictation today" : `${todayCount} dictations today`}
              </button>
            )}
          </>
        );
    }
  };

  return (
    <section className="zdv-dictation-status" aria-label="Dictation status" hidden={!visible} data-testid="dictation-status" data-mode={mode}>
      <LiveStatus text={SAID[mode]} />
      <div className={`zdv-status-strip${live ? " is-live" : ""}`}>
        <div key={mode} className="zdv-status-content">
          {content()}
        </div>
      </div>
    </section>
  );
}
