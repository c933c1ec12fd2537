// The dictation history the screens show: read after sign-in and again after every transcript
// (`transcripts` counts them); a failed read empties it.

import { useEffect, useState } from "react";
import type { HistoryEntry } from "../../Dictation/history";
import { invoke, isInShell } from "../../lib/bridge";

export function useHistory(userId: string | null, transcripts: number): HistoryEntry[] {
  const [history, setHistory] = useState<HistoryEntry[]>([]);
  useEffect(() => {
    if (!userId || !isInShell()) return;
    let live = true;
    invoke("get_history").then(
      (list) => live && setHistory(Array.isArray(list) ? (list as HistoryEntry[]) : []),
      (err: unknown) => {
        console.warn("[history] get_history failed:", err);
        if (live) setHistory([]);
      },
    );
    return () => {
      live = false;
    };
  }, [userId, transcripts]);
  return history;
}
