// The meetings screen's state and what each action and back-end event does to it: the capture (start,
// stop, a capture that broke mid-way), the live speakers and their names, the meeting's context and name,
// the library and the open recap. The screen (MeetingsTab.tsx) only draws snapshots and forwards clicks
// and events; tests drive the model with the fake bridge and the fake hosted client, without React.

import { getFreshSession } from "../auth/session";
import { invoke, type CaptureResult, type EventPayloads } from "../lib/bridge";
import { startCapture, stopCapture, takeCaptureError, undoCapture, verifyCapture, type CaptureSlot } from "../lib/capture";
import { openExternal } from "../lib/openExternal";
import { ensureCapturePermissions } from "../lib/permissions";
import { SITE_URL } from "../lib/site";
import { processStoppedCapture } from "./afterStop";
import { findUploadedMeetingId, loadCoachProfile, meetingRow, requestProcessing, uploadMeeting } from "./hosted";
import type { MeetingPhase } from "./meetingRecorder";
import { getMeeting, getMeetings, type MeetingIndexEntry } from "./meetingsIndex";
import { copyAllText, guessName, leadingGuess, type MeetingRecord } from "./text";

export const NAME_SAVED_MS = 1600;

const errText = (err: unknown, fallback: string) =>
  typeof err === "string" && err !== "" ? err : err instanceof Error && err.message ? err.message : fallback;

/** A capture that broke while it ran, kept so its recording can still be processed. */
export interface BrokenCapture {
  result: CaptureResult;
  speakerNames: Record<string, string>;
  meetingName: string;
}

export interface MeetingsState {
  phase: MeetingPhase;
  /** A stop is under way. */
  stopping: boolean;
  /** Date.now() when the capture started recording. */
  startedAt: number;
  /** Speakers the live transcript has now, and those talking. */
  detected: number[];
  active: ReadonlySet<number>;
  /** Every speaker in the order first seen. */
  firstSeen: number[];
  /** Speaker number as text → name (typed, or guessed from the transcript). */
  speakerNames: Record<string, string>;
  context: string;
  /** The context is the last meeting's, not typed. */
  prefilled: boolean;
  /** The name chosen with "Use as meeting name", or "". */
  meetingName: string;
  nameSaved: boolean;
  /** Local meeting ids whose voice matching runs. */
  identifying: ReadonlySet<string>;
  error: string | null;
  broken: BrokenCapture | null;
  meetings: MeetingIndexEntry[];
  /** The recap shown, its record once read, and the id being read. */
  openId: string | null;
  record: MeetingRecord | null;
  loadingId: string | null;
}

export function initialMeetingsState(): MeetingsState {
  return {
    phase: "idle",
    stopping: false,
    startedAt: 0,
    detected: [],
    active: new Set(),
    firstSeen: [],
    speakerNames: {},
    context: "",
    prefilled: false,
    meetingName: "",
    nameSaved: false,
    identifying: new Set(),
    error: null,
    broken: null,
    meetings: [],
    openId: null,
    record: null,
    loadingId: null,
  };
}

export class MeetingsModel {
  state: MeetingsState = initialMeetingsState();
  private listeners = new Set<() => void>();
  // the screen is shown: answers that come after it went away change nothing
  private live = true;
  private starting = false;
  private stoppingNow = false;
  private slot: CaptureSlot = { id: null };
  // names the user typed: a guess from the transcript never replaces them
  private typed = new Set<string>();
  private guesses = new Map<number, Map<string, number>>();
  private coach = { profession: "", about_me: "" };
  private userId: string | null = null;
  private uploaded = new Map<string, string>();
  // hosted ids whose write-ups this run asked for: a row still "pending" otherwise was never asked
  private asked = new Set<string>();

  constructor(private readonly now: () => number = () => Date.now()) {}

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  snapshot = (): MeetingsState => this.state;

  private set(patch: Partial<MeetingsState>) {
    if (!this.live) return;
    this.state = { ...this.state, ...patch };
    for (const l of this.listeners) l();
  }

  /** The screen is there: the list, the user and the coach profile (the last meeting's context). */
  async mount(): Promise<void> {
    this.live = true;
    this.reloadList();
    try {
      const session = await getFreshSession();
      const id = session?.user.id ?? null;
      this.userId = id;
      if (!id) return;
      const profile = await loadCoachProfile(id);
      this.coach = { profession: profile.profession, about_me: profile.about_me };
      if (profile.last_meeting_role) this.set({ context: profile.last_meeting_role, prefilled: true });
    } catch (err) {
      console.warn("[coach profile] prefill failed:", err);
    }
  }

  /** The screen went away. */
  dispose(): void {
    this.live = false;
  }

  reloadList = (): void => {
    getMeetings().then(
      (list) => this.set({ meetings: list }),
      (err: unknown) => console.warn("[meetings] list reload failed:", err),
    );
  };

  private clearSpeakers(): Partial<MeetingsState> {
    this.typed = new Set();
    return { detected: [], active: new Set(), firstSeen: [], speakerNames: {} };
  }

  // --- the capture ------------------------------------------------------------------------------------

  async start(): Promise<void> {
    if (this.starting || this.state.phase !== "idle") return;
    this.starting = true;
    this.set({ error: null });
    let mine: string | null = null;
    try {
      const session = await getFreshSession();
      await ensureCapturePermissions();
      mine = await startCapture(this.slot, { email: session?.user.email ?? "", token: session?.accessToken ?? "" });
      await verifyCapture(this.slot, mine);
      this.guesses = new Map();
      this.set({
        meetingName: "",
        nameSaved: false,
        prefilled: false,
        ...this.clearSpeakers(),
        broken: null,
        openId: null,
        startedAt: this.now(),
        phase: "capturing",
      });
    } catch (err) {
      await undoCapture(this.slot, mine);
      this.set({ error: errText(err, "Failed to start capture") });
    } finally {
      this.starting = false;
    }
  }

  async stop(): Promise<void> {
    if (this.state.phase !== "capturing" || this.stoppingNow) return;
    this.stoppingNow = true;
    this.set({ stopping: true, error: null });
    try {
      let result: CaptureResult;
      try {
        result = await stopCapture(this.slot, this.slot.id);
      } catch (err) {
        this.set({ ...this.clearSpeakers(), phase: "idle", error: errText(err, "Failed to stop capture") });
        return;
      }
      const names = { ...this.state.speakerNames };
      const name = this.state.meetingName;
      this.set({ meetingName: "" });
      await this.process(result, names, name);
    } finally {
      this.stoppingNow = false;
      this.set({ stopping: false });
    }
  }

  /** After a stop, or of a broken capture's recording: transcription and the rest (./afterStop.ts). */
  private async process(result: CaptureResult, names: Record<string, string>, chosenName: string) {
    this.set({ phase: "transcribing" });
    try {
      await processStoppedCapture(
        {
          capture: result,
          speakerNames: names,
          meetingName: chosenName,
          meetingContext: this.state.context,
          userId: this.userId,
          coach: { ...this.coach },
        },
        {
          session: getFreshSession,
          showError: (t) => this.set({ error: t }),
          reloadList: this.reloadList,
          // the processing request follows the upload in the same flow
          uploaded: (local, hosted) => {
            this.uploaded.set(local, hosted);
            this.asked.add(hosted);
          },
          identifying: (local, on) => {
            const next = new Set(this.state.identifying);
            if (on) next.add(local);
            else next.delete(local);
            this.set({ identifying: next });
          },
        },
      );
    } finally {
      this.set({ ...this.clearSpeakers(), phase: "idle" });
    }
  }

  processBroken(): void {
    const b = this.state.broken;
    if (!b || this.state.phase !== "idle") return;
    this.set({ broken: null, error: null, meetingName: "" });
    void this.process(b.result, b.speakerNames, b.meetingName);
  }

  dismissError(): void {
    this.set({ error: null, broken: null });
  }

  // --- back-end events ------------------------------------------------------------------------------

  /** A capture that broke while it ran: the back end answers what was recorded, which is offered. */
  captureError(payload: EventPayloads["capture-error"] | null): void {
    if (this.state.phase === "transcribing") return;
    const broke = takeCaptureError(this.slot, payload);
    if (!broke) return;
    const names = { ...this.state.speakerNames };
    const name = this.state.meetingName;
    this.set({ error: broke.message ?? "The capture stopped.", ...this.clearSpeakers(), phase: "idle" });
    stopCapture(this.slot, broke.capture_id).then(
      (result) => {
        if (result && result.wav_path && result.duration_secs > 0) {
          this.set({ broken: { result, speakerNames: names, meetingName: name } });
        }
      },
      (err: unknown) => console.warn("[meeting] stop after capture error failed:", err),
    );
  }

  speakers(payload: EventPayloads["meeting-speakers"] | null): void {
    if (this.state.phase !== "capturing") return;
    const det = Array.isArray(payload?.detected) ? payload.detected : [];
    const act = Array.isArray(payload?.active) ? payload.active : [];
    const fresh = det.filter((n) => !this.state.firstSeen.includes(n));
    this.set({
      firstSeen: fresh.length ? [...this.state.firstSeen, ...fresh] : this.state.firstSeen,
      detected: det,
      active: new Set(act),
    });
  }

  /** A transcript line: a name it gives away becomes the speaker's, unless the user typed one. */
  transcriptChunk(payload: EventPayloads["meeting-transcript-chunk"] | null): void {
    if (this.state.phase !== "capturing") return;
    const speaker = payload?.speaker;
    const guess = guessName(payload?.text ?? "");
    if (typeof speaker !== "number" || !guess) return;
    const counts = this.guesses.get(speaker) ?? new Map<string, number>();
    counts.set(guess, (counts.get(guess) ?? 0) + 1);
    this.guesses.set(speaker, counts);
    const lead = leadingGuess(counts);
    const key = String(speaker);
    if (lead && !this.typed.has(key) && this.state.speakerNames[key] !== lead) {
      this.set({ speakerNames: { ...this.state.speakerNames, [key]: lead } });
    }
  }

  // --- the live view ----------------------------------------------------------------------------------

  nameSpeaker(speaker: number, name: string): void {
    const key = String(speaker);
    this.typed.add(key);
    this.set({ speakerNames: { ...this.state.speakerNames, [key]: name } });
  }

  setContext(text: string): void {
    this.set({ context: text, prefilled: false });
  }

  useContextAsName(): void {
    const t = this.state.context.trim();
    if (!t) return;
    this.set({ meetingName: t, nameSaved: true });
    setTimeout(() => this.set({ nameSaved: false }), NAME_SAVED_MS);
  }

  openCopilot(): void {
    const context = this.state.context;
    invoke("open_meeting_copilot", {
      meetingContext: context,
      role: context,
      profession: this.coach.profession,
      aboutMe: this.coach.about_me,
    }).catch((err: unknown) => console.warn("[meeting] open copilot failed:", err));
  }

  // --- the library and the recap ----------------------------------------------------------------------

  async openRecap(id: string): Promise<void> {
    this.set({ openId: id, record: null, loadingId: id });
    try {
      const r = await getMeeting(id);
      if (this.state.openId === id) this.set({ record: r });
    } catch (err) {
      if (this.state.openId === id) this.set({ error: errText(err, "Failed to load recap"), openId: null });
    } finally {
      if (this.state.loadingId === id) this.set({ loadingId: null });
    }
  }

  /** The window's request to open a meeting: nothing when it is the one open. */
  open(id: string): void {
    if (this.state.openId !== id) void this.openRecap(id);
  }

  closeRecap(): void {
    this.set({ openId: null, record: null });
  }

  /** The hosted id of a stored meeting, uploading it first when it is not there yet; null with the error shown. */
  async ensureUploaded(localId: string, rec: MeetingRecord): Promise<string | null> {
    const known = this.uploaded.get(localId);
    if (known) return known;
    try {
      const session = await getFreshSession();
      const uid = session?.user.id;
      if (!session || !uid) {
        this.set({ error: "Please sign in to sync this meeting" });
        return null;
      }
      const found = await findUploadedMeetingId(uid, localId, { capturedAt: rec.timestamp, durationSecs: rec.duration_secs });
      if (found) {
        this.uploaded.set(localId, found);
        return found;
      }
      const id = await uploadMeeting(uid, meetingRow(localId, rec));
      if (!id) {
        this.set({ error: "Failed to upload meeting — check your connection" });
        return null;
      }
      this.uploaded.set(localId, id);
      this.asked.add(id);
      await requestProcessing(id, { email: session.user.email ?? "", token: session.accessToken }).catch(() => undefined);
      return id;
    } catch (err) {
      console.error("[ensureMeetingUploaded]", err);
      this.set({ error: "Failed to upload meeting" });
      return null;
    }
  }

  private async readRecord(id: string, fallback: string): Promise<MeetingRecord | null> {
    try {
      return await getMeeting(id);
    } catch (err) {
      this.set({ error: errText(err, fallback) });
      return null;
    }
  }

  /** The meeting's page on the site, after making sure it is uploaded. */
  async openOnSite(id: string, fallback: string): Promise<void> {
    const rec = await this.readRecord(id, fallback);
    if (!rec) return;
    const hosted = await this.ensureUploaded(id, rec);
    if (!hosted) return;
    openExternal(`${SITE_URL}/meetings/${hosted}`).catch((err: unknown) => console.warn("[meeting] could not open the page:", err));
  }

  /** "Copy all": whether the meeting went onto the clipboard. */
  async copyAll(id: string, write: (text: string) => Promise<void>): Promise<boolean> {
    const rec = await this.readRecord(id, "Failed to copy meeting");
    if (!rec) return false;
    try {
      await write(copyAllText(rec));
      return true;
    } catch (err) {
      console.warn("[meeting] copy failed:", err);
      return false;
    }
  }

  openFile(id: string): void {
    invoke("open_meeting_file", { meetingId: id }).catch((err: unknown) => this.set({ error: errText(err, "Failed to open file") }));
  }

  async rename(id: string, title: string): Promise<boolean> {
    try {
      await invoke("rename_meeting", { meetingId: id, newTitle: title });
      this.set({ meetings: this.state.meetings.map((m) => (m.meeting_id === id ? { ...m, title } : m)) });
      return true;
    } catch (err) {
      this.set({ error: errText(err, "Failed to rename meeting") });
      return false;
    }
  }

  delete(id: string): void {
    invoke("delete_meeting", { meetingId: id }).then(
      () => {
        if (this.state.openId === id) this.closeRecap();
        this.reloadList();
      },
      (err: unknown) => this.set({ error: errText(err, "Failed to delete meeting") }),
    );
  }

  /** Asks the service again for the write-ups of an uploaded meeting; false when no one is signed in. */
  async askAgain(hostedId: string): Promise<boolean> {
    const session = await getFreshSession();
    if (!session) return false;
    this.asked.add(hostedId);
    await requestProcessing(hostedId, { email: session.user.email ?? "", token: session.accessToken }).catch(() => undefined);
    return true;
  }

  wasAsked(hostedId: string): boolean {
    return this.asked.has(hostedId);
  }

  seeAll(): void {
    openExternal(`${SITE_URL}/meetings`).catch((err: unknown) => console.warn("[meeting] could not open the page:", err));
  }
}
