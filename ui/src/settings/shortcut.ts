// Shortcut texts as the settings screen shows and captures them.

import { isMacPlatform } from "../lib/platform";

export const SHORTCUT_PRESETS = ["Control+Shift+Space", "Control+Shift+D", "Control+Shift+R"] as const;

/** How the screens name the modifiers worth adding to a typing key. */
export function modifierNames(mac: boolean = isMacPlatform()): string {
  return mac ? "Control, Option or Command" : "Ctrl, Alt or Super";
}

const TYPING_KEYS = new Set(["Space", "Enter", "Tab", "Backspace"]);

/**
 * The warning for a shortcut that types something when held (a character or a typing key, alone or with
 * Shift only); null for any other.
 */
export function typingKeyWarning(shortcut: string, modifiers: string = modifierNames()): string | null {
  const parts = shortcut.split("+");
  const key = parts[parts.length - 1]!;
  const typing = key.length === 1 || TYPING_KEYS.has(key);
  if (!typing || !parts.slice(0, -1).every((p) => p === "Shift")) return null;
  return `${shortcut} is a typing key, so holding it to dictate stops it typing in every app. Add ${modifiers}, or use a function key.`;
}

const MODIFIER_KEYS = new Set(["Control", "Shift", "Alt", "Meta", "OS"]);

type KeyFacts = Pick<KeyboardEvent, "key" | "code" | "ctrlKey" | "altKey" | "shiftKey" | "metaKey">;

function heldModifiers(e: KeyFacts): string[] {
  const held: string[] = [];
  if (e.ctrlKey) held.push("Ctrl");
  if (e.altKey) held.push("Alt");
  if (e.shiftKey) held.push("Shift");
  if (e.metaKey) held.push("Super");
  return held;
}

function keyName(e: KeyFacts): string {
  if (/^F\d+$/.test(e.key)) return e.key;
  if (e.code === "Space" || e.key === " ") return "Space";
  // Option changes the character a key types; name the key itself
  if (e.altKey && /^(Key[A-Z]|Digit[0-9])$/.test(e.code)) return e.code.slice(-1);
  if (e.key.length === 1) return e.key.toUpperCase();
  return e.key;
}

export type CaptureResult = { kind: "close" } | { kind: "partial"; text: string } | { kind: "key"; text: string };

/** What one key press means to the shortcut dialog while it listens. */
export function captureShortcut(e: KeyFacts): CaptureResult {
  if (MODIFIER_KEYS.has(e.key)) {
    const held = heldModifiers(e);
    return { kind: "partial", text: held.length ? `${held.join("+")}+...` : "" };
  }
  if (e.key === "Escape") return { kind: "close" };
  return { kind: "key", text: [...heldModifiers(e), keyName(e)].join("+") };
}

/** The dialog's message for a failed save. */
export function shortcutSaveError(failure: string, platformDefault: string): string {
  if (/register|Register|hotkey/.test(failure)) {
    return `This shortcut could not be registered. Another app (Microsoft Teams, for example) may already use it. Try a different one, such as ${platformDefault}.`;
  }
  return `The key could not be saved: ${failure}`;
}
