// The strip under the dictation view.
import type { PipelineState } from "../Dictation/pipeline";

export function DictationStatusBar({ visible }: { visible: boolean; pipelineState: PipelineState; hotkey: string }) {
  return <div className="zdv-dictation-status" hidden={!visible} data-testid="dictation-status" />;
}
