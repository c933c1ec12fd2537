// The simple counts of the "Your dictation" card, worked out from the history list in local time.

import type { HistoryEntry } from "../Dictation/history";

export interface DictationCounts {
  total: { count: number; words: number };
  lastSevenDays: { count: number; words: number };
  today: { count: number; words: number };
  streak: number;
  meanWords: number;
}

const MAX_STREAK = 365;
const WEEK_MS = 7 * 24 * 60 * 60 * 1000;

/** Words of an entry: the trimmed text split at runs of white space; an empty text has none. */
export function wordsOf(text: string): number {
  const trimmed = text.trim();
  return trimmed === "" ? 0 : trimmed.split(/\s+/).length;
}

function dayKey(when: Date): string {
  return `${when.getFullYear()}-${when.getMonth()}-${when.getDate()}`;
}

export function dictationCounts(history: readonly HistoryEntry[], now: Date = new Date()): DictationCounts {
  const todayStart = new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime();
  const weekAgo = now.getTime() - WEEK_MS;
  const counts: DictationCounts = {
    total: { count: 0, words: 0 },
    lastSevenDays: { count: 0, words: 0 },
    today: { count: 0, words: 0 },
    streak: 0,
    meanWords: 0,
  };
  const days = new Set<string>();
  for (const entry of history) {
    const time = Date.parse(entry.time);
    if (Number.isNaN(time)) continue;
    const words = wordsOf(typeof entry.text === "string" ? entry.text : "");
    counts.total.count += 1;
    counts.total.words += words;
    if (time >= weekAgo) {
      counts.lastSevenDays.count += 1;
      counts.lastSevenDays.words += words;
    }
    if (time >= todayStart) {
      counts.today.count += 1;
      counts.today.words += words;
    }
    days.add(dayKey(new Date(time)));
  }
  const day = new Date(now.getFullYear(), now.getMonth(), now.getDate());
  while (counts.streak < MAX_STREAK && days.has(dayKey(day))) {
    counts.streak += 1;
    day.setDate(day.getDate() - 1);
  }
  counts.meanWords = counts.total.count === 0 ? 0 : Math.round(counts.total.words / counts.total.count);
  return counts;
}
