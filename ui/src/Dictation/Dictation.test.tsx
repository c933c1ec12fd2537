import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { useState } from "react";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import Dictation, { COPIED_MS, REDO_DONE_MS, REDO_FAILED_MS, type DictationProps } from "./Dictation";
import { DictationContext, type DictationContextValue } from "./DictationContext";
import type { HistoryEntry } from "./history";
import type { PipelineState } from "./pipeline";

const NOW = new Date(2026, 11, 12, 15, 7, 0);
const at = (days: number, hour = 10) =>
  new Date(NOW.getFullYear(), NOW.getMonth(), NOW.getDate() + days, hour, 0).toISOString();
const entry = (text: string, time: string, more: Partial<HistoryEntry> = {}): HistoryEntry => ({
  time,
  display_time: "",
  text,
  ...more,
});

const HISTORY: HistoryEntry[] = [
  entry("hello from today", at(0, 14), { language: "en-US", app: "Slack", style: "casual", audio_path: "/a/1.wav" }),
  entry("second today", at(0, 9), { language: "fr" }),
  entry("from yesterday", at(-1)),
  entry("older one", at(-3), { language: "EN" }),
];

let bridge: FakeBridge;
let clipboardText: string[];
let clipboardFails: boolean;

beforeEach(() => {
  vi.useFakeTimers({ now: NOW, toFake: ["Date"] });
  bridge = installFakeBridge({ label: "main" });
  clipboardText = [];
  clipboardFails = false;
  Object.defineProperty(navigator, "clipboard", {
    configurable: true,
    value: {
      writeText: async (t: string) => {
        if (clipboardFails) throw new Error("denied");
        clipboardText.push(t);
      },
    },
  });
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  bridge.uninstall();
});

// The screen with the shell's parts it talks to (through the dictation context): the last-paste flag and
// the pipeline state.
function Harness({
  initialPaste,
  state,
  active,
  ...shell
}: Partial<DictationContextValue> & DictationProps & { initialPaste?: boolean; state?: PipelineState }) {
  const [paste, setPaste] = useState(initialPaste ?? false);
  const value: DictationContextValue = {
    lastPasteSucceeded: paste,
    lastPastePress: paste ? 7 : null,
    onClearLastPaste: () => setPaste(false),
    history: HISTORY,
    pipelineState: state ?? "idle",
    hotkey: "Control+Shift+Space",
    email: "ada@example.org",
    processingEnabled: false,
    onProcessingEnabledChange: () => {},
    translateToEn: false,
    onTranslateToEnChange: () => {},
    onChangeKey: () => {},
    ...shell,
  };
  return (
    <DictationContext.Provider value={value}>
      <Dictation active={active} />
    </DictationContext.Provider>
  );
}

const row = (i: number) => screen.getAllByTestId("dictation-entry")[i]!;
const entries = () => screen.queryAllByTestId("dictation-entry").map((li) => li.querySelector("p")!.textContent);

describe("the Dictation screen", () => {
  it("shows the key, the switches and the entries in day groups with their detail lines", () => {
    const onKey = vi.fn();
    const onTidy = vi.fn();
    render(<Harness onChangeKey={onKey} onProcessingEnabledChange={onTidy} translateToEn />);
    expect(screen.getByRole("heading", { name: "Dictation" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Change key" }));
    expect(onKey).toHaveBeenCalled();
    fireEvent.click(screen.getByRole("switch", { name: "Tidy up grammar and filler words" }));
    expect(onTidy).toHaveBeenCalledWith(true);
    expect(screen.getByRole("switch", { name: "Translate to English" }).getAttribute("aria-checked")).toBe("true");

    const groups = screen.getAllByRole("region").filter((r) => r.classList.contains("zdv-dict-group"));
    expect(groups.map((g) => g.getAttribute("aria-label"))).toEqual(["Today", "Yesterday", "Wed, Dec 9"]);
    expect(within(groups[0]!).getByText("3 words, casual style, target: Slack")).toBeTruthy();
    expect(within(groups[0]!).getByText("2 words, French")).toBeTruthy();
    expect(within(groups[0]!).getByText("2:00 PM")).toBeTruthy();
  });

  it("shows the invitation with the key when nothing was dictated", () => {
    render(<Harness history={[]} />);
    expect(screen.getByText(/Nothing dictated yet\. Hold/)).toBeTruthy();
    expect(screen.queryByRole("searchbox")).toBeNull();
    expect(screen.getAllByText("Space").length).toBeGreaterThan(0);
  });

  it("searches without regard to case, and Clear search empties the query and the chips", () => {
    render(<Harness />);
    const search = screen.getByRole("searchbox", { name: "Search dictations" });
    fireEvent.change(search, { target: { value: "HELLO" } });
    expect(entries()).toEqual(["hello from today"]);
    fireEvent.change(search, { target: { value: "nothing like it" } });
    expect(screen.getByText("No dictations match.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Clear search" }));
    expect((search as HTMLInputElement).value).toBe("");
    expect(entries()).toHaveLength(4);
  });

  it("the Filter button shows the chips; an active chip is pressed and counted", () => {
    render(<Harness />);
    expect(screen.queryByRole("button", { name: "Today" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Filter" }));
    const chips = screen.getAllByRole("button", { pressed: false }).map((b) => b.textContent);
    expect(chips).toEqual(["Today", "Last 7 days", "Long", "English", "French"]);
    fireEvent.click(screen.getByRole("button", { name: "Today" }));
    expect(screen.getByRole("button", { name: "Today" }).getAttribute("aria-pressed")).toBe("true");
    expect(entries()).toEqual(["hello from today", "second today"]);
    fireEvent.click(screen.getByRole("button", { name: "English" }));
    expect(entries()).toEqual(["hello from today"]);
    // closing the row keeps it open while chips are active
    fireEvent.click(screen.getByRole("button", { name: "Filter (2)" }));
    expect(screen.getByRole("button", { name: "Today" })).toBeTruthy();
  });

  it("Remove takes an entry out of this list only", () => {
    render(<Harness />);
    const first = row(1);
    fireEvent.click(within(first).getByRole("button", { name: "More actions" }));
    expect(within(first).queryByRole("menuitem", { name: "Play the recording" })).toBeNull(); // no recording
    fireEvent.click(within(first).getByRole("menuitem", { name: "Remove from this list" }));
    expect(entries()).toEqual(["hello from today", "from yesterday", "older one"]);
    // the focus goes to the entry now in its place, and after the last one to the one before it
    expect(document.activeElement).toBe(within(row(1)).getByRole("button", { name: "Copy" }));
    fireEvent.click(within(row(2)).getByRole("button", { name: "More actions" }));
    fireEvent.click(within(row(2)).getByRole("menuitem", { name: "Remove from this list" }));
    expect(entries()).toEqual(["hello from today", "from yesterday"]);
    expect(document.activeElement).toBe(within(row(1)).getByRole("button", { name: "Copy" }));
  });

  it("the menu takes the focus, moves with the arrows, and closes on Escape, Tab and a click outside", () => {
    render(<Harness />);
    const first = row(0);
    const trigger = within(first).getByRole("button", { name: "More actions" });
    fireEvent.click(trigger);
    const menu = screen.getByRole("menu");
    const items = within(menu).getAllByRole("menuitem");
    expect(items.map((i) => i.tabIndex)).toEqual(items.map(() => -1));
    expect(document.activeElement).toBe(items[0]);
    for (const [key, at] of [
      ["ArrowDown", 1],
      ["ArrowDown", 0],
      ["ArrowUp", items.length - 1],
      ["Home", 0],
      ["End", items.length - 1],
    ] as const) {
      fireEvent.keyDown(document.activeElement!, { key });
      expect(document.activeElement, key).toBe(items[at]);
    }
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(screen.queryByRole("menu")).toBeNull();
    expect(document.activeElement).toBe(trigger);
    fireEvent.click(trigger);
    fireEvent.keyDown(document.activeElement!, { key: "Tab" });
    expect(screen.queryByRole("menu")).toBeNull();
    expect(document.activeElement).toBe(trigger);
    fireEvent.click(within(first).getByRole("button", { name: "More actions" }));
    fireEvent.mouseDown(document.body);
    expect(screen.queryByRole("menu")).toBeNull();
  });

  it("Play opens the recording, and logs a failure", async () => {
    const err = vi.spyOn(console, "error").mockImplementation(() => {});
    bridge.handle("open_dictation_audio", () => {
      throw "Could not open file: gone";
    });
    render(<Harness />);
    const first = row(0);
    fireEvent.click(within(first).getByRole("button", { name: "More actions" }));
    fireEvent.click(within(first).getByRole("menuitem", { name: "Play the recording" }));
    await waitFor(() => expect(err).toHaveBeenCalledWith("[ovik] play audio failed:", "Could not open file: gone"));
    expect(bridge.calls.find((c) => c.cmd === "open_dictation_audio")?.args).toEqual({ audioPath: "/a/1.wav" });
  });

  it("Copy writes the text and reads Copied for a while; a later copy takes the label over", async () => {
    vi.useFakeTimers({ now: NOW });
    render(<Harness />);
    const a = row(0);
    const b = row(1);
    await act(async () => fireEvent.click(within(a).getByRole("button", { name: "Copy" })));
    expect(clipboardText).toEqual(["hello from today"]);
    expect(within(a).getByRole("button", { name: "Copied" })).toBeTruthy();
    await act(async () => fireEvent.click(within(b).getByRole("button", { name: "Copy" })));
    expect(within(a).getByRole("button", { name: "Copy" })).toBeTruthy();
    expect(within(b).getByRole("button", { name: "Copied" })).toBeTruthy();
    act(() => vi.advanceTimersByTime(COPIED_MS));
    expect(within(b).getByRole("button", { name: "Copy" })).toBeTruthy();
    clipboardFails = true;
    await act(async () => fireEvent.click(within(a).getByRole("button", { name: "Copy" })));
    expect(within(a).getByRole("button", { name: "Copy" })).toBeTruthy();
  });

  it("Redo undoes the last paste once, shows the result and lets it go", async () => {
    vi.useFakeTimers({ now: NOW });
    bridge.handle("restore_foreground_window", () => null);
    bridge.handle("send_undo_keystroke", () => null);
    render(<Harness initialPaste />);
    const newest = row(0);
    expect(screen.getAllByRole("button", { name: "Redo" })).toHaveLength(1);
    fireEvent.click(within(newest).getByRole("button", { name: "Redo" }));
    expect(screen.queryByRole("button", { name: "Redo" })).toBeNull();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(80);
    });
    expect(bridge.calls.map((c) => c.cmd).filter((c) => !c.startsWith("plugin:"))).toEqual([
      "restore_foreground_window",
      "send_undo_keystroke",
    ]);
    // the window of the press whose text was pasted, not the newest press's
    expect(bridge.calls.find((c) => c.cmd === "restore_foreground_window")?.args).toEqual({ press: 7 });
    const status = screen.getAllByRole("status")[0]!;
    expect(status.textContent).toBe("The last paste was undone. Hold ControlShiftSpace and say it again.");
    expect(screen.queryByRole("button", { name: "Redo" })).toBeNull();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(REDO_DONE_MS);
    });
    expect(status.textContent).toBe("");
  });

  it.each([
    ["a terminal in front", "send_undo_keystroke", "Undo is not sent to a terminal window, where Control+Z would suspend the running program"],
    ["the window gone", "restore_foreground_window", "The window that was in front when the dictation began is no longer open."],
  ])("a failed Redo says why nothing was sent: %s", async (_what, failing, reason) => {
    vi.useFakeTimers({ now: NOW });
    vi.spyOn(console, "error").mockImplementation(() => {});
    bridge.handle("restore_foreground_window", () => null);
    bridge.handle("send_undo_keystroke", () => null);
    bridge.handle(failing, () => {
      throw reason;
    });
    render(<Harness initialPaste />);
    fireEvent.click(screen.getByRole("button", { name: "Redo" }));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(80);
    });
    const status = screen.getAllByRole("status")[0]!;
    const sentence = reason.replace(/\.$/, "");
    expect(status.textContent).toContain(`The last paste could not be undone. ${sentence}. Delete it where it was typed`);
  });

  it("a failed Redo says so for six seconds", async () => {
    vi.useFakeTimers({ now: NOW });
    const err = vi.spyOn(console, "error").mockImplementation(() => {});
    bridge.handle("restore_foreground_window", () => null);
    bridge.handle("send_undo_keystroke", () => {
      throw "Accessibility permission is required.";
    });
    render(<Harness initialPaste />);
    fireEvent.click(screen.getByRole("button", { name: "Redo" }));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(80);
    });
    const status = screen.getAllByRole("status")[0]!;
    // with the reason the back end gave, between the two sentences
    expect(status.textContent).toMatch(
      /^The last paste could not be undone\. Accessibility permission is required\. Delete it where it was typed, then hold/,
    );
    expect(err).toHaveBeenCalledWith("[redictate] failed:", "Accessibility permission is required.");
    await act(async () => {
      await vi.advanceTimersByTimeAsync(REDO_DONE_MS);
    });
    expect(status.textContent).not.toBe("");
    await act(async () => {
      await vi.advanceTimersByTimeAsync(REDO_FAILED_MS - REDO_DONE_MS);
    });
    expect(status.textContent).toBe("");
  });

  it("Redo brings back the window of the press whose paste it undoes", async () => {
    vi.useFakeTimers({ now: NOW });
    bridge.handle("restore_foreground_window", () => null);
    bridge.handle("send_undo_keystroke", () => null);
    // the press that pasted last, while a newer one that pasted nothing was the newest
    render(<Harness initialPaste lastPastePress={4} />);
    fireEvent.click(screen.getByRole("button", { name: "Redo" }));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(80);
    });
    expect(bridge.calls.filter((c) => c.cmd === "restore_foreground_window").map((c) => c.args)).toEqual([{ press: 4 }]);
    expect(bridge.calls.map((c) => c.cmd)).toContain("send_undo_keystroke");
  });

  it("offers Redo only while idle after a successful paste", () => {
    const { rerender } = render(<Harness initialPaste state="recording" />);
    expect(screen.queryByRole("button", { name: "Redo" })).toBeNull();
    rerender(<Harness initialPaste state="idle" />);
    expect(screen.getByRole("button", { name: "Redo" })).toBeTruthy();
  });

  it("Control+F and Command+F go to the search field while the view is active", () => {
    const { rerender } = render(<Harness active />);
    const search = screen.getByRole("searchbox");
    const ev = new KeyboardEvent("keydown", { key: "f", ctrlKey: true, cancelable: true });
    window.dispatchEvent(ev);
    expect(ev.defaultPrevented).toBe(true);
    expect(document.activeElement).toBe(search);
    search.blur();
    rerender(<Harness active={false} />);
    const other = new KeyboardEvent("keydown", { key: "F", metaKey: true, cancelable: true });
    window.dispatchEvent(other);
    expect(other.defaultPrevented).toBe(false);
    expect(document.activeElement).not.toBe(search);
  });

  it("without the active flag, a view hidden by the shell leaves the keys alone", () => {
    render(
      <section inert aria-hidden>
        <Harness />
      </section>,
    );
    const ev = new KeyboardEvent("keydown", { key: "f", ctrlKey: true, cancelable: true });
    window.dispatchEvent(ev);
    expect(ev.defaultPrevented).toBe(false);
  });
});
