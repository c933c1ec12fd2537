// A stand-in for the native side of the bridge, for Vitest (jsdom).
//
// It installs window.webkit.messageHandlers.ipc like WebKit does (postMessage returns a promise that
// rejects with an Error carrying the error text), answers the event plugin's commands the way the
// native side does, queues the events it is asked to deliver until the page has sent its ready message,
// and delivers them through window.__zdv.dispatch. Application commands are answered by handlers the
// test registers; an unhandled command fails like an unknown one would.
//
//   const bridge = installFakeBridge({ label: "main" });
//   bridge.handle("load_config", () => ({ hotkey: "Control+Shift+Space" }));
//   bridge.emit("recording-started", null);      // as if the back end emitted it
//   expect(bridge.calls).toContainEqual({ cmd: "load_config", args: {} });
//   bridge.uninstall();

import { READY_COMMAND, resetBridgeForTests, type Args } from "../lib/bridge";

export type FakeHandler = (args: Args) => unknown;

export interface FakeCall {
  cmd: string;
  args: Args;
}

export interface FakeBridge {
  /** Every message the page posted, in order, the event plugin's and the ready message included. */
  readonly calls: FakeCall[];
  /** Answers `cmd` with what `fn` returns (or resolves to); a thrown value fails the call with its text. */
  handle(cmd: string, fn: FakeHandler): void;
  /** Makes `cmd` fail with `message` (default: the permission set's refusal text). */
  deny(cmd: string, message?: string): void;
  /** Delivers an event to the page as the back end would: queued until the page is ready. */
  emit(event: string, payload: unknown): void;
  /** Whether the page has sent its ready message. */
  readonly isReady: boolean;
  /** Events the page has subscribed to through plugin:event|listen, by handler number. */
  readonly subscriptions: ReadonlyMap<number, string>;
  /** Events the page sent with emit / emit_to. */
  readonly sent: ReadonlyArray<{ target: string | null; event: string; payload: unknown }>;
  /** Removes the stand-in and resets the page's bridge state. */
  uninstall(): void;
}

function text(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  return String(reason);
}

export function installFakeBridge(options: { label?: string } = {}): FakeBridge {
  const label = options.label ?? "main";
  const handlers = new Map<string, FakeHandler>();
  const calls: FakeCall[] = [];
  const queue: Array<[string, unknown]> = [];
  const subscriptions = new Map<number, string>();
  const sent: Array<{ target: string | null; event: string; payload: unknown }> = [];
  let ready = false;

  const deliver = (event: string, payload: unknown) => {
    if (!ready) {
      queue.push([event, payload]);
      return;
    }
    window.__zdv?.dispatch(event, payload);
  };

  handlers.set(READY_COMMAND, () => {
    ready = true;
    for (const [event, payload] of queue.splice(0)) window.__zdv?.dispatch(event, payload);
    return null;
  });
  handlers.set("plugin:event|listen", (args) => {
    subscriptions.set(Number(args.id), String(args.event));
    return Number(args.id);
  });
  handlers.set("plugin:event|unlisten", (args) => {
    subscriptions.delete(Number(args.id));
    return null;
  });
  handlers.set("plugin:event|emit", (args) => {
    sent.push({ target: null, event: String(args.event), payload: args.payload });
    // the native side broadcasts to every window, the sender's included; deliver after the reply
    queueMicrotask(() => deliver(String(args.event), args.payload));
    return null;
  });
  handlers.set("plugin:event|emit_to", (args) => {
    sent.push({ target: String(args.target), event: String(args.event), payload: args.payload });
    if (args.target === label) queueMicrotask(() => deliver(String(args.event), args.payload));
    return null;
  });

  const postMessage = async (message: { cmd: string; args: Args }): Promise<unknown> => {
    const args = message.args ?? {};
    calls.push({ cmd: message.cmd, args });
    const fn = handlers.get(message.cmd);
    if (!fn) throw new Error(`fake bridge: no handler for "${message.cmd}"`);
    try {
      return await fn(args);
    } catch (reason) {
      throw new Error(text(reason));
    }
  };

  resetBridgeForTests();
  window.webkit = { messageHandlers: { ipc: { postMessage } } };
  if (window.__zdv) window.__zdv.label = label;

  return {
    calls,
    handle(cmd, fn) {
      handlers.set(cmd, fn);
    },
    deny(cmd, message = `Command ${cmd} not allowed by ACL`) {
      handlers.set(cmd, () => {
        throw message;
      });
    },
    emit: deliver,
    get isReady() {
      return ready;
    },
    subscriptions,
    sent,
    uninstall() {
      delete window.webkit;
      if (window.__zdv) delete window.__zdv.label;
      resetBridgeForTests();
    },
  };
}
