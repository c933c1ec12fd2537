// Home's calendar: the connection's state, the next events, and the short labels the card draws. The
// back end holds the Google tokens; the page only asks whether a calendar is connected, for the next
// events, and to connect or disconnect. Nothing runs on a timer: the card asks at its start and after a
// connect, and works its labels out from the time at which it is drawn.

import { useCallback, useEffect, useState } from "react";
import { invoke } from "../lib/bridge";
import { isRecord } from "../lib/read";
import { dayLabel, durationText, localMidnight, timeText } from "../home/activity";

/** One event as the card uses it. */
export interface CalendarItem {
  id: string;
  title: string;
  /** A date-time with its offset, or for an all-day event a date (YYYY-MM-DD). */
  start: string;
  end: string;
  allDay: boolean;
  hangoutLink: string | null;
  location: string | null;
}

/** Events asked for at each fetch, and how many of them the card shows. */
export const FETCH_COUNT = 10;
export const SHOWN_COUNT = 4;
export const LOST_CONNECTION = "Google ended the previous connection. Connect again to see your meetings.";

/** Failure texts of the back end that mean the calendar is no longer connected. */
export function isLostConnection(text: string): boolean {
  return text.includes("reconnect required") || text.includes("not connected") || text.includes("invalid_grant");
}

function failureText(err: unknown): string {
  if (typeof err === "string") return err;
  if (err instanceof Error) return err.message;
  return String(err);
}

function textOrNull(v: unknown): string | null {
  return typeof v === "string" ? v : null;
}

/** The page's form of one event of `fetch_calendar_events`. */
export function toCalendarItem(raw: unknown): CalendarItem {
  const e = isRecord(raw) ? raw : {};
  return {
    id: String(e.id ?? ""),
    title: String(e.title ?? ""),
    start: String(e.start ?? ""),
    end: String(e.end ?? ""),
    allDay: e.all_day === true,
    hangoutLink: textOrNull(e.hangout_link),
    location: textOrNull(e.location),
  };
}

/** A date text (YYYY-MM-DD) at local midnight: the 9th is the 9th in every time zone. */
function localDate(text: string): Date {
  const [y, m, d] = text.split("-").map(Number);
  if (!y || !m || !d) return new Date(Number.NaN);
  return new Date(y, m - 1, d);
}

/** When the event starts: an all-day event at local midnight of its date, else its date-time. */
export function startOf(item: CalendarItem): Date {
  return item.allDay ? localDate(item.start) : new Date(item.start);
}

/** When the event ends: the end text read as it is. */
export function endOf(item: CalendarItem): Date {
  return new Date(item.end);
}

/** The time column: "All day", or the start's clock time. */
export function timeColumn(item: CalendarItem): string {
  return item.allDay ? "All day" : timeText(startOf(item));
}

/** The line under the event's title, as of `now`. */
export function rowLabel(item: CalendarItem, now: Date): string {
  const start = startOf(item);
  const end = endOf(item);
  const duration = !item.allDay && end > start ? durationText((end.getTime() - start.getTime()) / 1000) : null;
  if (localMidnight(start) !== localMidnight(now)) {
    const day = dayLabel(start, now);
    return duration ? `${day}, ${duration}` : day;
  }
  if (item.allDay) return "Today";
  // whole minutes to the start, halves upwards
  const minutes = Math.round((start.getTime() - now.getTime()) / 60_000);
  if (minutes <= 0) return end > now ? "Happening now" : "Earlier today";
  if (minutes <= 60) return minutes === 1 ? "Starts in 1 minute" : `Starts in ${minutes} minutes`;
  return duration ?? "Today";
}

/** The row of `shown` that carries "Record": the first timed event not yet over; -1 when none may. */
export function recordRow(shown: readonly CalendarItem[], now: Date, canRecord: boolean): number {
  if (!canRecord) return -1;
  return shown.findIndex((item) => !item.allDay && endOf(item) > now);
}

// --- the back end's commands ---------------------------------------------------------------------

export async function calendarConnected(): Promise<boolean> {
  const status = await invoke("calendar_connection_status");
  return status?.connected === true;
}

export async function fetchCalendarEvents(count: number): Promise<CalendarItem[]> {
  const list = await invoke("fetch_calendar_events", { maxResults: count });
  return Array.isArray(list) ? list.map(toCalendarItem) : [];
}

// --- the card's state ----------------------------------------------------------------------------

export interface Calendar {
  /** null until the back end has said. */
  connected: boolean | null;
  events: CalendarItem[];
  loading: boolean;
  connecting: boolean;
  error: string | null;
  connect(): void;
  disconnect(): void;
}

/** The calendar card's state for one showing of the home screen (it starts over on the next). */
export function useCalendar(): Calendar {
  const [connected, setConnected] = useState<boolean | null>(null);
  const [events, setEvents] = useState<CalendarItem[]>([]);
  const [loading, setLoading] = useState(false);
  const [connecting, setConnecting] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const refresh = useCallback(async () => {
    setLoading(true);
    setError(null);
    try {
      setEvents(await fetchCalendarEvents(FETCH_COUNT));
    } catch (err) {
      const text = failureText(err);
      if (isLostConnection(text)) {
        setConnected(false);
        setEvents([]);
        setError(LOST_CONNECTION);
      } else {
        setError(text);
      }
    } finally {
      setLoading(false);
    }
  }, []);

  useEffect(() => {
    let live = true;
    calendarConnected().then(
      (yes) => {
        if (!live) return;
        setConnected(yes);
        if (yes) void refresh();
      },
      // a status that cannot be read counts as not connected, without a word
      () => live && setConnected(false),
    );
    return () => {
      live = false;
    };
  }, [refresh]);

  const connect = useCallback(() => {
    setConnecting(true);
    setError(null);
    // answers once the browser's part has ended, which can take the connection's whole time limit
    invoke("connect_calendar")
      .then(
        () => {
          setConnected(true);
          void refresh();
        },
        (err: unknown) => setError(failureText(err)),
      )
      .finally(() => setConnecting(false));
  }, [refresh]);

  const disconnect = useCallback(() => {
    invoke("disconnect_calendar").then(
      () => {
        setConnected(false);
        setEvents([]);
      },
      // what failed is not said; the card shows what the back end now holds
      () => calendarConnected().then(setConnected, () => setConnected(false)),
    );
  }, []);

  return { connected, events, loading, connecting, error, connect, disconnect };
}
