import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeHosted } from "./test/fakeHosted";

const { hosted, session } = vi.hoisted(() => ({
  hosted: { current: null as ReturnType<typeof fakeHosted> | null },
  session: { user: null as { id: string } | null },
}));

vi.mock("./lib/hostedClient", () => ({ hostedClient: async () => hosted.current!.client }));
vi.mock("./auth/session", () => ({
  getFreshSession: vi.fn(async () => (session.user ? { accessToken: "a", refreshToken: "r", user: session.user } : null)),
}));

import { fetchVanduEventsForRange, recordVanduEvent, weekKey, weekStart } from "./vanduEvents";

const input = {
  module: "tormick",
  eventType: "interview_session",
  occurredAt: new Date("2026-12-07T09:30:00Z"),
  durationSec: 12.5,
  metrics: { turns_count: 3 },
  sourceRef: "session-1",
};

beforeEach(() => {
  hosted.current = fakeHosted();
  session.user = { id: "user-1" };
});
afterEach(() => {
  vi.restoreAllMocks();
});

describe("recordVanduEvent", () => {
  it("skips without a signed-in user and writes nothing", async () => {
    session.user = null;
    expect(await recordVanduEvent(input)).toEqual({ status: "skipped_no_user" });
    expect(hosted.current!.queries).toHaveLength(0);
  });

  it("upserts the row once per (user, module, source) and answers written", async () => {
    expect(await recordVanduEvent(input)).toEqual({ status: "written" });
    const q = hosted.current!.queries[0]!;
    expect(q.table).toBe("vandu_events");
    expect(q.steps).toEqual([
      [
        "upsert",
        [
          {
            user_id: "user-1",
            module: "tormick",
            event_type: "interview_session",
            occurred_at: "2026-12-07T09:30:00.000Z",
            duration_sec: 13,
            metrics: { turns_count: 3 },
            source_ref: "session-1",
          },
          { onConflict: "user_id,module,source_ref", ignoreDuplicates: true },
        ],
      ],
    ]);
    // a repeat is ignored by the database and still answers written
    expect(await recordVanduEvent(input)).toEqual({ status: "written" });
  });

  it.each([
    [-3.4, 0],
    [12.5, 13],
    [0.49, 0],
    [3600, 3600],
  ])("stores duration %s as %s", async (durationSec, stored) => {
    await recordVanduEvent({ ...input, durationSec });
    const [row] = hosted.current!.argsOf(hosted.current!.queries[0], "upsert") as [{ duration_sec: number }];
    expect(row.duration_sec).toBe(stored);
  });

  it("makes a date of a text or a number", async () => {
    await recordVanduEvent({ ...input, occurredAt: "2026-12-07T11:30:00+02:00" });
    await recordVanduEvent({ ...input, occurredAt: Date.UTC(2026, 11, 7, 9, 30) });
    const times = hosted.current!.queries.map(
      (q) => (hosted.current!.argsOf(q, "upsert") as [{ occurred_at: string }])[0].occurred_at,
    );
    expect(times).toEqual(["2026-12-07T09:30:00.000Z", "2026-12-07T09:30:00.000Z"]);
  });

  it("answers a reported error and logs it", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    hosted.current!.respond(() => ({ error: { message: "permission denied" } }));
    expect(await recordVanduEvent(input)).toEqual({ status: "error", message: "permission denied" });
    expect(warn).toHaveBeenCalledWith("[vanduEvents] upsert failed:", "permission denied");
  });

  it("lets a failure of the client itself reach the caller", async () => {
    hosted.current!.respond(() => {
      throw new Error("network down");
    });
    await expect(recordVanduEvent(input)).rejects.toThrow("network down");
  });
});

describe("fetchVanduEventsForRange", () => {
  const rows = [{ id: 1, module: "belvane", event_type: "meeting", occurred_at: "2026-12-08T10:00:00Z" }];

  it("reads only the signed-in user's rows of the range, oldest first", async () => {
    hosted.current!.respond(() => ({ data: rows }));
    expect(await fetchVanduEventsForRange("2026-12-07T00:00:00.000Z", "2026-12-14T00:00:00.000Z")).toEqual(rows);
    const q = hosted.current!.queries[0]!;
    expect(q.table).toBe("vandu_events");
    expect(q.steps).toEqual([
      ["select", ["id, module, event_type, occurred_at, duration_sec, metrics, source_ref"]],
      ["eq", ["user_id", "user-1"]],
      ["gte", ["occurred_at", "2026-12-07T00:00:00.000Z"]],
      ["lt", ["occurred_at", "2026-12-14T00:00:00.000Z"]],
      ["order", ["occurred_at", { ascending: true }]],
    ]);
  });

  it("answers [] without a signed-in user, asking nothing", async () => {
    session.user = null;
    expect(await fetchVanduEventsForRange("a", "b")).toEqual([]);
    expect(hosted.current!.queries).toHaveLength(0);
  });

  it("answers [] on a reported error and logs it", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    hosted.current!.respond(() => ({ error: { message: "boom" } }));
    expect(await fetchVanduEventsForRange("a", "b")).toEqual([]);
    expect(warn).toHaveBeenCalledWith("[vanduEvents] fetchVanduEventsForRange failed:", "boom");
  });
});

describe("weekStart", () => {
  it.each([
    ["2026-12-13T23:00:00.000Z", "2026-12-07T00:00:00.000Z"],
    ["2026-12-14T00:00:00.000Z", "2026-12-14T00:00:00.000Z"],
    ["2026-12-06T23:59:59.999Z", "2026-11-30T00:00:00.000Z"],
    ["2026-12-09T12:34:56.789Z", "2026-12-07T00:00:00.000Z"],
    ["2027-01-01T05:00:00.000Z", "2026-12-28T00:00:00.000Z"],
  ])("of %s is %s", (when, monday) => {
    expect(weekStart(new Date(when)).toISOString()).toBe(monday);
  });

  it("names an event's week by its UTC Monday", () => {
    expect(weekKey("2026-12-07T01:30:00+02:00")).toBe("2026-11-30");
    expect(weekKey("2026-12-13T23:59:59Z")).toBe("2026-12-07");
    expect(weekKey("not a date")).toBe("");
  });
});
