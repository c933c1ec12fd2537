import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import type { HistoryEntry } from "../Dictation/history";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { fakeHosted } from "../test/fakeHosted";
import type { VanduEventRow } from "../vanduEvents";
import type { DictationMetrics, WeekItem } from "./weekly";

const stand = vi.hoisted(() => ({
  hosted: null as ReturnType<typeof import("../test/fakeHosted").fakeHosted> | null,
  user: { id: "user-1" } as { id: string } | null,
  opened: [] as string[],
}));
vi.mock("../lib/hostedClient", () => ({ hostedClient: async () => stand.hosted!.client }));
vi.mock("../auth/session", () => ({
  getFreshSession: async () => (stand.user ? { accessToken: "a", refreshToken: "r", user: stand.user } : null),
}));
vi.mock("../lib/openExternal", () => ({
  openExternal: async (url: string) => {
    stand.opened.push(url);
  },
}));

import Insights, { ANALYTICS_URL, REFRESH_SPACING_MS } from "./Insights";

// ---- figures -------------------------------------------------------------------------------------------

const ZERO_SPEECH = {
  clarity: { flesch_kincaid_grade: 0, flesch_reading_ease: 0, total_sentences: 0, total_syllables: 0 },
  confidence: { hedging_count: 0, hedging_rate_per_100: 0, top_hedges: {} },
  filler_words: { breakdown: {}, rate_per_100: 0, total: 0 },
  post_processing: { processed_entries: 0, processing_rate: 0, raw_entries: 0, total_entries: 0 },
  vocabulary: { richness: 0, total_words: 0, unique_words: 0 },
};

function zeroMetrics(): DictationMetrics {
  return {
    avg_words_per_session: 0,
    avg_wpm: 0,
    daily: [],
    hourly_sessions: Array(24).fill(0),
    language_counts: {},
    speech_intelligence: structuredClone(ZERO_SPEECH),
    style_counts: { casual: 0, professional: 0, spoken: 0, technical: 0 },
    time_saved_seconds: 0,
    total_duration_seconds: 0,
    total_sessions: 0,
    total_words: 0,
  };
}

function busyMetrics(over: Partial<DictationMetrics> = {}): DictationMetrics {
  const hourly = Array(24).fill(0);
  hourly[9] = 3;
  hourly[14] = 3;
  return {
    ...zeroMetrics(),
    avg_words_per_session: 20.4,
    avg_wpm: 81.6,
    daily: [
      { date: "2026-12-07", sessions: 2, time_saved_seconds: 30, words: 40 },
      { date: "2026-12-08", sessions: 4, time_saved_seconds: 60, words: 1234 },
    ],
    hourly_sessions: hourly,
    time_saved_seconds: 3690,
    total_duration_seconds: 90,
    total_sessions: 6,
    total_words: 1274,
    speech_intelligence: {
      clarity: { flesch_kincaid_grade: 7.1, flesch_reading_ease: 69.6, total_sentences: 40, total_syllables: 1500 },
      confidence: { hedging_count: 2, hedging_rate_per_100: 0.16, top_hedges: { maybe: 2 } },
      filler_words: { breakdown: { like: 2, right: 2, um: 5, uh: 1 }, rate_per_100: 0.79, total: 10 },
      post_processing: { processed_entries: 2, processing_rate: 0.33, raw_entries: 4, total_entries: 6 },
      vocabulary: { richness: 0.456, total_words: 1270, unique_words: 579 },
    },
    ...over,
  };
}

const WEEK = "2026-12-07";

function history8(last: DictationMetrics): WeekItem[] {
  const starts = ["2026-10-19", "2026-10-26", "2026-11-02", "2026-11-09", "2026-11-16", "2026-11-23", "2026-11-30", WEEK];
  return starts.map((week_start, i) => ({ week_start, metrics: i === 7 ? last : zeroMetrics() }));
}

const MEETING: VanduEventRow = {
  id: 1,
  module: "belvane",
  event_type: "meeting",
  occurred_at: "2026-12-08T10:00:00.000Z",
  duration_sec: 1800,
  metrics: {
    total_duration_sec: 1800,
    talk_time_ratio: 0.42,
    monologue_max_sec: 61.4,
    owner_word_count: 2000,
    interruption_count: 1200,
    questions_asked_of_you: 3,
    speech_intelligence: { filler_words: { total: 40, rate_per_100: 2 } },
  },
  source_ref: "m1",
};

const INTERVIEW: VanduEventRow = {
  id: 2,
  module: "tormick",
  event_type: "interview_session",
  occurred_at: "2026-12-09T10:00:00.000Z",
  duration_sec: 900,
  metrics: {
    turns_count: 5,
    session_duration_ms: 900_000,
    total_coaching_words: 1,
    avg_ttft_ms: 1450,
    avg_answer_duration_ms: 4000,
    avg_answer_word_count: 1,
  },
  source_ref: "i1",
};

// ---- set-up --------------------------------------------------------------------------------------------

let bridge: FakeBridge;
let snapshot: () => unknown;
let weeks: () => unknown;
let events: VanduEventRow[];

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(new Date("2026-12-09T15:00:00Z"));
  stand.hosted = fakeHosted();
  stand.user = { id: "user-1" };
  stand.opened = [];
  events = [];
  stand.hosted.respond((q) => (q.table === "vandu_events" ? { data: events } : { data: null }));
  bridge = installFakeBridge({ label: "main" });
  snapshot = () => ({ week_start: WEEK, metrics: zeroMetrics() });
  weeks = () => history8(zeroMetrics());
  bridge.handle("compute_vandu_snapshot", () => snapshot());
  bridge.handle("get_vandu_history", () => weeks());
});

afterEach(() => {
  cleanup();
  bridge.uninstall();
  vi.useRealTimers();
});

function calls(cmd: string) {
  return bridge.calls.filter((c) => c.cmd === cmd);
}

function row(label: string): HTMLElement {
  const term = screen.getAllByText(label, { selector: ".zdv-insights-row-label" });
  return term[0]!.closest(".zdv-insights-row") as HTMLElement;
}

function value(label: string, section?: string): string {
  const scope = section ? within(screen.getByRole("region", { name: section })) : screen;
  const term = scope.getByText(label, { selector: ".zdv-insights-row-label" });
  return term.closest(".zdv-insights-row")!.querySelector("dd")!.textContent ?? "";
}

function note(label: string, section?: string): string {
  const scope = section ? within(screen.getByRole("region", { name: section })) : screen;
  const term = scope.getByText(label, { selector: ".zdv-insights-row-label" });
  return term.closest(".zdv-insights-row")!.querySelector(".zdv-insights-row-note")?.textContent ?? "";
}

async function settled() {
  await waitFor(() => expect(calls("get_vandu_history")).toHaveLength(1));
  await act(async () => {});
}

// ---- tests ---------------------------------------------------------------------------------------------

describe("weekly panel", () => {
  it("shows the loading line until the first answer", async () => {
    let release!: (v: unknown) => void;
    snapshot = () => new Promise((r) => (release = r));
    render(<Insights history={[]} active />);
    expect(screen.getByRole("heading", { level: 1, name: "Insights" })).toBeTruthy();
    expect(screen.getByText("Working out this week's numbers…")).toBeTruthy();
    release({ week_start: WEEK, metrics: zeroMetrics() });
    await settled();
    expect(screen.queryByText("Working out this week's numbers…")).toBeNull();
  });

  it("shows an empty week plainly", async () => {
    render(<Insights history={[]} active />);
    await settled();
    expect(
      screen.getByText("Nothing recorded yet this week. Dictate or record a meeting and the numbers appear here."),
    ).toBeTruthy();
    expect(screen.getByText("Week of Dec 7.")).toBeTruthy();
    expect(screen.queryByRole("region", { name: "Words dictated each day" })).toBeNull();
    expect(value("Busiest hour")).toBe("None yet");
    expect(value("Time saved")).toBe("under a minute");
    expect(value("Average length", "Dictation this week")).toBe("0 words");
    expect(screen.getByText("Record a meeting this week to see how you spoke in it.")).toBeTruthy();
    expect(screen.getByText("Run an interview session this week to see its numbers.")).toBeTruthy();
    expect(screen.getByText("No trend data yet.")).toBeTruthy();
    expect(screen.getByText("Nothing dictated yet. Your numbers appear here once you start.")).toBeTruthy();
  });

  it("writes the week's dictation figures", async () => {
    events = [MEETING];
    snapshot = () => ({ week_start: WEEK, metrics: busyMetrics() });
    render(<Insights history={[]} active />);
    await settled();
    expect(
      screen.getByText(
        "This week you spoke 3,270 words in 32 minutes of dictation and meetings. Dictating instead of typing saved you about 1h 2m.",
      ),
    ).toBeTruthy();
    expect(value("Words")).toBe("1,274");
    expect(value("Dictations")).toBe("6");
    expect(value("Time saved")).toBe("1h 2m");
    expect(value("Speaking pace")).toBe("82 words a minute");
    expect(value("Average length", "Dictation this week")).toBe("20 words");
    expect(value("Busiest hour")).toBe("9 AM");
    expect(value("Filler words", "How you spoke")).toBe("0.8 per 100 words");
    expect(note("Filler words", "How you spoke")).toBe(
      '10 filler words in your dictation, mostly "um" (5), "like" (2), "right" (2). Under 3 per 100 is clean; over 5 is worth working on.',
    );
    expect(value("Filler words, meetings included")).toBe("1.5 per 100 words"); // (10 + 40) / (1270 + 2000)
    expect(value("Clarity")).toBe("70, moderate");
    expect(value("Vocabulary")).toBe("46%");
    expect(note("Vocabulary")).toBe("579 different words out of 1,270.");
    expect(value("Tidied by AI")).toBe("33%");
    expect(note("Tidied by AI")).toBe("2 of 6 dictations used a tidy-up style.");
  });

  it("ends the headline with a full stop below a minute saved", async () => {
    events = [];
    snapshot = () => ({ week_start: WEEK, metrics: busyMetrics({ time_saved_seconds: 59 }) });
    render(<Insights history={[]} active />);
    await settled();
    expect(screen.getByText("This week you spoke 1,270 words in 2 minutes of dictation and meetings.")).toBeTruthy();
    cleanup();
    snapshot = () => ({ week_start: WEEK, metrics: busyMetrics({ time_saved_seconds: 60 }) });
    render(<Insights history={[]} active />);
    await waitFor(() =>
      expect(
        screen.getByText(
          "This week you spoke 1,270 words in 2 minutes of dictation and meetings. Dictating instead of typing saved you about 1 min.",
        ),
      ).toBeTruthy(),
    );
  });

  it("draws one bar per day, today's in ink, with its tooltip and label", async () => {
    vi.setSystemTime(new Date(2026, 11, 8, 12, 0, 0)); // local Dec 8
    snapshot = () => ({ week_start: WEEK, metrics: busyMetrics() });
    render(<Insights history={[]} active />);
    await settled();
    const chart = screen.getByRole("img", { name: /^Words dictated each day\./ });
    expect(chart.getAttribute("aria-label")).toBe("Words dictated each day. Monday 40, Tuesday 1,234.");
    const bars = chart.querySelectorAll<HTMLElement>(".zdv-insights-bar");
    expect(bars).toHaveLength(2);
    expect(bars[0]!.title).toBe("Monday, Dec 7: 40 words");
    expect(bars[1]!.title).toBe("Tuesday, Dec 8: 1,234 words");
    const fills = chart.querySelectorAll<HTMLElement>(".zdv-insights-bar-fill");
    expect(fills[0]!.dataset.height).toBe("3"); // round(40 / 1234 × 84)
    expect(fills[1]!.dataset.height).toBe("84");
    expect(fills[0]!.style.background).toBe("var(--c-ink3)");
    expect(fills[1]!.style.background).toBe("var(--c-ink)");
    expect(bars[1]!.textContent).toBe("1,234Tue");
  });

  it("adds the week's meetings and interviews", async () => {
    events = [MEETING, INTERVIEW];
    snapshot = () => ({ week_start: WEEK, metrics: busyMetrics() });
    render(<Insights history={[]} active />);
    await settled();
    expect(value("Meetings recorded")).toBe("1");
    expect(value("Your share of the talking")).toBe("42%");
    expect(value("Longest turn")).toBe("61 seconds");
    expect(value("Filler words", "Meetings this week")).toBe("2.0 per 100 words");
    expect(value("Interruptions")).toBe("1,200");
    expect(value("Questions put to you")).toBe("3");
    expect(value("Sessions")).toBe("1");
    expect(value("Questions")).toBe("5");
    expect(note("Questions")).toBe("5 per session on average.");
    expect(value("Coach response time")).toBe("1,450 ms");
    expect(value("Coaching per question")).toBe("1 word");
    expect(value("Coaching in total")).toBe("1 word");
    expect(row("Coaching in total").querySelector(".zdv-insights-row-note")).toBeNull();
    expect(screen.queryByText(/could not be loaded/)).toBeNull();
  });

  it("asks the hosted database for this week's rows and the eight weeks before, and uploads the snapshot", async () => {
    const metrics = busyMetrics();
    snapshot = () => ({ week_start: WEEK, metrics });
    render(<Insights history={[]} active />);
    await settled();
    const hosted = stand.hosted!;
    const upload = hosted.queries.find((q) => q.table === "vandu_snapshots");
    expect(hosted.argsOf(upload, "upsert")).toEqual([
      { user_id: "user-1", week_start: WEEK, source: "ovik", metrics },
      { onConflict: "user_id,week_start,source" },
    ]);
    const reads = hosted.queries.filter((q) => q.table === "vandu_events");
    expect(reads.map((q) => [hosted.argsOf(q, "gte")?.[1], hosted.argsOf(q, "lt")?.[1]])).toEqual([
      ["2026-12-07T00:00:00.000Z", "2026-12-14T00:00:00.000Z"],
      ["2026-10-19T00:00:00.000Z", "2026-12-14T00:00:00.000Z"],
    ]);
    expect(reads.every((q) => hosted.argsOf(q, "eq")?.[1] === "user-1")).toBe(true);
    expect(calls("get_vandu_history")[0]!.args).toEqual({ weeks: 8 });
  });

  it("uploads nothing and shows dictation only when nobody is signed in", async () => {
    stand.user = null;
    snapshot = () => ({ week_start: WEEK, metrics: busyMetrics() });
    render(<Insights history={[]} active />);
    await settled();
    expect(stand.hosted!.queries).toHaveLength(0);
    expect(value("Words")).toBe("1,274");
    expect(screen.getByText(/^This week you spoke 1,270 words in 2 minutes/)).toBeTruthy();
  });

  it("falls back to dictation only when the events cannot be read", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    stand.hosted!.respond((q) => {
      if (q.table === "vandu_events") throw new Error("offline");
      return { data: null };
    });
    snapshot = () => ({ week_start: WEEK, metrics: busyMetrics() });
    render(<Insights history={[]} active />);
    await settled();
    expect(
      screen.getByText("Week of Dec 7. Meetings and interviews could not be loaded, so this shows dictation only."),
    ).toBeTruthy();
    expect(screen.getByText("Record a meeting this week to see how you spoke in it.")).toBeTruthy();
    expect(warn).toHaveBeenCalledWith("[vandu] remote fetch failed — rendering ovik only", expect.any(Error));
  });

  it("shows the fallback text when the back end fails, and an error object's own message", async () => {
    bridge.deny("compute_vandu_snapshot", "settings unreadable");
    render(<Insights history={[]} active />);
    expect((await screen.findByRole("alert")).textContent).toBe("This week's numbers could not be worked out.");
    expect(calls("get_vandu_history")).toHaveLength(0);

    cleanup();
    stand.hosted!.respond(() => {
      throw new Error("session store broken");
    });
    bridge.handle("compute_vandu_snapshot", () => snapshot());
    render(<Insights history={[]} active />);
    expect((await screen.findByRole("alert")).textContent).toBe("session store broken");
  });

  it("draws the eight-week trend from the history", async () => {
    const last = busyMetrics();
    weeks = () => history8(last);
    events = [MEETING];
    snapshot = () => ({ week_start: WEEK, metrics: last });
    render(<Insights history={[]} active />);
    await settled();
    const trend = screen.getByRole("region", { name: "Filler words over eight weeks" });
    await waitFor(() => expect(trend.querySelector("svg")).not.toBeNull());
    expect(trend.textContent).toContain("Dictation");
    expect(trend.textContent).toContain("Meetings");
    expect(trend.textContent).toContain("per 100 words");
    const labels = [...trend.querySelectorAll("text")].map((t) => t.textContent);
    expect(labels).toEqual(expect.arrayContaining(["Oct 19", "Nov 16", "Dec 7"]));
    expect(trend.querySelectorAll("circle")).toHaveLength(2); // one dictation week, one meeting week
  });

  it("keeps the trend hint while the history is empty", async () => {
    weeks = () => [];
    render(<Insights history={[]} active />);
    await settled();
    expect(screen.getByText("The trend appears once you have two weeks of dictation.")).toBeTruthy();
  });

  it("opens the web analytics page", async () => {
    render(<Insights history={[]} active />);
    await settled();
    fireEvent.click(screen.getByRole("button", { name: "See full analytics on the web" }));
    await act(async () => {});
    expect(stand.opened).toEqual([ANALYTICS_URL]);
    expect(ANALYTICS_URL).toMatch(/^https:\/\/[^/]+\/vandu$/);
  });
});

describe("refresh", () => {
  it("waits for the screen to be active and repeats only after 20 seconds", async () => {
    const view = render(<Insights history={[]} active={false} />);
    await act(async () => {});
    expect(calls("compute_vandu_snapshot")).toHaveLength(0);

    view.rerender(<Insights history={[]} active />);
    await settled();
    expect(calls("compute_vandu_snapshot")).toHaveLength(1);

    view.rerender(<Insights history={[]} active={false} />);
    vi.setSystemTime(Date.now() + REFRESH_SPACING_MS - 1000);
    view.rerender(<Insights history={[]} active />);
    await act(async () => {});
    expect(calls("compute_vandu_snapshot")).toHaveLength(1);

    view.rerender(<Insights history={[]} active={false} />);
    vi.setSystemTime(Date.now() + 2000);
    view.rerender(<Insights history={[]} active />);
    await waitFor(() => expect(calls("compute_vandu_snapshot")).toHaveLength(2));
  });

  it("throws away the answers of a refresh that was running when the screen was left", async () => {
    let release!: (v: unknown) => void;
    snapshot = () => new Promise((r) => (release = r));
    const view = render(<Insights history={[]} active />);
    await waitFor(() => expect(calls("compute_vandu_snapshot")).toHaveLength(1));
    view.rerender(<Insights history={[]} active={false} />);
    release({ week_start: WEEK, metrics: busyMetrics() });
    await act(async () => {});
    expect(screen.getByText("Working out this week's numbers…")).toBeTruthy();
    expect(calls("get_vandu_history")).toHaveLength(0);
  });
});

describe("your dictation card", () => {
  function entry(time: Date, text: string): HistoryEntry {
    return { time: time.toISOString(), display_time: "", text };
  }

  it("counts the history in local days", async () => {
    vi.setSystemTime(new Date(2026, 11, 9, 15, 0, 0));
    const history = [
      entry(new Date(2026, 11, 9, 9), "one two three"),
      entry(new Date(2026, 11, 8, 9), "one"),
      entry(new Date(2026, 10, 1, 9), "one two"),
      { time: "yesterday", display_time: "", text: "ignored words" },
    ];
    render(<Insights history={history} active={false} />);
    const card = within(screen.getByRole("region", { name: "Your dictation" }));
    const get = (label: string) =>
      card.getByText(label, { selector: ".zdv-insights-row-label" }).closest(".zdv-insights-row")!;
    expect(get("Today").textContent).toBe("Today3 words1 dictation");
    expect(get("Last 7 days").textContent).toBe("Last 7 days4 words2 dictations");
    expect(get("All saved dictations").textContent).toBe("All saved dictations6 words3 dictations");
    expect(get("Streak").querySelector("dd")!.textContent).toBe("2 days");
    expect(get("Average length").querySelector("dd")!.textContent).toBe("2 words");
  });
});
