// The dictation's message bar in the main window. After a failed transcription it offers "Try again"
// on the recording the back end kept; dismissing the message lets that recording go.

import type { DictationMessage } from "../Dictation/pipeline";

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
  if (!message) return null;
  const recording = message.recording;
  return (
    <div className={`zdv-dictation-message is-${message.level}`} role="status" aria-live="polite">
      <span className="zdv-dictation-message-text">{message.text}</span>
      {message.action === "permissions" && (
        <button type="button" className="zdv-pill" onClick={onOpenSettings}>
          Open settings
        </button>
      )}
      {message.action === "sign-in" && onSignIn && (
        <button type="button" className="zdv-pill" onClick={onSignIn}>
          Sign in
        </button>
      )}
      {recording && (
        <button
          type="button"
          className="zdv-pill"
          onClick={() => {
            onDismiss();
            recording.retry();
          }}
        >
          Try again
        </button>
      )}
      <button
        type="button"
        className="zdv-dismiss"
        aria-label="Dismiss dictation message"
        onClick={() => {
          recording?.discard();
          onDismiss();
        }}
      >
        ×
      </button>
    </div>
  );
}
