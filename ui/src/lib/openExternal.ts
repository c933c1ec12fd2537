// The one way the pages open a web or mail address: only the maker's site over https and mail to the
// support address get through; everything else is refused with a text the caller logs.

import { invokePlugin, isInShell } from "./bridge";
import { SITE_HOSTS, SUPPORT_EMAIL } from "./site";

/** Checks `target` and answers the text to open, or throws the refusal. */
export function checkExternalTarget(target: string): string {
  const trimmed = target.trim();
  if (!trimmed) throw new Error("Missing external target.");

  if (/^mailto:/i.test(trimmed)) {
    const recipient = trimmed.slice("mailto:".length).split("?")[0]!.trim().toLowerCase();
    if (recipient !== SUPPORT_EMAIL) throw new Error("Blocked untrusted mail recipient.");
    return trimmed;
  }

  const url = new URL(trimmed); // an unparsable text fails with the browser's own error
  if (url.protocol !== "https:") throw new Error(`Blocked unsupported external protocol: ${url.protocol}`);
  const host = url.host.toLowerCase();
  if (!SITE_HOSTS.includes(host)) throw new Error(`Blocked untrusted external host: ${host}`);
  return url.href;
}

/** Opens an allowed address in the user's browser or mail program; rejects with the refusal. */
export async function openExternal(target: string): Promise<void> {
  const checked = checkExternalTarget(target);
  if (isInShell()) {
    await invokePlugin("opener", "open_url", { url: checked });
    return;
  }
  window.open(checked, "_blank", "noopener,noreferrer");
}

/** The in-page event raised when an address could not be opened; its detail is an `UnopenedLink`. */
export const LINK_FAILED_EVENT = "zdv-link-failed";

export interface UnopenedLink {
  /** What the user can copy: the web address, or the bare mail address. */
  address: string;
  mail: boolean;
}

/** What a failed `target` leaves the user to copy. */
export function unopenedLink(target: string): UnopenedLink {
  const trimmed = target.trim();
  if (/^mailto:/i.test(trimmed)) {
    return { address: trimmed.slice("mailto:".length).split("?")[0]!.trim(), mail: true };
  }
  return { address: trimmed, mail: false };
}

/**
 * For the links a user clicks: opens `target`, and when the system cannot (no browser or mail program
 * registered, say) logs the failure and tells the page, which shows the address to copy.
 */
export async function openLink(target: string): Promise<void> {
  try {
    await openExternal(target);
  } catch (err) {
    console.error(`[link] could not open ${target}:`, err);
    window.dispatchEvent(new CustomEvent<UnopenedLink>(LINK_FAILED_EVENT, { detail: unopenedLink(target) }));
  }
}
