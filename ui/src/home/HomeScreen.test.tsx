import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { meetingRecorder } from "../MeetingsTab/meetingRecorder";
import { ready } from "../lib/bridge";
import type { HistoryEntry } from "../Dictation/history";
import HomeScreen from "./HomeScreen";
import { DictationStatusBar, statusMode, timerText } from "./DictationStatusBar";

vi.setConfig({ testTimeout: 20_000 });

let bridge: FakeBridge;
type Fn<T extends (...a: never[]) => unknown> = ReturnType<typeof vi.fn<T>>;
let controls: { start: Fn<() => void>; stop: Fn<() => void>; open: Fn<(id: string) => void> };
let unregister: () => void;
let navigate: Fn<(view: string) => void>;

const todayAt = (h: number, m = 0) => {
  const d = new Date();
  d.setHours(h, m, 0, 0);
  return d.toISOString();
};

beforeEach(() => {
  bridge = installFakeBridge();
  bridge.handle("get_meetings", () => []);
  bridge.handle("calendar_connection_status", () => ({ connected: false }));
  meetingRecorder.reportState("idle");
  controls = { start: vi.fn<() => void>(), stop: vi.fn<() => void>(), open: vi.fn<(id: string) => void>() };
  unregister = meetingRecorder.register(controls);
  navigate = vi.fn<(view: string) => void>();
  vi.spyOn(console, "warn").mockImplementation(() => {});
});

afterEach(() => {
  cleanup();
  unregister();
  act(() => meetingRecorder.reportState("idle"));
  bridge.uninstall();
  vi.useRealTimers();
});

describe("home screen", () => {
  it("invites a first dictation when there is nothing yet, with the current key", async () => {
    render(<HomeScreen history={[]} hotkey="Control+Shift+K" onNavigate={navigate} />);
    expect(screen.getByRole("heading", { name: "Coming up" })).toBeTruthy();
    const empty = await screen.findByText(/Nothing here yet\./);
    expect(empty.textContent).toBe(
      "Nothing here yet. Hold ControlShiftK in any app to dictate, or record a meeting, and it will show up on this page.",
    );
    expect([...empty.querySelectorAll("kbd")].map((k) => k.textContent)).toEqual(["Control", "Shift", "K"]);
  });

  it("lists the meetings an index with unreadable entries still holds", async () => {
    bridge.handle("frontend_log", () => null);
    bridge.handle("get_meetings", () => [
      null,
      { meeting_id: "m7", title: { nested: true }, timestamp: todayAt(9, 5), duration_secs: "long", speaker_count: 3 },
      "junk",
      { meeting_id: "m8", title: "Design review", timestamp: todayAt(9, 0), duration_secs: 125 },
    ]);
    render(<HomeScreen history={[]} hotkey="" onNavigate={navigate} />);
    await screen.findByText("Design review");
    const rows = within(screen.getByRole("region", { name: "Today" })).getAllByRole("button");
    expect(rows.map((r) => r.textContent)).toEqual(["Untitled meetingunder a minute, 3 speakers9:05 AM", "Design review2 minutes9:00 AM"]);
    await waitFor(() =>
      expect(bridge.calls).toContainEqual({ cmd: "frontend_log", args: { message: "[meetings] 2 entries of the meetings index are not a meeting; not shown" } }),
    );
  });

  it("lists meetings and dictations by day and opens what is clicked", async () => {
    bridge.handle("get_meetings", () => [
      { meeting_id: "m7", title: "Design review", timestamp: todayAt(9, 5), duration_secs: 125, speaker_count: 3 },
    ]);
    const history: HistoryEntry[] = [{ time: todayAt(11, 0), display_time: "", text: "hello there" }];
    render(<HomeScreen history={history} hotkey="" onNavigate={navigate} />);
    await screen.findByText("Design review");
    const today = screen.getByRole("region", { name: "Today" });
    const rows = within(today).getAllByRole("button");
    expect(rows.map((r) => r.textContent)).toEqual([
      "1 dictation2 words11:00 AM",
      "Design review2 minutes, 3 speakers9:05 AM",
    ]);
    fireEvent.click(rows[1]!);
    expect(controls.open).toHaveBeenCalledWith("m7");
    expect(navigate).toHaveBeenLastCalledWith("belvane");
    fireEvent.click(rows[0]!);
    expect(navigate).toHaveBeenLastCalledWith("ovik");
    expect(controls.open).toHaveBeenCalledTimes(1);
  });

  it("records a meeting from the header, hides the action while recording and reloads when the recording is written up", async () => {
    bridge.handle("get_meetings", () => [{ meeting_id: "m1", title: "First", timestamp: todayAt(8), duration_secs: 60 }]);
    render(<HomeScreen history={[]} hotkey="" onNavigate={navigate} />);
    await screen.findByText("First");
    fireEvent.click(screen.getByRole("button", { name: "Record meeting" }));
    expect(controls.start).toHaveBeenCalledTimes(1);
    expect(navigate).toHaveBeenCalledWith("belvane");

    act(() => meetingRecorder.reportState("capturing"));
    expect(screen.queryByRole("button", { name: "Record meeting" })).toBeNull();
    bridge.handle("get_meetings", () => [
      { meeting_id: "m2", title: "Second", timestamp: todayAt(10), duration_secs: 60 },
      { meeting_id: "m1", title: "First", timestamp: todayAt(8), duration_secs: 60 },
    ]);
    act(() => meetingRecorder.reportState("transcribing"));
    expect(screen.queryByText("Second")).toBeNull();
    act(() => meetingRecorder.reportState("idle"));
    await screen.findByText("Second");
    expect(bridge.calls.filter((c) => c.cmd === "get_meetings")).toHaveLength(2);
  });

  it("puts the calendar card under Coming up; its Record starts a meeting as the header's does, and hides while recording", async () => {
    const soon = new Date(Date.now() + 10 * 60_000);
    bridge.handle("calendar_connection_status", () => ({ connected: true }));
    bridge.handle("fetch_calendar_events", () => [
      {
        id: "g1",
        title: "Weekly sync",
        start: soon.toISOString(),
        end: new Date(soon.getTime() + 30 * 60_000).toISOString(),
        all_day: false,
        hangout_link: null,
        location: null,
      },
    ]);
    render(<HomeScreen history={[]} hotkey="" onNavigate={navigate} />);
    const card = screen.getByRole("region", { name: "Calendar" });
    expect(card.previousElementSibling?.querySelector("h1")?.textContent).toBe("Coming up");
    fireEvent.click(await within(card).findByRole("button", { name: "Record Weekly sync" }));
    expect(controls.start).toHaveBeenCalledTimes(1);
    expect(navigate).toHaveBeenCalledWith("belvane");
    act(() => meetingRecorder.reportState("capturing"));
    expect(within(card).queryByRole("button", { name: /^Record/ })).toBeNull();
    expect(within(card).getByText("Weekly sync")).toBeTruthy();
  });

  it("keeps the meetings it has when a later read fails", async () => {
    bridge.handle("get_meetings", () => [{ meeting_id: "m1", title: "Kept", timestamp: todayAt(8), duration_secs: 60 }]);
    render(<HomeScreen history={[]} hotkey="" onNavigate={navigate} />);
    await screen.findByText("Kept");
    bridge.deny("get_meetings", "Failed to read meetings index: permission denied");
    act(() => meetingRecorder.reportState("capturing"));
    act(() => meetingRecorder.reportState("idle"));
    await waitFor(() => expect(console.warn).toHaveBeenCalled());
    expect(screen.getByText("Kept")).toBeTruthy();
  });
});

describe("dictation status bar", () => {
  it.each([
    ["recording", "capturing", "dictating"],
    ["processing", "capturing", "recording"],
    ["processing", "idle", "writing"],
    ["idle", "transcribing", "recap"],
    ["processing", "transcribing", "writing"],
    ["idle", "idle", "idle"],
  ] as const)("pipeline %s with the recorder %s shows %s", (pipeline, recorder, mode) => {
    expect(statusMode(pipeline, recorder)).toBe(mode);
  });

  it("reads the timer as minutes and seconds", () => {
    expect([0, 9, 187, 6000].map(timerText)).toEqual(["00:00", "00:09", "03:07", "100:00"]);
  });

  it("offers today's dictations when idle", () => {
    const open = vi.fn();
    const { rerender } = render(<DictationStatusBar visible pipelineState="idle" hotkey="F8" todayCount={0} onOpenDictation={open} />);
    const bar = screen.getByTestId("dictation-status");
    expect(bar.textContent).toBe("Hold F8 in any app to dictate.");
    rerender(<DictationStatusBar visible pipelineState="idle" hotkey="F8" todayCount={1} onOpenDictation={open} />);
    expect(screen.getByRole("button", { name: "1 dictation today" })).toBeTruthy();
    rerender(<DictationStatusBar visible pipelineState="idle" hotkey="F8" todayCount={3} onOpenDictation={open} />);
    fireEvent.click(screen.getByRole("button", { name: "3 dictations today" }));
    expect(open).toHaveBeenCalledTimes(1);
    rerender(<DictationStatusBar visible={false} pipelineState="idle" hotkey="F8" todayCount={3} onOpenDictation={open} />);
    expect(bar.hidden).toBe(true);
  });

  it("listens with a level and a timer while dictating", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "Date"] });
    const { rerender } = render(<DictationStatusBar visible pipelineState="idle" hotkey="F8" />);
    await waitFor(() => expect([...bridge.subscriptions.values()]).toContain("overlay-volume"));
    await act(() => ready()); // the page is ready: queued events may come
    rerender(<DictationStatusBar visible pipelineState="recording" hotkey="F8" />);
    const bar = screen.getByTestId("dictation-status");
    const strip = bar.querySelector(".zdv-status-strip")!;
    expect(strip.textContent).toBe("Listening00:00Release F8 to paste.");
    act(() => bridge.emit("overlay-volume", 0.5));
    act(() => bridge.emit("meeting-volume", 1)); // not this mode's level
    const heights = () => [...bar.querySelectorAll<HTMLElement>(".zdv-level-bar")].map((b) => b.style.height);
    heights().forEach((h, i) => expect(parseFloat(h)).toBeCloseTo(6 + 18 * [0.45, 0.8, 1, 0.65, 0.4][i]! * 0.5));
    act(() => bridge.emit("overlay-volume", 7));
    expect(heights()[2]).toBe("24px");
    act(() => bridge.emit("overlay-volume", "junk"));
    expect(heights()[2]).toBe("6px");
    await act(async () => vi.advanceTimersByTime(3000));
    expect(bar.querySelector(".zdv-status-timer")!.textContent).toBe("00:03");
    rerender(<DictationStatusBar visible pipelineState="processing" hotkey="F8" />);
    expect(strip.textContent).toBe("Writing out what you said…");
  });

  it("shows a meeting recording over a dictation being written out, and stops it", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "Date"] });
    render(<DictationStatusBar visible pipelineState="processing" hotkey="F8" />);
    act(() => meetingRecorder.reportState("capturing"));
    const bar = screen.getByTestId("dictation-status");
    expect(bar.getAttribute("data-mode")).toBe("recording");
    await act(async () => vi.advanceTimersByTime(65_500));
    expect(bar.querySelector(".zdv-status-timer")!.textContent).toBe("01:05");
    expect(bar.textContent).toContain("No bot joins the call.");
    fireEvent.click(screen.getByRole("button", { name: "Stop recording" }));
    expect(controls.stop).toHaveBeenCalledTimes(1);
    act(() => meetingRecorder.reportState("transcribing"));
    expect(bar.querySelector(".zdv-status-strip")!.textContent).toBe("Writing out what you said…");
  });

  it("says each change of mode through one status that is there, empty, from the start; the timer is not said", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "Date"] });
    const { rerender } = render(<DictationStatusBar visible pipelineState="idle" hotkey="F8" todayCount={2} />);
    const region = screen.getByRole("status");
    expect(region.textContent).toBe("");
    const steps = [
      ["recording", "idle", "Listening"],
      ["processing", "idle", "Writing out what you said…"],
      ["processing", "capturing", "Recording"],
      ["idle", "transcribing", "Writing the recap of your meeting…"],
      ["idle", "idle", ""],
    ] as const;
    for (const [pipeline, recorder, said] of steps) {
      act(() => meetingRecorder.reportState(recorder));
      rerender(<DictationStatusBar visible pipelineState={pipeline} hotkey="F8" todayCount={2} />);
      expect(screen.getByRole("status")).toBe(region);
      expect(region.textContent).toBe(said);
      await act(async () => vi.advanceTimersByTime(2000));
      expect(region.textContent).toBe(said);
    }
  });
});
