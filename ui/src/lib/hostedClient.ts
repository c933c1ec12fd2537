// The one client of the hosted sign-in and database service for the whole page. Every module that
// reads or writes a hosted table goes through hostedClient(), so they all share the signed-in session
// the client keeps. Tests replace this module with a fake (vi.mock).
//
// The client is most of the main page's script and nothing on the first screen needs it, so it is
// loaded after the page has started: the first call begins loading it, and every caller waits for it
// through the one promise that call made. A failed load is forgotten, so the next call tries again.
//
// Nothing of the session is kept in the page: the back end holds the tokens (save_session) and the
// page restores from them at start, so the client keeps its session in memory only.

import type { SupabaseClient } from "@supabase/supabase-js";
import { HOSTED_AUTH, HOSTED_AUTH_KEY } from "./services";

let client: Promise<SupabaseClient> | null = null;

export function hostedClient(): Promise<SupabaseClient> {
  client ??= import("@supabase/supabase-js")
    .then(({ createClient }) =>
      createClient(HOSTED_AUTH, HOSTED_AUTH_KEY, {
        auth: { autoRefreshToken: true, persistSession: false, detectSessionInUrl: false, flowType: "pkce" },
      }),
    )
    .catch((err: unknown) => {
      client = null;
      throw err;
    });
  return client;
}
