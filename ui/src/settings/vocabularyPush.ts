// Sends the custom vocabulary to the user's account on the service, so other devices can adopt it.
import { freshSession } from "../auth/session";
import { SERVICE_API, serviceRequest } from "../lib/services";

export const NO_SESSION = "syncVocabulary: no active session";

/** POST /api/account/vocabulary with the signed-in identity; fails with an error naming the answer. */
export async function syncVocabulary(terms: readonly string[], origin: string = SERVICE_API): Promise<void> {
  const session = await freshSession();
  const email = session?.user.email;
  if (!session || !email) throw new Error(NO_SESSION);
  const reply = await serviceRequest("/api/account/vocabulary", {
    origin,
    identity: { email, token: session.accessToken },
    json: { terms },
  });
  if (!reply.ok) throw new Error(`syncVocabulary: request failed (${reply.status}): ${reply.text}`);
}

/** The name AppRoot uses for it. */
export const pushVocabulary = (terms: readonly string[]): Promise<void> => syncVocabulary(terms);
