// The five dictation preferences: seeded from the start-up record, changed by the screens (each change is
// stored through the settings client), and the custom vocabulary kept in step with the account: once per
// user, an empty local list adopts the account's and a non-empty one is pushed; later changes are pushed
// 2 s after the last one, while someone is signed in.

import { useCallback, useEffect, useRef, useState } from "react";
import { updateSettings } from "../../lib/settings";
import type { DictationPreferences } from "../../settings/SettingsScreen";
import { pushVocabulary } from "../../settings/vocabularyPush";
import type { AccountRecord } from "../accountRecord";
import type { StartupPreferences } from "./useStartupPreferences";

export const VOCABULARY_PUSH_DELAY_MS = 2000;

export const DEFAULT_PREFERENCES: DictationPreferences = {
  translate_to_en: false,
  processing_enabled: false,
  custom_vocabulary: [],
  voice_commands_enabled: false,
  keep_audio: false,
};

/** The dictation preferences a start-up answer carries (only values of the right kind). */
export function preferencesFrom(p: StartupPreferences, base: DictationPreferences): DictationPreferences {
  const next = { ...base };
  for (const key of ["translate_to_en", "processing_enabled", "voice_commands_enabled", "keep_audio"] as const) {
    const v = p[key];
    if (typeof v === "boolean") next[key] = v;
  }
  if (Array.isArray(p.custom_vocabulary)) {
    next.custom_vocabulary = p.custom_vocabulary.filter((w): w is string => typeof w === "string");
  }
  return next;
}

export type ChangePreference = <K extends keyof DictationPreferences>(key: K, value: DictationPreferences[K]) => void;

export interface Preferences {
  preferences: DictationPreferences;
  /** The preferences of this moment, for work that runs later (the pipeline); keeps its identity. */
  readPreferences: () => DictationPreferences;
  /** Takes the start-up record's preferences; keeps its identity. */
  adoptStartup: (p: StartupPreferences) => void;
  changePreference: ChangePreference;
}

export function usePreferences(
  userId: string | null,
  account: { userId: string; record: AccountRecord | null } | null,
): Preferences {
  const [preferences, setPreferences] = useState(DEFAULT_PREFERENCES);
  const [known, setKnown] = useState(false);
  // live copies that callbacks and timers read at the moment of use
  const current = useRef(DEFAULT_PREFERENCES);
  const signedIn = useRef<string | null>(null);
  const vocabularyTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const reconciledFor = useRef<string | null>(null);

  useEffect(() => {
    signedIn.current = userId;
  }, [userId]);

  const readPreferences = useCallback(() => current.current, []);

  const adoptStartup = useCallback((p: StartupPreferences) => {
    current.current = preferencesFrom(p, current.current);
    setPreferences(current.current);
    setKnown(true);
  }, []);

  const setPreference = useCallback<ChangePreference>((key, value) => {
    current.current = { ...current.current, [key]: value };
    setPreferences(current.current);
    updateSettings({ [key]: value }).catch((err: unknown) => console.error(`[prefs] could not save ${key}:`, err));
  }, []);

  const changePreference = useCallback<ChangePreference>(
    (key, value) => {
      setPreference(key, value);
      if (key !== "custom_vocabulary") return;
      if (vocabularyTimer.current) clearTimeout(vocabularyTimer.current);
      vocabularyTimer.current = setTimeout(() => {
        vocabularyTimer.current = null;
        if (!signedIn.current) return;
        pushVocabulary(current.current.custom_vocabulary).catch((err: unknown) =>
          console.warn("[vocabSync] push failed:", err),
        );
      }, VOCABULARY_PUSH_DELAY_MS);
    },
    [setPreference],
  );

  // signing out drops a pending push; so does leaving the page
  useEffect(() => {
    if (userId) return;
    if (vocabularyTimer.current) clearTimeout(vocabularyTimer.current);
    vocabularyTimer.current = null;
  }, [userId]);

  useEffect(
    () => () => {
      if (vocabularyTimer.current) clearTimeout(vocabularyTimer.current);
    },
    [],
  );

  // once per user: adopt the account's vocabulary into an empty local list, or push the local one
  useEffect(() => {
    if (!userId || !known || account?.userId !== userId) return;
    if (reconciledFor.current === userId) return;
    reconciledFor.current = userId;
    const local = current.current.custom_vocabulary;
    const remote = account.record?.custom_vocabulary ?? [];
    if (local.length === 0 && remote.length > 0) {
      setPreference("custom_vocabulary", remote);
    } else if (local.length > 0) {
      pushVocabulary(local).catch((err: unknown) => console.warn("[vocabSync] login push failed:", err));
    }
  }, [userId, known, account, setPreference]);

  return { preferences, readPreferences, adoptStartup, changePreference };
}
