// The one client of the hosted sign-in and database service for the whole page. Every module that
// reads or writes a hosted table goes through hostedClient(), so they all share the signed-in session
// the client keeps. Tests replace this module with a fake (vi.mock).

import { createClient, type SupabaseClient } from "@supabase/supabase-js";
import { HOSTED_AUTH } from "./services";

// The service's public (anonymous) key. It only identifies the project; what a caller may see is
// decided by the signed-in user's token and the database's access rules.
export const HOSTED_PUBLIC_KEY = "zandorvine-public";

let client: SupabaseClient | null = null;

export function hostedClient(): SupabaseClient {
  client ??= createClient(HOSTED_AUTH, HOSTED_PUBLIC_KEY, {
    auth: { storageKey: "zdv-hosted-session", detectSessionInUrl: false },
  });
  return client;
}
