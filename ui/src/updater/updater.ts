// The page's side of the shell's updater plugin (see src/shell/updater.hpp): a check answers an update
// handle or null; the handle downloads (progress arrives as events for this window, tagged with the
// download's channel number), installs, and must be closed when it is no longer needed.

import { invokePlugin, listen } from "../lib/bridge";

export const PROGRESS_EVENT = "updater-download-progress";

export type DownloadEvent =
  | { event: "Started"; data: { contentLength: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

interface ProgressMessage {
  channel: number;
  event: DownloadEvent["event"];
  data?: { contentLength?: number | null; chunkLength?: number };
}

export interface UpdateInfo {
  rid: number;
  currentVersion: string;
  version: string;
  date: string | null;
  notes: string;
}

let nextChannel = 1;

function toEvent(m: ProgressMessage): DownloadEvent | null {
  switch (m.event) {
    case "Started":
      return { event: "Started", data: { contentLength: m.data?.contentLength ?? null } };
    case "Progress":
      return { event: "Progress", data: { chunkLength: m.data?.chunkLength ?? 0 } };
    case "Finished":
      return { event: "Finished" };
    default:
      return null;
  }
}

export class Update {
  readonly rid: number;
  readonly currentVersion: string;
  readonly version: string;
  readonly date: string | null;
  readonly notes: string;

  constructor(info: UpdateInfo) {
    this.rid = info.rid;
    this.currentVersion = info.currentVersion;
    this.version = info.version;
    this.date = info.date ?? null;
    this.notes = info.notes ?? "";
  }

  /** Downloads the package; the shell verifies its signature before the promise resolves. */
  async download(onEvent?: (e: DownloadEvent) => void): Promise<void> {
    const channel = nextChannel++;
    const stop = await listen(PROGRESS_EVENT, ({ payload }) => {
      if (!payload || payload.channel !== channel) return;
      const e = toEvent(payload);
      if (e) onEvent?.(e);
    });
    try {
      await invokePlugin("updater", "download", { rid: this.rid, channel });
    } finally {
      stop();
    }
  }

  /** Puts the downloaded package in place of the program; it runs after a restart. */
  install(): Promise<void> {
    return invokePlugin<void>("updater", "install", { rid: this.rid });
  }

  /** Releases the handle and anything downloaded for it. */
  close(): Promise<void> {
    return invokePlugin<void>("resources", "close", { rid: this.rid });
  }
}

/** Asks the release feed; null when there is no newer release. Fails with the updater's text. */
export async function check(): Promise<Update | null> {
  const info = await invokePlugin<UpdateInfo | null>("updater", "check", {});
  return info ? new Update(info) : null;
}

/** Ends this process and starts the program anew. */
export function relaunch(): Promise<void> {
  return invokePlugin<void>("process", "restart", {});
}
