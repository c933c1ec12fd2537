// Hosted insights events: one row of `vandu_events` per finished meeting or interview session, read back
// by week for the Insights screen, and the weekly dictation snapshot the screen uploads.
//
// Reported query errors never throw: writes answer a status, reads an empty list. A failure thrown by
// the client itself (reading the session, say) reaches the caller.

import { getFreshSession } from "./auth/session";
import { hostedClient } from "./lib/hostedClient";

export type EventModule = "belvane" | "tormick";

export interface VanduEventInput {
  module: EventModule | string;
  eventType: string;
  occurredAt: Date | string | number;
  durationSec: number;
  metrics: Record<string, unknown>;
  sourceRef: string;
}

export type RecordStatus = { status: "written" } | { status: "skipped_no_user" } | { status: "error"; message: string };

export interface VanduEventRow {
  id?: string | number;
  module: string;
  event_type: string;
  occurred_at: string;
  duration_sec: number | null;
  metrics: Record<string, unknown> | null;
  source_ref: string;
}

const EVENT_COLUMNS = "id, module, event_type, occurred_at, duration_sec, metrics, source_ref";
const DAY_MS = 24 * 60 * 60 * 1000;

function errorMessage(error: unknown): string {
  if (error && typeof error === "object" && "message" in error && typeof error.message === "string") {
    return error.message;
  }
  return String(error);
}

async function signedInUserId(): Promise<string | null> {
  const session = await getFreshSession();
  const id = session?.user?.id;
  return typeof id === "string" && id !== "" ? id : null;
}

/** Records a finished meeting or interview session once; a repeat of (module, sourceRef) changes nothing. */
export async function recordVanduEvent(input: VanduEventInput): Promise<RecordStatus> {
  const userId = await signedInUserId();
  if (!userId) return { status: "skipped_no_user" };
  const occurred = input.occurredAt instanceof Date ? input.occurredAt : new Date(input.occurredAt);
  const row = {
    user_id: userId,
    module: input.module,
    event_type: input.eventType,
    occurred_at: occurred.toISOString(),
    duration_sec: Math.max(0, Math.round(input.durationSec)),
    metrics: input.metrics,
    source_ref: input.sourceRef,
  };
  const { error } = await (await hostedClient())
    .from("vandu_events")
    .upsert(row, { onConflict: "user_id,module,source_ref", ignoreDuplicates: true });
  if (error) {
    const message = errorMessage(error);
    console.warn("[vanduEvents] upsert failed:", message);
    return { status: "error", message };
  }
  return { status: "written" };
}

/**
 * The signed-in user's events with from ≤ occurred_at < to, oldest first; [] when nobody is signed in or
 * the query reports an error. The query names the user itself rather than trusting the access rules
 * alone to keep other people's rows out.
 */
export async function fetchVanduEventsForRange(from: string, to: string): Promise<VanduEventRow[]> {
  const userId = await signedInUserId();
  if (!userId) return [];
  const { data, error } = await (await hostedClient())
    .from("vandu_events")
    .select(EVENT_COLUMNS)
    .eq("user_id", userId)
    .gte("occurred_at", from)
    .lt("occurred_at", to)
    .order("occurred_at", { ascending: true });
  if (error) {
    console.warn("[vanduEvents] fetchVanduEventsForRange failed:", errorMessage(error));
    return [];
  }
  return (data ?? []) as VanduEventRow[];
}

/** Monday 00:00:00.000 UTC of the week holding `date`. */
export function weekStart(date: Date = new Date()): Date {
  const day = Date.UTC(date.getUTCFullYear(), date.getUTCMonth(), date.getUTCDate());
  const back = (new Date(day).getUTCDay() + 6) % 7;
  return new Date(day - back * DAY_MS);
}

/** The "%Y-%m-%d" week key of an event time. */
export function weekKey(occurredAt: string): string {
  const when = new Date(occurredAt);
  return Number.isNaN(when.getTime()) ? "" : weekStart(when).toISOString().slice(0, 10);
}

/** Stores this week's dictation metrics for the user (replacing the week's earlier upload). */
export async function upsertDictationSnapshot(userId: string, weekStartText: string, metrics: unknown) {
  return (await hostedClient())
    .from("vandu_snapshots")
    .upsert({ user_id: userId, week_start: weekStartText, source: "ovik", metrics }, {
      onConflict: "user_id,week_start,source",
    });
}
