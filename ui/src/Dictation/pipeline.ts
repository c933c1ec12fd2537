// The dictation pipeline controller the main window runs while a user is signed in. It answers the
// shortcut's "recording-started" by starting the microphone and its "recording-stopped" by stopping it,
// having the recording transcribed, dropping results that carry no speech, turning spoken navigation
// phrases into view changes, storing the dictation in the history, bringing the application that was
// in front back and pasting the text there, and telling the overlay how it ended.
//
// The handlers run on the page's one event loop but interleave at every await. Each press keeps its own
// id, start call and flags, which make a late or repeated event harmless; presses may overlap (the next
// sentence is spoken while the last is written out), and their texts are pasted one at a time, in the
// order of the presses, each into the window that was in front at its own press.

import { getFreshSession, type FreshSession } from "../auth/session";
import { invoke, listen, type EventName, type UnlistenFn } from "../lib/bridge";
import { isRecord } from "../lib/read";

export type PipelineState = "idle" | "recording" | "processing";

export interface DictationMessage {
  text: string;
  level: "error" | "warning" | "info";
  /** A button beside the text: the settings (a permission is missing), or a new sign-in. */
  action?: "permissions" | "sign-in";
  /** A failed dictation's kept recording: "Try again" transcribes it, a dismissal lets it go. */
  recording?: KeptRecording;
}

export interface KeptRecording {
  retry(): void;
  discard(): void;
}

export interface ProcessingOptions {
  style: "professional" | "spoken";
  translateToEn: boolean;
  customVocabulary?: string[];
  voiceCommands?: boolean;
  keepAudio?: boolean;
}

export interface PipelineCallbacks {
  onStateChange(state: PipelineState): void;
  // the dictated text, its language, the option style and whether it was translated
  onTranscript(text?: string, language?: string | null, style?: string, translateToEn?: boolean): void;
  /** The text of that press went into its window (Redo undoes it there). */
  onPasteSucceeded(press: number): void;
  onMessage(message: DictationMessage): void;
  getProcessingOptions(): ProcessingOptions;
  /** The signed-in session; the main window's fresh-session function unless a test gives another. */
  getSession?(): Promise<FreshSession | null>;
}

/** The in-page event the pipeline raises when a transcript is a spoken navigation phrase. */
export const VOICE_ROUTE_EVENT = "zdv-voice-route";

export const MESSAGES = {
  notSignedIn: "🔒 You're not signed in. Please sign in to use Zandorvine.",
  noSpeech: "🔇 No speech detected — try holding the key and speaking louder.",
  sessionExpired: "🔄 Your session expired — please sign in again.",
  noSignal:
    "🔇 No sound reached Zandorvine. Check the selected input, the microphone's mute switch, and its permission.",
  holdLonger: "💡 Hold the key a bit longer while speaking, then release.",
  notPasted: "Your transcript is saved in history, but could not be pasted. ",
  micStart: "Couldn't start microphone capture: ",
  limit: "⏱️ Recording stopped at the 2-minute limit. What you said after that was not recorded.",
} as const;

/** The style to use in an application, by its lower-cased name (program name or window class). */
export const appStyles: Readonly<Record<string, string>> = (() => {
  const table: Record<string, string> = {};
  const add = (style: string, names: string[]) => names.forEach((n) => (table[n] = style));
  add("casual", ["slack", "discord", "whatsapp", "telegram", "microsoft teams"]);
  add("casual", ["slack.exe", "discord.exe", "whatsapp.exe", "telegram.exe", "msteams.exe", "teams.exe"]);
  add("professional", ["microsoft word", "microsoft outlook", "microsoft onenote", "notion", "obsidian"]);
  add("professional", ["winword.exe", "outlook.exe", "onenote.exe", "notion.exe", "obsidian.exe"]);
  add("spoken", [
    "code", "cursor", "windsurf", "xcode", "intellij idea", "pycharm", "webstorm", "goland", "rider",
    "sublime text", "terminal", "iterm2", "ghostty", "warp",
  ]);
  add("spoken", [
    "code.exe", "cursor.exe", "windsurf.exe", "devenv.exe", "idea64.exe", "pycharm64.exe", "webstorm64.exe",
    "goland64.exe", "rider64.exe", "sublime_text.exe", "cmd.exe", "powershell.exe", "pwsh.exe", "wt.exe",
    "windowsterminal.exe",
  ]);
  // On Linux the name is the window class of the application in front.
  add("casual", ["telegramdesktop", "org.telegram.desktop", "teams-for-linux"]);
  add("spoken", [
    "code-oss", "vscodium", "jetbrains-idea", "jetbrains-pycharm", "jetbrains-webstorm", "jetbrains-goland",
    "jetbrains-rider", "sublime_text", "gnome-terminal-server", "konsole", "kitty", "alacritty", "xterm",
    "tilix", "xfce4-terminal", "org.wezfurlong.wezterm", "com.mitchellh.ghostty",
  ]);
  return table;
})();

export const voiceRoutes: Readonly<Record<string, string>> = {
  "open ovik": "ovik",
  "show ovik": "ovik",
  "open belvane": "belvane",
  "show belvane": "belvane",
  "open tormick": "tormick",
  "show tormick": "tormick",
  "open vandu": "vandu",
  "show vandu": "vandu",
  "open home": "home",
  "go home": "home",
  "open settings": "settings",
  "show settings": "settings",
  "open account": "account",
  "show account": "account",
};

/** Texts the recogniser makes of silence. */
export const noSpeechPhrases: ReadonlySet<string> = new Set([
  "thank you",
  "thank you.",
  "thanks",
  "thanks.",
  "thank you for watching",
  "thank you for watching.",
  "thanks for watching",
  "thanks for watching.",
  "you",
  "bye",
  "bye.",
  "goodbye",
  "goodbye.",
  "the end",
  "the end.",
  "subtitles by the amara.org community",
]);

export function pipelineMessage(text: string, level: DictationMessage["level"]): DictationMessage {
  return /permission/i.test(text) ? { text, level, action: "permissions" } : { text, level };
}

export function isNoSpeech(trimmed: string): boolean {
  const t = trimmed.toLowerCase();
  if (t === "" || noSpeechPhrases.has(t)) return true;
  return t.length <= 3 && !/\s/.test(t);
}

/** The view a spoken navigation phrase opens, or null. */
export function voiceRouteFor(trimmed: string): string | null {
  const phrase = trimmed
    .toLowerCase()
    .replace(/[.!?,;:]+$/, "")
    .replace(/\s+/g, " ")
    .trim();
  return (Object.hasOwn(voiceRoutes, phrase) ? voiceRoutes[phrase] : undefined) ?? null;
}

export function styleForApp(optionStyle: string | undefined, app: string | null): string {
  if (!optionStyle || optionStyle === "spoken") return "spoken";
  if (!app) return optionStyle;
  const key = app.toLowerCase();
  return (Object.hasOwn(appStyles, key) ? appStyles[key] : undefined) ?? optionStyle;
}

/** The message for a failure of a step after the account check, by the first rule that fits. */
export function failureMessage(stage: string, e: string): DictationMessage {
  if (stage === "pasting" || stage === "restoring target") return pipelineMessage(MESSAGES.notPasted + e, "error");
  if (e === "session-expired") return { text: MESSAGES.sessionExpired, level: "warning", action: "sign-in" };
  if (e === "no-signal") return { text: MESSAGES.noSignal, level: "warning", action: "permissions" };
  if (e.includes("too short") || e.includes("audio") || e.includes("currently recording")) {
    return { text: MESSAGES.holdLonger, level: "info" };
  }
  return pipelineMessage(`⚠️ ${e}`, "error");
}

/** What one dictation asked for: its press, the style for the application in front, that application, the options. */
interface Take {
  press: number | null;
  style: string;
  app: string | null;
  options: ProcessingOptions;
}

function transcribeOptions({ style, options }: Take) {
  return {
    style,
    translateToEn: options.translateToEn,
    customVocabulary: options.customVocabulary ?? [],
    voiceCommands: options.voiceCommands ?? false,
    keepAudio: options.keepAudio ?? false,
  };
}

interface TranscribeAnswer {
  text?: unknown;
  language?: unknown;
  audio_path?: unknown;
}

const errorText = (e: unknown) => (typeof e === "string" ? e : e instanceof Error ? e.message : String(e));

/** The press "recording-started" names: a positive whole number, or null from a back end that names none. */
function pressOf(payload: unknown): number | null {
  const id = isRecord(payload) ? payload.press : undefined;
  return typeof id === "number" && Number.isSafeInteger(id) && id > 0 ? id : null;
}

/** Whether a "recording-stopped" says the time limit ended the recording (the key may still be held). */
function byLimit(payload: unknown): boolean {
  return isRecord(payload) && payload.limit === true;
}

/**
 * A command's arguments for one press: the back end keeps each press's record (recording, window, failed
 * recording) apart. Every back end names its presses; 0 names none, and the back end knows no press 0.
 */
function forPress<A extends object>(press: number | null, args: A): A & { press: number } {
  return { ...args, press: press ?? 0 };
}

/** One press of the dictation shortcut, from its "recording-started" to the end of its dictation. */
interface Press {
  id: number | null;
  startCall: Promise<void>;
  started: boolean;
  /** Its release was taken up, or a microphone failure ended the press first: a later release stops nothing. */
  stopHandled: boolean;
  /** A microphone failure ended the press, and the user and the overlay were told. */
  failureTold: boolean;
  /** The microphone failed while it recorded: what it took before is still written out, under that message. */
  micFailed: boolean;
}

/** Subscribes the controller; answers the call that removes its three subscriptions. */
export function createDictationPipeline(cb: PipelineCallbacks): () => void {
  // Presses overlap: the next sentence is often spoken while the one before is still transcribed. Each
  // press keeps its own state and its id, which every call for it carries, so the back end answers with
  // that press's recording and window; the newest is `current`. Their texts are stored and pasted one
  // after another in the order of the presses (`turn`), and one press's failure never ends another's
  // recording or tells the overlay while a newer press owns it.
  let current: Press | null = null;
  // the presses and retries not through yet
  const inFlight = new Set<object>();
  let turn: Promise<void> = Promise.resolve();
  let gone = false;
  const getSession = cb.getSession ?? getFreshSession;

  const log = (text: string) => {
    invoke("frontend_log", { message: `[pipeline] ${text}` }).catch(() => {});
  };
  const notify = async (state: string) => {
    await invoke("notify_overlay", { state }).catch(() => {});
  };
  // The overlay shows the newest press: an older one's end is not told while a newer one is under way.
  const overlayFor = (p: Press) => async (state: string) => {
    if (current === p) await notify(state);
  };
  const newest = (p: Press) => current === p;
  const pressNumbered = (id: number) =>
    [...inFlight].find((w): w is Press => "stopHandled" in w && (w as Press).id === id) ?? null;
  // The state shown is that of all presses: recording while the newest records, processing while any is
  // still being written out.
  const showState = () => {
    const recording = current !== null && !current.stopHandled && inFlight.has(current);
    cb.onStateChange(recording ? "recording" : inFlight.size > 0 ? "processing" : "idle");
  };
  const settle = (work: object) => {
    inFlight.delete(work);
    showState();
  };
  // A place in the order of pastes, taken when a dictation begins to wait for its text (a release, a
  // "Try again"). It is given up only once the places before it were given up and this one is through,
  // failures included, so no dictation pastes before an older one or beside another.
  const takeTurn = () => {
    const mine = turn;
    let finish = () => {};
    const through = new Promise<void>((resolve) => (finish = resolve));
    turn = mine.then(() => through);
    return { mine, finish };
  };
  // Ends this press's record in the back end (its recording and take); another press's is left alone.
  const abortFor = async (p: Press) => {
    try {
      await invoke("abort_recording", forPress(p.id, {}));
    } catch (e) {
      log(`abort_recording failed: ${errorText(e)}`);
    }
  };

  const bail = async (p: Press, reason: string, overlayState: string, message?: DictationMessage) => {
    log(`bail: ${reason}`);
    await abortFor(p);
    settle(p);
    if (message) cb.onMessage(message);
    await overlayFor(p)(overlayState);
  };

  const onStarted = (payload: unknown) => {
    const p: Press = {
      id: pressOf(payload),
      startCall: Promise.resolve(),
      started: false,
      stopHandled: false,
      failureTold: false,
      micFailed: false,
    };
    current = p;
    inFlight.add(p);
    cb.onStateChange("recording");
    // at once: the back end took the older press's recording at its release
    p.startCall = (async () => {
      try {
        await invoke("start_recording", forPress(p.id, { deviceIndex: null }));
        p.started = true;
      } catch (e) {
        settle(p);
        cb.onMessage(pipelineMessage(MESSAGES.micStart + errorText(e), "error"));
        await overlayFor(p)("error");
      }
    })();
  };

  const onStopped = async (payload: unknown) => {
    // the press the event names: the recorder's own stop at the limit can come after the next press began
    const named = pressOf(payload);
    const p = named === null || current?.id === named ? current : pressNumbered(named);
    if (!p) return;
    if (p.stopHandled) {
      // the back end showed "Writing…" at this release: a press the microphone ended shows its error again
      // (one whose kept words were pasted meanwhile has said "Done" since)
      if (p.failureTold && !p.micFailed) await overlayFor(p)("error");
      else if (p.micFailed && inFlight.has(p)) await overlayFor(p)("mic-error");
      return;
    }
    p.stopHandled = true;
    // the key may still be down and the user still speaking: what comes after is not recorded
    if (byLimit(payload)) cb.onMessage({ text: MESSAGES.limit, level: "warning" });
    const { mine, finish } = takeTurn();
    try {
      await handleStop(p, mine);
    } finally {
      finish();
    }
  };

  const handleStop = async (p: Press, myTurn: Promise<void>) => {
    if (newest(p)) cb.onStateChange("processing");
    // the start is set with the press itself: a release waits for it
    await p.startCall;
    if (!p.started) {
      await bail(p, "start_recording never succeeded (mic error)", "done");
      return;
    }

    let stage = "account check";
    let take: Take | null = null; // what it asked for, kept for a retry of its recording
    // After a microphone failure the overlay keeps saying so; only a paste of what was kept is told.
    const overlay = p.micFailed
      ? async (state: string) => (state === "done" ? overlayFor(p)(state) : undefined)
      : overlayFor(p);
    try {
      // the application in front at this press (the back end keeps it with the press)
      let app: string | null = null;
      try {
        const name = await invoke("get_last_foreground_app", forPress(p.id, {}));
        if (typeof name === "string" && name) app = name;
      } catch {
        // no name: the option style applies
      }
      const session = await getSession();
      if (!session) {
        await bail(p, "no active session", "done", { text: MESSAGES.notSignedIn, level: "warning" });
        return;
      }
      const options: ProcessingOptions = cb.getProcessingOptions?.() ?? { style: "spoken", translateToEn: false };
      const style = styleForApp(options.style, app);
      take = { press: p.id, style, app, options };

      stage = "transcription";
      const answer: TranscribeAnswer | null = await invoke(
        "stop_and_transcribe",
        forPress(p.id, { email: session.user.email ?? "", token: session.accessToken, ...transcribeOptions(take) }),
      );
      await myTurn;
      await deliver(answer, take, (s) => (stage = s), overlay, () => settle(p), p.micFailed);
    } catch (err) {
      const e = errorText(err);
      log(`${stage} failed: ${e}`);
      await abortFor(p);
      settle(p);
      // The back end kept the recording of a failed transcription: offer to try it again.
      const kept = stage === "transcription" ? await takeFailedRecording(p.id) : null;
      const message = failureMessage(stage, e);
      // nothing taken before the microphone failed: its own message says all there is
      const nothingTaken = p.micFailed && !kept && message.text === MESSAGES.holdLonger;
      if (!nothingTaken && !(p.micFailed && e === "no-signal")) {
        cb.onMessage(kept && take ? { ...message, recording: keptRecording(kept, take) } : message);
      }
      await overlay("error");
    }
  };

  // The rest of a dictation once its text is in: no-speech and voice routes, history, then the paste into
  // the window of its press. `tell` is the overlay's notice; a retry from the main window has none to tell.
  const deliver = async (
    answer: TranscribeAnswer | null,
    take: Take,
    setStage: (stage: string) => void,
    tell: (state: string) => Promise<void>,
    idle: () => void,
    // the microphone failed under this press: its message stays, a silence before it is no news
    quietNoSpeech = false,
  ) => {
    const { press, style, app, options } = take;
    const text = (typeof answer?.text === "string" ? answer.text : "").trim();
    const language = typeof answer?.language === "string" ? answer.language : null;
    const audioPath = typeof answer?.audio_path === "string" ? answer.audio_path : null;

    if (isNoSpeech(text)) {
      idle();
      if (quietNoSpeech) return;
      cb.onMessage({ text: MESSAGES.noSpeech, level: "info" });
      await tell("done");
      return;
    }
    const route = voiceRouteFor(text);
    if (route) {
      window.dispatchEvent(new CustomEvent(VOICE_ROUTE_EVENT, { detail: route }));
      idle();
      await tell("done");
      cb.onMessage({ text: `▸ Voice command — opening ${route}`, level: "info" });
      return;
    }

    setStage("saving history");
    await invoke("append_history", {
      text,
      language,
      style,
      translated: options.translateToEn,
      app,
      audioPath,
    });
    cb.onTranscript(text, language, options.style, options.translateToEn);

    // the back end brings the press's window forward once no press is held, and gives the focus back
    setStage("pasting");
    await invoke("paste_text", forPress(press, { text }));

    cb.onPasteSucceeded(press ?? 0);
    idle();
    await tell("done");
  };

  const takeFailedRecording = async (press: number | null): Promise<string | null> => {
    try {
      const path = await invoke("take_failed_dictation_audio", forPress(press, {}));
      return typeof path === "string" && path ? path : null;
    } catch {
      return null;
    }
  };

  const keptRecording = (audioPath: string, take: Take): KeptRecording => {
    let settled = false;
    return {
      retry: () => {
        if (settled || gone) return;
        settled = true;
        void retryRecording(audioPath, take);
      },
      discard: () => {
        if (settled) return;
        settled = true;
        invoke("discard_dictation_audio", { audioPath }).catch((e: unknown) =>
          log(`discard_dictation_audio failed: ${errorText(e)}`),
        );
      },
    };
  };

  // "Try again" on the message bar: the kept recording is transcribed and the dictation goes on as if
  // nothing had failed, pasted in its place among the presses; a new failure offers the same recording again.
  const retryRecording = async (audioPath: string, take: Take) => {
    const work = {};
    inFlight.add(work);
    showState();
    const { mine, finish } = takeTurn();
    let stage = "transcription";
    const quiet = async () => {};
    try {
      const session = await getSession();
      if (!session) {
        settle(work);
        cb.onMessage({ text: MESSAGES.notSignedIn, level: "warning", recording: keptRecording(audioPath, take) });
        return;
      }
      const answer: TranscribeAnswer | null = await invoke("retry_dictation_audio", {
        audioPath,
        email: session.user.email ?? "",
        token: session.accessToken,
        ...transcribeOptions(take),
      });
      await mine;
      await deliver(answer, take, (s) => (stage = s), quiet, () => settle(work));
    } catch (err) {
      const e = errorText(err);
      log(`retry ${stage} failed: ${e}`);
      settle(work);
      const message = failureMessage(stage, e);
      cb.onMessage(stage === "transcription" ? { ...message, recording: keptRecording(audioPath, take) } : message);
    } finally {
      finish();
    }
  };

  const onCaptureError = async (payload: unknown) => {
    const what = isRecord(payload) ? payload : {};
    if (what.capture_id !== "dictation") return;
    // the microphone of the press that records now
    const p = current;
    if (!p || p.stopHandled) return;
    // ended here, even while its start is still out: its release is no stop
    p.stopHandled = true;
    const { mine, finish } = takeTurn();
    try {
      await p.startCall;
      // a start that failed has told the user and the overlay already
      if (!p.started) {
        p.failureTold = true;
        return;
      }
      // What was said before the failure is written out like any dictation; the overlay says what happened
      // (and, told so, the back end ends the press: its release stops nothing).
      log("microphone-failed: the recording so far is kept");
      p.micFailed = true;
      p.failureTold = true;
      cb.onMessage(pipelineMessage(String(what.message ?? ""), "error"));
      await overlayFor(p)("mic-error");
      await handleStop(p, mine);
    } finally {
      finish();
    }
  };

  const unlisteners: UnlistenFn[] = [];
  const follow = (event: EventName, handler: (payload: unknown) => unknown) => {
    listen(event, (e) => {
      if (!gone) void handler(e.payload);
    }).then(
      (u) => (gone ? u() : unlisteners.push(u)),
      (err: unknown) => console.warn(`[pipeline] could not follow "${event}":`, err),
    );
  };
  follow("recording-started", onStarted);
  follow("recording-stopped", onStopped);
  follow("capture-error", onCaptureError);

  return () => {
    gone = true;
    for (const u of unlisteners.splice(0)) u();
  };
}

/**
 * While nobody is signed in the pipeline does not run, so a press of the dictation shortcut would leave
 * the overlay on "Writing…" with no one to finish it. This answers the press at once: the recording is
 * aborted, the overlay shows its error state and the user is told to sign in. The release gets the
 * error state again, because the back end turns the overlay to "Writing…" when the key goes up.
 */
export function createSignedOutGuard(onMessage: (message: DictationMessage) => void): () => void {
  let gone = false;
  const overlayError = () => invoke("notify_overlay", { state: "error" }).catch(() => {});

  const onStarted = async (payload: unknown) => {
    invoke("frontend_log", { message: "[pipeline] bail: dictation shortcut while signed out" }).catch(() => {});
    onMessage({ text: MESSAGES.notSignedIn, level: "warning" });
    await invoke("abort_recording", forPress(pressOf(payload), {})).catch(() => {});
    await overlayError();
  };

  const unlisteners: UnlistenFn[] = [];
  const follow = (event: EventName, handler: (payload: unknown) => unknown) => {
    listen(event, (e) => {
      if (!gone) void handler(e.payload);
    }).then(
      (u) => (gone ? u() : unlisteners.push(u)),
      (err: unknown) => console.warn(`[pipeline] could not follow "${event}":`, err),
    );
  };
  follow("recording-started", onStarted);
  follow("recording-stopped", overlayError);

  return () => {
    gone = true;
    for (const u of unlisteners.splice(0)) u();
  };
}

/** The name the main window's root uses. */
export const startDictationPipeline = createDictationPipeline;
