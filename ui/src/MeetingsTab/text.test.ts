import { describe, expect, it } from "vitest";
import {
  clockText,
  copyAllText,
  dayLabel,
  durationText,
  guessName,
  languageName,
  leadingGuess,
  speakerName,
} from "./text";

describe("meeting text forms", () => {
  it.each([
    [0, "under a minute"],
    [29, "under a minute"],
    [30, "1 minute"],
    [89, "1 minute"],
    [125, "2 minutes"],
  ])("duration of %d s reads %s", (secs, text) => expect(durationText(secs)).toBe(text));

  it.each([
    [425, "07:05"],
    [4503, "75:03"],
    [0, "00:00"],
    [59.9, "00:59"],
  ])("clock of %d s reads %s", (secs, text) => expect(clockText(secs)).toBe(text));

  it("labels days against the local calendar and gives up on a time that does not parse", () => {
    const now = new Date(2026, 2, 5, 10, 0);
    expect(dayLabel(new Date(2026, 2, 5, 0, 1).toISOString(), now)).toBe("Today");
    expect(dayLabel(new Date(2026, 2, 4, 23, 59).toISOString(), now)).toBe("Yesterday");
    expect(dayLabel(new Date(2026, 2, 6, 8).toISOString(), now)).toBe("Tomorrow");
    expect(dayLabel(new Date(2026, 2, 3, 8).toISOString(), now)).toBe("Tue, Mar 3");
    expect(dayLabel("not a time", now)).toBeNull();
  });

  it.each([
    ["en", "English"],
    ["pt-BR", "Portuguese"],
    ["ZH", "Chinese"],
    ["xx", "XX"],
  ])("language %s is %s", (code, name) => expect(languageName(code)).toBe(name));

  it("names a speaker by the stored name, else by number", () => {
    expect(speakerName(0, { "0": "", "1": "Ana" })).toBe("Speaker 0");
    expect(speakerName(1, { "0": "", "1": "Ana" })).toBe("Ana");
    expect(speakerName(2, undefined)).toBe("Speaker 2");
  });
});

describe("names guessed from speech", () => {
  it.each([
    ["Hi, I'm Dana from sales", "Dana"],
    ["I am Sam", "Sam"],
    ["I am going to share", null],
    ["My name's Sam", "Sam"],
    ["and my name is lee", "lee"],
    ["I\u2019m Dana", null],
    ["im Dana", null],
  ])("%s gives %s", (text, name) => expect(guessName(text)).toBe(name));

  it("takes a guess only from its second hearing and keeps the first on a tie", () => {
    const counts = new Map<string, number>();
    const hear = (n: string) => {
      counts.set(n, (counts.get(n) ?? 0) + 1);
      return leadingGuess(counts);
    };
    expect(hear("Dana")).toBeNull();
    expect(hear("Dana")).toBe("Dana");
    expect(hear("lee")).toBe("Dana");
    expect(hear("lee")).toBe("Dana");
    expect(hear("lee")).toBe("lee");
  });
});

describe("Copy all", () => {
  it("writes the meeting as Markdown with decisions, tasks and named turns", () => {
    const text = copyAllText({
      meeting_id: "m",
      title: "Budget",
      display_time: "Mar 3, 2026 · 9:05 AM",
      duration_secs: 125.7,
      summary: "We agreed.",
      key_decisions: ["Ship it"],
      action_items: ["Write notes"],
      utterances: [
        { speaker: 0, text: "Hello", start: 0, end: 1 },
        { speaker: 1, text: "Hi", start: 1, end: 2 },
      ],
      speaker_names: { "1": "Ana" },
    });
    expect(text).toBe(
      "# Budget\n\n**Date:** Mar 3, 2026 · 9:05 AM\n**Duration:** 2m 5s\n\n## Summary\n\nWe agreed.\n\n" +
        "## Key Decisions\n\n- Ship it\n\n## Action Items\n\n- [ ] Write notes\n\n## Transcript\n\n" +
        "**Speaker 0:** Hello\n\n**Ana:** Hi\n\n",
    );
  });

  it("falls back to the plain transcript and leaves out empty lists", () => {
    const text = copyAllText({ meeting_id: "m", title: "T", display_time: "d", duration_secs: 59, summary: "S", transcript: "a\nb" });
    expect(text).toBe("# T\n\n**Date:** d\n**Duration:** 0m 59s\n\n## Summary\n\nS\n\n## Transcript\n\na\nb\n");
  });
});
