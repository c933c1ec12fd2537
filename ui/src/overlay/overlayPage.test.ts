import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { screen, waitFor } from "@testing-library/react";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { barHeight, levelOf, mountOverlay } from "./overlayPage";

let bridge: FakeBridge;

beforeEach(() => {
  bridge = installFakeBridge({ label: "overlay" });
});
const unmounts: (() => void)[] = [];
afterEach(() => {
  unmounts.splice(0).forEach((u) => u());
  document.body.replaceChildren();
  vi.useRealTimers();
  bridge.uninstall();
});

async function mount() {
  const container = document.body.appendChild(document.createElement("div"));
  const unmount = mountOverlay(container);
  unmounts.push(unmount);
  await waitFor(() => expect(bridge.isReady).toBe(true));
  return { container, unmount };
}
const send = (event: string, payload: unknown) => bridge.emit(event, payload);
const act = (f: () => void) => f();
const bars = () => [...document.querySelectorAll<HTMLElement>(".zdv-overlay-bar")].map((b) => b.style.height);
const pill = () => document.querySelector(".zdv-overlay-pill");
const said = () => screen.getByRole("status");

describe("the overlay page", () => {
  it("subscribes before it says it is ready, so no early state is lost", async () => {
    bridge.emit("overlay-state", "recording"); // queued by the native side until ready
    await mount();
    await waitFor(() => expect(pill()?.textContent).toBe("Listening"));
    expect(said().textContent).toBe("Listening");
  });

  it.each([
    ["recording", "Listening", "Listening"],
    ["processing", "Writing…", "Writing…"],
    ["done", "Done✓", "Done"],
    ["error", "Could not paste", "Could not paste"],
    // what ended a recording early: the time limit (still being written out), a microphone that stopped
    ["limit", "Stopped at 2 min", "Stopped at 2 min"],
    ["mic-error", "Microphone stopped", "Microphone stopped"],
  ])("shows %s as %j beside the brand mark, and says %j", async (state, text, spoken) => {
    await mount();
    send("overlay-state", state);
    expect(pill()?.textContent).toBe(text);
    expect(pill()?.classList.contains(`is-${state}`)).toBe(true);
    expect(pill()?.querySelector("svg")?.getAttribute("width")).toBe("18");
    expect(said().textContent).toBe(spoken);
  });

  it("says each state through one live region that is there, empty, before the first and stays after the last", async () => {
    await mount();
    vi.useFakeTimers();
    const region = said();
    expect(region.textContent).toBe("");
    expect(region.closest("[aria-hidden]")).toBeNull();
    const heard: string[] = [];
    for (const state of ["recording", "processing", "done"]) {
      send("overlay-state", state);
      expect(said()).toBe(region);
      heard.push(region.textContent ?? "");
    }
    act(() => vi.advanceTimersByTime(400));
    expect(pill()).toBeNull();
    expect(said()).toBe(region);
    send("overlay-state", "error");
    heard.push(region.textContent ?? "");
    expect(heard).toEqual(["Listening", "Writing…", "Done", "Could not paste"]);
    // the drawn pill is not read a second time
    expect(pill()?.getAttribute("aria-hidden")).toBe("true");
  });

  it("draws nothing in idle", async () => {
    const { container } = await mount();
    expect(container.textContent).toBe("");
    send("overlay-state", "processing");
    send("overlay-state", "idle");
    expect(pill()).toBeNull();
  });

  it("draws five level bars from the level, and resets the level at a new recording", async () => {
    await mount();
    send("overlay-state", "recording");
    expect(bars()).toEqual(["4px", "4px", "4px", "4px", "4px"]);
    send("overlay-volume", 0.5);
    expect(bars().map((h) => parseFloat(h))).toEqual([7.6, 10.4, 12, 9.2, 7.2].map((h) => expect.closeTo(h, 5)));
    send("overlay-volume", "loud");
    expect(bars()).toEqual(["4px", "4px", "4px", "4px", "4px"]);
    send("overlay-volume", 7);
    expect(parseFloat(bars()[2]!)).toBe(20);
    send("overlay-state", "recording"); // a second recording: only the level resets
    expect(bars()).toEqual(["4px", "4px", "4px", "4px", "4px"]);
    expect(pill()?.textContent).toBe("Listening");
  });

  it("ignores a state it does not know", async () => {
    await mount();
    send("overlay-state", "processing");
    send("overlay-state", "bogus");
    send("overlay-state", 3);
    expect(pill()?.textContent).toBe("Writing…");
  });

  it("shows the time limit with the working dot, and a stopped microphone in the danger colour's class", async () => {
    await mount();
    send("overlay-state", "limit");
    expect(pill()?.querySelector(".zdv-overlay-dot")).not.toBeNull();
    send("overlay-state", "mic-error");
    expect(pill()?.querySelector(".zdv-overlay-dot")).toBeNull();
    expect(pill()?.className).toContain("is-mic-error");
  });

  it("returns to idle 2000 ms after a stopped microphone; never by itself after the time limit", async () => {
    await mount();
    vi.useFakeTimers();
    send("overlay-state", "mic-error");
    act(() => vi.advanceTimersByTime(1999));
    expect(pill()?.textContent).toBe("Microphone stopped");
    act(() => vi.advanceTimersByTime(1));
    expect(pill()).toBeNull();
    send("overlay-state", "limit");
    act(() => vi.advanceTimersByTime(10000));
    expect(pill()?.textContent).toBe("Stopped at 2 min");
  });

  it("returns to idle 400 ms after done and 2000 ms after error; a new state cancels the return", async () => {
    await mount();
    vi.useFakeTimers();
    send("overlay-state", "done");
    act(() => vi.advanceTimersByTime(399));
    expect(pill()?.textContent).toBe("Done✓");
    act(() => vi.advanceTimersByTime(1));
    expect(pill()).toBeNull();

    send("overlay-state", "error");
    act(() => vi.advanceTimersByTime(1999));
    expect(pill()?.textContent).toBe("Could not paste");
    act(() => vi.advanceTimersByTime(1));
    expect(pill()).toBeNull();

    send("overlay-state", "error");
    act(() => vi.advanceTimersByTime(1000));
    send("overlay-state", "recording");
    act(() => vi.advanceTimersByTime(5000));
    expect(pill()?.textContent).toBe("Listening");
  });

  it("ends its subscriptions when it goes away", async () => {
    const { unmount } = await mount();
    expect(bridge.subscriptions.size).toBe(2);
    unmount();
    await waitFor(() => expect(bridge.subscriptions.size).toBe(0));
  });
});

describe("levels", () => {
  it.each([
    [0.5, 0.5],
    [-1, 0],
    [2, 1],
    [Number.NaN, 0],
    [Number.POSITIVE_INFINITY, 0],
    ["0.5", 0],
    [null, 0],
  ])("%j is taken as %d", (payload, level) => expect(levelOf(payload)).toBe(level));

  it("a bar is 4 + 16 × weight × level pixels", () => {
    expect(barHeight(0.45, 0.5)).toBeCloseTo(7.6);
    expect(barHeight(1, 1)).toBe(20);
  });
});
