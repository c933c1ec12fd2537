// The dictation's message bar in the main window. After a failed transcription it offers "Try again"
// on the recording the back end kept; dismissing the message lets that recording go.

import { useRef } from "react";
import type { DictationMessage } from "../Dictation/pipeline";
import { focusHeading } from "./controls/focus";

export function DictationMessageBar({
  message,
  onOpenSettings,
  onSignIn,
  onDismiss,
}: {
  message: DictationMessage | null;
  onOpenSettings: () => void;
  /** Ends the expired session so the sign-in screen comes up. */
  onSignIn?: () => void;
  onDismiss: () => void;
}) {
  const recording = message?.recording;
  const bar = useRef<HTMLDivElement>(null);
  // The bar goes with its message: a focus inside it moves to the heading of the view in its place first,
  // or it would fall to the page.
  const leaving = (then: () => void) => () => {
    if (bar.current?.contains(document.activeElement)) focusHeading(document.querySelector<HTMLElement>("main"));
    then();
  };
  // The text's status region is in the page, empty, before there is anything to say: a region inserted
  // together with its text is not announced. The bar is drawn only while it has a message.
  return (
    <div ref={bar} className={message ? `zdv-dictation-message is-${message.level}` : undefined}>
      <span className="zdv-dictation-message-text" role="status">
        {message?.text}
      </span>
      {message?.action === "permissions" && (
        <button type="button" className="zdv-pill" onClick={leaving(onOpenSettings)}>
          Open settings
        </button>
      )}
      {message?.action === "sign-in" && onSignIn && (
        <button type="button" className="zdv-pill" onClick={leaving(onSignIn)}>
          Sign in
        </button>
      )}
      {recording && (
        <button
          type="button"
          className="zdv-pill"
          onClick={leaving(() => {
            onDismiss();
            recording.retry();
          })}
        >
          Try again
        </button>
      )}
      {message && (
        <button
          type="button"
          className="zdv-dismiss"
          aria-label="Dismiss dictation message"
          onClick={leaving(() => {
            recording?.discard();
            onDismiss();
          })}
        >
          ×
        </button>
      )}
    </div>
  );
}
