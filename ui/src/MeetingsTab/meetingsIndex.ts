// The meetings index as the back end keeps it (get_meetings): one entry per transcribed meeting.
import { invoke } from "../lib/bridge";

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

/** The index entries in the order the file holds them; fails with the back end's error text. */
export async function getMeetings(): Promise<MeetingIndexEntry[]> {
  const list = (await invoke("get_meetings")) as MeetingIndexEntry[];
  return Array.isArray(list) ? list : [];
}
