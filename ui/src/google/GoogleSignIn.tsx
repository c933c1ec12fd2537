// The welcome screen's Google part: the "Continue with Google" button, and while a sign-in runs the
// status line and the three buttons that stand in for the browser (open it again, copy the link,
// cancel). The error line is the sign-in screen's own; this part only says what to put in it.

import { useCallback, useRef, useState } from "react";
import { invoke } from "../lib/bridge";
import { handOverGoogleSession, type AuthUser } from "../auth/session";
import { GoogleSignInCancelled, GoogleSignInTimeout, signInWithGoogle, type GoogleProgress } from "./googleSignIn";
import { LiveStatus } from "../shell/controls/controls";
import "./google.css";
import { HoldButton } from "../shell/controls/HoldButton";

export const CANCELLED_TEXT = "Google sign-in cancelled. You can try again.";
export const TIMED_OUT_TEXT = "Google sign-in timed out. Try again and finish signing in in your browser.";
export const OPEN_FAILED_TEXT = "Your browser could not open. Copy the sign-in link and paste it into your browser.";
export const COPY_FAILED_TEXT = "The sign-in link could not be copied. Choose Open Google sign-in to try your browser again.";
export const CANCEL_FAILED_TEXT = "Could not cancel sign-in. Please try again.";

/** The error line for a sign-in that failed. */
export function googleFailureText(err: unknown): string {
  if (err instanceof GoogleSignInCancelled) return CANCELLED_TEXT;
  if (err instanceof GoogleSignInTimeout) return TIMED_OUT_TEXT;
  const message = err instanceof Error ? err.message : String(err);
  return `Google sign-in failed: ${message}`;
}

/** The status line while a sign-in runs. */
export function googleStatusText(progress: GoogleProgress | null): string {
  if (progress?.stage === "exchanging") return "Finishing sign-in…";
  if (progress?.openFailed) {
    return "Your browser could not open. Copy the sign-in link and paste it into your browser to continue.";
  }
  return "In your browser, choose your Google account and select Continue. This window will update when you finish.";
}

export interface GoogleSignIn {
  busy: boolean;
  progress: GoogleProgress | null;
  opening: boolean;
  copied: boolean;
  start(): void;
  open(): void;
  copy(): void;
  cancel(): void;
}

/**
 * The sign-in screen's Google state. `showError` sets the screen's error line ("" clears it); the user
 * goes to `onAuthenticated` once the new session has been handed to the back end.
 */
export function useGoogleSignIn(onAuthenticated: (user: AuthUser) => void, showError: (text: string) => void): GoogleSignIn {
  const [busy, setBusy] = useState(false);
  const [progress, setProgress] = useState<GoogleProgress | null>(null);
  const [opening, setOpening] = useState(false);
  const [copied, setCopied] = useState(false);
  // a second click in the same tick sees the first one's run before React renders it
  const running = useRef(false);
  const openingNow = useRef(false);

  const start = useCallback(() => {
    if (running.current) return;
    running.current = true;
    showError("");
    setProgress(null);
    setCopied(false);
    setBusy(true);
    void (async () => {
      try {
        const user = await signInWithGoogle(setProgress);
        await handOverGoogleSession(user);
        onAuthenticated(user);
      } catch (err) {
        showError(googleFailureText(err));
      } finally {
        running.current = false;
        setBusy(false);
        setProgress(null);
      }
    })();
  }, [onAuthenticated, showError]);

  const url = progress?.stage === "browser" ? progress.url : "";

  const open = useCallback(() => {
    if (openingNow.current || !url) return;
    openingNow.current = true;
    setOpening(true);
    showError("");
    invoke("open_oauth_authorize_url", { url })
      .catch(() => showError(OPEN_FAILED_TEXT))
      .finally(() => {
        openingNow.current = false;
        setOpening(false);
      });
  }, [url, showError]);

  const copy = useCallback(() => {
    void (async () => {
      try {
        await navigator.clipboard.writeText(url);
        setCopied(true);
      } catch {
        showError(COPY_FAILED_TEXT);
      }
    })();
  }, [url, showError]);

  const cancel = useCallback(() => {
    // the run ends as cancelled through the catcher's "oauth-cancelled"
    invoke("cancel_oauth_loopback").catch(() => showError(CANCEL_FAILED_TEXT));
  }, [showError]);

  return { busy, progress, opening, copied, start, open, copy, cancel };
}

/** Google's four-colour mark, drawn as four arcs of a ring and the bar. */
export function GoogleMark({ size = 18 }: { size?: number }) {
  // a ring of radius 7 round (12, 12), stroked 4 wide; the gap on the right holds the bar
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" fill="none" strokeWidth={4} aria-hidden="true" focusable="false">
      <path d="M17.66 6.34A8 8 0 0 0 5.1 8" stroke="#EA4335" />
      <path d="M5.1 8a8 8 0 0 0 0 8" stroke="#FBBC05" />
      <path d="M5.1 16a8 8 0 0 0 12.56 1.66" stroke="#34A853" />
      <path d="M17.66 17.66A8 8 0 0 0 20 12h-8" stroke="#4285F4" />
    </svg>
  );
}

export function GoogleSignInButton({ disabled, onClick }: { disabled: boolean; onClick: () => void }) {
  return (
    <button type="button" className="zdv-auth-button is-primary zdv-google-button" disabled={disabled} onClick={onClick}>
      <GoogleMark />
      Continue with Google
    </button>
  );
}

/** The status line while the sign-in runs, announced as it comes and as it changes. */
export function GoogleSignInStatus({ busy, progress }: { busy: boolean; progress: GoogleProgress | null }) {
  return <LiveStatus text={busy ? googleStatusText(progress) : ""} className="zdv-auth-text zdv-google-status" />;
}

/** What takes the sign-in buttons' place while the browser has the sign-in. */
export function GoogleBrowserButtons({ google }: { google: GoogleSignIn }) {
  return (
    <>
      <HoldButton className="zdv-auth-button is-primary" busy={google.opening} onClick={google.open}>
        {google.opening ? "Opening browser…" : "Open Google sign-in"}
      </HoldButton>
      <button type="button" className="zdv-auth-button" onClick={google.copy}>
        {google.copied ? "Link copied — paste it in your browser" : "Copy sign-in link"}
      </button>
      <button type="button" className="zdv-auth-button" onClick={google.cancel}>
        Cancel sign-in
      </button>
    </>
  );
}
