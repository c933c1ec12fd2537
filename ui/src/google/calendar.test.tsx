import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import {
  FETCH_COUNT,
  LOST_CONNECTION,
  recordRow,
  rowLabel,
  startOf,
  timeColumn,
  toCalendarItem,
  useCalendar,
  type CalendarItem,
} from "./calendar";
import { CalendarCard } from "./CalendarCard";

// Monday 14 December 2026, 10:00 local time
const NOW = new Date(2026, 11, 14, 10, 0, 0);
const MIN = 60_000;

let n = 0;
/** A timed event starting `from` ms after NOW and lasting `length` ms (written in UTC, as a date-time with offset). */
function timed(from: number, length: number, title = `Meeting ${++n}`): CalendarItem {
  const start = new Date(NOW.getTime() + from);
  return {
    id: `e${++n}`,
    title,
    start: start.toISOString(),
    end: new Date(start.getTime() + length).toISOString(),
    allDay: false,
    hangoutLink: null,
    location: null,
  };
}

/** A timed event at a local clock time of a day relative to NOW's. */
function at(dayOffset: number, h: number, m: number, length: number, title?: string): CalendarItem {
  const start = new Date(2026, 11, 14 + dayOffset, h, m);
  return timed(start.getTime() - NOW.getTime(), length, title);
}

function allDay(date: string, end = date, title = "Holiday"): CalendarItem {
  return { id: `d${++n}`, title, start: date, end, allDay: true, hangoutLink: null, location: null };
}

describe("the row's label", () => {
  it.each([
    ["an all-day event today", allDay("2026-12-14", "2026-12-15"), "Today"],
    ["an all-day event tomorrow, without a duration", allDay("2026-12-15", "2026-12-16"), "Tomorrow"],
    ["a meeting 20 seconds away (0 minutes)", timed(20_000, 30 * MIN), "Happening now"],
    ["a meeting 30 seconds away (halves round up)", timed(30_000, 30 * MIN), "Starts in 1 minute"],
    ["a meeting 40 seconds away", timed(40_000, 30 * MIN), "Starts in 1 minute"],
    ["a meeting 90 seconds away", timed(90_000, 30 * MIN), "Starts in 2 minutes"],
    ["a meeting 60 minutes away", timed(60 * MIN, 30 * MIN), "Starts in 60 minutes"],
    ["a meeting 61 minutes away lasting 45", timed(61 * MIN, 45 * MIN), "45 minutes"],
    ["a 90-minute meeting later today", timed(120 * MIN, 90 * MIN), "90 minutes"],
    ["a meeting later today whose end equals its start", timed(120 * MIN, 0), "Today"],
    ["a meeting running since 10 minutes", timed(-10 * MIN, 30 * MIN), "Happening now"],
    ["a meeting that has ended", timed(-120 * MIN, 60 * MIN), "Earlier today"],
    ["a meeting tomorrow at 9:00 lasting 30 minutes", at(1, 9, 0, 30 * MIN), "Tomorrow, 30 minutes"],
    ["a meeting tomorrow lasting 20 seconds", at(1, 9, 0, 20_000), "Tomorrow, under a minute"],
    ["a meeting that began yesterday and still runs", at(-1, 23, 0, 12 * 60 * MIN), "Yesterday, 720 minutes"],
    ["a meeting later this week", at(3, 14, 0, 30 * MIN), "Thu, Dec 17, 30 minutes"],
  ])("%s", (_, item, label) => {
    expect(rowLabel(item, NOW)).toBe(label);
  });

  it("shows the start's clock time, or All day", () => {
    expect(timeColumn(at(0, 9, 5, 30 * MIN))).toBe("9:05 AM");
    expect(timeColumn(at(0, 15, 30, 30 * MIN))).toBe("3:30 PM");
    expect(timeColumn(allDay("2026-12-14"))).toBe("All day");
  });

  it.each(["UTC", "Pacific/Honolulu", "Asia/Tokyo"])("reads an all-day date as that date in %s", (zone) => {
    const before = process.env.TZ;
    process.env.TZ = zone;
    try {
      const start = startOf(allDay("2026-12-09"));
      expect([start.getDate(), start.getHours()]).toEqual([9, 0]);
      expect(rowLabel(allDay("2026-12-09"), new Date(2026, 11, 9, 23, 30))).toBe("Today");
    } finally {
      if (before === undefined) delete process.env.TZ;
      else process.env.TZ = before;
    }
  });
});

describe("where Record stands", () => {
  it.each([
    ["on the first timed meeting not yet over", [timed(30 * MIN, 30 * MIN), timed(90 * MIN, 30 * MIN)], true, 0],
    ["past an all-day event, on the timed one after it", [allDay("2026-12-14", "2026-12-15"), timed(30 * MIN, 30 * MIN)], true, 1],
    ["past a meeting that has ended", [timed(-60 * MIN, 30 * MIN), timed(-10 * MIN, 30 * MIN)], true, 1],
    ["nowhere while a recording runs", [timed(30 * MIN, 30 * MIN)], false, -1],
    ["nowhere when every meeting is over or all-day", [allDay("2026-12-14"), timed(-60 * MIN, 30 * MIN)], true, -1],
  ])("%s", (_, items, canRecord, row) => {
    expect(recordRow(items, NOW, canRecord)).toBe(row);
  });

  it("takes the back end's event as the page uses it", () => {
    expect(
      toCalendarItem({
        id: "g1",
        title: "",
        start: "2026-12-14",
        end: "2026-12-15",
        all_day: true,
        hangout_link: "https://meet.example/abc",
        location: null,
      }),
    ).toEqual({
      id: "g1",
      title: "",
      start: "2026-12-14",
      end: "2026-12-15",
      allDay: true,
      hangoutLink: "https://meet.example/abc",
      location: null,
    });
  });
});

// --- the card with its hook, against the fake bridge ---------------------------------------------

let bridge: FakeBridge;
let events: unknown[];
let onRecord: ReturnType<typeof vi.fn<() => void>>;

function Card({ canRecord = true }: { canRecord?: boolean }) {
  return <CalendarCard calendar={useCalendar()} canRecord={canRecord} onRecord={onRecord} />;
}

const wire = (item: CalendarItem) => ({
  id: item.id,
  title: item.title,
  start: item.start,
  end: item.end,
  all_day: item.allDay,
  hangout_link: item.hangoutLink,
  location: item.location,
});
const calls = (cmd: string) => bridge.calls.filter((c) => c.cmd === cmd);
const panelText = () => document.querySelector(".zdv-calendar-panel")!.textContent;
const rows = () => screen.queryAllByRole("listitem");

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(NOW);
  bridge = installFakeBridge();
  events = [];
  bridge.handle("calendar_connection_status", () => ({ connected: true }));
  bridge.handle("fetch_calendar_events", () => events);
  onRecord = vi.fn<() => void>();
});

afterEach(() => {
  cleanup();
  bridge.uninstall();
  vi.useRealTimers();
});

describe("the calendar card", () => {
  it("shows today's date beside the panel, and checks the calendar first", async () => {
    let answer: (v: unknown) => void = () => {};
    bridge.handle("calendar_connection_status", () => new Promise((resolve) => (answer = resolve)));
    render(<Card />);
    const tile = document.querySelector(".zdv-calendar-date")!;
    expect(tile.textContent).toBe("14DecemberMon");
    expect(panelText()).toBe("Checking your calendar…");
    await act(async () => answer({ connected: false }));
    expect(panelText()).toContain("No calendar connected");
  });

  it("lists the first four of the ten events asked for, with their times and labels", async () => {
    events = [
      allDay("2026-12-14", "2026-12-15", "Team offsite"),
      timed(-20 * MIN, 50 * MIN, "Standup"),
      timed(45 * MIN, 30 * MIN, "Design review"),
      at(1, 9, 0, 30 * MIN, "Planning"),
      ...Array.from({ length: 6 }, (_, i) => timed((i + 5) * 60 * MIN, 30 * MIN, `Later ${i}`)),
    ].map(wire);
    render(<Card />);
    await waitFor(() => expect(rows()).toHaveLength(4));
    expect(calls("fetch_calendar_events").map((c) => c.args)).toEqual([{ maxResults: FETCH_COUNT }]);
    expect(rows().map((r) => r.textContent)).toEqual([
      "All dayTeam offsiteToday",
      "9:40 AMStandupHappening nowRecord",
      "10:45 AMDesign reviewStarts in 45 minutes",
      "9:00 AMPlanningTomorrow, 30 minutes",
    ]);
    expect(screen.queryByText("Later 0")).toBeNull();
    expect(document.querySelector(".zdv-calendar-panel.is-dashed")).toBeNull();

    fireEvent.click(within(rows()[1]!).getByRole("button", { name: "Record Standup" }));
    expect(onRecord).toHaveBeenCalledTimes(1);
    // the row itself does nothing
    fireEvent.click(rows()[2]!);
    expect(onRecord).toHaveBeenCalledTimes(1);
  });

  it("offers no Record while a recording runs", async () => {
    events = [wire(timed(10 * MIN, 30 * MIN))];
    render(<Card canRecord={false} />);
    await waitFor(() => expect(rows()).toHaveLength(1));
    expect(screen.queryByRole("button", { name: /^Record/ })).toBeNull();
  });

  it("works its labels out from the time it is drawn at: an ended meeting loses Record", async () => {
    events = [wire(timed(-20 * MIN, 30 * MIN, "Standup")), wire(timed(30 * MIN, 30 * MIN, "Review"))];
    const { rerender } = render(<Card />);
    await waitFor(() => expect(rows()).toHaveLength(2));
    expect(within(rows()[0]!).queryByRole("button")).toBeTruthy();
    vi.setSystemTime(NOW.getTime() + 15 * MIN);
    rerender(<Card />);
    expect(rows()[0]!.textContent).toContain("Earlier today");
    expect(within(rows()[0]!).queryByRole("button")).toBeNull();
    expect(within(rows()[1]!).getByRole("button", { name: "Record Review" })).toBeTruthy();
    expect(rows()[1]!.textContent).toContain("Starts in 15 minutes");
  });

  it("says when nothing is coming up", async () => {
    render(<Card />);
    await waitFor(() => expect(panelText()).toBe("Nothing coming up" + "Your calendar is clear."));
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("shows any other fetch failure word for word under Nothing coming up", async () => {
    bridge.deny("fetch_calendar_events", "calendar API 500 Internal Server Error: backend error");
    render(<Card />);
    await screen.findByRole("alert");
    expect(panelText()).toBe(
      "Nothing coming up" + "Your calendar is clear." + "calendar API 500 Internal Server Error: backend error",
    );
  });

  it.each([
    "calendar reconnect required",
    "calendar not connected",
    'token refresh 400 Bad Request: {"error":"invalid_grant"}',
  ])("turns to connecting again when the fetch says %s", async (text) => {
    bridge.deny("fetch_calendar_events", text);
    render(<Card />);
    await screen.findByRole("alert");
    expect(screen.getByRole("alert").textContent).toBe(LOST_CONNECTION);
    expect(screen.getByRole("button", { name: "Connect Google Calendar" })).toBeTruthy();
    expect(document.querySelector(".zdv-calendar-panel.is-dashed")).toBeTruthy();
  });

  it("counts a status that cannot be read as not connected, without a word", async () => {
    bridge.deny("calendar_connection_status", "Lock poisoned: config");
    render(<Card />);
    await screen.findByRole("button", { name: "Connect Google Calendar" });
    expect(screen.queryByRole("alert")).toBeNull();
    expect(calls("fetch_calendar_events")).toEqual([]);
  });

  it("drops a status that answers after the card has gone", async () => {
    let answer: (v: unknown) => void = () => {};
    bridge.handle("calendar_connection_status", () => new Promise((resolve) => (answer = resolve)));
    const { unmount } = render(<Card />);
    unmount();
    await act(async () => answer({ connected: true }));
    expect(calls("fetch_calendar_events")).toEqual([]);
  });
});

describe("connecting and disconnecting", () => {
  beforeEach(() => bridge.handle("calendar_connection_status", () => ({ connected: false })));

  it("waits for the browser, then lists the events", async () => {
    let connected: () => void = () => {};
    bridge.handle("connect_calendar", () => new Promise((resolve) => (connected = () => resolve(null))));
    render(<Card />);
    expect(panelText()).toBe("Checking your calendar…");
    await screen.findByRole("button", { name: "Connect Google Calendar" });
    expect(panelText()).toContain("Connect Google Calendar to see your meetings here and record them in one click.");
    fireEvent.click(screen.getByRole("button", { name: "Connect Google Calendar" }));
    const waiting = screen.getByRole("button", { name: "Waiting for the browser…" });
    // it keeps the focus while the browser is out (a disabled button would drop it), and a press does nothing
    expect(waiting.getAttribute("aria-disabled")).toBe("true");
    expect(waiting.getAttribute("aria-busy")).toBe("true");
    fireEvent.click(waiting);
    events = [wire(timed(30 * MIN, 30 * MIN, "Review"))];
    await act(async () => connected());
    await waitFor(() => expect(rows()).toHaveLength(1));
    expect(calls("connect_calendar")).toHaveLength(1);
    expect(screen.getByRole("button", { name: "Disconnect calendar" })).toBeTruthy();
  });

  it("shows a failed connection's text and lets the user try again at once", async () => {
    bridge.deny("connect_calendar", "OAuth timed out");
    render(<Card />);
    fireEvent.click(await screen.findByRole("button", { name: "Connect Google Calendar" }));
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe("OAuth timed out"));
    expect(screen.getByRole("button", { name: "Connect Google Calendar" }).getAttribute("aria-disabled")).toBeNull();
    bridge.handle("connect_calendar", () => null);
    fireEvent.click(screen.getByRole("button", { name: "Connect Google Calendar" }));
    await waitFor(() => expect(panelText()).toBe("Nothing coming up" + "Your calendar is clear."));
  });

  it("disconnects; a failed disconnect reads the status again", async () => {
    bridge.handle("calendar_connection_status", () => ({ connected: true }));
    events = [wire(timed(30 * MIN, 30 * MIN, "Review"))];
    bridge.deny("disconnect_calendar", "The saved sign-in could not be read.");
    render(<Card />);
    await waitFor(() => expect(rows()).toHaveLength(1));
    fireEvent.click(screen.getByRole("button", { name: "Disconnect calendar" }));
    await waitFor(() => expect(calls("calendar_connection_status")).toHaveLength(2));
    expect(rows()).toHaveLength(1);
    expect(screen.queryByRole("alert")).toBeNull();

    bridge.handle("disconnect_calendar", () => null);
    fireEvent.click(screen.getByRole("button", { name: "Disconnect calendar" }));
    await screen.findByRole("button", { name: "Connect Google Calendar" });
    expect(rows()).toHaveLength(0);
    expect(calls("disconnect_calendar")).toHaveLength(2);
  });

  it("counts a status that fails after a failed disconnect as not connected", async () => {
    bridge.handle("calendar_connection_status", () => ({ connected: true }));
    events = [wire(timed(30 * MIN, 30 * MIN, "Review"))];
    bridge.deny("disconnect_calendar", "write failed");
    render(<Card />);
    await waitFor(() => expect(rows()).toHaveLength(1));
    bridge.deny("calendar_connection_status", "Lock poisoned: config");
    fireEvent.click(screen.getByRole("button", { name: "Disconnect calendar" }));
    await screen.findByRole("button", { name: "Connect Google Calendar" });
  });
});
