// The home screen's recent activity: meetings, interview practice sessions and a day's dictations as one
// list of items, grouped by local calendar day, newest first, at most 14 days.

import type { HistoryEntry } from "../Dictation/history";
import type { MeetingIndexEntry } from "../MeetingsTab/meetingsIndex";
import type { InterviewActivity } from "../TormickModule/sessions";

export type ActivityKind = "meeting" | "interview" | "dictations";

export interface ActivityItem {
  key: string;
  id?: string;
  kind: ActivityKind;
  at: Date;
  title: string;
  detail: string;
}

export interface DaySection {
  label: string;
  items: ActivityItem[];
}

export const MAX_DAYS = 14;
const DAY_MS = 86_400_000;

function parse(time: unknown): Date | null {
  if (typeof time !== "string" && typeof time !== "number") return null;
  const at = new Date(time);
  return Number.isNaN(at.getTime()) ? null : at;
}

/** Local midnight of the day of `at`, in milliseconds. */
export function localMidnight(at: Date): number {
  return new Date(at.getFullYear(), at.getMonth(), at.getDate()).getTime();
}

/** Seconds as the screens say them: "under a minute", "1 minute", "7 minutes". */
export function durationText(seconds: number): string {
  const minutes = Math.round((Number.isFinite(seconds) ? seconds : 0) / 60);
  if (minutes < 1) return "under a minute";
  if (minutes === 1) return "1 minute";
  return `${minutes} minutes`;
}

function joinNames(names: string[]): string {
  if (names.length === 1) return names[0]!;
  if (names.length === 2) return `${names[0]} and ${names[1]}`;
  if (names.length === 3) return `${names[0]}, ${names[1]} and ${names[2]}`;
  return `${names[0]}, ${names[1]} and ${names.length - 2} others`;
}

export function meetingDetail(entry: MeetingIndexEntry): string {
  const duration = durationText(entry.duration_secs ?? 0);
  const names: string[] = [];
  for (const raw of entry.speaker_names ?? []) {
    const name = typeof raw === "string" ? raw.trim() : "";
    if (name && !names.includes(name)) names.push(name);
  }
  if (names.length) return `${duration} with ${joinNames(names)}`;
  const count = entry.speaker_count ?? 0;
  if (count > 1) return `${duration}, ${count} speakers`;
  return duration;
}

const MODE_LABELS: Record<string, string> = {
  recruiter: "recruiter round",
  manager: "hiring manager round",
  technical: "technical round",
};

export function wordCount(text: string): number {
  const trimmed = text.trim();
  return trimmed ? trimmed.split(/\s+/).length : 0;
}

/** "Today", "Yesterday", "Tomorrow" or "Mon, Mar 3" for the local day of `at`. */
export function dayLabel(at: Date, now: Date): string {
  const diff = Math.round((localMidnight(now) - localMidnight(at)) / DAY_MS);
  if (diff === 0) return "Today";
  if (diff === 1) return "Yesterday";
  if (diff === -1) return "Tomorrow";
  return at.toLocaleDateString("en-US", { weekday: "short", month: "short", day: "numeric" });
}

/** "9:05 AM". */
export function timeText(at: Date): string {
  return at.toLocaleTimeString("en-US", { hour: "numeric", minute: "2-digit" });
}

export function buildActivity(
  meetings: readonly MeetingIndexEntry[],
  sessions: readonly InterviewActivity[],
  history: readonly HistoryEntry[],
  now: Date,
): DaySection[] {
  const items: ActivityItem[] = [];

  for (const m of meetings) {
    const at = parse(m.timestamp);
    if (!at) continue;
    items.push({
      key: `meeting-${m.meeting_id}`,
      id: m.meeting_id,
      kind: "meeting",
      at,
      title: m.title || "Untitled meeting",
      detail: meetingDetail(m),
    });
  }

  for (const s of sessions) {
    const at = parse(s.created_at);
    if (!at) continue;
    const mode = typeof s.mode === "string" ? MODE_LABELS[s.mode] : undefined;
    items.push({
      key: `interview-${s.id}`,
      id: s.id,
      kind: "interview",
      at,
      title: (typeof s.role === "string" ? s.role.trim() : "") || "Interview practice",
      detail: ["Interview practice", mode, durationText(s.duration_sec ?? 0)].filter(Boolean).join(", "),
    });
  }

  const days = new Map<number, { count: number; words: number; latest: Date }>();
  for (const h of history) {
    const at = parse(h.time);
    if (!at) continue;
    const day = localMidnight(at);
    const d = days.get(day) ?? { count: 0, words: 0, latest: at };
    d.count++;
    d.words += wordCount(h.text ?? "");
    if (at > d.latest) d.latest = at;
    days.set(day, d);
  }
  for (const [day, d] of days) {
    items.push({
      key: `dictations-${day}`,
      kind: "dictations",
      at: d.latest,
      title: d.count === 1 ? "1 dictation" : `${d.count} dictations`,
      detail: d.words === 1 ? "1 word" : `${d.words.toLocaleString("en-US")} words`,
    });
  }

  // newest first; equal times keep meetings, interviews, dictation days (a stable sort)
  items.sort((a, b) => b.at.getTime() - a.at.getTime());

  const sections: DaySection[] = [];
  let currentDay: number | null = null;
  for (const item of items) {
    const day = localMidnight(item.at);
    if (day !== currentDay) {
      if (sections.length === MAX_DAYS) break;
      sections.push({ label: dayLabel(item.at, now), items: [] });
      currentDay = day;
    }
    sections[sections.length - 1]!.items.push(item);
  }
  return sections;
}

/** The history entries of today's local date (the status bar's count). */
export function todaysDictations(history: readonly HistoryEntry[], now: Date): number {
  const today = localMidnight(now);
  return history.filter((h) => {
    const at = parse(h.time);
    return at !== null && localMidnight(at) === today;
  }).length;
}
