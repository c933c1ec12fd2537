// The meeting recorder bridge: lets the rest of the main window (home screen, status strip) start,
// stop and open meetings through the meetings screen, which owns the capture, and follow its phase.
// Requests made before the meetings screen exists wait for it.

import { useSyncExternalStore } from "react";

export type MeetingPhase = "idle" | "capturing" | "transcribing";

export interface MeetingState {
  state: MeetingPhase;
  /** Date.now() when the phase became "capturing"; null in the other phases. */
  startedAt: number | null;
}

export interface MeetingControls {
  start(): void;
  stop(): void;
  open(meetingId: string): void;
}

export interface MeetingRecorder {
  getState(): MeetingState;
  reportState(state: MeetingPhase): void;
  register(controls: MeetingControls): () => void;
  requestStart(): void;
  requestStop(): void;
  requestOpen(meetingId: string): void;
  subscribe(listener: () => void): () => void;
}

export function createMeetingRecorder(now: () => number = () => Date.now()): MeetingRecorder {
  let snapshot: MeetingState = { state: "idle", startedAt: null };
  let controls: MeetingControls | null = null;
  let pendingStart = false;
  let pendingOpen: string | null = null;
  const listeners = new Set<() => void>();

  return {
    getState: () => snapshot,
    reportState(state) {
      if (state === snapshot.state) return;
      snapshot = { state, startedAt: state === "capturing" ? now() : null };
      for (const l of [...listeners]) l();
    },
    register(next) {
      controls = next;
      if (pendingStart) {
        pendingStart = false;
        next.start();
      }
      if (pendingOpen !== null) {
        const id = pendingOpen;
        pendingOpen = null;
        next.open(id);
      }
      return () => {
        if (controls === next) controls = null;
      };
    },
    requestStart() {
      if (controls) controls.start();
      else pendingStart = true;
    },
    requestStop() {
      controls?.stop();
    },
    requestOpen(meetingId) {
      if (controls) controls.open(meetingId);
      else pendingOpen = meetingId;
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

/** The main page's one bridge. */
export const meetingRecorder: MeetingRecorder = createMeetingRecorder();

export const reportMeetingState = (state: MeetingPhase) => meetingRecorder.reportState(state);
export const registerMeetingControls = (controls: MeetingControls) => meetingRecorder.register(controls);
export const requestMeetingStart = () => meetingRecorder.requestStart();
export const requestMeetingStop = () => meetingRecorder.requestStop();
export const requestMeetingOpen = (meetingId: string) => meetingRecorder.requestOpen(meetingId);

/** The current meeting state; re-renders on change. */
export function useMeetingState(recorder: MeetingRecorder = meetingRecorder): MeetingState {
  return useSyncExternalStore(recorder.subscribe, recorder.getState, recorder.getState);
}
