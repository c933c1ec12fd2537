// The one client of the hosted sign-in and database service for the whole page. Every module that
// reads or writes a hosted table goes through hostedClient(), so they all share the signed-in session
// the client keeps. Tests replace this module with a fake (vi.mock).
//
// Nothing of the session is kept in the page: the back end holds the tokens (save_session) and the
// page restores from them at start, so the client keeps its session in memory only.

import { createClient, type SupabaseClient } from "@supabase/supabase-js";
import { HOSTED_AUTH, HOSTED_AUTH_KEY } from "./services";

let client: SupabaseClient | null = null;

export function hostedClient(): SupabaseClient {
  client ??= createClient(HOSTED_AUTH, HOSTED_AUTH_KEY, {
    auth: { autoRefreshToken: true, persistSession: false, detectSessionInUrl: false, flowType: "pkce" },
  });
  return client;
}
