import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { ready } from "../lib/bridge";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { ACTIVITY_REFUSAL, CHECK_EVERY_MS, FIRST_CHECK_MS, UpdateDialog } from "./UpdateDialog";
import { PROGRESS_EVENT } from "./updater";

const FINISH_FIRST = "Finish recording, interview, or meeting processing before installing or restarting.";
const PLATFORMS_TEXT = "None of the platforms `linux-x86_64-appimage`, `linux-x86_64` was found in the response `platforms` object";

let bridge: FakeBridge;
let rid = 0;

/** The feed's next answers: a version offers a release, null none, { fail } a failure. */
type Answer = string | null | { fail: string };
let answers: Answer[] = [];

function release(version: string, notes = "") {
  rid += 1;
  return { rid, currentVersion: "2.7.1", version, date: null, notes };
}

function cmds(name: string) {
  return bridge.calls.filter((c) => c.cmd === name);
}
function tray(): string[] {
  return cmds("set_tray_update_status").map((c) => String(c.args.status));
}
function logs(): string[] {
  return cmds("frontend_log").map((c) => String(c.args.message));
}

async function flush() {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(0);
  });
}
async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}
async function mount() {
  const view = render(<UpdateDialog />);
  await act(async () => {
    await ready();
  });
  await flush();
  return view;
}
async function trayCheck() {
  await act(async () => {
    bridge.emit("tray-check-updates", null);
  });
  await flush();
}
function dialog() {
  return screen.queryByRole("dialog", { name: "Software update" });
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, "info").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  bridge = installFakeBridge({ label: "main" });
  answers = [];
  rid = 0;
  bridge.handle("plugin:updater|check", () => {
    const a = answers.length > 1 ? answers.shift()! : (answers[0] ?? null);
    if (a === null) return null;
    if (typeof a === "object") throw a.fail;
    return release(a, "Faster start.\nFewer crashes.");
  });
  bridge.handle("plugin:resources|close", () => null);
  bridge.handle("plugin:updater|download", (args) => {
    bridge.emit(PROGRESS_EVENT, { channel: args.channel, event: "Started", data: { contentLength: 1000 } });
    bridge.emit(PROGRESS_EVENT, { channel: args.channel, event: "Progress", data: { chunkLength: 1000 } });
    bridge.emit(PROGRESS_EVENT, { channel: args.channel, event: "Finished" });
    return null;
  });
  bridge.handle("plugin:updater|install", () => null);
  bridge.handle("plugin:process|restart", () => null);
  bridge.handle("get_capture_activity", () => false);
  bridge.handle("begin_update_install", () => null);
  bridge.handle("end_update_install", () => null);
  bridge.handle("set_tray_update_status", () => null);
  bridge.handle("frontend_log", () => null);
});

afterEach(() => {
  cleanup();
  bridge.uninstall();
  vi.useRealTimers();
});

describe("schedule", () => {
  it("checks 10 s after mounting and every 4 hours, quietly when there is nothing new", async () => {
    answers = [null];
    await mount();
    await advance(FIRST_CHECK_MS - 1);
    expect(cmds("plugin:updater|check")).toHaveLength(0);
    await advance(1);
    expect(cmds("plugin:updater|check")).toHaveLength(1);
    expect(tray()).toEqual(["checking", "up_to_date"]);
    expect(dialog()).toBeNull();
    expect(logs()).toContain("[updater] check started (manual=false)");

    // the 4-hour timer runs from mounting, independent of the first check
    await advance(CHECK_EVERY_MS - FIRST_CHECK_MS - 1);
    expect(cmds("plugin:updater|check")).toHaveLength(1);
    await advance(1);
    expect(cmds("plugin:updater|check")).toHaveLength(2);
    await advance(CHECK_EVERY_MS);
    expect(cmds("plugin:updater|check")).toHaveLength(3);
  });

  it("stops everything when unmounted", async () => {
    answers = [null];
    const view = await mount();
    expect(bridge.subscriptions.size).toBe(1);
    view.unmount();
    await advance(CHECK_EVERY_MS * 2);
    expect(cmds("plugin:updater|check")).toHaveLength(0);
    expect(bridge.subscriptions.size).toBe(0);
  });

  it("does nothing outside the application", async () => {
    bridge.uninstall();
    render(<UpdateDialog />);
    await advance(CHECK_EVERY_MS);
    expect(dialog()).toBeNull();
    expect(bridge.calls.filter((c) => c.cmd !== "__zdv_ready")).toHaveLength(0);
  });
});

describe("checks", () => {
  it("a manual check with nothing new says so and hides after 3.2 s", async () => {
    answers = [null];
    let finish: (v: null) => void = () => {};
    bridge.handle("plugin:updater|check", () => new Promise<null>((r) => (finish = r)));
    await mount();
    await trayCheck();
    expect(screen.getByText("Checking for updates")).toBeTruthy();
    expect(screen.getByText("Comparing your version with the latest release.")).toBeTruthy();
    await act(async () => finish(null));
    await flush();
    expect(screen.getByText("You are up to date")).toBeTruthy();
    expect(screen.getByText("This is the latest version of Zandorvine.")).toBeTruthy();
    expect(tray()).toEqual(["checking", "up_to_date"]);
    expect(logs()).toContain("[updater] check started (manual=true)");
    await advance(3199);
    expect(dialog()).not.toBeNull();
    await advance(1);
    expect(dialog()).toBeNull();
  });

  it("shows a newer release with its notes and releases the handle", async () => {
    answers = ["2.8.0"];
    await mount();
    await advance(FIRST_CHECK_MS);
    expect(screen.getByText("Zandorvine 2.8.0 is ready to install")).toBeTruthy();
    expect(screen.getByText("Download it now and restart when you are ready.")).toBeTruthy();
    expect(screen.getByRole("region", { name: "What is new" }).textContent).toContain("Faster start.\nFewer crashes.");
    expect(tray()).toEqual(["checking", "available"]);
    expect(cmds("plugin:resources|close").map((c) => c.args.rid)).toEqual([1]);
    fireEvent.click(screen.getByRole("button", { name: "Later" }));
    expect(dialog()).toBeNull();
  });

  it("a failed automatic check shows the error and hides after 10 s; a manual one stays", async () => {
    answers = [{ fail: "Could not resolve host: updates.example" }];
    await mount();
    await advance(FIRST_CHECK_MS);
    expect(screen.getByText("The update check did not finish")).toBeTruthy();
    expect(screen.getByText("Could not resolve host: updates.example")).toBeTruthy();
    expect(tray()).toEqual(["checking", "error"]);
    expect(logs()).toContain("[updater] check failed: Could not resolve host: updates.example");
    await advance(10_000);
    expect(dialog()).toBeNull();

    await trayCheck();
    expect(screen.getByText("The update check did not finish")).toBeTruthy();
    await advance(60_000);
    expect(dialog()).not.toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    expect(dialog()).toBeNull();
  });

  it("an error without text asks to try again, and Try again checks anew", async () => {
    answers = [{ fail: "" }, null];
    await mount();
    await trayCheck();
    expect(screen.getByText("Try again in a moment.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    await flush();
    expect(screen.getByText("You are up to date")).toBeTruthy();
  });

  it("a release without a package for this platform is unavailable, shown only to a manual check", async () => {
    answers = [{ fail: PLATFORMS_TEXT }];
    await mount();
    await advance(FIRST_CHECK_MS);
    expect(dialog()).toBeNull();
    expect(tray()).toEqual(["checking", "unavailable"]);
    await trayCheck();
    expect(screen.getByText("No compatible release is available yet")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(dialog()).toBeNull();
  });

  it("a check that arrives while one runs is ignored", async () => {
    let finish: (v: null) => void = () => {};
    bridge.handle("plugin:updater|check", () => new Promise<null>((r) => (finish = r)));
    await mount();
    await trayCheck();
    await trayCheck();
    await advance(FIRST_CHECK_MS);
    expect(cmds("plugin:updater|check")).toHaveLength(1);
    await act(async () => finish(null));
    await flush();
    await trayCheck();
    expect(cmds("plugin:updater|check")).toHaveLength(2);
  });

  it("the close button dismisses every state but downloading", async () => {
    answers = ["2.8.0"];
    await mount();
    await trayCheck();
    fireEvent.click(screen.getByRole("button", { name: "Dismiss update notice" }));
    expect(dialog()).toBeNull();
  });

  it("takes the focus, closes on Escape and gives the focus back to what had it", async () => {
    answers = ["2.8.0"];
    render(<button type="button">Elsewhere</button>);
    const before = screen.getByRole("button", { name: "Elsewhere" });
    before.focus();
    await mount();
    await trayCheck();
    expect(dialog()!.contains(document.activeElement)).toBe(true);
    expect(before.closest("[inert]")).not.toBeNull(); // the page behind is out of reach
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(dialog()).toBeNull();
    expect(document.activeElement).toBe(before);
  });
});

describe("install and restart", () => {
  async function offer() {
    answers = ["2.8.0"];
    const view = await mount();
    await trayCheck();
    expect(screen.getByText("Zandorvine 2.8.0 is ready to install")).toBeTruthy();
    return view;
  }
  async function install() {
    fireEvent.click(screen.getByRole("button", { name: "Install update" }));
    await flush();
  }

  it("downloads with progress, installs inside the install flag and offers the restart", async () => {
    let finishDownload: () => void = () => {};
    bridge.handle("plugin:updater|download", (args) => {
      bridge.emit(PROGRESS_EVENT, { channel: args.channel, event: "Started", data: { contentLength: 1000 } });
      bridge.emit(PROGRESS_EVENT, { channel: args.channel, event: "Progress", data: { chunkLength: 254 } });
      bridge.emit(PROGRESS_EVENT, { channel: Number(args.channel) + 100, event: "Progress", data: { chunkLength: 999 } });
      return new Promise<null>((r) => (finishDownload = () => r(null)));
    });
    await offer();
    await install();
    expect(screen.getByText("Downloading the update")).toBeTruthy();
    expect(screen.getByText("25% downloaded.")).toBeTruthy();
    expect(screen.getByRole("progressbar", { name: "Update download" }).getAttribute("aria-valuenow")).toBe("25");
    expect(screen.queryByRole("button", { name: "Dismiss update notice" })).toBeNull();
    // no way out while it downloads: Escape leaves it, and the focus stays inside
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(screen.getByText("Downloading the update")).toBeTruthy();
    expect(dialog()!.contains(document.activeElement)).toBe(true);

    await act(async () => finishDownload());
    await flush();
    expect(screen.getByText("Restart to finish updating to 2.8.0")).toBeTruthy();
    expect(screen.getByText("The update is downloaded and installs when Zandorvine restarts.")).toBeTruthy();
    const order = bridge.calls
      .map((c) => c.cmd)
      .filter((c) =>
        ["get_capture_activity", "plugin:updater|download", "begin_update_install", "plugin:updater|install", "end_update_install"].includes(c),
      );
    expect(order).toEqual([
      "get_capture_activity",
      "plugin:updater|download",
      "begin_update_install",
      "plugin:updater|install",
      "end_update_install",
    ]);
    expect(tray()).toEqual(["checking", "available", "downloading", "ready"]);
    // both the offer's handle and the install's own are released
    expect(cmds("plugin:resources|close").map((c) => c.args.rid)).toEqual([1, 2]);
    // the download's own listener is gone again
    expect([...bridge.subscriptions.values()]).toEqual(["tray-check-updates"]);

    fireEvent.click(screen.getByRole("button", { name: "Restart now" }));
    await flush();
    const tail = bridge.calls.map((c) => c.cmd).slice(-3);
    expect(tail).toContain("begin_update_install");
    expect(bridge.calls.map((c) => c.cmd).lastIndexOf("begin_update_install")).toBeLessThan(
      bridge.calls.map((c) => c.cmd).lastIndexOf("plugin:process|restart"),
    );
    // the flag stays set until the process ends
    expect(cmds("end_update_install")).toHaveLength(1);
  });

  it("an unknown total keeps the starting text and a 6 % bar", async () => {
    let finishDownload: () => void = () => {};
    bridge.handle("plugin:updater|download", (args) => {
      bridge.emit(PROGRESS_EVENT, { channel: args.channel, event: "Started", data: { contentLength: null } });
      bridge.emit(PROGRESS_EVENT, { channel: args.channel, event: "Progress", data: { chunkLength: 5000 } });
      return new Promise<null>((r) => (finishDownload = () => r(null)));
    });
    await offer();
    await install();
    expect(screen.getByText("Starting the download…")).toBeTruthy();
    const bar = screen.getByRole("progressbar", { name: "Update download" });
    expect((bar.firstElementChild as HTMLElement).style.width).toBe("6%");
    await act(async () => finishDownload());
    await flush();
    expect(screen.getByText("Restart to finish updating to 2.8.0")).toBeTruthy();
  });

  it("refuses while something records and downloads nothing", async () => {
    bridge.handle("get_capture_activity", () => true);
    await offer();
    await install();
    expect(screen.getByText(ACTIVITY_REFUSAL)).toBeTruthy();
    expect(cmds("plugin:updater|download")).toHaveLength(0);
    expect(cmds("begin_update_install")).toHaveLength(0);
    expect(tray()).toEqual(["checking", "available", "error"]);
  });

  it("a download that fails while it shows progress leaves the modal for the error, which Dismiss closes", async () => {
    const STALLED = "The download of the update stalled: nothing came for 30 s";
    let failDownload: () => void = () => {};
    bridge.handle("plugin:updater|download", (args) => {
      bridge.emit(PROGRESS_EVENT, { channel: args.channel, event: "Started", data: { contentLength: 1000000 } });
      bridge.emit(PROGRESS_EVENT, { channel: args.channel, event: "Progress", data: { chunkLength: 10000 } });
      return new Promise<null>((_, reject) => (failDownload = () => reject(STALLED)));
    });
    await offer();
    await install();
    expect(screen.getByText("1% downloaded.")).toBeTruthy();
    await act(async () => failDownload());
    await flush();
    expect(screen.queryByText("Downloading the update")).toBeNull();
    expect(screen.getByText(STALLED)).toBeTruthy();
    expect(cmds("begin_update_install")).toHaveLength(0);
    expect(cmds("plugin:resources|close").map((c) => c.args.rid)).toEqual([1, 2]);
    expect(tray().at(-1)).toBe("error");
    fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    await flush();
    expect(dialog()).toBeNull();
  });

  it("a capture that starts during the download stops the install with the back end's text", async () => {
    bridge.deny("begin_update_install", FINISH_FIRST);
    await offer();
    await install();
    expect(screen.getByText(FINISH_FIRST)).toBeTruthy();
    expect(cmds("plugin:updater|install")).toHaveLength(0);
  });

  it("a failed install still clears the install flag", async () => {
    bridge.handle("plugin:updater|install", () => {
      throw "The update's signature does not match the downloaded package";
    });
    await offer();
    await install();
    expect(screen.getByText("The update's signature does not match the downloaded package")).toBeTruthy();
    expect(cmds("end_update_install")).toHaveLength(1);
    expect(tray().at(-1)).toBe("error");
  });

  it("no newer release at install time says up to date", async () => {
    await offer();
    answers = [null];
    await install();
    expect(screen.getByText("You are up to date")).toBeTruthy();
    expect(tray()).toEqual(["checking", "available", "downloading", "up_to_date"]);
    expect(cmds("plugin:updater|download")).toHaveLength(0);
    await advance(3200);
    expect(dialog()).toBeNull();
  });

  it("after an install a check shows ready again without asking the feed; automatic checks stop", async () => {
    await offer();
    await install();
    expect(screen.getByText("Restart to finish updating to 2.8.0")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Later" }));
    expect(dialog()).toBeNull();
    const checks = cmds("plugin:updater|check").length;
    await advance(CHECK_EVERY_MS);
    expect(cmds("plugin:updater|check")).toHaveLength(checks);
    expect(dialog()).toBeNull();
    await trayCheck();
    expect(screen.getByText("Restart to finish updating to 2.8.0")).toBeTruthy();
    expect(cmds("plugin:updater|check")).toHaveLength(checks);
  });

  it("a restart refused because a capture started shows the text and leaves the flag clear", async () => {
    await offer();
    await install();
    bridge.deny("begin_update_install", FINISH_FIRST);
    const ends = cmds("end_update_install").length;
    fireEvent.click(screen.getByRole("button", { name: "Restart now" }));
    await flush();
    expect(screen.getByText(FINISH_FIRST)).toBeTruthy();
    expect(cmds("plugin:process|restart")).toHaveLength(0);
    expect(cmds("end_update_install")).toHaveLength(ends);
    expect(tray().at(-1)).toBe("error");
  });

  it("a failed restart gives the install flag back", async () => {
    await offer();
    await install();
    bridge.deny("plugin:process|restart");
    fireEvent.click(screen.getByRole("button", { name: "Restart now" }));
    await flush();
    expect(screen.getByText("Command plugin:process|restart not allowed by ACL")).toBeTruthy();
    expect(cmds("end_update_install")).toHaveLength(2);
  });

  it("a failure to release the handle is logged, not shown", async () => {
    bridge.deny("plugin:resources|close", "resource id 1 is invalid");
    answers = ["2.8.0"];
    await mount();
    await trayCheck();
    expect(screen.getByText("Zandorvine 2.8.0 is ready to install")).toBeTruthy();
    expect(logs()).toContain("[updater] cleanup failed: resource id 1 is invalid");
  });
});
