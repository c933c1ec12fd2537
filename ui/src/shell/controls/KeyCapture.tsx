// Taking a key combination from the keyboard, for the dictation key. Capture starts only from an
// explicit control and listens only while that control has the focus, so a keyboard user tabbing through
// a screen never sets a key by accident: Tab and Shift+Tab move on (and stop listening), Escape stops
// listening, and a key that would break typing in every app is refused with a sentence.

import type { KeyboardEvent, ReactNode } from "react";
import { isMacPlatform } from "../../lib/platform";

type KeyFacts = Pick<globalThis.KeyboardEvent, "key" | "code" | "ctrlKey" | "altKey" | "shiftKey" | "metaKey">;

/**
 * Why a key press cannot be the dictation key, or null when it can be: Tab, Escape and Enter without
 * Ctrl, Alt or Command/Super, and a character key with no modifier at all.
 */
export function refusedKey(e: KeyFacts, mac: boolean = isMacPlatform()): string | null {
  const modifiers = mac ? "Control, Option or Command" : "Ctrl, Alt or Super";
  const strong = e.ctrlKey || e.altKey || e.metaKey;
  if (!strong && (e.key === "Tab" || e.key === "Escape" || e.key === "Enter")) {
    return `${e.key} is needed for typing and moving around in every app, so it cannot be the dictation key. Hold ${modifiers} with a key, or use a function key.`;
  }
  const character = e.key.length === 1 && e.key !== " ";
  if (character && !strong && !e.shiftKey) {
    return `${e.key.toUpperCase()} alone types a character in every app, so it cannot be the dictation key. Add ${modifiers}, or use a function key.`;
  }
  return null;
}

export interface KeyCaptureButtonProps {
  listening: boolean;
  /** The control was activated: start listening. */
  onListen: () => void;
  /** Escape, or the focus left the control: stop listening, keep what was there. */
  onStop: () => void;
  /** A key press while listening that is neither Tab nor Escape (modifiers alone included). */
  onKey: (e: globalThis.KeyboardEvent) => void;
  className?: string;
  /** Takes the focus when its dialog opens. */
  autoFocus?: boolean;
  /** What the control says while it listens and while it does not. */
  listeningText: ReactNode;
  children: ReactNode;
}

export function KeyCaptureButton({ listening, onListen, onStop, onKey, className, autoFocus, listeningText, children }: KeyCaptureButtonProps) {
  const onKeyDown = (e: KeyboardEvent<HTMLButtonElement>) => {
    if (!listening) return;
    const plain = !e.ctrlKey && !e.altKey && !e.metaKey;
    if (e.key === "Tab" && plain) {
      // the focus moves on as usual; leaving stops the listening (onBlur)
      return;
    }
    e.preventDefault();
    e.stopPropagation();
    if (e.key === "Escape" && plain && !e.shiftKey) onStop();
    else onKey(e.nativeEvent);
  };
  return (
    <button
      type="button"
      className={className}
      data-autofocus={autoFocus ? "" : undefined}
      aria-pressed={listening}
      onClick={() => {
        if (!listening) onListen();
      }}
      onKeyDown={onKeyDown}
      onBlur={() => {
        if (listening) onStop();
      }}
    >
      {listening ? listeningText : children}
    </button>
  );
}
