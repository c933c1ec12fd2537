// Sends the custom vocabulary to the user's account on the service.
import { UnavailableError } from "../lib/unavailable";

export async function pushVocabulary(_words: readonly string[]): Promise<void> {
  throw new UnavailableError("Vocabulary sync");
}
