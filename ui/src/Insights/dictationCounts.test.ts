import { describe, expect, it } from "vitest";
import type { HistoryEntry } from "../Dictation/history";
import { dictationCounts, wordsOf } from "./dictationCounts";

// local times, so the card's local-day rules hold in any time zone
function at(daysAgo: number, hour: number): string {
  const now = new Date(2026, 11, 9, 15, 0, 0);
  return new Date(now.getFullYear(), now.getMonth(), now.getDate() - daysAgo, hour).toISOString();
}
const NOW = new Date(2026, 11, 9, 15, 0, 0);

function entry(time: string, text = "one two three"): HistoryEntry {
  return { time, display_time: "", text };
}

describe("dictation counts", () => {
  it("counts today, the last 7 days and everything, with their words", () => {
    const c = dictationCounts(
      [
        entry(at(0, 9)),
        entry(at(0, 1), "  hello   world  "),
        entry(at(1, 23)),
        entry(at(6, 16)),
        entry(at(7, 14)), // 7 days and an hour ago: outside the last 7 days
        entry(at(30, 12), ""),
      ],
      NOW,
    );
    expect(c.today).toEqual({ count: 2, words: 5 });
    expect(c.lastSevenDays).toEqual({ count: 4, words: 11 });
    expect(c.total).toEqual({ count: 6, words: 14 });
    expect(c.meanWords).toBe(2); // 14 / 6 = 2.33
    expect(c.streak).toBe(2);
  });

  it("has no streak without a dictation today, whatever came before", () => {
    const c = dictationCounts([1, 2, 3, 4].map((d) => entry(at(d, 12))), NOW);
    expect(c.streak).toBe(0);
  });

  it("caps the streak at 365 days", () => {
    const c = dictationCounts(Array.from({ length: 400 }, (_, d) => entry(at(d, 12))), NOW);
    expect(c.streak).toBe(365);
  });

  it("leaves entries whose time does not parse out of every figure", () => {
    const c = dictationCounts([entry("yesterday"), entry(""), entry(at(0, 10), "a b")], NOW);
    expect(c.total).toEqual({ count: 1, words: 2 });
    expect(c.today).toEqual({ count: 1, words: 2 });
  });

  it("is all zero without entries", () => {
    expect(dictationCounts([], NOW)).toEqual({
      total: { count: 0, words: 0 },
      lastSevenDays: { count: 0, words: 0 },
      today: { count: 0, words: 0 },
      streak: 0,
      meanWords: 0,
    });
  });

  it.each([
    ["", 0],
    ["   ", 0],
    ["one", 1],
    [" one\ttwo\nthree ", 3],
  ])("words of %j is %s", (text, n) => {
    expect(wordsOf(text)).toBe(n);
  });
});
