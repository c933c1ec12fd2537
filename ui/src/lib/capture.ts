// The page's side of a meeting capture, shared by the Meetings and Interviews screens: the start and its
// check, the undo of a start that failed, the stop, and the capture errors. Each screen holds the capture
// it started in a CaptureSlot; a capture error or a stop clears the slot, so a start still under way
// learns that its capture is gone.

import { invoke, type CaptureError, type CaptureResult } from "./bridge";

export const CAPTURE_LOST = "Capture stopped during startup. Please retry.";

/** The capture a screen started, by id; null while it has none. */
export interface CaptureSlot {
  id: string | null;
}

/** Who the capture's live transcript is requested for. */
export interface CaptureIdentity {
  email: string;
  token: string;
}

/** Starts a capture (system audio, with the default microphone as its second track); the slot holds it. */
export async function startCapture(slot: CaptureSlot, who: CaptureIdentity): Promise<string> {
  const id = await invoke("start_meeting_capture", { deviceIndex: null, email: who.email, token: who.token });
  slot.id = id;
  return id;
}

/** Fails with CAPTURE_LOST when the slot no longer holds capture `id` (an error or a stop ended it). */
export function ensureHeld(slot: CaptureSlot, id: string): void {
  if (slot.id !== id) throw new Error(CAPTURE_LOST);
}

/** Waits until capture `id` records; fails when it broke meanwhile. */
export async function verifyCapture(slot: CaptureSlot, id: string): Promise<void> {
  await invoke("verify_capture_ready", { captureId: id });
  ensureHeld(slot, id);
}

/**
 * Undoes a start that failed: when the slot still holds `mine` (the capture this start began, never
 * another one), `before` runs (what was started on top of it), then the capture stops; failures of
 * either are ignored. The slot is empty afterwards in that case.
 */
export async function undoCapture(slot: CaptureSlot, mine: string | null, before?: (id: string) => Promise<unknown>): Promise<void> {
  const id = slot.id;
  if (!id || id !== mine) return;
  // cleared first: a capture error that comes meanwhile is this undo's to handle, not the screen's
  slot.id = null;
  if (before) await before(id).catch(() => undefined);
  await invoke("stop_meeting_capture", { captureId: id }).catch(() => undefined);
}

/** Stops capture `id`: what it recorded. The slot is empty afterwards, whatever the stop answered. */
export async function stopCapture(slot: CaptureSlot, id: string | null): Promise<CaptureResult> {
  if (slot.id === id) slot.id = null;
  return invoke("stop_meeting_capture", { captureId: id });
}

/**
 * A capture error about the capture the slot holds: the slot is emptied and the error answered; an error
 * about another capture (a dictation's, another screen's) answers null and changes nothing.
 */
export function takeCaptureError(slot: CaptureSlot, payload: CaptureError | null | undefined): CaptureError | null {
  const id = payload?.capture_id;
  if (!id || id !== slot.id) return null;
  slot.id = null;
  return payload;
}
