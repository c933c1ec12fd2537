// The dictation screen (view "ovik").
import { Placeholder } from "../shell/Placeholder";
import type { HistoryEntry } from "./history";
import type { PipelineState } from "./pipeline";

export interface DictationProps {
  lastPasteSucceeded: boolean;
  onClearLastPaste: () => void;
  history: HistoryEntry[];
  pipelineState: PipelineState;
  hotkey: string;
  email: string;
  processingEnabled: boolean;
  onProcessingEnabledChange: (on: boolean) => void;
  translateToEn: boolean;
  onTranslateToEnChange: (on: boolean) => void;
  onChangeKey: () => void;
}

export default function Dictation(_props: DictationProps) {
  return <Placeholder title="Dictation" screen="ovik" />;
}
