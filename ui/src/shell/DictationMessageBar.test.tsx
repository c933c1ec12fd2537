import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useEffect, useState } from "react";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { createDictationPipeline, type DictationMessage } from "../Dictation/pipeline";
import { DictationMessageBar } from "./DictationMessageBar";
import { ViewLayer } from "./ViewLayer";

vi.mock("../lib/hostedClient", () => ({ hostedClient: async () => ({}) }));

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge({ label: "main" });
  for (const cmd of [
    "start_recording",
    "abort_recording",
    "append_history",
    "restore_foreground_window",
    "paste_text",
    "notify_overlay",
    "frontend_log",
    "discard_dictation_audio",
  ]) {
    bridge.handle(cmd, () => null);
  }
  bridge.handle("get_last_foreground_app", () => "gedit");
  bridge.handle("stop_and_transcribe", () => {
    throw "Could not connect to server — check your connection";
  });
  bridge.handle("take_failed_dictation_audio", () => "/rec/kept.wav");
  bridge.handle("retry_dictation_audio", () => ({ text: "go forward ten meters", language: "en" }));
});
afterEach(() => {
  cleanup();
  bridge.uninstall();
});

// The main area as the shell builds it: a layer for each screen visited, those of the feature screens
// first, the workspace's last; only the layer shown is active, the others stay mounted, inert.
type Layer = { label: string; heading?: string; active?: boolean };
const DICTATION_ONLY: Layer[] = [{ label: "Dictation", heading: "Dictation", active: true }, { label: "Workspace" }];

// The main window's pairing of the real pipeline and the bar, as the shell holds it.
function Harness({ layers = DICTATION_ONLY }: { layers?: Layer[] }) {
  const [message, setMessage] = useState<DictationMessage | null>(null);
  useEffect(
    () =>
      createDictationPipeline({
        onStateChange: () => {},
        onTranscript: () => {},
        onPasteSucceeded: () => {},
        onMessage: setMessage,
        getProcessingOptions: () => ({ style: "spoken", translateToEn: false }),
        getSession: async () => ({ accessToken: "t", refreshToken: "r", user: { id: "u", email: "u@example.org" } }),
      }),
    [],
  );
  return (
    <>
      <DictationMessageBar message={message} onOpenSettings={() => {}} onDismiss={() => setMessage(null)} />
      <main>
        {layers.map(({ label, heading, active = false }) => (
          <ViewLayer key={label} label={label} active={active}>
            {heading && <h1>{heading}</h1>}
          </ViewLayer>
        ))}
      </main>
    </>
  );
}

async function failedDictation(layers?: Layer[]) {
  render(<Harness layers={layers} />);
  await waitFor(() => expect(bridge.subscriptions.size).toBe(3));
  await import("../lib/bridge").then((b) => b.ready());
  bridge.emit("recording-started", { press: 4 });
  bridge.emit("recording-stopped", { press: 4 });
  return screen.findByText("⚠️ Could not connect to server — check your connection");
}

const calls = (cmd: string) => bridge.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

describe("the dictation message bar after a failed transcription", () => {
  it("shows the real error, not a paste failure, and Try again transcribes the kept recording", async () => {
    await failedDictation();
    expect(screen.queryByText(/could not be pasted/)).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    // into the window of the press it was said in
    await waitFor(() => expect(calls("paste_text")).toEqual([{ text: "go forward ten meters", press: 4 }]));
    expect(calls("take_failed_dictation_audio")).toEqual([{ press: 4 }]);
    expect(calls("retry_dictation_audio")[0]).toMatchObject({ audioPath: "/rec/kept.wav", token: "t" });
    expect(screen.queryByText(/Could not connect/)).toBeNull();
    expect(calls("discard_dictation_audio")).toEqual([]);
  });

  it("lets the kept recording go when dismissed", async () => {
    await failedDictation();
    fireEvent.click(screen.getByRole("button", { name: "Dismiss dictation message" }));
    expect(screen.queryByText(/Could not connect/)).toBeNull();
    await waitFor(() => expect(calls("discard_dictation_audio")).toEqual([{ audioPath: "/rec/kept.wav" }]));
    expect(calls("retry_dictation_audio")).toEqual([]);
  });

  // the screen shown after others were visited: their layers, inert, come before its own
  const after: [string, Layer[], string][] = [
    ["Dictation alone", DICTATION_ONLY, "Dictation"],
    ["Home after Dictation", [{ label: "Dictation", heading: "Dictation" }, { label: "Workspace", heading: "Coming up", active: true }], "Coming up"],
    ["Meetings after Dictation", [{ label: "Dictation", heading: "Dictation" }, { label: "Meeting notes", heading: "Meetings", active: true }, { label: "Workspace" }], "Meetings"],
    ["Interviews after Meetings", [{ label: "Meeting notes", heading: "Meetings" }, { label: "Interview practice", heading: "Interviews", active: true }, { label: "Workspace" }], "Interviews"],
    ["Settings after Insights", [{ label: "Communication insights", heading: "Insights" }, { label: "Workspace", heading: "Settings", active: true }], "Settings"],
  ];
  describe.each(after)("on %s", (_, layers, shown) => {
    it.each(["Dismiss dictation message", "Try again"])(
      "moves the focus to the shown view's heading when %s takes the bar away under it",
      async (name) => {
        await failedDictation(layers);
        const button = screen.getByRole("button", { name });
        button.focus();
        fireEvent.click(button);
        await waitFor(() => expect(screen.queryByRole("button", { name })).toBeNull());
        expect(document.activeElement).toBe(screen.getByRole("heading", { name: shown }));
      },
    );
  });

  it("offers no Try again for a message without a kept recording", () => {
    render(
      <DictationMessageBar
        message={{ text: "Nothing heard.", level: "info" }}
        onOpenSettings={() => {}}
        onDismiss={() => {}}
      />,
    );
    expect(screen.getByText("Nothing heard.")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Try again" })).toBeNull();
  });
});
