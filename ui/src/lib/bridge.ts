// The page's side of the bridge to the native back end.
//
// Page → native. Every call is one message on the "ipc" handler that WebKit gives the page:
//
//     window.webkit.messageHandlers.ipc.postMessage({ cmd, args })   // returns a Promise
//
// `cmd` is an application command ("load_config") or a shell plugin command written
// "plugin:<plugin>|<command>" ("plugin:window|minimize"); `args` is always a JSON object (camelCase keys).
// The native side settles the promise with the command's JSON answer as a JS value, or rejects it with
// the error text. invoke() always rejects with that text as a plain string, never an Error.
// A command answered after the native side's message handler has returned (most of them: they run on
// the back end's threads) settles the promise with { __zdv_later: id } instead, and the answer follows
// as a script, as events do:
//
//     window.__zdv.settle(id, true, <answer as JSON>)   or   window.__zdv.settle(id, false, "<error>")
//
// (WebKit keeps a message's value in a script context it lets go after 10 s without a message; an answer
// made there later broke WebKit's heap.) post() hides this: its promise has the answer either way.
//
// Native → page. The native side delivers each event addressed to this window by evaluating
//
//     window.__zdv.dispatch("<event name>", <payload as JSON>)
//
// Events sent before the page can receive them would be lost, so the native side keeps a queue per
// window until the page posts the ready message { cmd: "__zdv_ready", args: {} }, which ready() sends
// once the page has put its first listeners in place. A new page load in the window starts not-ready.
//
// Event messages the page sends (all checked against the window's permission set by the native side):
//   listen    plugin:event|listen   { event, id }          id: this page's handler number
//   unlisten  plugin:event|unlisten { event, id }
//   emit      plugin:event|emit     { event, payload }     to every window, the sender included
//   emitTo    plugin:event|emit_to  { target, event, payload }   to the window labelled `target`
//
// `window.__zdv` may already exist when this module loads: the native side may set fields on it from a
// document-start script (for instance `label`, the window's label). This module only adds `dispatch`.
//
// Commands and events are typed by the page contract, ./commands.gen.ts, which the build writes from the
// back end's command and event tables: invoke("get_vandu_history", { weeks: 8 }) fails the type check if
// the command or the key is gone, or the value has the wrong JSON type. The answer has the type the
// command's row declares, and an event's payload the type its row declares; what a stored file holds
// (the meetings, the service's analysis) is `unknown` and read with the typed readers of ./read.ts.

import {
  COMMANDS,
  EVENTS,
  type CommandAnswers,
  type CommandArgs,
  type CommandName,
  type EventName,
  type EventPayloads,
  type SettingsRecord,
} from "./commands.gen";

export { COMMANDS, EVENTS, type CommandAnswers, type CommandArgs, type CommandName, type EventName, type EventPayloads, type SettingsRecord };
export type * from "./commands.gen";

export const READY_COMMAND = "__zdv_ready";
export const NOT_IN_SHELL = "The native bridge is not available outside the application.";

export type Args = Record<string, unknown>;

export interface BridgeEvent<T> {
  event: string;
  id: number;
  payload: T;
}

export type EventCallback<T> = (event: BridgeEvent<T>) => void;
export type UnlistenFn = () => void;

interface IpcMessage {
  cmd: string;
  args: Args;
}

interface IpcHandler {
  postMessage(message: IpcMessage): Promise<unknown>;
}

export interface ZdvGlobal {
  dispatch: (event: string, payload: unknown) => void;
  settle?: (id: number, ok: boolean, value: unknown) => void;
  // a command with its answer, for test drivers that reach into the page
  call?: (cmd: string, args?: Args) => Promise<unknown>;
  label?: string;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { ipc?: IpcHandler } };
    __zdv?: ZdvGlobal;
  }
}

interface Listener {
  event: string;
  handler: EventCallback<unknown>;
}

const listeners = new Map<number, Listener>();
let nextId = 1;
let readySent: Promise<void> | null = null;

function ipc(): IpcHandler | undefined {
  return typeof window === "undefined" ? undefined : window.webkit?.messageHandlers?.ipc;
}

/** True when the page runs inside the application's own window (the native bridge is there). */
export function isInShell(): boolean {
  return ipc() !== undefined;
}

/** The label of the window showing this page, when the native side has told it. */
export function windowLabel(): string | null {
  return typeof window === "undefined" ? null : (window.__zdv?.label ?? null);
}

function errorText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  if (reason && typeof reason === "object" && "message" in reason && typeof reason.message === "string") {
    return reason.message;
  }
  return String(reason);
}

export const LATER_KEY = "__zdv_later";
interface Outcome {
  ok: boolean;
  value: unknown;
}
const waiting = new Map<number, (outcome: Outcome) => void>();
// answers whose script came before the marker's promise was handled; a page keeps only a few
const early = new Map<number, Outcome>();
const EARLY_LIMIT = 256;

function laterId(answer: unknown): number | null {
  if (!answer || typeof answer !== "object" || Array.isArray(answer)) return null;
  const keys = Object.keys(answer);
  const id = (answer as Record<string, unknown>)[LATER_KEY];
  return keys.length === 1 && typeof id === "number" ? id : null;
}

/** Entry point of the native side: the answer of a command whose reply was the marker with this id. */
export function settle(id: number, ok: boolean, value: unknown): void {
  const done = waiting.get(id);
  if (done) {
    waiting.delete(id);
    done({ ok, value });
    return;
  }
  early.set(id, { ok, value });
  if (early.size > EARLY_LIMIT) early.delete(early.keys().next().value as number);
}

function answerOf(id: number): Promise<Outcome> {
  const known = early.get(id);
  if (known) {
    early.delete(id);
    return Promise.resolve(known);
  }
  return new Promise((resolve) => waiting.set(id, resolve));
}

async function post<T>(cmd: string, args: Args): Promise<T> {
  const handler = ipc();
  if (!handler) throw NOT_IN_SHELL;
  let answer: unknown;
  try {
    answer = await handler.postMessage({ cmd, args });
  } catch (reason) {
    throw errorText(reason);
  }
  const id = laterId(answer);
  if (id === null) return answer as T;
  const outcome = await answerOf(id);
  if (!outcome.ok) throw errorText(outcome.value);
  return outcome.value as T;
}

/** The arguments of `C`: may be left out when it has no required key. */
export type ArgsOf<C extends CommandName> = Record<string, never> extends CommandArgs[C]
  ? [args?: CommandArgs[C]]
  : [args: CommandArgs[C]];

/** What command `C` answers. */
export type AnswerOf<C extends CommandName> = CommandAnswers[C];

/** Calls a command of the back end; rejects with the error text. */
export function invoke<C extends CommandName>(cmd: C, ...args: ArgsOf<C>): Promise<AnswerOf<C>> {
  return post<AnswerOf<C>>(cmd, (args[0] ?? {}) as Args);
}

/** Calls a shell plugin command: plugin:<plugin>|<command>. */
export function invokePlugin<T = unknown>(plugin: string, command: string, args: Args = {}): Promise<T> {
  return post<T>(`plugin:${plugin}|${command}`, args);
}

/**
 * Subscribes to a back-end or window event. The handler is in place before the native side hears of it,
 * so nothing dispatched meanwhile is missed; if the native side refuses the subscription, the handler
 * is removed again and the promise rejects with the refusal text.
 */
export async function listen<E extends EventName>(event: E, handler: EventCallback<EventPayloads[E]>): Promise<UnlistenFn> {
  const id = nextId++;
  listeners.set(id, { event, handler: handler as EventCallback<unknown> });
  try {
    await invokePlugin("event", "listen", { event, id });
  } catch (reason) {
    listeners.delete(id);
    throw reason;
  }
  return () => unlisten(event, id);
}

function unlisten(event: EventName, id: number): void {
  if (!listeners.delete(id)) return;
  invokePlugin("event", "unlisten", { event, id }).catch((reason: unknown) => {
    console.warn(`[bridge] unlisten "${event}" failed:`, reason);
  });
}

/** Sends an event to every window (this one included), through the native side. */
export function emit<E extends EventName>(event: E, payload: EventPayloads[E]): Promise<void> {
  return invokePlugin<void>("event", "emit", { event, payload: payload ?? null });
}

/** Sends an event to the window labelled `target`, through the native side. */
export function emitTo<E extends EventName>(target: string, event: E, payload: EventPayloads[E]): Promise<void> {
  return invokePlugin<void>("event", "emit_to", { target, event, payload: payload ?? null });
}

/**
 * Tells the native side that this page's listeners are in place, so it may deliver the events it
 * queued for the window. Sent once per page load; later calls return the same promise. Outside the
 * shell it does nothing.
 */
export function ready(): Promise<void> {
  if (!readySent) {
    // a mark in the page's timeline, for measuring how soon after loading the page is ready
    if (typeof performance !== "undefined") performance.mark?.("zdv-ready");
    readySent = isInShell()
      ? post<void>(READY_COMMAND, {}).catch((reason: unknown) => {
          console.error("[bridge] ready message failed:", reason);
        })
      : Promise.resolve();
  }
  return readySent;
}

/** Entry point of the native side: hands one event to every handler subscribed to it. */
export function dispatch(event: string, payload: unknown): void {
  // a handler may subscribe or unsubscribe others while it runs; deliver to those present now
  const targets = [...listeners.entries()].filter(([, l]) => l.event === event);
  for (const [id, l] of targets) {
    if (!listeners.has(id)) continue;
    try {
      l.handler({ event, id, payload });
    } catch (err) {
      console.error(`[bridge] listener for "${event}" failed:`, err);
    }
  }
}

function installGlobal(): void {
  if (typeof window === "undefined") return;
  const call = (cmd: string, args: Args = {}) => post<unknown>(cmd, args);
  const existing = window.__zdv;
  if (existing) Object.assign(existing, { dispatch, settle, call });
  else window.__zdv = { dispatch, settle, call };
}

/** Forgets every handler and the ready state; for tests that load several pages in one process. */
export function resetBridgeForTests(): void {
  listeners.clear();
  waiting.clear();
  early.clear();
  nextId = 1;
  readySent = null;
  installGlobal();
}

installGlobal();
