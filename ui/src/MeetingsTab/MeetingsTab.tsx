// The meetings screen (view "belvane"): draws the state of its model (./model.ts: the capture, the live
// speakers, the library and the recap) and hands it the clicks and the back end's events. The rest of the
// window reaches it through the meeting recorder bridge.

import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { CAPTURE_LOST } from "../lib/capture";
import { useBridgeEvent } from "../lib/useBridgeEvent";
import { focusHeading } from "../shell/controls/focus";
import { LiveStatus } from "../shell/controls/controls";
import { Library, TRANSCRIBING } from "./Library";
import { LiveView } from "./LiveView";
import { registerMeetingControls, reportMeetingState } from "./meetingRecorder";
import { MeetingsModel, NAME_SAVED_MS } from "./model";
import { Recap } from "./Recap";
import "./meetings.css";

export interface MeetingsTabProps {
  email: string;
  active: boolean;
}

export { NAME_SAVED_MS };
export const CAPTURE_STOPPED_DURING_STARTUP = CAPTURE_LOST;

export default function MeetingsTab({ email: _email, active }: MeetingsTabProps) {
  const [model] = useState(() => new MeetingsModel());
  const state = useSyncExternalStore(model.subscribe, model.snapshot);
  const { phase, startedAt, error, broken, meetings, openId, record, loadingId, identifying, context, meetingName } = state;
  const [elapsed, setElapsed] = useState(0);

  useEffect(() => {
    void model.mount();
    return () => model.dispose();
  }, [model]);

  useEffect(() => reportMeetingState(phase), [phase]);
  useEffect(() => () => reportMeetingState("idle"), []);

  // --- the timer ------------------------------------------------------------------------------------
  useEffect(() => {
    if (phase !== "capturing") return;
    setElapsed(0);
    const timer = setInterval(() => setElapsed(Math.floor((Date.now() - startedAt) / 1000)), 1000);
    return () => clearInterval(timer);
  }, [phase, startedAt]);

  useBridgeEvent("capture-error", (e) => model.captureError(e.payload));
  useBridgeEvent("meeting-speakers", (e) => model.speakers(e.payload));
  useBridgeEvent("meeting-transcript-chunk", (e) => model.transcriptChunk(e.payload));

  // --- the meeting controls of the window --------------------------------------------------------------
  useEffect(
    () =>
      registerMeetingControls({
        start: () => {
          if (model.state.phase === "idle") void model.start();
        },
        stop: () => {
          if (model.state.phase === "capturing") void model.stop();
        },
        open: (id) => model.open(id),
      }),
    [model],
  );

  const alert = error ? (
    <div className="zdv-mt-alert" role="alert">
      <span>{error}</span>
      {broken && (
        <button type="button" className="zdv-pill" onClick={() => model.processBroken()}>
          Process the recording
        </button>
      )}
      <button
        type="button"
        className="zdv-pill"
        onClick={() => model.dismissError()}
      >
        Dismiss
      </button>
    </div>
  ) : null;

  const entry = useMemo(() => meetings.find((m) => m.meeting_id === openId), [meetings, openId]);

  // a change of view (live, a recap, the library) replaces the control that was pressed: the focus goes
  // to the new view's heading, while the screen is the one shown (the window's layer does it otherwise)
  const screen = useRef<HTMLDivElement>(null);
  const viewKey = phase === "capturing" ? "live" : openId ? `recap:${openId}` : "library";
  const shownView = useRef(viewKey);
  useEffect(() => {
    if (shownView.current === viewKey) return;
    shownView.current = viewKey;
    if (active) focusHeading(screen.current);
  }, [viewKey, active]);
  // the library's line about the transcription is said from here, where it is there before the stop
  const view = (body: React.ReactNode) => (
    <div ref={screen} className="zdv-mt-screen">
      <LiveStatus text={phase === "transcribing" ? TRANSCRIBING : ""} />
      {body}
    </div>
  );

  if (phase === "capturing") {
    return view(
      <LiveView
        title={meetingName || "Recording a meeting"}
        elapsed={elapsed}
        onStop={() => void model.stop()}
        stopping={state.stopping}
        alert={alert}
        context={context}
        prefilled={state.prefilled}
        onContextChange={(t) => model.setContext(t)}
        nameSaved={state.nameSaved}
        onUseAsName={() => model.useContextAsName()}
        onOpenCopilot={() => model.openCopilot()}
        speakers={state.firstSeen.filter((n) => state.detected.includes(n))}
        active={state.active}
        names={state.speakerNames}
        onName={(speaker, name) => model.nameSpeaker(speaker, name)}
      />,
    );
  }

  if (openId) {
    const id = openId;
    return view(
      <Recap
        key={id}
        meetingId={id}
        entry={entry}
        record={record}
        loading={loadingId === id}
        identifying={identifying.has(id)}
        alert={alert}
        onBack={() => model.closeRecap()}
        onCopyAll={() => model.copyAll(id, (text) => navigator.clipboard.writeText(text))}
        onShare={() => void model.openOnSite(id, "Failed to share meeting")}
        onOpenInBrowser={() => void model.openOnSite(id, "Failed to open recap")}
        onOpenFile={() => model.openFile(id)}
        onRename={(title) => model.rename(id, title)}
        onDelete={() => model.delete(id)}
        ensureUploaded={(rec) => model.ensureUploaded(id, rec)}
        askAgain={(hosted) => model.askAgain(hosted)}
        wasAsked={(hosted) => model.wasAsked(hosted)}
      />,
    );
  }

  return view(
    <Library
      phase={phase}
      meetings={meetings}
      identifying={identifying}
      alert={alert}
      onRecord={() => void model.start()}
      onOpen={(id) => void model.openRecap(id)}
      onSeeAll={() => model.seeAll()}
    />,
  );
}
