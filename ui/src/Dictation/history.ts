// One dictation of the history, as get_history answers it (newest first).
export interface HistoryEntry {
  time: string;
  display_time: string;
  text: string;
  language?: string;
  style?: string;
  translated?: boolean;
  app?: string;
  audio_path?: string;
}
