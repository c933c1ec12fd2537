import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { fakeAuth, USER, type FakeAuth } from "../test/fakeAuth";

// The hosted client's library, as the page loads it after start: its module arrives only when the test
// opens the gate, and createClient hands out the fake's authentication part.
const stand = {
  auth: null as FakeAuth | null,
  open: () => {},
  gate: Promise.resolve(),
  created: 0,
  failCreates: 0,
};
function mockLibrary() {
  vi.doMock("@supabase/supabase-js", async () => {
    await stand.gate;
    return {
      createClient: () => {
        stand.created++;
        if (stand.failCreates > 0) {
          stand.failCreates--;
          throw new Error("client could not start");
        }
        return { auth: stand.auth!.auth };
      },
    };
  });
}

let bridge: FakeBridge;

beforeEach(() => {
  vi.resetModules();  // a fresh page: no client loaded yet
  mockLibrary();
  stand.auth = fakeAuth();
  stand.created = 0;
  stand.failCreates = 0;
  stand.gate = new Promise<void>((resolve) => (stand.open = resolve));
  bridge = installFakeBridge();
  bridge.handle("load_config", () => ({ saved_access_token: "", saved_refresh_token: "", last_email: "" }));
  bridge.handle("save_session", () => null);
  bridge.handle("frontend_log", () => null);
  vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(() => bridge.uninstall());

describe("the hosted client, loaded after start", () => {
  it("is made once: every caller waits on the one promise the first call made", async () => {
    const { hostedClient } = await import("./hostedClient");
    const first = hostedClient();
    const second = hostedClient();
    expect(second).toBe(first);
    stand.open();
    const [a, b] = await Promise.all([first, second]);
    expect(a).toBe(b);
    expect(await hostedClient()).toBe(a);
    expect(stand.created).toBe(1);
  });

  it("forgets a failed start, so the next caller tries again", async () => {
    const { hostedClient } = await import("./hostedClient");
    stand.failCreates = 1;
    stand.open();
    await expect(hostedClient()).rejects.toThrow("client could not start");
    await expect(hostedClient()).resolves.toEqual({ auth: stand.auth!.auth });
    expect(stand.created).toBe(2);
  });

  it("signs in right after start, while the client is still loading, and hands the tokens over", async () => {
    const session = await import("../auth/session");
    const users: Array<{ id: string } | null> = [];
    let restored = 0;
    const stop = session.startAuthSession({
      onUser: (u) => users.push(u),
      onRestored: () => restored++,
      onCredentialProblem: () => {},
    });
    // the person signs in before the library has arrived
    const signIn = session.signInWithPassword("grace@example.org", "correct horse");
    let signedIn = false;
    void signIn.then(() => (signedIn = true));
    await new Promise((r) => setTimeout(r, 10));
    expect(signedIn).toBe(false);
    expect(stand.created).toBe(0);

    stand.open();
    const user = await signIn;
    expect(user.email).toBe("grace@example.org");
    expect(stand.created).toBe(1);
    await vi.waitFor(() => expect(restored).toBe(1));
    // the change notice was heard: the user shown, the tokens given to the back end
    await vi.waitFor(() => expect(users[users.length - 1]).toMatchObject({ id: USER.id, email: "grace@example.org" }));
    const saves = bridge.calls.filter((c) => c.cmd === "save_session").map((c) => c.args);
    expect(saves).toContainEqual(expect.objectContaining({ email: "grace@example.org", refreshToken: stand.auth!.current!.refresh_token }));
    stop();
    expect(stand.auth!.listeners).toBe(0);
  });

  it("is not loaded by a start without a saved sign-in: signed out at once, no session to hand out", async () => {
    const session = await import("../auth/session");
    stand.open();
    const users: Array<{ id: string } | null> = [];
    let restored = 0;
    const stop = session.startAuthSession({ onUser: (u) => users.push(u), onRestored: () => restored++, onCredentialProblem: () => {} });
    await vi.waitFor(() => expect(restored).toBe(1));
    expect(users).toEqual([null]);
    expect(await session.freshSession()).toBeNull();
    await new Promise((r) => setTimeout(r, 10));
    expect(stand.created).toBe(0);
    stop();
  });

  it("is loaded at start for a saved sign-in, which it restores", async () => {
    bridge.handle("load_config", () => ({ saved_access_token: "a1", saved_refresh_token: "r1", last_email: "" }));
    const session = await import("../auth/session");
    let restored = 0;
    const users: Array<{ id: string } | null> = [];
    const stop = session.startAuthSession({ onUser: (u) => users.push(u), onRestored: () => restored++, onCredentialProblem: () => {} });
    await new Promise((r) => setTimeout(r, 10));
    expect(restored).toBe(0);  // waiting for the client
    stand.open();
    await vi.waitFor(() => expect(restored).toBe(1));
    expect(stand.created).toBe(1);
    expect(stand.auth!.calls).toContainEqual(["setSession", { access_token: "a1", refresh_token: "r1" }]);
    expect(users[users.length - 1]).toMatchObject({ id: USER.id });
    expect(stand.auth!.listeners).toBe(1);  // following the client's notices
    stop();
  });

  it("stops without subscribing when the window goes before the client arrives", async () => {
    bridge.handle("load_config", () => ({ saved_access_token: "a1", saved_refresh_token: "r1", last_email: "" }));
    const session = await import("../auth/session");
    const stop = session.startAuthSession({ onUser: () => {}, onRestored: () => {}, onCredentialProblem: () => {} });
    await new Promise((r) => setTimeout(r, 10));
    stop();
    stand.open();
    await new Promise((r) => setTimeout(r, 10));
    expect(stand.auth!.listeners).toBe(0);
  });
});
