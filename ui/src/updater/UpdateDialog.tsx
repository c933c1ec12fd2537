// The update dialog: mounted in every layout but the start-up error. It checks for a newer release 10 s
// after mounting, every 4 hours, and when the tray asks; it shows a found release, downloads and installs
// it when the user agrees (never while something records: the back end's install flag guards that), and
// restarts the program. Every stage is reported to the tray and to the debug log.

import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { invoke, isInShell } from "../lib/bridge";
import { Dialog } from "../shell/controls/Dialog";
import { useBridgeEvent } from "../lib/useBridgeEvent";
import { check, relaunch, type Update } from "./updater";
import "./UpdateDialog.css";

export const FIRST_CHECK_MS = 10_000;
export const CHECK_EVERY_MS = 14_400_000;
export const UP_TO_DATE_HIDE_MS = 3_200;
export const AUTO_ERROR_HIDE_MS = 10_000;

export const ACTIVITY_REFUSAL = "Finish your recording, interview, or meeting processing before installing this update.";
const PLATFORMS_MISSING = "response `platforms` object";

export type UpdateView = "idle" | "checking" | "available" | "downloading" | "ready" | "unavailable" | "up_to_date" | "error";
export type TrayUpdateStatus = "checking" | "available" | "up_to_date" | "unavailable" | "error" | "downloading" | "ready";

// The dialog's main action beside the one that puts the update off.
function Choice(props: { label: string; onChoose: () => void; laterLabel: string; onLater: () => void }) {
  return (
    <>
      <button type="button" className="zdv-update-primary" onClick={props.onChoose}>
        {props.label}
      </button>
      <button type="button" className="zdv-pill" onClick={props.onLater}>
        {props.laterLabel}
      </button>
    </>
  );
}

function errorText(reason: unknown, fallback: string): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  if (reason && typeof reason === "object" && "message" in reason && typeof reason.message === "string") {
    return reason.message;
  }
  return fallback;
}

function log(text: string): void {
  console.info("[updater]", text);
  invoke("frontend_log", { message: `[updater] ${text}` }).catch(() => undefined);
}

function reportTray(status: TrayUpdateStatus): void {
  if (!isInShell()) return;
  invoke("set_tray_update_status", { status }).catch((reason: unknown) => {
    console.warn("[updater] tray status not updated:", reason);
  });
}

async function release(update: Update | null): Promise<void> {
  if (!update) return;
  try {
    await update.close();
  } catch (reason) {
    log(`cleanup failed: ${errorText(reason, String(reason))}`);
  }
}

export function UpdateDialog() {
  const [view, setViewState] = useState<UpdateView>("idle");
  const [version, setVersion] = useState("");
  const [notes, setNotes] = useState("");
  const [progress, setProgress] = useState(0);
  const [error, setError] = useState("");

  const busy = useRef(false);
  const installed = useRef(false);
  const hideTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const mounted = useRef(true);

  const cancelAutoHide = useCallback(() => {
    if (hideTimer.current !== null) clearTimeout(hideTimer.current);
    hideTimer.current = null;
  }, []);

  const autoHide = useCallback(
    (ms: number) => {
      cancelAutoHide();
      if (!mounted.current) return;
      hideTimer.current = setTimeout(() => {
        hideTimer.current = null;
        setViewState("idle");
      }, ms);
    },
    [cancelAutoHide],
  );

  // Showing "downloading", "ready" or "error" also tells the tray.
  const show = useCallback((next: UpdateView) => {
    setViewState(next);
    if (next === "downloading" || next === "ready" || next === "error") reportTray(next);
  }, []);

  const dismiss = useCallback(() => {
    cancelAutoHide();
    setViewState("idle");
  }, [cancelAutoHide]);

  const runCheck = useCallback(
    async (manual: boolean) => {
      if (busy.current) return;
      if (installed.current) {
        if (manual) show("ready");
        return;
      }
      if (!isInShell()) return;
      busy.current = true;
      cancelAutoHide();
      if (manual) {
        setError("");
        setViewState("checking");
      }
      reportTray("checking");
      log(`check started (manual=${manual})`);
      let update: Update | null = null;
      try {
        update = await check();
        if (update) {
          setVersion(update.version);
          setNotes(update.notes ?? "");
          reportTray("available");
          setViewState("available");
        } else {
          reportTray("up_to_date");
          if (manual) {
            setViewState("up_to_date");
            autoHide(UP_TO_DATE_HIDE_MS);
          } else {
            setViewState("idle");
          }
        }
      } catch (reason) {
        const text = errorText(reason, "Unknown updater error");
        log(`check failed: ${text}`);
        if (text.includes(PLATFORMS_MISSING)) {
          reportTray("unavailable");
          setViewState(manual ? "unavailable" : "idle");
        } else {
          setError(text);
          show("error");
          if (!manual) autoHide(AUTO_ERROR_HIDE_MS);
        }
      } finally {
        await release(update);
        busy.current = false;
      }
    },
    [autoHide, cancelAutoHide, show],
  );

  const runInstall = useCallback(async () => {
    if (!isInShell() || busy.current || installed.current) return;
    busy.current = true;
    cancelAutoHide();
    let update: Update | null = null;
    try {
      if (await invoke("get_capture_activity")) throw ACTIVITY_REFUSAL;
      show("downloading");
      setError("");
      setProgress(0);
      log("install started");
      update = await check();
      if (!update) {
        reportTray("up_to_date");
        setViewState("up_to_date");
        autoHide(UP_TO_DATE_HIDE_MS);
        return;
      }
      setVersion(update.version);
      let total = 0;
      let received = 0;
      await update.download((e) => {
        if (e.event === "Started") {
          total = e.data.contentLength ?? 0;
        } else if (e.event === "Progress") {
          received += e.data.chunkLength;
          if (total > 0) setProgress(Math.min(100, Math.round((received * 100) / total)));
        }
      });
      await invoke("begin_update_install");
      try {
        await update.install();
        installed.current = true;
        log(`installed ${update.version}; restart to finish`);
        show("ready");
      } finally {
        await invoke("end_update_install");
      }
    } catch (reason) {
      const text = errorText(reason, "Unable to install the update.");
      log(`install failed: ${text}`);
      setError(text);
      show("error");
    } finally {
      await release(update);
      busy.current = false;
    }
  }, [autoHide, cancelAutoHide, show]);

  const runRestart = useCallback(async () => {
    if (busy.current || !installed.current) return;
    busy.current = true;
    cancelAutoHide();
    let began = false;
    try {
      await invoke("begin_update_install");
      began = true;
      log("restarting");
      await relaunch();
    } catch (reason) {
      if (began) await invoke("end_update_install").catch(() => undefined);
      busy.current = false;
      const text = errorText(reason, "Unable to install the update.");
      log(`restart failed: ${text}`);
      setError(text);
      show("error");
    }
  }, [cancelAutoHide, show]);

  useEffect(() => {
    mounted.current = true;
    if (!isInShell()) return;
    const first = setTimeout(() => void runCheck(false), FIRST_CHECK_MS);
    const every = setInterval(() => void runCheck(false), CHECK_EVERY_MS);
    return () => {
      mounted.current = false;
      clearTimeout(first);
      clearInterval(every);
      cancelAutoHide();
    };
  }, [runCheck, cancelAutoHide]);

  useBridgeEvent("tray-check-updates", () => void runCheck(true));

  if (view === "idle") return null;

  let heading = "";
  let body: ReactNode = null;
  let buttons: ReactNode = null;
  switch (view) {
    case "checking":
      heading = "Checking for updates";
      body = <p>Comparing your version with the latest release.</p>;
      break;
    case "available":
      heading = `Zandorvine ${version} is ready to install`;
      body = (
        <>
          <p>Download it now and restart when you are ready.</p>
          {notes && (
            <section className="zdv-update-notes" aria-label="What is new">
              <h3>What is new</h3>
              <p>{notes}</p>
            </section>
          )}
        </>
      );
      buttons = <Choice label="Install update" onChoose={() => void runInstall()} laterLabel="Later" onLater={dismiss} />;
      break;
    case "downloading":
      heading = "Downloading the update";
      body = (
        <>
          <p>{progress > 0 ? `${progress}% downloaded.` : "Starting the download…"}</p>
          <div
            className="zdv-update-bar"
            role="progressbar"
            aria-label="Update download"
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={progress}
          >
            <div className="zdv-update-bar-fill" style={{ width: `${Math.max(progress, 6)}%` }} />
          </div>
        </>
      );
      break;
    case "ready":
      heading = `Restart to finish updating to ${version}`;
      body = <p>The update is downloaded and installs when Zandorvine restarts.</p>;
      buttons = <Choice label="Restart now" onChoose={() => void runRestart()} laterLabel="Later" onLater={dismiss} />;
      break;
    case "unavailable":
      heading = "No compatible release is available yet";
      body = (
        <p>
          The update service has no compatible installer. You can keep using this build and check again later.
        </p>
      );
      buttons = (
        <button type="button" className="zdv-update-primary" onClick={dismiss}>
          Close
        </button>
      );
      break;
    case "up_to_date":
      heading = "You are up to date";
      body = <p>This is the latest version of Zandorvine.</p>;
      break;
    case "error":
      heading = "The update check did not finish";
      body = <p>{error || "Try again in a moment."}</p>;
      buttons = <Choice label="Try again" onChoose={() => void runCheck(true)} laterLabel="Dismiss" onLater={dismiss} />;
      break;
  }

  return (
    <Dialog
      layerClassName="zdv-update-backdrop zdv-fade"
      className="zdv-update-dialog zdv-pop"
      label="Software update"
      onClose={view === "downloading" ? undefined : dismiss}
    >
      {view !== "downloading" && (
        <button type="button" className="zdv-pill zdv-update-close" aria-label="Dismiss update notice" onClick={dismiss}>
          ×
        </button>
      )}
      <h2 className={view === "error" ? "zdv-update-heading is-danger" : "zdv-update-heading"}>{heading}</h2>
      <div className="zdv-update-body">{body}</div>
      {buttons && <div className="zdv-update-buttons">{buttons}</div>}
    </Dialog>
  );
}
