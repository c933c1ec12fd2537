// What follows a stopped capture: transcription (raced against 300 s), the chosen meeting name, the
// speaker names, voice samples, then, without holding up the screen, the upload to the hosted database
// and the voice matching; and the removal of the recordings once the meeting is transcribed.
//
// The screen hands in what it knew at the stop and the few things it must be told; everything else is
// the back end and the hosted service, so tests drive this with the fake bridge and a fake hosted client.

import type { FreshSession } from "../auth/session";
import { invoke, type CaptureResult } from "../lib/bridge";
import { isRecord, readList } from "../lib/read";
import {
  attachMeetingCaptureContext,
  meetingRow,
  patchMeetingSpeakers,
  requestProcessing,
  requestVoiceMatch,
  saveLastMeetingContext,
  speakerMap,
  uploadMeeting,
  type Identity,
  type SpeakerClip,
} from "./hosted";
import { getMeeting } from "./meetingsIndex";
import type { Utterance } from "./text";

export const TRANSCRIBE_TIMEOUT_MS = 300_000;

export const SESSION_EXPIRED = "Session expired — please sign in again";
export const SUMMARY_MISSING = "Your transcript was saved, but the summary could not be generated.";
export const TAKING_LONGER = "Processing is taking longer than expected. Your recording is saved — check back in a moment.";

export type { CaptureResult };

export interface StopInputs {
  capture: CaptureResult;
  /** The speaker names of the live view at the stop (speaker number as text → name). */
  speakerNames: Record<string, string>;
  /** The name chosen with "Use as meeting name", or "". */
  meetingName: string;
  meetingContext: string;
  userId: string | null;
  coach: { profession: string; about_me: string };
}

export interface StopHooks {
  session(): Promise<FreshSession | null>;
  showError(text: string): void;
  reloadList(): void;
  /** The meeting was uploaded: local id → hosted id. */
  uploaded(localId: string, hostedId: string): void;
  /** The voice matching of this meeting runs (true) or ended (false). */
  identifying(localId: string, on: boolean): void;
  /** The upload and voice matching, started after the processing; the screen does not wait for it. */
  background?(work: Promise<void>): void;
}

const errText = (err: unknown, fallback: string) => (typeof err === "string" && err !== "" ? err : err instanceof Error && err.message ? err.message : fallback);

/** Writes a line to the web console and the debug log; data (counts, never names) after a blank. */
export function logLine(message: string, data?: unknown): void {
  const line = data === undefined ? message : `${message} ${JSON.stringify(data)}`;
  console.info(line);
  invoke("frontend_log", { message: line }).catch(() => undefined);
}

class Timeout extends Error {}

function race<T>(work: Promise<T>, ms: number): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Timeout()), ms);
    work.then(
      (v) => {
        clearTimeout(timer);
        resolve(v);
      },
      (e: unknown) => {
        clearTimeout(timer);
        reject(e);
      },
    );
  });
}

function distinctSpeakers(utterances: readonly Utterance[]): number {
  return new Set(utterances.map((u) => u.speaker)).size;
}

/** Mean square of a base64 WAV's 16-bit samples (after the 44-byte header). */
export function clipEnergy(audioB64: string): number {
  const bin = atob(audioB64);
  let sum = 0;
  let n = 0;
  for (let i = 44; i + 1 < bin.length; i += 2) {
    let v = bin.charCodeAt(i) | (bin.charCodeAt(i + 1) << 8);
    if (v >= 0x8000) v -= 0x10000;
    sum += v * v;
    n += 1;
  }
  return n === 0 ? 0 : sum / n;
}

async function clipsFrom(wavPath: string, utterances: Utterance[]): Promise<SpeakerClip[]> {
  try {
    return await invoke("extract_speaker_clips", { wavPath, utterances });
  } catch (err) {
    console.warn("[speaker-embed] clip extraction failed:", err);
    return [];
  }
}

/**
 * One voice sample per speaker, cut from the one-channel tracks on the transcript's timeline: each
 * speaker's clip comes from the track that holds their voice the louder, so the people on the call are
 * cut from the system audio and the user from the microphone.
 */
export async function speakerClips(capture: CaptureResult, utterances: Utterance[]): Promise<SpeakerClip[]> {
  const system = await clipsFrom(capture.wav_path, utterances);
  if (!capture.candidate_wav_path) return system;
  const mic = await clipsFrom(capture.candidate_wav_path, utterances);
  const best = new Map<number, { clip: SpeakerClip; energy: number }>();
  for (const clip of [...system, ...mic]) {
    const energy = clipEnergy(clip.audio_b64);
    const held = best.get(clip.speaker_id);
    if (!held || energy > held.energy) best.set(clip.speaker_id, { clip, energy });
  }
  return [...best.values()].map((b) => b.clip).sort((a, b) => a.speaker_id - b.speaker_id);
}

async function renameAll(meetingId: string, names: Iterable<[string, string]>): Promise<void> {
  await Promise.allSettled([...names].map(([speakerId, newName]) => invoke("rename_speaker", { meetingId, speakerId, newName })));
}

function identity(session: FreshSession | null, fallback: FreshSession): Identity {
  const s = session ?? fallback;
  return { email: s.user.email ?? "", token: s.accessToken };
}

interface VoiceAnswer {
  speaker_id?: unknown;
  name?: unknown;
}

/** One speaker of the voice matching's reply: a record, else skipped. */
const readVoiceAnswer = (entry: unknown): VoiceAnswer | undefined => (isRecord(entry) ? entry : undefined);

/** The upload of the stored meeting and the voice matching of its speakers. */
async function uploadAndMatch(inputs: StopInputs, hooks: StopHooks, stopSession: FreshSession, clips: SpeakerClip[]) {
  const localId = inputs.capture.meeting_id;
  const userId = stopSession.user.id || inputs.userId;
  let hostedId: string | null = null;
  try {
    const record = await getMeeting(localId);
    if (userId) {
      hostedId = await uploadMeeting(userId, meetingRow(localId, record));
      if (hostedId) {
        console.info("[meeting upload] success, supabase id:", hostedId);
        hooks.uploaded(localId, hostedId);
        await attachMeetingCaptureContext(userId, hostedId, {
          profession: inputs.coach.profession,
          role: inputs.meetingContext,
          about_me: inputs.coach.about_me,
        });
        await requestProcessing(hostedId, identity(await hooks.session(), stopSession)).catch(() => undefined);
      } else {
        console.warn("[meeting upload] returned null - check RLS or auth");
      }
    }
  } catch (err) {
    console.error("[meeting upload] error:", err);
  }
  hooks.reloadList();

  if (clips.length === 0) return;
  hooks.identifying(localId, true);
  try {
    const reply = await requestVoiceMatch(localId, clips, identity(await hooks.session(), stopSession));
    if (!reply.ok) {
      // the body may hold what the service made of the names: only its size is logged
      logLine("[speaker-embed] request failed:", { status: reply.status, bodyLength: reply.text.length });
      return;
    }
    const answer = JSON.parse(reply.text) as unknown;
    const success = isRecord(answer) && answer.success === true;
    const speakers = readList(isRecord(answer) ? answer.speakers : [], readVoiceAnswer, () => undefined);
    const confirmed = speakers.filter((s) => typeof s.name === "string" && s.name !== "");
    logLine("[speaker-embed] response:", {
      success,
      speakerCount: speakers.length,
      confirmedCount: confirmed.length,
    });
    if (!success || speakers.length === 0) return;
    if (confirmed.length === 0) {
      logLine("[speaker-embed] no auto-confirmed speakers this meeting");
      return;
    }
    logLine("[speaker-embed] auto-applying confirmed names:", { count: confirmed.length });
    await renameAll(localId, confirmed.map((s) => [String(s.speaker_id), String(s.name)] as [string, string]));
    if (hostedId && userId) {
      const again = await getMeeting(localId);
      await patchMeetingSpeakers(userId, hostedId, speakerMap(again));
      logLine("[speaker-embed] patched supabase speakers for meeting:", hostedId);
    }
    hooks.reloadList();
  } catch (err) {
    logLine("[speaker-embed] non-critical error:", errText(err, "unknown error"));
  } finally {
    hooks.identifying(localId, false);
  }
}

/**
 * Steps 2 on of the stop: everything up to the screen going back to idle. The upload and voice
 * matching are handed to hooks.background and go on after this answers.
 */
export async function processStoppedCapture(inputs: StopInputs, hooks: StopHooks): Promise<void> {
  const { capture } = inputs;
  const recordings = new Set([capture.wav_path, capture.candidate_wav_path ?? ""].filter((p) => p !== ""));
  const session = await hooks.session();
  if (!session) {
    hooks.showError(SESSION_EXPIRED);
    return;
  }
  let transcribed = false;
  try {
    const summary = await race(
      invoke("transcribe_meeting", {
        meetingId: capture.meeting_id,
        wavPath: capture.wav_path,
        candidateWavPath: capture.candidate_wav_path ?? undefined,
        durationSecs: capture.duration_secs,
        email: session.user.email ?? "",
        token: session.accessToken,
      }),
      TRANSCRIBE_TIMEOUT_MS,
    );
    transcribed = true;
    if (summary.summary_error) hooks.showError(SUMMARY_MISSING);
    if (summary.capture_audio_path) recordings.add(summary.capture_audio_path);

    if (inputs.meetingName) {
      await invoke("rename_meeting", { meetingId: capture.meeting_id, newTitle: inputs.meetingName }).catch((err: unknown) =>
        console.warn("[meeting] rename on save failed:", err),
      );
    }
    if (inputs.userId && inputs.meetingContext) {
      void saveLastMeetingContext(inputs.userId, { role: inputs.meetingContext });
    }
    await renameAll(capture.meeting_id, Object.entries(inputs.speakerNames));
    const suggested = Object.entries(summary.suggested_speaker_names ?? {}).filter(([id]) => !inputs.speakerNames[id]);
    if (suggested.length > 0) await renameAll(capture.meeting_id, suggested);
    hooks.reloadList();

    const utterances = summary.utterances ?? [];
    const clips = distinctSpeakers(utterances) >= 2 ? await speakerClips(capture, utterances) : [];
    const work = uploadAndMatch(inputs, hooks, session, clips);
    hooks.background?.(work);
  } catch (err) {
    if (err instanceof Timeout) {
      hooks.showError(TAKING_LONGER);
      hooks.reloadList();
    } else {
      hooks.showError(errText(err, "Transcription failed"));
    }
  } finally {
    if (transcribed) {
      await Promise.all(
        [...recordings].map((wavPath) =>
          invoke("cleanup_meeting_wav", { wavPath }).catch((err: unknown) => console.warn("[meeting cleanup] non-critical error:", err)),
        ),
      );
    }
  }
}
