import { describe, expect, it } from "vitest";
import { busiestHourText, countPhrase, easeBand, grouped, savingText, topFillers, weekLabel } from "./text";

describe("text forms", () => {
  it.each([
    [1, "1 word"],
    [0, "0 words"],
    [1234, "1,234 words"],
    [1_000_000, "1,000,000 words"],
  ])("count phrase of %s is %s", (n, text) => {
    expect(countPhrase(n, "word", "words")).toBe(text);
  });

  it.each([
    [0, "under a minute"],
    [29, "under a minute"],
    [30, "1 min"],
    [59, "1 min"],
    [60, "1 min"],
    [3569, "59 min"],
    [3600, "1h"],
    [3690, "1h 2m"],
    [7200, "2h"],
  ])("saving text of %s s is %s", (seconds, text) => {
    expect(savingText(seconds)).toBe(text);
  });

  it.each([
    [[], "None yet"],
    [Array(24).fill(0), "None yet"],
    [hours({ 9: 3, 14: 3 }), "9 AM"],
    [hours({ 0: 1 }), "12 AM"],
    [hours({ 12: 2, 3: 1 }), "12 PM"],
    [hours({ 23: 4 }), "11 PM"],
    [hours({ 11: 5 }), "11 AM"],
  ])("busiest hour of %j is %s", (list, text) => {
    expect(busiestHourText(list)).toBe(text);
  });

  it("lists the three most used fillers, equal counts in the breakdown's order", () => {
    expect(topFillers({ like: 2, right: 2, um: 5, uh: 1 })).toBe('"um" (5), "like" (2), "right" (2)');
    expect(topFillers({ "you know": 1 })).toBe('"you know" (1)');
    expect(topFillers({})).toBe("");
  });

  it.each([
    [69.6, "moderate"],
    [70, "clear"],
    [50, "moderate"],
    [49.99, "complex"],
    [-20, "complex"],
  ])("band of %s is %s", (ease, band) => {
    expect(easeBand(ease)).toBe(band);
  });

  it("labels a week by its UTC start date", () => {
    expect(weekLabel("2026-12-07")).toBe("Dec 7");
    expect(weekLabel("2027-01-04")).toBe("Jan 4");
  });

  it("groups other counts", () => {
    expect(grouped(12345)).toBe("12,345");
  });
});

function hours(counts: Record<number, number>): number[] {
  const list = Array<number>(24).fill(0);
  for (const [h, c] of Object.entries(counts)) list[Number(h)] = c;
  return list;
}
