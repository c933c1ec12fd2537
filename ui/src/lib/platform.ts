// What the platform offers, as the back end reports it (get_platform_capabilities), with a default
// from the browser's own platform text until it answers or outside the shell.

import { useEffect, useState } from "react";
import { invoke, isInShell } from "./bridge";

export interface PlatformCapabilities {
  os: string;
  system_audio: boolean;
  stealth_mode: boolean;
  default_dictation_hotkey: string;
  answer_hotkey: string;
  /** The application in which the user unlocks the system keyring, where one is installed. */
  keyring_app?: string | null;
}

function platformText(): string {
  if (typeof navigator === "undefined") return "";
  return navigator.platform || navigator.userAgent || "";
}

export function isMacPlatform(text: string = platformText()): boolean {
  return text.includes("Mac");
}

export function defaultCapabilities(text: string = platformText()): PlatformCapabilities {
  return isMacPlatform(text)
    ? {
        os: "macos",
        system_audio: true,
        stealth_mode: false,
        default_dictation_hotkey: "Control+Shift+Space",
        answer_hotkey: "Control+Shift+H",
      }
    : // everything else is the desktop this build runs on; the same values the back end reports
      {
        os: "linux",
        system_audio: true,
        stealth_mode: false,
        default_dictation_hotkey: "Control+Shift+Space",
        answer_hotkey: "Control+Shift+H",
      };
}

/** The platform's name as the screens show it. */
export function platformDisplayName(text: string = platformText()): string {
  return isMacPlatform(text) ? "macOS" : "Linux";
}

/** The dictation shortcut the screens show when none is set. */
export function defaultDictationHotkey(text: string = platformText()): string {
  return defaultCapabilities(text).default_dictation_hotkey;
}

/** The answer shortcut's label. */
export function answerHotkeyLabel(text: string = platformText()): string {
  return defaultCapabilities(text).answer_hotkey;
}

export function usePlatformCapabilities(): PlatformCapabilities {
  const [caps, setCaps] = useState<PlatformCapabilities>(() => defaultCapabilities());
  useEffect(() => {
    if (!isInShell()) return;
    let live = true;
    invoke("get_platform_capabilities").then(
      (answer) => {
        if (live) setCaps(answer);
      },
      (err: unknown) => console.error("[platform] get_platform_capabilities failed:", err),
    );
    return () => {
      live = false;
    };
  }, []);
  return caps;
}

/**
 * A message of the secret store in the words of the platform: the back end's texts name the Keychain,
 * which a Linux desktop does not have; there the secrets live in the system keyring, unlocked in the
 * keyring application where one is installed.
 */
export function secretStoreWording(text: string, os: string, keyringApp?: string | null): string {
  if (os !== "linux" || !text.includes("Keychain")) return text;
  const worded = text
    .replaceAll("your login Keychain", "the system keyring")
    .replaceAll("the login Keychain", "the system keyring")
    .replaceAll("the Keychain", "the system keyring")
    .replace(/\b(to|from|in) Keychain\b/g, "$1 the system keyring")
    .replace(/(^|[.!?]\s+)Keychain\b/g, "$1The system keyring")
    .replaceAll("login Keychain", "system keyring")
    .replaceAll("Keychain", "system keyring");
  return keyringApp ? worded.replaceAll("Unlock the system keyring", `Unlock the system keyring in ${keyringApp}`) : worded;
}
