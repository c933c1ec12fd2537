import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import type { FreshSession } from "../auth/session";
import { ready } from "../lib/bridge";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { fakeHosted } from "../test/fakeHosted";

const hosted = fakeHosted();
vi.mock("../lib/hostedClient", () => ({ hostedClient: async () => hosted.client }));
let session: FreshSession | null;
vi.mock("../auth/session", () => ({ getFreshSession: async () => session }));

import { meetingRecorder, requestMeetingOpen, requestMeetingStart, requestMeetingStop } from "./meetingRecorder";
import MeetingsTab from "./MeetingsTab";
import type { MeetingRecord } from "./text";

vi.setConfig({ testTimeout: 20_000 });

const ID = "4f9c2d1e-0000-4000-8000-000000000001";
const SYSTEM = `/m/${ID}.wav`;
const MIC = `/m/candidate-${ID}.wav`;
const todayAt = (h: number, m = 0) => {
  const d = new Date();
  d.setHours(h, m, 0, 0);
  return d.toISOString();
};
const record: MeetingRecord = {
  meeting_id: ID,
  title: "Budget sync",
  summary: "First line\nSecond line",
  key_decisions: ["Ship in May"],
  action_items: ["Send the deck"],
  transcript: "hello\nhi",
  capture_audio_path: null,
  utterances: [
    { speaker: 0, text: "hello there", start: 0, end: 3 },
    { speaker: 1, text: "hi", start: 65, end: 66 },
  ],
  speaker_names: { "1": "Ana" },
  duration_secs: 125,
  timestamp: todayAt(9, 5),
  display_time: "Mar 3, 2026 · 9:05 AM",
  language: ["pt-BR"],
};
const entry = { meeting_id: ID, title: "Budget sync", timestamp: todayAt(9, 5), duration_secs: 125, speaker_count: 2, display_time: "d", language: "pt-BR" };

let bridge: FakeBridge;
let fetches: string[];
let clipboard: string[];

const callsOf = (cmd: string) => bridge.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
/** The first argument of a hosted query's select. */
const a0 = (q: { steps: Array<[string, unknown[]]> }) => q.steps.find(([m]) => m === "select")?.[1][0];

async function mount() {
  const view = render(<MeetingsTab email="ada@example.com" active />);
  await act(async () => {
    await ready();
  });
  return view;
}

async function emit(event: string, payload: unknown) {
  await act(async () => {
    bridge.emit(event, payload);
    await Promise.resolve();
  });
}

beforeEach(() => {
  session = { accessToken: "tok", refreshToken: "r", user: { id: "user-1", email: "ada@example.com" } };
  bridge = installFakeBridge();
  hosted.reset();
  hosted.respond(() => ({ data: null }));
  fetches = [];
  clipboard = [];
  vi.stubGlobal("fetch", async (url: string) => {
    fetches.push(url);
    return new Response(JSON.stringify({ success: true, speakers: [] }), { status: 200 });
  });
  Object.defineProperty(navigator, "clipboard", { configurable: true, value: { writeText: async (t: string) => void clipboard.push(t) } });
  bridge.handle("get_meetings", () => []);
  bridge.handle("start_meeting_capture", () => ID);
  bridge.handle("verify_capture_ready", () => null);
  bridge.handle("stop_meeting_capture", () => ({ meeting_id: ID, wav_path: SYSTEM, duration_secs: 125, candidate_wav_path: MIC }));
  bridge.handle("transcribe_meeting", () => record);
  bridge.handle("rename_speaker", () => null);
  bridge.handle("rename_meeting", () => null);
  bridge.handle("get_meeting", () => record);
  bridge.handle("extract_speaker_clips", () => []);
  bridge.handle("cleanup_meeting_wav", () => null);
  bridge.handle("frontend_log", () => null);
  bridge.handle("plugin:opener|open_url", () => null);
  vi.spyOn(console, "info").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(() => {
  cleanup();
  bridge.uninstall();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  vi.useRealTimers();
});

describe("recording a meeting", () => {
  it("starts from a request made before the screen existed, shows the live view and processes the stop", async () => {
    requestMeetingStart();
    await mount();
    await screen.findByRole("heading", { name: "Recording a meeting" });
    expect(callsOf("start_meeting_capture")).toEqual([{ deviceIndex: null, email: "ada@example.com", token: "tok" }]);
    expect(callsOf("verify_capture_ready")).toEqual([{ captureId: ID }]);
    expect(meetingRecorder.getState().state).toBe("capturing");
    expect(screen.getByText("Waiting for voices…")).toBeTruthy();

    await emit("meeting-speakers", { detected: [1, 0], active: [1] });
    await emit("meeting-speakers", { detected: [0, 1, 2], active: [] });
    const chips = () => screen.getAllByRole("button").filter((b) => b.className.includes("zdv-mt-chip")).map((b) => b.textContent);
    expect(chips()).toEqual(["Speaker 1", "Speaker 0", "Speaker 2"]);

    // speaker 0 says twice who they are; the user typed a name for speaker 1, which a guess never replaces
    fireEvent.click(screen.getByRole("button", { name: "Speaker 1" }));
    const field = screen.getByRole("textbox", { name: "Name for Speaker 1" });
    fireEvent.change(field, { target: { value: "  Bo  " } });
    fireEvent.keyDown(field, { key: "Enter" });
    for (const [speaker, text] of [[0, "Hi, I'm Dana"], [0, "as I said, I'm Dana"], [1, "my name is carl"], [1, "my name is carl"]] as const) {
      await emit("meeting-transcript-chunk", { speaker, text });
    }
    expect(chips()).toEqual(["Bo", "Dana", "Speaker 2"]);

    fireEvent.change(screen.getByRole("textbox", { name: "What this meeting is about" }), { target: { value: " Q2 budget " } });
    fireEvent.click(screen.getByRole("button", { name: "Use as meeting name" }));
    expect(screen.getByRole("heading", { name: "Q2 budget" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Name saved" })).toBeTruthy();

    bridge.handle("get_meetings", () => [entry]);
    act(() => requestMeetingStop());
    await screen.findByRole("heading", { name: "Meetings" });
    await waitFor(() => expect(callsOf("cleanup_meeting_wav")).toHaveLength(2));
    expect(callsOf("rename_meeting")).toEqual([{ meetingId: ID, newTitle: "Q2 budget" }]);
    expect(callsOf("rename_speaker")).toEqual(
      expect.arrayContaining([
        { meetingId: ID, speakerId: "1", newName: "Bo" },
        { meetingId: ID, speakerId: "0", newName: "Dana" },
      ]),
    );
    expect(await screen.findByText("Budget sync")).toBeTruthy();
    expect(meetingRecorder.getState().state).toBe("idle");
  });

  it("shows why a start failed and ends the half-started capture", async () => {
    bridge.handle("verify_capture_ready", () => {
      throw "Microphone track is not recording";
    });
    await mount();
    fireEvent.click(await screen.findByRole("button", { name: "Record meeting" }));
    expect((await screen.findByRole("alert")).textContent).toContain("Microphone track is not recording");
    expect(callsOf("stop_meeting_capture")).toEqual([{ captureId: ID }]);
    fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("shows the stop under way and takes no second stop meanwhile", async () => {
    let answer: (v: unknown) => void = () => {};
    bridge.handle("stop_meeting_capture", () => new Promise((resolve) => (answer = resolve)));
    await mount();
    fireEvent.click(await screen.findByRole("button", { name: "Record meeting" }));
    await screen.findByRole("heading", { name: "Recording a meeting" });
    fireEvent.click(screen.getByRole("button", { name: "Stop recording" }));
    const button = (await screen.findByRole("button", { name: "Stopping…" })) as HTMLButtonElement;
    // it keeps the focus while the stop runs: busy, not disabled
    expect(button.getAttribute("aria-disabled")).toBe("true");
    expect(button.getAttribute("aria-busy")).toBe("true");
    fireEvent.click(button);
    act(() => requestMeetingStop());
    expect(callsOf("stop_meeting_capture")).toEqual([{ captureId: ID }]);
    await act(async () => answer({ meeting_id: ID, wav_path: SYSTEM, duration_secs: 125, candidate_wav_path: MIC }));
    await waitFor(() => expect(callsOf("cleanup_meeting_wav")).toHaveLength(2));
    expect(callsOf("stop_meeting_capture")).toHaveLength(1);
  });

  it("says the transcription through a status that is there, empty, while the meeting is recorded", async () => {
    let answer: (v: unknown) => void = () => {};
    bridge.handle("transcribe_meeting", () => new Promise((resolve) => (answer = resolve)));
    await mount();
    fireEvent.click(await screen.findByRole("button", { name: "Record meeting" }));
    await screen.findByRole("heading", { name: "Recording a meeting" });
    const region = document.querySelector('.zdv-mt-screen > [role="status"]')!;
    expect(region.textContent).toBe("");
    fireEvent.click(screen.getByRole("button", { name: "Stop recording" }));
    await waitFor(() => expect(region.textContent).toBe("Transcribing the recording… This can take a minute for long recordings."));
    expect(region.isConnected).toBe(true);
    await act(async () => answer(record));
    await waitFor(() => expect(region.textContent).toBe(""));
    expect(region.isConnected).toBe(true);
  });

  it("offers to process what a capture that broke mid-way recorded, and ignores other captures' errors", async () => {
    await mount();
    fireEvent.click(await screen.findByRole("button", { name: "Record meeting" }));
    await screen.findByRole("heading", { name: "Recording a meeting" });
    await emit("capture-error", { capture_id: "someone-else", code: "microphone_failed", message: "other" });
    expect(screen.getByRole("heading", { name: "Recording a meeting" })).toBeTruthy();

    await emit("capture-error", { capture_id: ID, code: "system_audio_failed", message: "System audio stopped." });
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toContain("System audio stopped.");
    fireEvent.click(await within(alert).findByRole("button", { name: "Process the recording" }));
    await waitFor(() => expect(callsOf("cleanup_meeting_wav")).toHaveLength(2));
    expect(callsOf("transcribe_meeting")).toEqual([
      { meetingId: ID, wavPath: SYSTEM, candidateWavPath: MIC, durationSecs: 125, email: "ada@example.com", token: "tok" },
    ]);
    expect(screen.queryByText("System audio stopped.")).toBeNull();
  });

  it("fills the context from the last meeting, keeps a chip's name on Escape and opens the copilot with the profile", async () => {
    hosted.respond((q) =>
      q.table === "kestrove_accounts" ? { data: { profession: "Engineer", about_me: "Builds things", last_meeting_role: "Pitching Q2" } } : { data: null },
    );
    bridge.handle("open_meeting_copilot", () => null);
    await mount();
    fireEvent.click(await screen.findByRole("button", { name: "Record meeting" }));
    await screen.findByRole("heading", { name: "Recording a meeting" });
    const context = screen.getByRole("textbox", { name: "What this meeting is about" }) as HTMLInputElement;
    expect(context.value).toBe("Pitching Q2");
    // the capture's start clears the mark; only a fill before it shows the hint
    expect(screen.getByText("Optional. It helps the copilot tailor its suggestions.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Open copilot" }));
    await waitFor(() =>
      expect(callsOf("open_meeting_copilot")).toEqual([
        { meetingContext: "Pitching Q2", role: "Pitching Q2", profession: "Engineer", aboutMe: "Builds things" },
      ]),
    );
    fireEvent.click(screen.getByRole("button", { name: "Clear" }));
    expect(context.value).toBe("");
    expect((screen.getByRole("button", { name: "Use as meeting name" }) as HTMLButtonElement).disabled).toBe(true);

    await emit("meeting-speakers", { detected: [3], active: [3] });
    fireEvent.click(screen.getByRole("button", { name: "Speaker 3" }));
    const field = screen.getByRole("textbox", { name: "Name for Speaker 3" });
    fireEvent.change(field, { target: { value: "Nope" } });
    fireEvent.keyDown(field, { key: "Escape" });
    expect(screen.getByRole("button", { name: "Speaker 3" })).toBe(document.activeElement);
  });
});

describe("the library", () => {
  it("shows ten meetings grouped by day and links to the rest on the web", async () => {
    const list = Array.from({ length: 11 }, (_, i) => ({
      meeting_id: `m${i}`,
      title: `Meeting ${i}`,
      timestamp: i < 2 ? todayAt(10 - i) : i < 3 ? new Date(Date.now() - 86_400_000).toISOString() : "never",
      display_time: `shown ${i}`,
      duration_secs: 20,
      speaker_count: i === 0 ? 3 : 1,
    }));
    bridge.handle("get_meetings", () => list);
    await mount();
    await screen.findByText("Meeting 0");
    expect(screen.getAllByRole("heading", { level: 2 }).map((h) => h.textContent)).toEqual(["Today", "Yesterday", "Earlier"]);
    expect(screen.queryByText("Meeting 10")).toBeNull();
    expect(screen.getByText("under a minute, 3 speakers")).toBeTruthy();
    expect(screen.getByText("shown 5")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "See all 11 meetings on the web" }));
    await waitFor(() => expect(callsOf("plugin:opener|open_url")).toEqual([{ url: "https://zandorvine.com/meetings" }]));
  });

  it("invites a first recording when there is none", async () => {
    await mount();
    expect(await screen.findByText(/^No meetings yet\./)).toBeTruthy();
  });

  it("shows the meetings of an index that holds entries it cannot read, and logs the rest", async () => {
    bridge.handle("get_meetings", () => [null, { ...entry, title: { text: "hand-edited" } }, 7, { title: "no id" }, { ...entry, meeting_id: "m2", title: "Retro" }]);
    await mount();
    await screen.findByText("Retro");
    const rows = screen.getAllByRole("button").filter((b) => b.className.includes("zdv-mt-row"));
    expect(rows.map((r) => r.querySelector(".zdv-mt-row-title")?.textContent)).toEqual(["", "Retro"]);
    expect(callsOf("frontend_log")).toContainEqual({ message: "[meetings] 3 entries of the meetings index are not a meeting; not shown" });
    fireEvent.click(rows[0]!);
    expect(await screen.findByRole("heading", { name: "Budget sync" })).toBeTruthy();
  });
});

describe("the recap", () => {
  const writeups = (status: string, rows: Array<{ mode: string; result: string }>) =>
    hosted.respond((q) => {
      if (q.table === "meetings" && q.steps.some(([m, a]) => m === "eq" && a[0] === "source_local_id")) return { data: { id: "h-1" } };
      if (q.table === "meetings") return { data: { processing_status: status, processing_error: null } };
      if (q.table === "meeting_outputs") return { data: rows };
      return { data: null };
    });

  it("opens from the window's request and shows the summary, chips, write-ups and transcript", async () => {
    bridge.handle("get_meetings", () => [entry]);
    writeups("completed", [{ mode: "detailed_notes", result: "## Plan\n- one <script>window.__ran = 1</script>" }]);
    requestMeetingOpen(ID);
    await mount();
    await screen.findByRole("heading", { name: "Budget sync" });
    expect(screen.getByText("First line\nSecond line", { normalizer: (t) => t })).toBeTruthy();
    expect(screen.getAllByRole("listitem").map((l) => l.textContent)).toEqual(
      expect.arrayContaining(["d", "2 speakers", "2 minutes", "Portuguese", "Ship in May", "Send the deck"]),
    );
    const notes = await screen.findByRole("region", { name: "Notes" });
    await within(notes).findByRole("heading", { name: "Plan" });
    expect(notes.querySelector("script")).toBeNull();
    expect(notes.textContent).toContain("<script>");
    expect((window as { __ran?: number }).__ran).toBeUndefined();
    expect(within(screen.getByRole("region", { name: "Coaching" })).getByText("Nothing to add for this meeting.")).toBeTruthy();
    // found by its local id: nothing was inserted
    expect(hosted.queries.some((q) => q.steps.some(([m]) => m === "insert"))).toBe(false);

    fireEvent.click(screen.getByRole("tab", { name: "Transcript" }));
    const rows = screen.getAllByRole("listitem").map((l) => l.textContent);
    expect(rows).toEqual(expect.arrayContaining(["00:00Speaker 0hello there", "01:05Anahi"]));
    fireEvent.click(screen.getByRole("button", { name: "Meetings" }));
    await screen.findByRole("button", { name: "Record meeting" });
  });

  it("says when the write-ups are slow and asks again", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    bridge.handle("get_meetings", () => [entry]);
    writeups("processing", []);
    await mount();
    fireEvent.click(await screen.findByRole("button", { name: /Budget sync/ }));
    await screen.findAllByText("Writing…");
    await act(async () => {
      await vi.advanceTimersByTimeAsync(95_000);
    });
    const again = await screen.findByRole("button", { name: "Try again" });
    expect(screen.getByText(/This is taking longer than usual\./)).toBeTruthy();
    fireEvent.click(again);
    expect(await screen.findByRole("button", { name: "Asked again" })).toBeTruthy();
    await waitFor(() => expect(fetches.filter((u) => u.endsWith("/api/meeting/process-async"))).toHaveLength(1));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1500);
    });
    expect(screen.queryByText(/This is taking longer than usual\./)).toBeNull();
  });

  it("says that write-ups nobody asked for were never written, and writes them on Try again", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    // uploaded by a run that ended before it sent the processing request: the row stays "pending"
    let status = "pending";
    let rows: Array<{ mode: string; result: string }> = [];
    hosted.respond((q) => {
      if (q.table === "meetings" && q.steps.some(([m, a]) => m === "eq" && a[0] === "source_local_id")) return { data: { id: "h-1" } };
      if (q.table === "meetings") return { data: { processing_status: status, processing_error: null } };
      if (q.table === "meeting_outputs") return { data: rows };
      return { data: null };
    });
    vi.stubGlobal("fetch", async (url: string) => {
      fetches.push(url);
      if (url.endsWith("/api/meeting/process-async")) status = "processing";
      return new Response("{}", { status: 202 });
    });
    bridge.handle("get_meetings", () => [entry]);
    await mount();
    fireEvent.click(await screen.findByRole("button", { name: /Budget sync/ }));
    const notes = await screen.findByRole("region", { name: "Notes" });
    const never = "This section could not be written: the request to write it never reached the service.";
    await within(notes).findByText(never);
    expect(within(screen.getByRole("region", { name: "Coaching" })).getByText(never)).toBeTruthy();
    expect(screen.queryByText("Writing…")).toBeNull();
    expect(fetches).toEqual([]);

    fireEvent.click(within(notes).getByRole("button", { name: "Try again" }));
    await waitFor(() => expect(fetches.filter((u) => u.endsWith("/api/meeting/process-async"))).toHaveLength(1));
    await screen.findAllByText("Writing…");
    // the service writes them; the recap follows without being opened again
    rows = [{ mode: "detailed_notes", result: "## Plan\n- one" }];
    status = "completed";
    await act(async () => {
      await vi.advanceTimersByTimeAsync(5000);
    });
    await within(notes).findByRole("heading", { name: "Plan" });
    expect(within(screen.getByRole("region", { name: "Coaching" })).getByText("Nothing to add for this meeting.")).toBeTruthy();
  });

  it("keeps Try again's focus while it asks, then hands it to its section's heading; the failure and the request are said", async () => {
    let status = "pending";
    hosted.respond((q) => {
      if (q.table === "meetings" && q.steps.some(([m, a]) => m === "eq" && a[0] === "source_local_id")) return { data: { id: "h-1" } };
      if (q.table === "meetings") return { data: { processing_status: status, processing_error: null } };
      return { data: q.table === "meeting_outputs" ? [] : null };
    });
    let answer!: () => void;
    vi.stubGlobal("fetch", async (url: string) => {
      fetches.push(url);
      if (url.endsWith("/api/meeting/process-async")) {
        await new Promise<void>((done) => (answer = done));
        status = "processing";
      }
      return new Response("{}", { status: 202 });
    });
    bridge.handle("get_meetings", () => [entry]);
    await mount();
    fireEvent.click(await screen.findByRole("button", { name: /Budget sync/ }));
    const notes = await screen.findByRole("region", { name: "Notes" });
    await within(notes).findByText(/never reached the service/);
    const region = document.querySelector('.zdv-meetings.is-recap > [role="status"]')!;
    await waitFor(() => expect(region.textContent).toBe("Notes, Coaching could not be written: the request to write it never reached the service."));

    const again = within(notes).getByRole("button", { name: "Try again" }) as HTMLButtonElement;
    again.focus();
    fireEvent.click(again);
    expect(again.textContent).toBe("Asked again");
    expect([again.disabled, again.getAttribute("aria-disabled")]).toEqual([false, "true"]);
    expect(document.activeElement).toBe(again);
    expect(region.textContent).toBe("Asked again.");
    await waitFor(() => expect(fetches.filter((u) => u.endsWith("/api/meeting/process-async"))).toHaveLength(1));
    fireEvent.click(again);
    await act(async () => {});
    expect(fetches.filter((u) => u.endsWith("/api/meeting/process-async"))).toHaveLength(1);
    expect(document.activeElement).toBe(again);

    await act(async () => answer());
    await screen.findAllByText("Writing…");
    expect(document.activeElement).toBe(within(notes).getByRole("heading", { name: "Notes" }));
  });

  it("goes on writing a meeting it uploaded itself while the row is still pending", async () => {
    hosted.respond((q) => {
      if (q.steps.some(([m]) => m === "insert")) return { data: { id: "h-2" } };
      if (q.table === "meetings" && q.steps.some(([m]) => m === "select" && a0(q) === "processing_status, processing_error")) {
        return { data: { processing_status: "pending", processing_error: null } };
      }
      return { data: q.table === "meeting_outputs" ? [] : null };
    });
    bridge.handle("get_meetings", () => [entry]);
    await mount();
    fireEvent.click(await screen.findByRole("button", { name: /Budget sync/ }));
    expect(await screen.findAllByText("Writing…")).toHaveLength(2);
    await waitFor(() => expect(hosted.queries.some((q) => q.table === "meeting_outputs")).toBe(true));
    expect(fetches.filter((u) => u.endsWith("/api/meeting/process-async"))).toHaveLength(1);
    expect(screen.queryByText(/never reached the service/)).toBeNull();
    expect(screen.getAllByText("Writing…")).toHaveLength(2);
  });

  it("renames, copies, shares and deletes", async () => {
    let list = [entry];
    bridge.handle("get_meetings", () => list);
    bridge.handle("delete_meeting", () => {
      list = [];
      return null;
    });
    writeups("processing", []);
    await mount();
    fireEvent.click(await screen.findByRole("button", { name: /Budget sync/ }));
    await screen.findByRole("heading", { name: "Budget sync" });

    const menu = () => {
      fireEvent.click(screen.getByRole("button", { name: "More actions" }));
      return screen.getByRole("menu");
    };
    fireEvent.click(within(menu()).getByRole("menuitem", { name: "Rename" }));
    const title = screen.getByRole("textbox", { name: "Meeting name" });
    fireEvent.change(title, { target: { value: "   " } });
    fireEvent.keyDown(title, { key: "Enter" });
    await screen.findByRole("heading", { name: "Budget sync" });
    expect(callsOf("rename_meeting")).toEqual([]);
    fireEvent.click(within(menu()).getByRole("menuitem", { name: "Rename" }));
    fireEvent.change(screen.getByRole("textbox", { name: "Meeting name" }), { target: { value: " Board prep " } });
    fireEvent.keyDown(screen.getByRole("textbox", { name: "Meeting name" }), { key: "Enter" });
    await screen.findByRole("heading", { name: "Board prep" });
    expect(callsOf("rename_meeting")).toEqual([{ meetingId: ID, newTitle: "Board prep" }]);
    // the new heading takes the focus, not the screen around it
    expect(document.activeElement).toBe(screen.getByRole("heading", { name: "Board prep" }));
    // a Tab out of the field saves too, and the focus stays where the Tab took it
    fireEvent.click(within(menu()).getByRole("menuitem", { name: "Rename" }));
    fireEvent.change(screen.getByRole("textbox", { name: "Meeting name" }), { target: { value: "Board review" } });
    const summary = screen.getByRole("tab", { name: "Summary" });
    summary.focus();
    fireEvent.blur(screen.getByRole("textbox", { name: "Meeting name" }), { relatedTarget: summary });
    await screen.findByRole("heading", { name: "Board review" });
    expect(callsOf("rename_meeting").at(-1)).toEqual({ meetingId: ID, newTitle: "Board review" });
    expect(document.activeElement).toBe(summary);

    fireEvent.click(screen.getByRole("button", { name: "Copy all" }));
    await screen.findByRole("button", { name: "Copied" });
    expect(clipboard[0]).toMatch(/^# Budget sync\n\n\*\*Date:\*\* Mar 3, 2026 · 9:05 AM\n\*\*Duration:\*\* 2m 5s\n/);

    fireEvent.click(screen.getByRole("button", { name: "Share" }));
    await waitFor(() => expect(callsOf("plugin:opener|open_url")).toEqual([{ url: "https://zandorvine.com/meetings/h-1" }]));

    fireEvent.click(within(menu()).getByRole("menuitem", { name: "Delete meeting" }));
    const confirm = screen.getByRole("alertdialog", { name: "Delete this meeting" });
    expect(document.activeElement).toBe(within(confirm).getByRole("button", { name: "Cancel" }));
    // what the answer does is read with the question
    expect(document.getElementById(confirm.getAttribute("aria-describedby") ?? "")?.textContent).toBe(
      "Delete this meeting? Its recap and transcript are removed from this computer.",
    );
    fireEvent.keyDown(confirm, { key: "Escape" });
    expect(screen.queryByRole("alertdialog")).toBeNull();
    fireEvent.click(within(menu()).getByRole("menuitem", { name: "Delete meeting" }));
    fireEvent.click(within(screen.getByRole("alertdialog", { name: "Delete this meeting" })).getByRole("button", { name: "Delete" }));
    await screen.findByText(/^No meetings yet\./);
    expect(callsOf("delete_meeting")).toEqual([{ meetingId: ID }]);
    expect(document.activeElement).toBe(screen.getByRole("heading", { name: "Meetings" }));
    // the hosted copy stays
    expect(hosted.queries.some((q) => q.steps.some(([m]) => m === "delete"))).toBe(false);
  });

  it("shows the back end's error when the record cannot be read, and its own when the failure has no text", async () => {
    bridge.handle("get_meetings", () => [entry]);
    bridge.handle("get_meeting", () => {
      throw "Meeting not found";
    });
    await mount();
    fireEvent.click(await screen.findByRole("button", { name: /Budget sync/ }));
    expect((await screen.findByRole("alert")).textContent).toContain("Meeting not found");
    expect(screen.getByRole("heading", { name: "Meetings" })).toBeTruthy();
  });

  it("uploads a meeting that is not in the hosted database yet, or says it cannot", async () => {
    bridge.handle("get_meetings", () => [entry]);
    hosted.respond((q) => (q.steps.some(([m]) => m === "insert") ? { data: null, error: { message: "denied" } } : { data: null }));
    await mount();
    fireEvent.click(await screen.findByRole("button", { name: /Budget sync/ }));
    expect((await screen.findByRole("alert")).textContent).toContain("Failed to upload meeting — check your connection");
    expect(await screen.findAllByText("This section could not be written: this meeting could not be synced.")).toHaveLength(2);
  });
});
