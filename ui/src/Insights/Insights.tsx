// The insights screen (view "vandu").
import { Placeholder } from "../shell/Placeholder";
import type { HistoryEntry } from "../Dictation/history";

export interface InsightsProps {
  history: HistoryEntry[];
  active: boolean;
}

export default function Insights(_props: InsightsProps) {
  return <Placeholder title="Insights" screen="vandu" />;
}
