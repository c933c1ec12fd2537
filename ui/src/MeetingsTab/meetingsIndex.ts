// The meetings index as the back end keeps it (get_meetings): one entry per transcribed meeting.
import { invoke } from "../lib/bridge";
import { finite, isRecord, readList, text } from "../lib/read";
import type { MeetingRecord } from "./text";

export interface MeetingIndexEntry {
  meeting_id: string;
  title: string;
  summary?: string;
  summary_error?: string | null;
  key_decisions?: unknown;
  action_items?: unknown;
  duration_secs?: number;
  timestamp: string;
  display_time?: string;
  speaker_count?: number;
  language?: string[] | string | null;
  /** Names given to the speakers, when an entry carries them (the index itself does not). */
  speaker_names?: unknown[];
}

/**
 * One entry of the index in its typed form: a field of another type reads as absent (a title as empty);
 * an entry that is not a record with a meeting id is no meeting (undefined).
 */
export function readMeetingIndexEntry(entry: unknown): MeetingIndexEntry | undefined {
  if (!isRecord(entry)) return undefined;
  const id = text(entry.meeting_id);
  if (!id) return undefined;
  const language = entry.language;
  return {
    meeting_id: id,
    title: text(entry.title) ?? "",
    summary: text(entry.summary),
    summary_error: text(entry.summary_error),
    key_decisions: entry.key_decisions,
    action_items: entry.action_items,
    duration_secs: finite(entry.duration_secs),
    timestamp: text(entry.timestamp) ?? "",
    display_time: text(entry.display_time),
    speaker_count: finite(entry.speaker_count),
    language: Array.isArray(language)
      ? language.filter((l): l is string => typeof l === "string")
      : typeof language === "string"
        ? language
        : undefined,
    speaker_names: Array.isArray(entry.speaker_names) ? entry.speaker_names : undefined,
  };
}

/** The index as the screens read it: each entry typed, what is not a meeting skipped and logged. */
export function readMeetingIndex(list: unknown): MeetingIndexEntry[] {
  return readList(list, readMeetingIndexEntry, (count) => {
    const line = `[meetings] ${count} ${count === 1 ? "entry" : "entries"} of the meetings index ${count === 1 ? "is" : "are"} not a meeting; not shown`;
    console.warn(line);
    invoke("frontend_log", { message: line }).catch(() => undefined);
  });
}

/** The index entries in the order the file holds them; fails with the back end's error text. */
export async function getMeetings(): Promise<MeetingIndexEntry[]> {
  return readMeetingIndex(await invoke("get_meetings"));
}

/**
 * One stored meeting (get_meeting), as the file holds it: a record is handed on as it is, and a field the
 * recap cannot draw fails inside the screen's boundary, which says so; anything else fails here.
 */
export async function getMeeting(meetingId: string): Promise<MeetingRecord> {
  const stored = await invoke("get_meeting", { meetingId });
  if (!isRecord(stored)) throw new Error(`Failed to parse meeting: ${meetingId} is not a record`);
  return stored as unknown as MeetingRecord;
}
