import { describe, expect, it } from "vitest";
import {
  appDisplayName,
  chipLabel,
  chipsFor,
  dayLabel,
  detailLine,
  filterEntries,
  groupByDay,
  languageCode,
  timeOfDay,
  visibleEntries,
  wordCount,
  type Chip,
  type HistoryEntry,
} from "./history";

// Local times, so that the day arithmetic is the user's.
const NOW = new Date(2026, 11, 12, 15, 7, 0); // Sat, Dec 12, 3:07 PM
const at = (days: number, hour = 10, minute = 0) =>
  new Date(NOW.getFullYear(), NOW.getMonth(), NOW.getDate() + days, hour, minute).toISOString();
const entry = (text: string, more: Partial<HistoryEntry> = {}): HistoryEntry => ({
  time: at(0),
  display_time: "",
  text,
  ...more,
});
const words = (n: number) => Array.from({ length: n }, (_, i) => `w${i}`).join(" ");

describe("the visible list", () => {
  it("is the newest 20, and a removal does not bring the 21st in", () => {
    const history = Array.from({ length: 25 }, (_, i) => entry(`d${i}`, { time: `t${i}` }));
    expect(visibleEntries(history, new Set()).map((e) => e.text)).toEqual(history.slice(0, 20).map((e) => e.text));
    const after = visibleEntries(history, new Set(["t3"]));
    expect(after).toHaveLength(19);
    expect(after.map((e) => e.time)).not.toContain("t20");
  });
});

describe("words and languages", () => {
  it.each([
    ["", 0],
    ["   ", 0],
    ["one", 1],
    ["  two  words ", 2],
    ["tab\tand\nnew line", 4],
  ])("%j has %i words", (text, n) => expect(wordCount(text)).toBe(n));

  it.each([
    ["en-US", "en"],
    ["EN", "en"],
    ["english", "en"],
    ["French", "fr"],
    ["pt-BR", "pt"],
    ["sv", "sv"],
    ["", null],
    [undefined, null],
  ])("%j has the code %s", (language, code) => expect(languageCode(language)).toBe(code));

  it("offers the fixed chips and at most four language chips, sorted", () => {
    const list = ["en-US", "EN", "english", "fr"].map((language) => entry("x", { language }));
    expect(chipsFor(list)).toEqual(["today", "last7", "long", "lang:en", "lang:fr"]);
    expect(chipsFor(list).map(chipLabel)).toEqual(["Today", "Last 7 days", "Long", "English", "French"]);
    const many = ["ja", "de", "sv", "fr", "es", "en"].map((language) => entry("x", { language }));
    expect(chipsFor(many).slice(3).map(chipLabel)).toEqual(["German", "English", "Spanish", "French"]);
    expect(chipLabel("lang:sv")).toBe("Sv");
  });
});

describe("filtering", () => {
  const list = [
    entry("Hello there", { time: at(0) }),
    entry("yesterday's note", { time: at(-1) }),
    entry(words(60), { time: at(-6), language: "fr" }),
    entry(words(59), { time: at(-8), language: "fr-FR" }),
    entry("no time at all", { time: "not a time" }),
  ];
  const run = (query: string, chips: Chip[]) => filterEntries(list, query, new Set(chips), NOW).map((e) => e.text.slice(0, 12));

  it("searches the lower-cased text for the trimmed, lower-cased query", () => {
    expect(run(" HELLO ", [])).toEqual(["Hello there"]);
    expect(run("", [])).toHaveLength(5);
  });
  it("Today and Last 7 days let an unreadable time pass", () => {
    expect(run("", ["today"])).toEqual(["Hello there", "no time at a"]);
    expect(run("", ["last7"])).toEqual(["Hello there", "yesterday's ", "w0 w1 w2 w3 ", "no time at a"]);
  });
  it("Long takes 60 words, not 59", () => {
    expect(run("", ["long"])).toEqual(["w0 w1 w2 w3 "]);
  });
  it("a language chip takes its code; all active conditions hold together", () => {
    expect(run("", ["lang:fr"])).toHaveLength(2);
    expect(run("", ["lang:fr", "long"])).toHaveLength(1);
    expect(run("w5", ["lang:fr", "today"])).toEqual([]);
  });
});

describe("days", () => {
  it.each([
    [0, "Today"],
    [-1, "Yesterday"],
    [1, "Tomorrow"],
    [-3, "Wed, Dec 9"],
  ])("%i days away is %s", (days, label) => expect(dayLabel(at(days, 23, 59), NOW)).toBe(label));

  it("an unreadable time is Earlier", () => expect(dayLabel("yesterday-ish", NOW)).toBe("Earlier"));

  it("groups follow the list order and start anew whenever the label changes", () => {
    const list = [entry("a", { time: at(0) }), entry("b", { time: at(0, 8) }), entry("c", { time: at(-1) }), entry("d", { time: "x" }), entry("e", { time: at(-1) })];
    expect(groupByDay(list, NOW).map((g) => [g.label, g.entries.map((e) => e.text).join("")])).toEqual([
      ["Today", "ab"],
      ["Yesterday", "c"],
      ["Earlier", "d"],
      ["Yesterday", "e"],
    ]);
  });

  it("the time of day is en-US hour and two-digit minute, blank when unreadable", () => {
    expect(timeOfDay(at(0, 15, 7))).toBe("3:07 PM");
    expect(timeOfDay("nope")).toBe("");
  });
});

describe("the detail line", () => {
  it.each([
    [entry("one"), "1 word"],
    [entry(words(1234)), "1,234 words"],
    [entry("a b", { language: "pt-BR", translated: true }), "2 words, translated from Portuguese"],
    [entry("a b", { language: "en", translated: true }), "2 words, translated to English"],
    [entry("a b", { translated: true }), "2 words, translated to English"],
    [entry("a b", { language: "de" }), "2 words, German"],
    [entry("a b", { language: "en-GB" }), "2 words"],
    [entry("a b", { style: "professional" }), "2 words, professional style"],
    [entry("a b", { style: "spoken" }), "2 words"],
    [entry("a b", { app: "Slack" }), "2 words, target: Slack"],
    [entry("a b", { app: "MSTEAMS.EXE" }), "2 words, target: Teams"],
    [entry("a b", { app: "myeditor.exe" }), "2 words, target: Myeditor"],
    [entry("a b", { language: "fr", style: "casual", app: "discord.exe" }), "2 words, French, casual style, target: Discord"],
  ])("%#: %s", (e, line) => expect(detailLine(e)).toBe(line));

  it("application names: the table, else the name without .exe and with a capital", () => {
    expect(appDisplayName("code.exe")).toBe("VS Code");
    expect(appDisplayName("gnome-terminal-server")).toBe("Gnome-terminal-server");
    expect(appDisplayName("Firefox.EXE")).toBe("Firefox");
  });
});
