// The home screen.
import { Placeholder } from "../shell/Placeholder";
import type { HistoryEntry } from "../Dictation/history";
import type { ViewId } from "../shell/views";

export interface HomeProps {
  history: HistoryEntry[];
  hotkey: string;
  onNavigate: (view: ViewId) => void;
}

export default function HomeScreen(_props: HomeProps) {
  return <Placeholder title="Home" screen="home" />;
}
