// Plays the back end's side of a Google sign-in for Vitest, on the fake bridge: the loopback catcher
// (start, cancel, and the code the browser would bring), the opener and the helper window's hide.
//
//   const catcher = playCatcher(bridge);
//   catcher.deliver("code");        // as if the browser had landed on the catcher with a code
//   catcher.cancel();               // as if the helper window's Cancel had been pressed

import type { FakeBridge } from "./fakeBridge";

export interface Catcher {
  readonly port: number;
  /** The state the catcher wants back in its redirect address. */
  readonly state: string;
  /** A catcher is waiting for the browser. */
  readonly running: boolean;
  /** Every address the page asked to open, in order. */
  readonly opened: string[];
  deliver(code: string): void;
  cancel(): void;
}

export function playCatcher(bridge: FakeBridge, port = 43123, state = "catcher-state"): Catcher {
  let running = false;
  const opened: string[] = [];
  const cancel = () => {
    // only a catcher that still waits is told, and only then does the page hear of it
    if (!running) return;
    running = false;
    bridge.emit("oauth-cancelled", null);
  };
  bridge.handle("start_oauth_loopback", () => {
    cancel();
    running = true;
    return { port, state };
  });
  bridge.handle("cancel_oauth_loopback", () => {
    cancel();
    return null;
  });
  bridge.handle("open_oauth_authorize_url", (args) => {
    opened.push(String(args.url));
    return null;
  });
  bridge.handle("hide_oauth_hint_window", () => null);
  return {
    port,
    state,
    get running() {
      return running;
    },
    opened,
    deliver(code) {
      running = false;
      bridge.emit("oauth-callback", { code });
    },
    cancel,
  };
}
