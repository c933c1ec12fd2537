import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { fakeAuth, nowSeconds, refusal, token, USER, type FakeAuth } from "../test/fakeAuth";
import { fakeHosted } from "../test/fakeHosted";

const stand = vi.hoisted(() => ({
  auth: null as FakeAuth | null,
  hosted: null as ReturnType<typeof fakeHosted> | null,
  rpc: [] as string[],
  rpcError: null as { message: string } | null,
}));
vi.mock("../lib/hostedClient", () => ({
  hostedClient: async () => ({
    auth: stand.auth!.auth,
    from: (table: string) => stand.hosted!.client.from(table),
    rpc: async (name: string) => {
      stand.rpc.push(name);
      return { data: null, error: stand.rpcError };
    },
  }),
}));

import {
  ensureAccountRow,
  freshSession,
  keepSessionFresh,
  PERIODIC_REFRESH_MS,
  RESTORE_FAILED,
  retryCredentialStorage,
  selectAccountRow,
  signInWithPassword,
  signOut,
  startAuthSession,
  tokenExpiry,
  type AuthUser,
} from "./session";

let bridge: FakeBridge;
let saved: Record<string, unknown>;

interface Watched {
  users: Array<AuthUser | null>;
  banners: string[];
  restored: number;
  stop: () => void;
}

function watch(): Watched {
  const w: Watched = { users: [], banners: [], restored: 0, stop: () => {} };
  w.stop = startAuthSession({
    onUser: (u) => w.users.push(u),
    onRestored: () => w.restored++,
    onCredentialProblem: (t) => w.banners.push(t),
  });
  return w;
}

const sessions = () => bridge.calls.filter((c) => c.cmd === "save_session").map((c) => c.args);
const lastUser = (w: Watched) => w.users[w.users.length - 1];

beforeEach(() => {
  stand.auth = fakeAuth();
  stand.hosted = fakeHosted();
  stand.rpc = [];
  stand.rpcError = null;
  bridge = installFakeBridge();
  saved = { saved_access_token: "", saved_refresh_token: "", last_email: "" };
  bridge.handle("load_config", () => saved);
  bridge.handle("save_session", () => null);
  vi.spyOn(console, "info").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(() => {
  bridge.uninstall();
  vi.useRealTimers();
});

describe("restore at start", () => {
  it("signs in from both saved tokens; the client's notice hands them to the back end", async () => {
    const access = token(nowSeconds() + 3600);
    saved = { saved_access_token: access, saved_refresh_token: "r1", last_email: "ada@example.org" };
    const w = watch();
    await vi.waitFor(() => expect(w.restored).toBe(1));
    expect(stand.auth!.calls).toContainEqual(["setSession", { access_token: access, refresh_token: "r1" }]);
    expect(lastUser(w)?.id).toBe(USER.id);
    await vi.waitFor(() =>
      expect(sessions()).toEqual([{ accessToken: access, refreshToken: "r1", email: USER.email }]),
    );
    expect(w.banners.filter(Boolean)).toEqual([]);
  });

  it.each([
    ["only the access token", { saved_access_token: "a", saved_refresh_token: "" }],
    ["only the refresh token", { saved_access_token: "", saved_refresh_token: "r" }],
    ["no tokens", { saved_access_token: "", saved_refresh_token: "" }],
  ])("ends signed out with %s stored", async (_what, tokens) => {
    saved = { ...saved, ...tokens };
    const w = watch();
    await vi.waitFor(() => expect(w.restored).toBe(1));
    expect(stand.auth!.names()).not.toContain("setSession");
    expect(w.users).toEqual([null]);
    expect(sessions()).toEqual([]);
  });

  it("writes how the window started to the debug log", async () => {
    const logs = () => bridge.calls.filter((c) => c.cmd === "frontend_log").map((c) => c.args);
    bridge.handle("frontend_log", () => null);
    const w = watch();
    await vi.waitFor(() => expect(w.restored).toBe(1));
    expect(logs()).toEqual([{ message: "[auth] session restored: signed out" }]);
  });

  it("ends signed out when the client refuses the saved tokens", async () => {
    saved = { saved_access_token: token(nowSeconds() - 10), saved_refresh_token: "revoked" };
    stand.auth!.answer("setSession", () => ({ data: { session: null, user: null }, error: refusal("Invalid Refresh Token") }));
    const w = watch();
    await vi.waitFor(() => expect(w.restored).toBe(1));
    expect(w.users).toEqual([null]);
    expect(w.banners.filter(Boolean)).toEqual([]);
  });

  it("shows the back end's refusal in the banner when the saved sign-in cannot be read", async () => {
    bridge.deny("load_config", "Saved sign-in could not be read from the secret store.");
    const w = watch();
    await vi.waitFor(() => expect(w.restored).toBe(1));
    expect(w.banners).toEqual(["Saved sign-in could not be read from the secret store."]);
    expect(w.users).toEqual([null]);
  });

  it("shows the restore failure and stays signed out when the client throws", async () => {
    saved = { saved_access_token: "a", saved_refresh_token: "r" };
    stand.auth!.answer("setSession", () => {
      throw new Error("network down");
    });
    const w = watch();
    await vi.waitFor(() => expect(w.restored).toBe(1));
    expect(w.banners).toEqual([RESTORE_FAILED]);
    expect(lastUser(w)).toBeNull();
  });

  it("hands over a session the client already holds", async () => {
    const s = stand.auth!.newSession();
    stand.auth!.setCurrent(s);
    const w = watch();
    await vi.waitFor(() => expect(w.restored).toBe(1));
    expect(lastUser(w)?.id).toBe(USER.id);
    await vi.waitFor(() =>
      expect(sessions()).toEqual([{ accessToken: s.access_token, refreshToken: s.refresh_token, email: USER.email }]),
    );
  });
});

describe("hand-over on session changes", () => {
  it("sends refreshed tokens, and empty texts on sign-out (the back end keeps last_email)", async () => {
    const w = watch();
    await vi.waitFor(() => expect(w.restored).toBe(1));
    await signInWithPassword("grace@example.org", "pw");
    const first = stand.auth!.current!;
    await stand.auth!.auth.refreshSession();
    const second = stand.auth!.current!;
    signOut();
    await vi.waitFor(() => expect(sessions()).toHaveLength(3));
    expect(sessions()).toEqual([
      { accessToken: first.access_token, refreshToken: first.refresh_token, email: "grace@example.org" },
      { accessToken: second.access_token, refreshToken: second.refresh_token, email: "grace@example.org" },
      { accessToken: "", refreshToken: "", email: "" },
    ]);
    expect(stand.auth!.calls).toContainEqual(["signOut", { scope: "local" }]);
    expect(lastUser(w)).toBeNull();
  });

  it("puts a refused hand-over in the banner and clears it after the next one succeeds", async () => {
    const w = watch();
    await vi.waitFor(() => expect(w.restored).toBe(1));
    bridge.deny("save_session", "The secret store is locked.");
    await signInWithPassword("ada@example.org", "pw");
    await vi.waitFor(() => expect(w.banners).toContain("The secret store is locked."));
    bridge.handle("save_session", () => null);
    await stand.auth!.auth.refreshSession();
    await vi.waitFor(() => expect(w.banners[w.banners.length - 1]).toBe(""));
  });

  it("hands nothing over outside the application", async () => {
    bridge.uninstall();
    const w = watch();
    await vi.waitFor(() => expect(w.restored).toBe(1));
    await signInWithPassword("ada@example.org", "pw");
    expect(lastUser(w)?.email).toBe("ada@example.org");
    expect(w.banners).toEqual([]);
  });

  it("stops following when stopped", async () => {
    const w = watch();
    await vi.waitFor(() => expect(w.restored).toBe(1));
    w.stop();
    expect(stand.auth!.listeners).toBe(0);
  });
});

describe("the credential banner's Try again", () => {
  it("signed out: asks the store to retry, then restores the saved sign-in in place", async () => {
    bridge.deny("load_config", "Your saved sign-in could not be read from the secret store. Sign in again.");
    const w = watch();
    await vi.waitFor(() => expect(w.restored).toBe(1));
    expect(w.banners).toEqual(["Your saved sign-in could not be read from the secret store. Sign in again."]);

    const access = token(nowSeconds() + 3600);
    bridge.handle("retry_credential_storage", () => {
      saved = { saved_access_token: access, saved_refresh_token: "r1", last_email: "ada@example.org" };
      bridge.handle("load_config", () => saved);
      return null;
    });
    await retryCredentialStorage();
    expect(bridge.calls.filter((c) => c.cmd === "retry_credential_storage")).toHaveLength(1);
    expect(w.banners.at(-1)).toBe("");
    expect(lastUser(w)?.id).toBe(USER.id);
  });

  it("signed out: a store still locked (even a failing retry) puts the problem back in the banner", async () => {
    bridge.deny("load_config", "locked");
    bridge.deny("retry_credential_storage", "still locked");
    const w = watch();
    await vi.waitFor(() => expect(w.restored).toBe(1));
    await retryCredentialStorage();
    expect(w.banners).toEqual(["locked", "", "locked"]);
    expect(lastUser(w)).toBeNull();
  });

  it("signed in: hands the session over again and stays signed in", async () => {
    bridge.handle("retry_credential_storage", () => null);
    const w = watch();
    await vi.waitFor(() => expect(w.restored).toBe(1));
    bridge.deny("save_session", "The secret store is locked.");
    await signInWithPassword("ada@example.org", "pw");
    await vi.waitFor(() => expect(w.banners).toContain("The secret store is locked."));
    const held = stand.auth!.current!;

    bridge.handle("save_session", () => null);
    const usersBefore = w.users.length;
    await retryCredentialStorage();
    expect(sessions().at(-1)).toEqual({ accessToken: held.access_token, refreshToken: held.refresh_token, email: "ada@example.org" });
    expect(w.banners.at(-1)).toBe("");
    expect(w.users.length).toBe(usersBefore);
    expect(stand.auth!.names()).not.toContain("signOut");
  });
});

describe("freshSession", () => {
  const at = new Date("2025-06-01T12:00:00Z");
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["Date"], now: at });
  });

  const withToken = (secondsLeft: number | null, raw?: string) => {
    const s = stand.auth!.newSession();
    s.access_token = raw ?? token(Math.floor(at.getTime() / 1000) + (secondsLeft ?? 0));
    stand.auth!.setCurrent(s);
    return s;
  };

  it("reads the expiry from a real base64url payload", () => {
    const t = token(1_900_000_000);
    const payload = t.split(".")[1]!;
    expect(payload).toMatch(/[-_]/);
    expect(payload).not.toMatch(/=$/);
    expect(tokenExpiry(t)).toBe(1_900_000_000);
    expect(tokenExpiry("not-a-token")).toBeNull();
    expect(tokenExpiry("a.%%%.c")).toBeNull();
    expect(tokenExpiry(`a.${btoa('{"sub":"x"}')}.c`)).toBeNull();
  });

  it.each([
    [120, false],
    [61, false],
    [60, true],
    [30, true],
    [-5, true],
  ])("a token with %i s left is refreshed: %s", async (left, refreshed) => {
    const s = withToken(left);
    const got = await freshSession();
    expect(stand.auth!.names().includes("refreshSession")).toBe(refreshed);
    expect(got?.accessToken).toBe(refreshed ? stand.auth!.current!.access_token : s.access_token);
    expect(got?.accessToken).not.toBe(refreshed ? s.access_token : "");
    expect(got?.user.id).toBe(USER.id);
  });

  it("refreshes a token that does not decode", async () => {
    withToken(null, "garbage");
    const got = await freshSession();
    expect(stand.auth!.names()).toContain("refreshSession");
    expect(got).not.toBeNull();
  });

  it("gives none without a session, or when the refresh fails", async () => {
    expect(await freshSession()).toBeNull();
    withToken(10);
    stand.auth!.answer("refreshSession", () => ({ data: { session: null }, error: refusal("Invalid Refresh Token") }));
    expect(await freshSession()).toBeNull();
    stand.auth!.answer("refreshSession", () => {
      throw new Error("offline");
    });
    expect(await freshSession()).toBeNull();
  });
});

describe("keeping the session fresh", () => {
  it("refreshes every 45 minutes while signed in", async () => {
    vi.useFakeTimers();
    stand.auth!.setCurrent(stand.auth!.newSession());
    const stop = keepSessionFresh();
    await vi.advanceTimersByTimeAsync(PERIODIC_REFRESH_MS - 1);
    expect(stand.auth!.names()).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(stand.auth!.names()).toEqual(["refreshSession"]);
    expect(console.info).toHaveBeenCalledWith("[auth] periodic refresh OK");
    stand.auth!.answer("refreshSession", () => ({ data: {}, error: refusal("Invalid Refresh Token") }));
    await vi.advanceTimersByTimeAsync(PERIODIC_REFRESH_MS);
    expect(console.warn).toHaveBeenCalledWith("[auth] periodic refresh failed:", "Invalid Refresh Token");
    stop();
    await vi.advanceTimersByTimeAsync(PERIODIC_REFRESH_MS * 3);
    expect(stand.auth!.names()).toHaveLength(2);
  });

  it("answers an expired interview session with one refresh, then keeps quiet for 5 seconds", async () => {
    vi.useFakeTimers();
    stand.auth!.setCurrent(stand.auth!.newSession());
    let release!: () => void;
    stand.auth!.answer("refreshSession", () => new Promise((done) => (release = () => done({ data: {}, error: null }))));
    const stop = keepSessionFresh();
    await vi.waitFor(() => expect([...bridge.subscriptions.values()]).toContain("interview-session-expired"));
    await import("../lib/bridge").then((b) => b.ready());

    bridge.emit("interview-session-expired", null);
    await vi.advanceTimersByTimeAsync(1000);
    bridge.emit("interview-session-expired", null); // while the first refresh runs
    await vi.advanceTimersByTimeAsync(0);
    expect(stand.auth!.names()).toEqual(["refreshSession"]);
    release();
    await vi.advanceTimersByTimeAsync(4000);
    bridge.emit("interview-session-expired", null); // inside the quiet time
    await vi.advanceTimersByTimeAsync(0);
    expect(stand.auth!.names()).toEqual(["refreshSession"]);
    await vi.advanceTimersByTimeAsync(1001);
    bridge.emit("interview-session-expired", null);
    await vi.advanceTimersByTimeAsync(0);
    expect(stand.auth!.names()).toEqual(["refreshSession", "refreshSession"]);
    release();
    stop();
    await vi.advanceTimersByTimeAsync(0);
    expect([...bridge.subscriptions.values()]).not.toContain("interview-session-expired");
  });
});

describe("signing in", () => {
  it("answers the user, or fails with the service's refusal", async () => {
    const user = await signInWithPassword("ada@example.org", "right");
    expect(user.email).toBe("ada@example.org");
    stand.auth!.answer("signInWithPassword", () => ({
      data: { user: null, session: null },
      error: refusal("Invalid login credentials"),
    }));
    await expect(signInWithPassword("ada@example.org", "wrong")).rejects.toThrow("Invalid login credentials");
  });
});

describe("the account row", () => {
  it("reads the user's row and creates a missing one through the procedure", async () => {
    stand.hosted!.respond(() => ({ data: { custom_vocabulary: ["Plex"] }, error: null }));
    expect(await selectAccountRow("u1")).toEqual({ custom_vocabulary: ["Plex"] });
    const q = stand.hosted!.queries[0];
    expect(q?.table).toBe("accounts");
    expect(stand.hosted!.argsOf(q, "eq")).toEqual(["user_id", "u1"]);
    expect(stand.hosted!.argsOf(q, "maybeSingle")).toEqual([]);

    stand.hosted!.respond(() => ({ data: null, error: null }));
    expect(await selectAccountRow("u1")).toBeNull();
    stand.hosted!.respond(() => ({ data: null, error: { message: "permission denied" } }));
    await expect(selectAccountRow("u1")).rejects.toThrow("permission denied");

    await ensureAccountRow();
    expect(stand.rpc).toEqual(["ensure_account_row"]);
    stand.rpcError = { message: "no such function" };
    await expect(ensureAccountRow()).rejects.toThrow("no such function");
  });
});
