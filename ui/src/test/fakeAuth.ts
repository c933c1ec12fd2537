// A stand-in for the hosted client's authentication part, for Vitest. It keeps a current session,
// sends change notices to its subscribers the way the client does (after the call that caused them),
// and records every call. Each operation's answer can be replaced.
//
//   const fake = fakeAuth();
//   vi.mock("../lib/hostedClient", () => ({ hostedClient: async () => ({ auth: fake.auth }) }));
//   fake.answer("signInWithPassword", () => ({ data: { user: null, session: null }, error: refusal("Invalid login credentials") }));
//
// Tokens are real signed-token shapes (base64url header, payload and signature, no padding): token(exp).

import { HOSTED_AUTH } from "../lib/services";

export interface FakeUser {
  id: string;
  email?: string;
  created_at?: string;
  user_metadata?: Record<string, unknown>;
}

export interface FakeSession {
  access_token: string;
  refresh_token: string;
  expires_at?: number;
  user: FakeUser;
}

type Listener = (event: string, session: FakeSession | null) => void;
type Result = { data: Record<string, unknown>; error: { message: string } | null };
type Op = (arg: unknown) => Result | Promise<Result>;

export const USER: FakeUser = {
  id: "user-1",
  email: "ada@example.org",
  created_at: "2024-03-14T10:00:00Z",
  user_metadata: { full_name: "Ada Lovelace" },
};

function base64url(text: string): string {
  const bytes = new TextEncoder().encode(text);
  let bin = "";
  for (const b of bytes) bin += String.fromCharCode(b);
  return btoa(bin).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

/**
 * A signed-token-shaped access token expiring at `exp` (Unix seconds). The payload carries text whose
 * base64url form has "-" and "_", as real tokens often do, so a plain base64 reader fails on it.
 */
export function token(exp: number, extra: Record<string, unknown> = {}): string {
  const header = base64url(JSON.stringify({ alg: "HS256", typ: "JWT" }));
  const payload = base64url(JSON.stringify({ sub: USER.id, exp, note: "~~~???", ...extra }));
  return `${header}.${payload}.${base64url("signature")}`;
}

/** The hosted service's origin as the page is built with it. */
export const HOSTED_ORIGIN: string = HOSTED_AUTH;

export const nowSeconds = () => Math.floor(Date.now() / 1000);

/** An error as the client reports a refusal. */
export function refusal(message: string, status = 400): { message: string; status: number; name: string } {
  return Object.assign(new Error(message), { status, name: "AuthApiError" });
}

export function fakeAuth() {
  const listeners = new Set<Listener>();
  const calls: Array<[string, unknown]> = [];
  let current: FakeSession | null = null;
  let generation = 0;

  const notify = (event: string, session: FakeSession | null) => {
    // the client tells its subscribers after its own state changed, before the call returns
    for (const l of [...listeners]) l(event, session);
  };
  const newSession = (user: FakeUser = USER, ttl = 3600): FakeSession => {
    generation++;
    const exp = nowSeconds() + ttl;
    return { access_token: token(exp, { gen: generation }), refresh_token: `refresh-${generation}`, expires_at: exp, user };
  };

  const ops: Record<string, Op> = {
    setSession: (arg) => {
      const { access_token, refresh_token } = arg as { access_token: string; refresh_token: string };
      current = { access_token, refresh_token, user: USER };
      notify("SIGNED_IN", current);
      return { data: { session: current, user: USER }, error: null };
    },
    getSession: () => ({ data: { session: current }, error: null }),
    refreshSession: () => {
      if (!current) return { data: { session: null, user: null }, error: refusal("Auth session missing!") };
      current = newSession(current.user);
      notify("TOKEN_REFRESHED", current);
      return { data: { session: current, user: current.user }, error: null };
    },
    signOut: () => {
      current = null;
      notify("SIGNED_OUT", null);
      return { data: {}, error: null };
    },
    signInWithPassword: (arg) => {
      const { email } = arg as { email: string };
      current = newSession({ ...USER, email });
      notify("SIGNED_IN", current);
      return { data: { session: current, user: current.user }, error: null };
    },
    signUp: (arg) => ({ data: { session: null, user: { ...USER, email: (arg as { email: string }).email } }, error: null }),
    resetPasswordForEmail: () => ({ data: {}, error: null }),
    resend: () => ({ data: { session: null, user: null }, error: null }),
    // Google: the address the hosted service would start at (the client builds it without a request),
    // and the exchange of the code the browser brought back
    signInWithOAuth: (arg) => {
      const { provider, options } = arg as { provider: string; options?: { redirectTo?: string } };
      const url = new URL(`${HOSTED_ORIGIN}/auth/v1/authorize`);
      url.searchParams.set("provider", provider);
      url.searchParams.set("redirect_to", options?.redirectTo ?? "");
      url.searchParams.set("code_challenge", "challenge");
      return { data: { provider, url: url.toString() }, error: null };
    },
    exchangeCodeForSession: () => {
      current = newSession();
      notify("SIGNED_IN", current);
      return { data: { session: current, user: current.user }, error: null };
    },
  };

  const call = (name: string) => async (arg?: unknown, more?: unknown) => {
    calls.push([name, more === undefined ? arg : [arg, more]]);
    return ops[name]!(arg);
  };

  const auth = {
    onAuthStateChange(listener: Listener) {
      listeners.add(listener);
      queueMicrotask(() => listener("INITIAL_SESSION", current));
      return { data: { subscription: { unsubscribe: () => listeners.delete(listener) } } };
    },
    setSession: call("setSession"),
    getSession: call("getSession"),
    refreshSession: call("refreshSession"),
    signOut: call("signOut"),
    signInWithPassword: call("signInWithPassword"),
    signUp: call("signUp"),
    resetPasswordForEmail: call("resetPasswordForEmail"),
    resend: call("resend"),
    signInWithOAuth: call("signInWithOAuth"),
    exchangeCodeForSession: call("exchangeCodeForSession"),
  };

  return {
    auth,
    calls,
    /** Names of the operations called, in order. */
    names: () => calls.map(([n]) => n),
    answer(name: keyof typeof ops | string, op: Op) {
      ops[name] = op;
    },
    /** Makes `session` the current one without a notice. */
    setCurrent(session: FakeSession | null) {
      current = session;
    },
    get current() {
      return current;
    },
    newSession,
    /** Sends a change notice as the client would. */
    notify,
    get listeners() {
      return listeners.size;
    },
  };
}

export type FakeAuth = ReturnType<typeof fakeAuth>;
