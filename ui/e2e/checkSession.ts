// Stand-in for src/auth/session.ts in the page check's build (vite.check.config.ts swaps it in): the
// hosted sign-in service is not there, so the saved tokens in the fake bridge's load_config answer
// decide whether a user is signed in.

import { invoke } from "../src/lib/bridge";
import type { AuthUser, AuthWatch, FreshSession } from "../src/auth/session";

export type { AuthUser, AuthWatch, FreshSession } from "../src/auth/session";

const USER: AuthUser = {
  id: "user-1",
  email: "ada@example.org",
  created_at: "2025-03-14T10:00:00Z",
  user_metadata: { full_name: "Ada Lovelace" },
};

export function startAuthSession(watch: AuthWatch): () => void {
  let live = true;
  invoke<Record<string, unknown>>("load_config").then(
    (cfg) => {
      if (!live) return;
      watch.onUser(cfg?.saved_access_token && cfg?.saved_refresh_token ? USER : null);
      watch.onRestored();
    },
    (err: unknown) => {
      if (!live) return;
      watch.onCredentialProblem(String(err));
      watch.onUser(null);
      watch.onRestored();
    },
  );
  return () => {
    live = false;
  };
}

export const keepSessionFresh = () => () => {};
export function signOut(): void {}
export async function freshSession(): Promise<FreshSession | null> {
  return null;
}
export const getFreshSession = freshSession;
export async function selectAccountRow(_userId: string) {
  return { custom_vocabulary: [] as string[] };
}
export async function ensureAccountRow(): Promise<void> {}
