// Google sign-in, the page's half. The hosted service sends the browser back to a loopback catcher that
// the back end runs; the catcher hands the code to this page as "oauth-callback", and the page exchanges
// it on the same client that made the address (the client holds the flow's code verifier).
//
// One sign-in at a time: a second call while one runs gets the running one. A run ends at the first of:
// the code (then the exchange), a cancel, the catcher's own time-out or ours, or the browser's report
// of a failure. Whatever happened, the catcher is told to stop and the helper window is hidden before
// the run settles, so the screen leaves its busy state only once nothing waits any more.

import { invoke, listen, type UnlistenFn } from "../lib/bridge";
import { HOSTED_AUTH, serviceRequest } from "../lib/services";
import { exchangeGoogleCode, googleSignInAddress, type AuthUser } from "../auth/session";

/** The same length as the catcher's own limit. */
export const SIGN_IN_TIMEOUT_MS = 300_000;
export const CONSOLIDATE_TIMEOUT_MS = 10_000;
export const AUTHORIZE_PATH = "/auth/v1/authorize";
export const UNEXPECTED_ADDRESS = "Google sign-in returned an unexpected address. Please try again.";

export type GoogleProgress =
  | { stage: "browser"; url: string; openFailed?: boolean }
  | { stage: "exchanging" };

export class GoogleSignInCancelled extends Error {
  constructor() {
    super("Google sign-in cancelled");
    this.name = "GoogleSignInCancelled";
  }
}

export class GoogleSignInTimeout extends Error {
  constructor() {
    super("Google sign-in timed out");
    this.name = "GoogleSignInTimeout";
  }
}

/**
 * Whether the client's address is the hosted service's Google authorize address: exactly the configured
 * origin (a real deployment's is https on the default port), the authorize path, no user name or
 * password, and the provider google. Anything else is never opened.
 */
export function isGoogleAuthorizeAddress(text: string, hostedOrigin: string = HOSTED_AUTH): boolean {
  let url: URL;
  let expected: URL;
  try {
    url = new URL(text);
    expected = new URL(hostedOrigin);
  } catch {
    return false;
  }
  return (
    url.origin === expected.origin &&
    url.pathname === AUTHORIZE_PATH &&
    url.username === "" &&
    url.password === "" &&
    url.searchParams.get("provider") === "google"
  );
}

/** Tells the service once that this account signed in with Google; nobody waits for it, nothing of it is read. */
function consolidate(accessToken: string): void {
  serviceRequest("/api/auth/consolidate-google", {
    headers: { "Content-Type": "application/json", "X-Access-Token": accessToken },
    timeoutMs: CONSOLIDATE_TIMEOUT_MS,
  }).catch(() => undefined);
}

async function run(report: (p: GoogleProgress) => void): Promise<AuthUser> {
  // The first reason recorded (cancel, time-out, the browser's failure) decides how a pending wait
  // fails; later ones change nothing.
  let reason: unknown = null;
  let recorded = false;
  let rejectAborted: (why: unknown) => void = () => {};
  const aborted = new Promise<never>((_, reject) => (rejectAborted = reject));
  aborted.catch(() => undefined);
  const record = (why: unknown) => {
    if (recorded) return;
    recorded = true;
    reason = why;
    rejectAborted(why);
  };
  /** A step that a recorded reason ends at once, and that does not start when one is already there. */
  const raced = <T>(step: () => Promise<T>): Promise<T> =>
    recorded ? Promise.reject(reason) : Promise.race([step(), aborted]);

  let deliver: (code: string) => void = () => {};
  const code = new Promise<string>((resolve) => (deliver = resolve));

  const unlisteners: UnlistenFn[] = [];
  let timer: ReturnType<typeof setTimeout> | undefined;
  const stopWaiting = () => {
    clearTimeout(timer);
    timer = undefined;
    for (const unlisten of unlisteners.splice(0)) unlisten();
  };

  try {
    unlisteners.push(await listen("oauth-callback", (e) => deliver(String(e.payload?.code ?? ""))));
    unlisteners.push(await listen("oauth-cancelled", () => record(new GoogleSignInCancelled())));
    unlisteners.push(await listen("oauth-timeout", () => record(new GoogleSignInTimeout())));
    unlisteners.push(
      await listen("oauth-error", (e) => record(new Error(String(e.payload?.message ?? "")))),
    );

    const { port, state } = await invoke("start_oauth_loopback");
    timer = setTimeout(() => record(new GoogleSignInTimeout()), SIGN_IN_TIMEOUT_MS);

    // the catcher takes a delivery only from the address that carries its state: a page that opens or
    // frames the catcher itself cannot end this sign-in
    const redirect = `http://127.0.0.1:${port}/cb?catcher=${encodeURIComponent(state)}`;
    const url = await raced(() => googleSignInAddress(redirect));
    if (!isGoogleAuthorizeAddress(url)) throw new Error(UNEXPECTED_ADDRESS);
    report({ stage: "browser", url });

    try {
      await raced(() => invoke("open_oauth_authorize_url", { url }));
    } catch (err) {
      if (recorded) throw err;
      // the user can still open the link again or copy it from the screen
      report({ stage: "browser", url, openFailed: true });
    }

    const received = await raced(() => code);
    stopWaiting();
    report({ stage: "exchanging" });

    const { user, accessToken } = await exchangeGoogleCode(received);
    if (accessToken) consolidate(accessToken);
    return user;
  } finally {
    stopWaiting();
    // after a delivered code the catcher has ended already: the cancel then only empties its slot
    await Promise.allSettled([invoke("cancel_oauth_loopback"), invoke("hide_oauth_hint_window")]);
  }
}

let running: Promise<AuthUser> | null = null;

/**
 * Signs in with Google in the user's browser; answers the signed-in user. A call while a sign-in runs
 * answers that same run (its progress goes to the first caller only).
 */
export function signInWithGoogle(onProgress?: (p: GoogleProgress) => void): Promise<AuthUser> {
  if (running) return running;
  const current = run((p) => onProgress?.(p)).finally(() => {
    if (running === current) running = null;
  });
  running = current;
  return current;
}
