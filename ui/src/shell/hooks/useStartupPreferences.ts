// Start-up: whether the user went through the onboarding, and the dictation preferences as stored, read
// once when the page opens (load_startup_preferences). A failed read is the start-up error AppRoot shows.

import { useEffect, useState } from "react";
import { invoke, isInShell } from "../../lib/bridge";

export interface StartupPreferences {
  onboarding_complete?: boolean;
  onboarding_skipped?: boolean;
  translate_to_en?: boolean;
  processing_enabled?: boolean;
  custom_vocabulary?: unknown;
  voice_commands_enabled?: boolean;
  keep_audio?: boolean;
}

export interface Startup {
  /** null until the answer is in. */
  onboarded: boolean | null;
  setOnboarded: (onboarded: boolean) => void;
  /** The text of a failed read; empty otherwise. */
  startupError: string;
}

/**
 * Reads the start-up record once. `onLoaded` receives it (outside the shell: an empty one, as a first run)
 * and must keep its identity (a useCallback without changing dependencies).
 */
export function useStartupPreferences(onLoaded: (p: StartupPreferences) => void): Startup {
  const [onboarded, setOnboarded] = useState<boolean | null>(null);
  const [startupError, setStartupError] = useState("");

  useEffect(() => {
    let live = true;
    if (!isInShell()) {
      // a plain browser: nothing to read, start as a first run
      setOnboarded(false);
      onLoaded({});
      return;
    }
    invoke("load_startup_preferences").then(
      (answer) => {
        if (!live) return;
        const p: StartupPreferences = answer ?? {};
        setOnboarded(p.onboarding_complete === true || p.onboarding_skipped === true);
        onLoaded(p);
      },
      (err: unknown) => live && setStartupError(String(err)),
    );
    return () => {
      live = false;
    };
  }, [onLoaded]);

  return { onboarded, setOnboarded, startupError };
}
