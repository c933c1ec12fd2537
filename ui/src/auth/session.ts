// The hosted sign-in session as the main window sees it. The page owns the session; the back end only
// keeps its tokens. This module is the one seam between the window and the hosted authentication
// client: the root component starts it, hears the user and the credential problems from it, and the
// screens that call the service take their e-mail and token from freshSession().
//
// The hosted client is not wired in this version: the session restores as signed out and sign-in is
// not offered yet.

import { UnavailableError } from "../lib/unavailable";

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

/** Restores the saved session and follows its changes; answers the call that stops following. */
export function startAuthSession(watch: AuthWatch): () => void {
  let live = true;
  queueMicrotask(() => {
    if (!live) return;
    watch.onUser(null);
    watch.onRestored();
  });
  return () => {
    live = false;
  };
}

/** While a user is signed in: the periodic refresh and the answer to an expired interview session. */
export function keepSessionFresh(): () => void {
  return () => {};
}

/** Signs out on this device only. */
export function signOut(): void {}

/** The current session with an access token valid for more than a minute, or null. */
export async function freshSession(): Promise<FreshSession | null> {
  return null;
}
export const getFreshSession = freshSession;

/** The user's account row of the hosted database (its custom vocabulary), or null when there is none. */
export async function selectAccountRow(_userId: string): Promise<{ custom_vocabulary: string[] | null } | null> {
  throw new UnavailableError("The account service");
}

/** Asks the hosted database to create the signed-in user's account row. */
export async function ensureAccountRow(): Promise<void> {
  throw new UnavailableError("The account service");
}
