// The meetings screen's copy of each transcribed meeting in the hosted database (`meetings`), the
// coach profile it reads and updates (`kestrove_accounts`), and the two requests it sends to the
// service: the write-ups of an uploaded meeting and the voice matching of its speakers.
//
// No table operation throws: a failure is logged under the operation's name and answers null, empty
// texts or nothing. Every update names the signed-in user's id beside the row's id, so a row can only
// be changed by the user it belongs to, whatever the access rules of the database say.

import { hostedClient } from "../lib/hostedClient";
import { isRecord } from "../lib/read";
import { serviceRequest, type Identity, type ServiceReply } from "../lib/services";
import type { SpeakerClip } from "../lib/bridge";
import type { MeetingRecord, Utterance } from "./text";

export type SpeakerMap = Record<string, string>;

export interface MeetingRow {
  title: string;
  transcript: string;
  speakers: SpeakerMap;
  duration_seconds: number;
  captured_at: string;
  summary: string;
  key_decisions: string[];
  action_items: string[];
  utterances: Utterance[];
  language: string[] | null;
  source: "app";
  source_local_id: string;
}

export interface CoachProfile {
  profession: string;
  about_me: string;
  last_meeting_role: string;
}

function errorText(error: unknown): string {
  if (error && typeof error === "object" && "message" in error && typeof error.message === "string") return error.message;
  return String(error);
}

/** ISO 8601 UTC of a time, or null when it does not parse. */
function isoTime(time: string | undefined): string | null {
  if (!time) return null;
  const d = new Date(time);
  return Number.isNaN(d.getTime()) ? null : d.toISOString();
}

/** The record's speaker names, with "Speaker <n>" for every speaker of the utterances that has none. */
export function speakerMap(record: MeetingRecord): SpeakerMap {
  const map: SpeakerMap = { ...(record.speaker_names ?? {}) };
  for (const u of record.utterances ?? []) {
    const key = String(u.speaker);
    if (!map[key]) map[key] = `Speaker ${u.speaker}`;
  }
  return map;
}

/** The hosted row of a stored meeting. */
export function meetingRow(localId: string, record: MeetingRecord): MeetingRow {
  const lang = record.language;
  return {
    title: record.title || "Untitled Meeting",
    transcript: record.transcript ?? "",
    speakers: speakerMap(record),
    duration_seconds: Math.round(record.duration_secs ?? 0),
    captured_at: isoTime(record.timestamp) ?? new Date().toISOString(),
    summary: record.summary ?? "",
    key_decisions: record.key_decisions ?? [],
    action_items: record.action_items ?? [],
    utterances: record.utterances ?? [],
    language: Array.isArray(lang) ? lang : typeof lang === "string" ? [lang] : null,
    source: "app",
    source_local_id: localId,
  };
}

/** Inserts the row for the user; answers the new hosted id, or null. */
export async function uploadMeeting(userId: string, row: MeetingRow): Promise<string | null> {
  console.info("[uploadMeeting] inserting:", { ...row, transcript: `(${row.transcript.length} chars)` });
  try {
    const { data, error } = await (await hostedClient())
      .from("meetings")
      .insert({ ...row, user_id: userId, processing_status: "pending" })
      .select("id")
      .maybeSingle();
    if (error) {
      console.error("[uploadMeeting] error:", errorText(error));
      return null;
    }
    const id = (data as { id?: unknown } | null)?.id;
    return id === undefined || id === null ? null : String(id);
  } catch (err) {
    console.error("[uploadMeeting] error:", errorText(err));
    return null;
  }
}

export interface UploadHint {
  capturedAt: string | undefined;
  durationSecs: number | undefined;
}

/**
 * The hosted id of a meeting uploaded before: by its local id, else (with a hint) a row of the same
 * capture time and length, which is then claimed for this local id.
 */
export async function findUploadedMeetingId(userId: string, localId: string, hint?: UploadHint): Promise<string | null> {
  try {
    const client = await hostedClient();
    const own = await client
      .from("meetings")
      .select("id")
      .eq("user_id", userId)
      .eq("source_local_id", localId)
      .limit(1)
      .maybeSingle();
    if (own.error) {
      console.warn("[findUploadedMeetingId]", errorText(own.error));
      return null;
    }
    const found = (own.data as { id?: unknown } | null)?.id;
    if (found !== undefined && found !== null) return String(found);
    if (!hint) return null;
    const captured = isoTime(hint.capturedAt);
    if (!captured) return null;
    const same = await client
      .from("meetings")
      .select("id, source_local_id")
      .eq("user_id", userId)
      .eq("captured_at", captured)
      .eq("duration_seconds", Math.round(hint.durationSecs ?? 0))
      .order("created_at", { ascending: true });
    if (same.error) {
      console.warn("[findUploadedMeetingId]", errorText(same.error));
      return null;
    }
    const rows = (same.data ?? []) as Array<{ id: unknown; source_local_id?: unknown }>;
    if (rows.length === 0) return null;
    const row = rows.find((r) => r.source_local_id) ?? rows[0]!;
    const id = String(row.id);
    if (!row.source_local_id) {
      const claim = await client.from("meetings").update({ source_local_id: localId }).eq("id", id).eq("user_id", userId);
      if (claim.error) console.warn("[findUploadedMeetingId]", errorText(claim.error));
    }
    return id;
  } catch (err) {
    console.warn("[findUploadedMeetingId]", errorText(err));
    return null;
  }
}

async function updateOwnRow(tag: string, userId: string, hostedId: string, change: Record<string, unknown>) {
  try {
    const { error } = await (await hostedClient()).from("meetings").update(change).eq("id", hostedId).eq("user_id", userId);
    if (error) console.error(`[${tag}] error:`, errorText(error));
  } catch (err) {
    console.error(`[${tag}] error:`, errorText(err));
  }
}

/** Stores the coach profile and the meeting's context on the row (empty values as null). */
export function attachMeetingCaptureContext(
  userId: string,
  hostedId: string,
  context: { profession: string; role: string; about_me: string },
): Promise<void> {
  return updateOwnRow("attachMeetingCaptureContext", userId, hostedId, {
    captured_profession: context.profession || null,
    captured_role: context.role || null,
    captured_about_me: context.about_me || null,
  });
}

export function patchMeetingSpeakers(userId: string, hostedId: string, speakers: SpeakerMap): Promise<void> {
  return updateOwnRow("patchMeetingSpeakers", userId, hostedId, { speakers });
}

const text = (v: unknown) => (typeof v === "string" ? v : "");

/** The user's coach profile; empty texts when there is none or it cannot be read. */
export async function loadCoachProfile(userId: string): Promise<CoachProfile> {
  const empty = { profession: "", about_me: "", last_meeting_role: "" };
  try {
    const { data, error } = await (await hostedClient())
      .from("kestrove_accounts")
      .select("profession, about_me, last_meeting_role")
      .eq("user_id", userId)
      .maybeSingle();
    if (error) {
      console.warn("[loadCoachProfile] error:", errorText(error));
      return empty;
    }
    const row: Record<string, unknown> = isRecord(data) ? data : {};
    return { profession: text(row.profession), about_me: text(row.about_me), last_meeting_role: text(row.last_meeting_role) };
  } catch (err) {
    console.warn("[loadCoachProfile] error:", errorText(err));
    return empty;
  }
}

export async function saveLastMeetingContext(userId: string, context: { role: string }): Promise<void> {
  try {
    const { error } = await (await hostedClient())
      .from("kestrove_accounts")
      .update({ last_meeting_role: context.role || null })
      .eq("user_id", userId);
    if (error) console.error("[saveLastMeetingContext] error:", errorText(error));
  } catch (err) {
    console.error("[saveLastMeetingContext] error:", errorText(err));
  }
}

export type { Identity };

/** Asks the service to write the uploaded meeting's write-ups; the answer is not read. */
export function requestProcessing(hostedId: string, who: Identity): Promise<ServiceReply> {
  return serviceRequest("/api/meeting/process-async", { identity: who, json: { meeting_id: hostedId } });
}

export type { SpeakerClip };

/** Sends one voice sample per speaker for matching against the user's known voices. */
export function requestVoiceMatch(localId: string, clips: SpeakerClip[], who: Identity): Promise<ServiceReply> {
  return serviceRequest("/api/meeting/speaker-embed", {
    identity: who,
    headers: { "X-Meeting-Id": localId },
    json: { speakers: clips },
  });
}
