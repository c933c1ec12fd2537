// The dictation pipeline while someone is signed in (in the shell): its state, the count of transcripts
// (the history is read again after each), whether the last paste went through (Redo needs it), the
// message it shows, and the dictation key it answers to.

import { useCallback, useEffect, useState } from "react";
import {
  createSignedOutGuard,
  MESSAGES,
  startDictationPipeline,
  type DictationMessage,
  type PipelineState,
  type ProcessingOptions,
} from "../../Dictation/pipeline";
import { invoke, isInShell } from "../../lib/bridge";
import { defaultDictationHotkey } from "../../lib/platform";
import type { DictationPreferences } from "../../settings/SettingsScreen";

export interface DictationPipeline {
  pipelineState: PipelineState;
  transcriptCount: number;
  lastPasteSucceeded: boolean;
  /** The press whose text the last paste put in (Redo undoes it in that press's window). */
  lastPastePress: number | null;
  clearLastPaste: () => void;
  message: DictationMessage | null;
  setMessage: (message: DictationMessage | null) => void;
  hotkey: string;
  /** Takes a key that is already in effect (the onboarding set it). */
  setHotkey: (key: string) => void;
  /** Sets a new key in the back end too. */
  changeHotkey: (key: string) => void;
}

/** What the pipeline sends with a recording, from the preferences of the moment. */
export function processingOptions(p: DictationPreferences): ProcessingOptions {
  return {
    style: p.processing_enabled ? "professional" : "spoken",
    translateToEn: p.translate_to_en,
    customVocabulary: p.custom_vocabulary,
    voiceCommands: p.voice_commands_enabled,
    keepAudio: p.keep_audio,
  };
}

/**
 * `readPreferences` answers the preferences of the moment; it must keep its identity. `signedOut` is
 * true once the saved session has been tried and nobody is signed in: the shortcut is then answered
 * with a request to sign in.
 */
export function useDictationPipeline(
  userId: string | null,
  readPreferences: () => DictationPreferences,
  signedOut = false,
): DictationPipeline {
  const [pipelineState, setPipelineState] = useState<PipelineState>("idle");
  const [transcriptCount, setTranscriptCount] = useState(0);
  const [lastPasteSucceeded, setLastPasteSucceeded] = useState(false);
  const [lastPastePress, setLastPastePress] = useState<number | null>(null);
  const [message, setMessage] = useState<DictationMessage | null>(null);
  const [hotkey, setHotkey] = useState(defaultDictationHotkey);

  useEffect(() => {
    if (!userId || !isInShell()) return;
    let live = true;
    invoke("get_hotkey").then(
      (key) => live && typeof key === "string" && setHotkey(key),
      (err: unknown) => console.error("[hotkey] get_hotkey failed:", err),
    );
    return () => {
      live = false;
    };
  }, [userId]);

  useEffect(() => {
    setLastPasteSucceeded(false);
    if (!userId || !isInShell()) return;
    let stop: (() => void) | undefined;
    try {
      stop = startDictationPipeline({
        onStateChange: (state) => {
          setPipelineState(state);
          if (state === "recording") {
            setMessage(null);
            setLastPasteSucceeded(false);
          }
        },
        onTranscript: () => setTranscriptCount((n) => n + 1),
        onPasteSucceeded: (press) => {
          setLastPastePress(press);
          setLastPasteSucceeded(true);
        },
        onMessage: setMessage,
        getProcessingOptions: () => processingOptions(readPreferences()),
      });
    } catch (err) {
      console.warn("[pipeline] not started:", err instanceof Error ? err.message : err);
    }
    return () => stop?.();
  }, [userId, readPreferences]);

  useEffect(() => {
    if (!signedOut || !isInShell()) return;
    return createSignedOutGuard(setMessage);
  }, [signedOut]);

  // the request to sign in has done its work once someone is
  useEffect(() => {
    if (userId) setMessage((m) => (m?.text === MESSAGES.notSignedIn ? null : m));
  }, [userId]);

  const clearLastPaste = useCallback(() => setLastPasteSucceeded(false), []);

  const changeHotkey = useCallback((key: string) => {
    setHotkey(key);
    invoke("set_hotkey", { key }).catch((err: unknown) => console.error("[hotkey] set_hotkey failed:", err));
  }, []);

  return {
    pipelineState,
    transcriptCount,
    lastPasteSucceeded,
    lastPastePress,
    clearLastPaste,
    message,
    setMessage,
    hotkey,
    setHotkey,
    changeHotkey,
  };
}
