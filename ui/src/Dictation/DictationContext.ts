// What the Dictation screen needs from the shell: the pipeline's state, the history, the key and the two
// dictation switches. AppRoot provides it (shell/AppRoot.tsx); the screen reads it with useDictation().

import { createContext, useContext } from "react";
import type { HistoryEntry } from "./history";
import type { PipelineState } from "./pipeline";

export interface DictationContextValue {
  lastPasteSucceeded: boolean;
  /** The press of that paste: Redo undoes in its window, and is off without one. */
  lastPastePress?: number | null;
  onClearLastPaste: () => void;
  history: HistoryEntry[];
  pipelineState: PipelineState;
  hotkey: string;
  email: string;
  processingEnabled: boolean;
  onProcessingEnabledChange: (on: boolean) => void;
  translateToEn: boolean;
  onTranslateToEnChange: (on: boolean) => void;
  /** Opens the settings at the dictation key. */
  onChangeKey: () => void;
}

export const DictationContext = createContext<DictationContextValue | null>(null);

/** The shell's dictation state; the screen is only ever shown inside AppRoot's provider. */
export function useDictation(): DictationContextValue {
  const value = useContext(DictationContext);
  if (!value) throw new Error("useDictation() outside a DictationContext provider");
  return value;
}
