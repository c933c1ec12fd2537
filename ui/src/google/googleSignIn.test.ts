import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { fakeAuth, HOSTED_ORIGIN, refusal, type FakeAuth } from "../test/fakeAuth";

const stand = vi.hoisted(() => ({ auth: null as FakeAuth | null }));
vi.mock("../lib/hostedClient", () => ({ hostedClient: async () => ({ auth: stand.auth!.auth }) }));

import { ready } from "../lib/bridge";
import { SERVICE_API } from "../lib/services";
import {
  GoogleSignInCancelled,
  GoogleSignInTimeout,
  isGoogleAuthorizeAddress,
  signInWithGoogle,
  SIGN_IN_TIMEOUT_MS,
  UNEXPECTED_ADDRESS,
  type GoogleProgress,
} from "./googleSignIn";
import { playCatcher, type Catcher } from "../test/catcher";

let bridge: FakeBridge;
let catcher: Catcher;
let fetches: Array<{ url: string; init: RequestInit }>;

beforeEach(async () => {
  stand.auth = fakeAuth();
  bridge = installFakeBridge();
  await ready();
  catcher = playCatcher(bridge);
  fetches = [];
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string, init: RequestInit) => {
      fetches.push({ url, init });
      return new Response(null, { status: 204 });
    }),
  );
});

afterEach(() => {
  bridge.uninstall();
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

const commands = () => bridge.calls.map((c) => c.cmd).filter((c) => !c.startsWith("plugin:event|") && c !== "__zdv_ready");
const opens = () => bridge.calls.filter((c) => c.cmd === "open_oauth_authorize_url").length;
const listening = () => [...bridge.subscriptions.values()].sort();

/** Starts a sign-in and waits until the browser has been asked to open the address (the run comes wrapped, unawaited). */
async function started(onProgress?: (p: GoogleProgress) => void): Promise<{ run: Promise<unknown> }> {
  const before = opens();
  const run = signInWithGoogle(onProgress);
  run.catch(() => undefined);
  await vi.waitFor(() => expect(opens()).toBeGreaterThan(before));
  return { run };
}

describe("the sign-in address", () => {
  const origin = "https://auth.example.org";
  it.each([
    ["the authorize address", "https://auth.example.org/auth/v1/authorize?provider=google&redirect_to=x", true],
    ["scheme and host in capitals", "HTTPS://AUTH.EXAMPLE.ORG/auth/v1/authorize?provider=google", true],
    ["the default port written out", "https://auth.example.org:443/auth/v1/authorize?provider=google", true],
    ["another port", "https://auth.example.org:8443/auth/v1/authorize?provider=google", false],
    ["a user name", "https://eve@auth.example.org/auth/v1/authorize?provider=google", false],
    ["a user name and password", "https://eve:pw@auth.example.org/auth/v1/authorize?provider=google", false],
    ["another provider", "https://auth.example.org/auth/v1/authorize?provider=github", false],
    ["no provider", "https://auth.example.org/auth/v1/authorize", false],
    ["a trailing slash", "https://auth.example.org/auth/v1/authorize/?provider=google", false],
    ["another path", "https://auth.example.org/auth/v1/token?provider=google", false],
    ["plain http", "http://auth.example.org/auth/v1/authorize?provider=google", false],
    ["another host", "https://auth.example.org.evil.test/auth/v1/authorize?provider=google", false],
    ["no address at all", "not a url", false],
  ])("%s", (_, url, ok) => {
    expect(isGoogleAuthorizeAddress(url, origin)).toBe(ok);
  });
});

describe("a sign-in run", () => {
  it("asks for the address with the catcher's port and state, opens it, exchanges the code and cleans up", async () => {
    const progress: GoogleProgress[] = [];
    const { run } = await started((p) => progress.push(p));
    expect(listening()).toEqual(["oauth-callback", "oauth-cancelled", "oauth-error", "oauth-timeout"]);
    const [, options] = stand.auth!.calls.find(([n]) => n === "signInWithOAuth")!;
    expect(options).toEqual({
      provider: "google",
      options: {
        redirectTo: `http://127.0.0.1:${catcher.port}/cb?catcher=${catcher.state}`,
        skipBrowserRedirect: true,
        queryParams: { prompt: "select_account" },
      },
    });
    const url = catcher.opened[0]!;
    expect(new URL(url).origin).toBe(new URL(HOSTED_ORIGIN).origin);
    expect(progress).toEqual([{ stage: "browser", url }]);

    catcher.deliver("the-code");
    const user = (await run) as { email?: string };
    expect(user.email).toBe("ada@example.org");
    expect(stand.auth!.calls.filter(([n]) => n === "exchangeCodeForSession")).toEqual([["exchangeCodeForSession", "the-code"]]);
    expect(progress).toEqual([{ stage: "browser", url }, { stage: "exchanging" }]);
    expect(commands()).toEqual([
      "start_oauth_loopback",
      "open_oauth_authorize_url",
      "cancel_oauth_loopback",
      "hide_oauth_hint_window",
    ]);
    expect(listening()).toEqual([]);

    // the service hears once of the Google sign-in, with the new access token and nothing else
    expect(fetches).toHaveLength(1);
    expect(fetches[0]!.url).toBe(`${SERVICE_API}/api/auth/consolidate-google`);
    expect(fetches[0]!.init.method).toBe("POST");
    expect(fetches[0]!.init.headers).toEqual({
      "Content-Type": "application/json",
      "X-Access-Token": stand.auth!.current!.access_token,
    });
    expect(fetches[0]!.init.body).toBeUndefined();
  });

  it("runs one sign-in at a time: a second call gets the running one", async () => {
    const first = signInWithGoogle();
    const second = signInWithGoogle();
    expect(second).toBe(first);
    await vi.waitFor(() => expect(catcher.opened).toHaveLength(1));
    catcher.deliver("code-1");
    await first;
    expect(commands().filter((c) => c === "start_oauth_loopback")).toHaveLength(1);

    // once settled, the next call starts afresh
    const { run: third } = await started();
    expect(third).not.toBe(first);
    catcher.deliver("code-2");
    await third;
    expect(commands().filter((c) => c === "start_oauth_loopback")).toHaveLength(2);
  });

  it("keeps a code that arrives while the browser is still being opened", async () => {
    let opened: () => void = () => {};
    bridge.handle("open_oauth_authorize_url", (args) => {
      catcher.opened.push(String(args.url));
      return new Promise<null>((resolve) => (opened = () => resolve(null)));
    });
    const { run } = await started();
    catcher.deliver("early");
    opened();
    await expect(run).resolves.toMatchObject({ email: "ada@example.org" });
  });

  it("goes on when the browser cannot be opened, and the code from the copied link signs in", async () => {
    bridge.deny("open_oauth_authorize_url", "opener failed: no handler for https");
    const progress: GoogleProgress[] = [];
    const { run } = await started((p) => progress.push(p));
    await vi.waitFor(() => expect(progress).toHaveLength(2));
    const url = String(bridge.calls.find((c) => c.cmd === "open_oauth_authorize_url")!.args.url);
    expect(progress).toEqual([
      { stage: "browser", url },
      { stage: "browser", url, openFailed: true },
    ]);
    catcher.deliver("pasted");
    await expect(run).resolves.toMatchObject({ email: "ada@example.org" });
  });

  it("leaves events that come after the code alone", async () => {
    let exchanged: () => void = () => {};
    const fake = stand.auth!;
    fake.answer("exchangeCodeForSession", async () => {
      await new Promise<void>((resolve) => (exchanged = resolve));
      const session = fake.newSession();
      fake.setCurrent(session);
      return { data: { session, user: session.user }, error: null };
    });
    const { run } = await started();
    catcher.deliver("code");
    await vi.waitFor(() => expect(fake.names()).toContain("exchangeCodeForSession"));
    bridge.emit("oauth-cancelled", null);
    bridge.emit("oauth-timeout", null);
    exchanged();
    await expect(run).resolves.toMatchObject({ email: "ada@example.org" });
  });
});

describe("a sign-in that does not finish", () => {
  it.each([
    ["the catcher is cancelled", () => catcher.cancel(), GoogleSignInCancelled, "Google sign-in cancelled"],
    ["the catcher's time-out", () => bridge.emit("oauth-timeout", null), GoogleSignInTimeout, "Google sign-in timed out"],
    [
      "the browser's refusal",
      () => bridge.emit("oauth-error", { message: "Google sign-in was declined. You can try again." }),
      Error,
      "Google sign-in was declined. You can try again.",
    ],
  ])("ends on %s and cleans up", async (_, end, kind, message) => {
    const { run } = await started();
    end();
    await expect(run).rejects.toBeInstanceOf(kind);
    await expect(run).rejects.toThrow(message);
    expect(commands().slice(-2)).toEqual(["cancel_oauth_loopback", "hide_oauth_hint_window"]);
    expect(listening()).toEqual([]);
    expect(stand.auth!.names()).not.toContain("exchangeCodeForSession");
  });

  it("gives up after 300 seconds of its own, even when the catcher says nothing", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    // the timer starts once the catcher has answered; waiting for the browser moves the fake clock a little
    let startedAt = 0;
    bridge.handle("start_oauth_loopback", () => {
      startedAt = Date.now();
      return { port: catcher.port, state: catcher.state };
    });
    const { run } = await started();
    let settled = false;
    run.then(
      () => (settled = true),
      () => (settled = true),
    );
    await vi.advanceTimersByTimeAsync(SIGN_IN_TIMEOUT_MS - 1 - (Date.now() - startedAt));
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    await expect(run).rejects.toBeInstanceOf(GoogleSignInTimeout);
    expect(commands().slice(-2)).toEqual(["cancel_oauth_loopback", "hide_oauth_hint_window"]);
  });

  it("keeps the first reason: a cancel after the time-out still reads as timed out", async () => {
    const { run } = await started();
    bridge.emit("oauth-timeout", null);
    bridge.emit("oauth-cancelled", null);
    await expect(run).rejects.toBeInstanceOf(GoogleSignInTimeout);
  });

  it("fails with the back end's text when the catcher cannot start, and still cleans up", async () => {
    bridge.deny("start_oauth_loopback", "bind failed: Address already in use");
    await expect(signInWithGoogle()).rejects.toBe("bind failed: Address already in use");
    expect(commands()).toEqual(["start_oauth_loopback", "cancel_oauth_loopback", "hide_oauth_hint_window"]);
    expect(listening()).toEqual([]);
  });

  it.each([
    ["another port", (u: URL) => (u.port = "8443")],
    ["a user name", (u: URL) => (u.username = "eve")],
    ["another provider", (u: URL) => u.searchParams.set("provider", "github")],
  ])("refuses an address with %s before anything is opened", async (_, spoil) => {
    const fake = stand.auth!;
    fake.answer("signInWithOAuth", () => {
      const url = new URL(`${HOSTED_ORIGIN}/auth/v1/authorize?provider=google`);
      spoil(url);
      return { data: { url: url.toString() }, error: null };
    });
    await expect(signInWithGoogle()).rejects.toThrow(UNEXPECTED_ADDRESS);
    expect(commands()).not.toContain("open_oauth_authorize_url");
  });

  it.each([
    ["the client's refusal", { data: { url: null }, error: refusal("Unsupported provider") }, "Unsupported provider"],
    ["no address and no word", { data: { url: null }, error: null }, "Could not start Google OAuth"],
  ])("fails when the client gives no address: %s", async (_, answer, message) => {
    stand.auth!.answer("signInWithOAuth", () => answer);
    await expect(signInWithGoogle()).rejects.toThrow(message);
    expect(commands()).toEqual(["start_oauth_loopback", "cancel_oauth_loopback", "hide_oauth_hint_window"]);
  });

  it.each([
    ["the client's refusal", { data: { user: null, session: null }, error: refusal("invalid flow state, no valid flow state found") }, "invalid flow state, no valid flow state found"],
    ["no user and no word", { data: { user: null, session: null }, error: null }, "Could not finish Google sign-in"],
  ])("fails when the exchange does: %s", async (_, answer, message) => {
    stand.auth!.answer("exchangeCodeForSession", () => answer);
    const { run } = await started();
    catcher.deliver("code");
    await expect(run).rejects.toThrow(message);
    expect(fetches).toEqual([]);
  });
});
