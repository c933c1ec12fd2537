import { describe, expect, it, vi } from "vitest";
import { act, render, screen } from "@testing-library/react";
import { createMeetingRecorder, useMeetingState, type MeetingControls } from "./meetingRecorder";

const controls = () => ({
  start: vi.fn<MeetingControls["start"]>(),
  stop: vi.fn<MeetingControls["stop"]>(),
  open: vi.fn<MeetingControls["open"]>(),
});

describe("the meeting recorder bridge", () => {
  it("keeps requests made before the screen exists and runs each once on registering", () => {
    const recorder = createMeetingRecorder();
    recorder.requestStop(); // nothing to stop, nothing kept
    recorder.requestStart();
    recorder.requestOpen("m-1");
    recorder.requestOpen("m-2");
    const c = controls();
    recorder.register(c);
    expect(c.start).toHaveBeenCalledTimes(1);
    expect(c.open.mock.calls).toEqual([["m-2"]]);
    expect(c.stop).not.toHaveBeenCalled();
    const again = controls();
    recorder.register(again);
    expect(again.start).not.toHaveBeenCalled();
    expect(again.open).not.toHaveBeenCalled();
  });

  it("goes straight to a registered screen and stops when it unregisters", () => {
    const recorder = createMeetingRecorder();
    const c = controls();
    const unregister = recorder.register(c);
    recorder.requestStart();
    recorder.requestStop();
    recorder.requestOpen("m-3");
    expect([c.start.mock.calls.length, c.stop.mock.calls.length, c.open.mock.calls]).toEqual([1, 1, [["m-3"]]]);
    unregister();
    recorder.requestStart();
    expect(c.start).toHaveBeenCalledTimes(1);
  });

  it("an old screen's unregister leaves a newer registration in place", () => {
    const recorder = createMeetingRecorder();
    const old = recorder.register(controls());
    const fresh = controls();
    recorder.register(fresh);
    old();
    recorder.requestStop();
    expect(fresh.stop).toHaveBeenCalledTimes(1);
  });

  it("reports phase changes once, with the capture's start time", () => {
    let now = 1000;
    const recorder = createMeetingRecorder(() => now);
    const seen = vi.fn();
    recorder.subscribe(seen);
    recorder.reportState("idle");
    expect(seen).not.toHaveBeenCalled();
    recorder.reportState("capturing");
    now = 5000;
    recorder.reportState("capturing");
    expect(recorder.getState()).toEqual({ state: "capturing", startedAt: 1000 });
    recorder.reportState("transcribing");
    expect(recorder.getState()).toEqual({ state: "transcribing", startedAt: null });
    expect(seen).toHaveBeenCalledTimes(2);
  });

  it("re-renders components through its hook", () => {
    const recorder = createMeetingRecorder(() => 42);
    function Probe() {
      const s = useMeetingState(recorder);
      return <output>{`${s.state} ${s.startedAt}`}</output>;
    }
    render(<Probe />);
    expect(screen.getByRole("status").textContent).toBe("idle null");
    act(() => recorder.reportState("capturing"));
    expect(screen.getByRole("status").textContent).toBe("capturing 42");
  });
});
