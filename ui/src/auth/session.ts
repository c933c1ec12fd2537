// The hosted sign-in session as the main window sees it. The page owns the session; the back end only
// keeps its tokens. This module is the one seam between the window and the hosted authentication
// client: the root component starts it and hears the user and the credential problems from it, the
// sign-in screen signs in through it, and the screens that call the service take their e-mail and
// token from freshSession().
//
// Every new pair of tokens reaches the back end from one place, the client's change notice (sign-in,
// restore, automatic and forced refreshes); a sign-out hands over empty texts, which clears the stored
// tokens. The client keeps nothing in the page, so the back end's copy is the one that survives a restart.

import type { AuthChangeEvent, Session, SupabaseClient } from "@supabase/supabase-js";
import { invoke, isInShell, listen, type UnlistenFn } from "../lib/bridge";
import { hostedClient } from "../lib/hostedClient";
import { onSessionRefused } from "../lib/services";
import { loadSettings } from "../lib/settings";

export interface AuthUserMetadata {
  full_name?: unknown;
  name?: unknown;
  avatar_url?: unknown;
  picture?: unknown;
  [key: string]: unknown;
}

export interface AuthUser {
  id: string;
  email?: string | null;
  created_at?: string;
  user_metadata?: AuthUserMetadata | null;
}

export interface FreshSession {
  accessToken: string;
  refreshToken: string;
  user: AuthUser;
}

export interface AuthWatch {
  /** The signed-in user after the restore and after every change; null when signed out. */
  onUser(user: AuthUser | null): void;
  /** The restore at start has finished (whatever it found). */
  onRestored(): void;
  /** A failed hand-over or restore ("" when a later hand-over succeeded). */
  onCredentialProblem(text: string): void;
}

export const RESTORE_FAILED = "Could not restore your sign-in. Please try again.";
/** The periodic refresh while signed in: 45 minutes. */
export const PERIODIC_REFRESH_MS = 2_700_000;
/** After a forced refresh, further "interview-session-expired" events are ignored this long. */
export const REACTIVE_QUIET_MS = 5_000;
/** freshSession hands out a token only while it has more than this many seconds left. */
export const FRESH_MARGIN_S = 60;
export const SESSION_EXPIRED_EVENT = "interview-session-expired";

type TokenSession = Pick<Session, "access_token" | "refresh_token"> & { user?: AuthUser | null };

// --- hand-over to the back end ---------------------------------------------------------------------

let credentialSink: ((text: string) => void) | null = null;

/**
 * Gives the back end the tokens to keep (empty texts on sign-out). A refusal (the secret store is
 * locked, say) is put in the credential banner so the user knows the sign-in will not survive a
 * restart; a later success clears it.
 */
export async function handOverSession(accessToken: string, refreshToken: string, email: string): Promise<void> {
  if (!isInShell()) return;
  try {
    await invoke("save_session", { accessToken, refreshToken, email });
    credentialSink?.("");
  } catch (err) {
    const text = String(err);
    console.error("[auth] save_session failed:", text);
    credentialSink?.(text);
  }
}

function handOver(session: TokenSession): Promise<void> {
  return handOverSession(session.access_token, session.refresh_token ?? "", session.user?.email ?? "");
}

// --- restore and changes ---------------------------------------------------------------------------

function text(v: unknown): string {
  return typeof v === "string" ? v : "";
}

// One line in the debug log says how the window started: it is the first thing to read in a report.
function logRestored(signedIn: boolean): void {
  if (!isInShell()) return;
  const message = `[auth] session restored: ${signedIn ? "signed in" : "signed out"}`;
  invoke("frontend_log", { message }).catch(() => undefined);
}

// --- the client, loaded when first needed ----------------------------------------------------------

// Whether anything has asked for the client yet. Until then no session can exist (the client keeps
// none between starts): only a restore from saved tokens or a sign-in makes one, and both ask for it.
let asked = false;
// The started session's subscription to the client's change notices, made when the client is there.
let follow: ((client: SupabaseClient) => void) | null = null;

/** The hosted client, loading it on the first call; the started session follows it before the caller goes on. */
async function client(): Promise<SupabaseClient> {
  asked = true;
  const c = await hostedClient();
  follow?.(c);
  return c;
}

/** The current session, without loading the client for it when nothing has asked for the client. */
async function currentSession(): Promise<Session | null> {
  if (!asked) return null;
  const { data } = await (await client()).auth.getSession();
  return data.session;
}

async function restore(watch: AuthWatch, live: () => boolean): Promise<void> {
  try {
    let saved: Record<string, unknown> | null = null;
    try {
      saved = await loadSettings();
    } catch (err) {
      // the saved sign-in could not be read (a locked secret store): say so, go on signed out
      if (isInShell() && live()) watch.onCredentialProblem(String(err));
    }
    const access = text(saved?.saved_access_token);
    const refresh = text(saved?.saved_refresh_token);
    if (access && refresh) {
      const { data, error } = await (await client()).auth.setSession({ access_token: access, refresh_token: refresh });
      if (error) console.warn("[auth] saved sign-in not accepted:", error.message);
      if (data.session) {
        // the client's own change notice hands the (possibly refreshed) tokens over
        if (live()) watch.onUser(data.session.user);
        logRestored(true);
        return;
      }
    }
    const session = await currentSession();
    if (!live()) return;
    watch.onUser(session?.user ?? null);
    logRestored(Boolean(session));
    if (session) await handOver(session);
  } catch (err) {
    console.error("[auth] restore failed:", err);
    if (!live()) return;
    watch.onCredentialProblem(RESTORE_FAILED);
    watch.onUser(null);
    logRestored(false);
  } finally {
    if (live()) watch.onRestored();
  }
}

let retryStep: (() => Promise<void>) | null = null;

/**
 * The credential banner's "Try again": the back end forgets its failed secret-store calls and reads the
 * store again, then the step that failed is done again in place (the page and what the user typed stay):
 * the session the page holds is handed over once more, or, signed out, the saved sign-in is restored.
 * Either sets the banner again when it still fails.
 */
export async function retryCredentialStorage(): Promise<void> {
  if (!isInShell()) return;
  try {
    await invoke("retry_credential_storage");
  } catch (err) {
    // the step below shows the state the store is in now
    console.warn("[auth] retry_credential_storage failed:", String(err));
  }
  await retryStep?.();
}

/** Restores the saved session and follows its changes; answers the call that stops following. */
export function startAuthSession(watch: AuthWatch): () => void {
  let live = true;
  const sink = (t: string) => live && watch.onCredentialProblem(t);
  credentialSink = sink;
  const retry = async () => {
    if (!live) return;
    const session = await currentSession();
    if (session) return handOver(session);
    sink("");
    await restore(watch, () => live);
  };
  retryStep = retry;
  let subscription: { unsubscribe(): void } | null = null;
  const following = (c: SupabaseClient) => {
    if (!live || subscription) return;
    subscription = c.auth.onAuthStateChange((event: AuthChangeEvent, session: Session | null) => {
      // the first notice only reports the state at subscription; the restore decides that
      if (!live || event === "INITIAL_SESSION") return;
      watch.onUser(session?.user ?? null);
      if ((event === "SIGNED_IN" || event === "TOKEN_REFRESHED") && session) void handOver(session);
      else if (event === "SIGNED_OUT") void handOverSession("", "", "");
    }).data.subscription;
  };
  follow = following;
  void restore(watch, () => live);
  return () => {
    live = false;
    subscription?.unsubscribe();
    if (follow === following) follow = null;
    if (credentialSink === sink) credentialSink = null;
    if (retryStep === retry) retryStep = null;
  };
}

/** While a user is signed in: the periodic refresh and the answer to an expired interview session. */
export function keepSessionFresh(): () => void {
  const auth = async () => (await client()).auth;

  const timer = setInterval(() => {
    auth().then((a) => a.refreshSession()).then(
      ({ error }) => {
        if (error) console.warn("[auth] periodic refresh failed:", error.message);
        else console.info("[auth] periodic refresh OK");
      },
      (err: unknown) => console.warn("[auth] periodic refresh error:", err),
    );
  }, PERIODIC_REFRESH_MS);

  let running = false;
  let quietUntil = 0;
  const onExpired = async () => {
    if (running || Date.now() < quietUntil) return;
    running = true;
    try {
      const { error } = await (await auth()).refreshSession();
      if (error) console.warn("[auth] reactive refresh failed:", error.message);
    } catch (err) {
      console.warn("[auth] reactive refresh error:", err);
    } finally {
      running = false;
      quietUntil = Date.now() + REACTIVE_QUIET_MS;
    }
  };

  let gone = false;
  let unlisten: UnlistenFn | null = null;
  onSessionRefused(() => void onExpired());
  if (isInShell()) {
    listen(SESSION_EXPIRED_EVENT, () => void onExpired()).then(
      (u) => (gone ? u() : (unlisten = u)),
      (err: unknown) => console.warn(`[auth] could not follow "${SESSION_EXPIRED_EVENT}":`, err),
    );
  }
  return () => {
    gone = true;
    clearInterval(timer);
    onSessionRefused(null);
    unlisten?.();
  };
}

/** Signs out on this device only; the change notice then clears the back end's tokens. */
export function signOut(): void {
  client()
    .then((c) => c.auth.signOut({ scope: "local" }))
    .then(
      ({ error }) => error && console.warn("[auth] sign-out reported:", error.message),
      (err: unknown) => console.warn("[auth] sign-out failed:", err),
    );
}

/**
 * A secondary page (the copilot windows) takes the sign-in the back end keeps, so the hosted tables know
 * the user there too: when the settings hold both tokens and the page's client has no session yet, the
 * client's session is set from them. Nothing is handed back to the back end from such a page.
 */
export async function adoptSavedSession(): Promise<void> {
  if (!isInShell()) return;
  const saved = await loadSettings();
  const access = text(saved?.saved_access_token);
  const refresh = text(saved?.saved_refresh_token);
  if (!access || !refresh) return;
  const auth = (await client()).auth;
  const { data } = await auth.getSession();
  if (data.session) return;
  const { error } = await auth.setSession({ access_token: access, refresh_token: refresh });
  if (error) console.warn("[auth] saved sign-in not accepted:", error.message);
}

// --- the session for callers of the service --------------------------------------------------------

/** The `exp` (Unix seconds) of a signed token, or null when the token does not decode. */
export function tokenExpiry(token: string): number | null {
  const part = token.split(".")[1];
  if (!part || !/^[A-Za-z0-9_-]+={0,2}$/.test(part)) return null;
  try {
    // the payload is base64url without padding
    const b64 = part.replace(/=+$/, "").replace(/-/g, "+").replace(/_/g, "/");
    const bin = atob(b64.padEnd(Math.ceil(b64.length / 4) * 4, "="));
    const bytes = Uint8Array.from(bin, (c) => c.charCodeAt(0));
    const payload: unknown = JSON.parse(new TextDecoder().decode(bytes));
    const exp = (payload as { exp?: unknown } | null)?.exp;
    return typeof exp === "number" && Number.isFinite(exp) ? exp : null;
  } catch {
    return null;
  }
}

function fresh(session: Session): FreshSession {
  return { accessToken: session.access_token, refreshToken: session.refresh_token ?? "", user: session.user };
}

/** The current session with an access token valid for more than a minute, refreshed when needed; or null. */
export async function freshSession(): Promise<FreshSession | null> {
  const session = await currentSession();
  if (!session) return null;
  const auth = (await client()).auth;
  const exp = tokenExpiry(session.access_token);
  if (exp !== null && exp - Date.now() / 1000 > FRESH_MARGIN_S) return fresh(session);
  console.info("[auth] access token expires soon; refreshing");
  try {
    const { data: next, error } = await auth.refreshSession();
    if (error || !next.session) {
      console.error("[auth] refresh failed:", error?.message ?? "no session");
      return null;
    }
    return fresh(next.session);
  } catch (err) {
    console.error("[auth] refresh failed:", err);
    return null;
  }
}
export const getFreshSession = freshSession;

// --- signing in --------------------------------------------------------------------------------------

/** Signs in with an e-mail address and a password as typed; fails with the service's refusal. */
export async function signInWithPassword(email: string, password: string): Promise<AuthUser> {
  const { data, error } = await (await client()).auth.signInWithPassword({ email, password });
  if (error) throw error;
  if (!data.user) throw new Error("An error occurred");
  return data.user;
}

/** Creates an account; the service mails a confirmation link. */
export async function signUpWithPassword(email: string, password: string): Promise<void> {
  const { error } = await (await client()).auth.signUp({ email, password });
  if (error) throw error;
}

export async function sendPasswordReset(email: string): Promise<void> {
  const { error } = await (await client()).auth.resetPasswordForEmail(email);
  if (error) throw error;
}

export async function resendConfirmation(email: string): Promise<void> {
  const { error } = await (await client()).auth.resend({ type: "signup", email });
  if (error) throw error;
}

// --- signing in with Google ------------------------------------------------------------------------
// The Google flow itself (google/googleSignIn.ts) waits for the browser; these are its two calls to the
// client. Both run on the one client, which keeps the flow's code verifier between them.

/**
 * The hosted service's address that starts a Google sign-in coming back to `redirectTo`; the client
 * opens nothing itself. Fails with the client's message, or "Could not start Google OAuth".
 */
export async function googleSignInAddress(redirectTo: string): Promise<string> {
  const { data, error } = await (await client()).auth.signInWithOAuth({
    provider: "google",
    options: { redirectTo, skipBrowserRedirect: true, queryParams: { prompt: "select_account" } },
  });
  if (error || !data?.url) throw new Error(error?.message || "Could not start Google OAuth");
  return data.url;
}

/** Exchanges the code the browser brought back for a session; answers its user and access token. */
export async function exchangeGoogleCode(code: string): Promise<{ user: AuthUser; accessToken: string }> {
  const { data, error } = await (await client()).auth.exchangeCodeForSession(code);
  if (error || !data?.user) throw new Error(error?.message || "Could not finish Google sign-in");
  return { user: data.user, accessToken: data.session?.access_token ?? "" };
}

/**
 * After a Google sign-in the sign-in screen hands the new session over once more itself (the change
 * notice has done so too, with the same tokens). A refusal here is only logged: the change notice's own
 * hand-over already put it in the credential banner.
 */
export async function handOverGoogleSession(user: AuthUser): Promise<void> {
  const session = await currentSession();
  if (!session || !isInShell()) return;
  try {
    await invoke("save_session", {
      accessToken: session.access_token,
      refreshToken: session.refresh_token ?? "",
      email: user.email ?? "",
    });
  } catch (err) {
    console.error("[auth] save_session after Google sign-in failed:", String(err));
  }
}

// --- the account row -----------------------------------------------------------------------------------

/** The user's account row of the hosted database (its custom vocabulary), or null when there is none. */
export async function selectAccountRow(userId: string): Promise<{ custom_vocabulary?: unknown } | null> {
  const { data, error } = await (await client())
    .from("accounts")
    .select("custom_vocabulary")
    .eq("user_id", userId)
    .maybeSingle();
  if (error) throw new Error(error.message);
  return (data as { custom_vocabulary?: unknown } | null) ?? null;
}

/** Asks the hosted database to create the signed-in user's account row. */
export async function ensureAccountRow(): Promise<void> {
  const { error } = await (await client()).rpc("ensure_account_row");
  if (error) throw new Error(error.message);
}
