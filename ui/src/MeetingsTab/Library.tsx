// The library: the stored meetings, newest first, grouped by day.

import { Icon } from "../shell/controls/Icon";
import { useTooltip } from "../shell/controls/tooltip";
import type { MeetingIndexEntry } from "./meetingsIndex";
import { dayLabel, durationText, timeOfDay } from "./text";

export const LIBRARY_ROWS = 10;
export const TRANSCRIBING = "Transcribing the recording… This can take a minute for long recordings.";

export interface LibraryProps {
  phase: "idle" | "capturing" | "transcribing";
  meetings: MeetingIndexEntry[];
  identifying: ReadonlySet<string>;
  alert: React.ReactNode;
  onRecord(): void;
  onOpen(meetingId: string): void;
  onSeeAll(): void;
}

export interface DayGroup {
  label: string;
  entries: MeetingIndexEntry[];
}

/** The first ten entries in consecutive groups of one day label ("Earlier" when the time does not parse). */
export function groupMeetings(meetings: readonly MeetingIndexEntry[], now: Date = new Date()): DayGroup[] {
  const groups: DayGroup[] = [];
  for (const entry of meetings.slice(0, LIBRARY_ROWS)) {
    const label = dayLabel(entry.timestamp, now) ?? "Earlier";
    const last = groups[groups.length - 1];
    if (last && last.label === label) last.entries.push(entry);
    else groups.push({ label, entries: [entry] });
  }
  return groups;
}

export function rowDetail(entry: MeetingIndexEntry, identifying: boolean): string {
  let text = durationText(entry.duration_secs);
  if ((entry.speaker_count ?? 0) > 1) text += `, ${entry.speaker_count} speakers`;
  if (identifying) text += ", identifying speakers…";
  return text;
}

export function Library(p: LibraryProps) {
  const groups = groupMeetings(p.meetings);
  const tip = useTooltip();
  return (
    <div className="zdv-meetings">
      <header className="zdv-mt-head">
        <h1 className="zdv-mt-heading">Meetings</h1>
        {p.phase === "idle" && (
          <button type="button" className="zdv-pill zdv-record" onClick={p.onRecord}>
            <span className="zdv-record-dot" aria-hidden="true" />
            Record meeting
          </button>
        )}
      </header>
      {p.alert}
      {p.phase === "transcribing" && (
        <p className="zdv-mt-status">
          <span className="zdv-mt-working" aria-hidden="true" />
          {TRANSCRIBING}
        </p>
      )}
      {groups.map((g) => (
        <section key={g.label + g.entries[0]!.meeting_id} className="zdv-mt-day" aria-label={g.label}>
          <h2 className="zdv-mt-day-label">{g.label}</h2>
          <ul>
            {g.entries.map((m) => {
              const busy = p.identifying.has(m.meeting_id);
              return (
                <li key={m.meeting_id}>
                  <button type="button" className="zdv-row zdv-mt-row" disabled={busy} onClick={() => p.onOpen(m.meeting_id)}>
                    <span className="zdv-tile" aria-hidden="true">
                      <Icon name="meetings" />
                    </span>
                    <span className="zdv-mt-row-text">
                      <span className="zdv-mt-row-title" title={tip(m.title)}>
                        {m.title}
                      </span>
                      <span className="zdv-mt-row-detail">{rowDetail(m, busy)}</span>
                    </span>
                    <span className="zdv-mt-row-time">{timeOfDay(m.timestamp) ?? m.display_time ?? ""}</span>
                  </button>
                </li>
              );
            })}
          </ul>
        </section>
      ))}
      {p.meetings.length > LIBRARY_ROWS && (
        <button type="button" className="zdv-pill" onClick={p.onSeeAll}>
          {`See all ${p.meetings.length} meetings on the web`}
        </button>
      )}
      {p.meetings.length === 0 && p.phase === "idle" && (
        <p className="zdv-mt-empty">
          No meetings yet. Record one and its summary, action items and transcript appear here. No bot joins the call, and no
          one on it is notified.
        </p>
      )}
    </div>
  );
}
