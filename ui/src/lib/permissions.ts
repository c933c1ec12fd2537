// The check the meeting and interview screens make before a capture starts.

import { invoke, isInShell } from "./bridge";
import { isMacPlatform } from "./platform";

export interface Permissions {
  microphone: "granted" | "denied" | "not_determined";
  screen: "granted" | "denied" | "not_determined";
  accessibility: "granted" | "denied" | "not_determined";
  /** Why the microphone cannot be used where no permission is the cause (no sound server, none with a
   * microphone, a hung one), as a sentence; absent otherwise. */
  microphone_problem?: string;
}

export type PermissionKind = "microphone" | "screen" | "accessibility";

export const CAPTURE_PERMISSIONS_MISSING =
  "Enable Microphone and Screen & System Audio Recording in Settings → Permissions before starting.";

/**
 * Fails with CAPTURE_PERMISSIONS_MISSING when the microphone (and, with requireScreen, the screen) is
 * not granted. Only the shell on a platform whose capture needs the user's consent checks anything;
 * the back end's own guards still refuse a capture that cannot run.
 */
export async function ensureCapturePermissions(requireScreen = true): Promise<void> {
  if (!isInShell() || !isMacPlatform()) return;
  let status: Permissions;
  try {
    status = await invoke("get_permission_status");
  } catch (text) {
    throw new Error(String(text));
  }
  if (status.microphone !== "granted" || (requireScreen && status.screen !== "granted")) {
    throw new Error(CAPTURE_PERMISSIONS_MISSING);
  }
}
