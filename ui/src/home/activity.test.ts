import { describe, expect, it } from "vitest";
import type { HistoryEntry } from "../Dictation/history";
import type { MeetingIndexEntry } from "../MeetingsTab/meetingsIndex";
import type { InterviewActivity } from "../TormickModule/sessions";
import { buildActivity, dayLabel, durationText, meetingDetail, timeText, todaysDictations, wordCount } from "./activity";

// local times, so the grouping by local day reads the same in every time zone
const at = (y: number, m: number, d: number, h = 12, min = 0) => new Date(y, m - 1, d, h, min);
const iso = (...args: Parameters<typeof at>) => at(...args).toISOString();
const NOW = at(2025, 3, 10, 15, 0); // a Monday

const dictation = (time: string, text: string): HistoryEntry => ({ time, display_time: "", text });
const meeting = (over: Partial<MeetingIndexEntry>): MeetingIndexEntry => ({
  meeting_id: "m1",
  title: "Weekly sync",
  timestamp: iso(2025, 3, 10, 9, 5),
  duration_secs: 125,
  speaker_count: 3,
  ...over,
});

describe("building the activity", () => {
  it("makes one row of a day's dictations: count, words with separators, latest time", () => {
    const history = [
      dictation(iso(2025, 3, 10, 8, 0), "hello"),
      dictation(iso(2025, 3, 10, 11, 30), "two  words"),
      dictation(iso(2025, 3, 10, 9, 0), Array.from({ length: 1000 }, () => "w").join(" ")),
    ];
    const [today] = buildActivity([], [], history, NOW);
    expect(today!.label).toBe("Today");
    expect(today!.items).toEqual([
      {
        key: `dictations-${at(2025, 3, 10, 0, 0).getTime()}`,
        kind: "dictations",
        at: at(2025, 3, 10, 11, 30),
        title: "3 dictations",
        detail: "1,003 words",
      },
    ]);
    expect(buildActivity([], [], [dictation(iso(2025, 3, 10), "one")], NOW)[0]!.items[0]).toMatchObject({
      title: "1 dictation",
      detail: "1 word",
    });
    expect(buildActivity([], [], [dictation(iso(2025, 3, 10), "   ")], NOW)[0]!.items[0]!.detail).toBe("0 words");
  });

  it("describes meetings by length and speakers", () => {
    expect(meetingDetail(meeting({ duration_secs: 125, speaker_count: 3 }))).toBe("2 minutes, 3 speakers");
    expect(meetingDetail(meeting({ duration_secs: 20, speaker_count: 1 }))).toBe("under a minute");
    expect(meetingDetail(meeting({ duration_secs: 60, speaker_count: 0 }))).toBe("1 minute");
    const named = (names: unknown[]) => meetingDetail(meeting({ duration_secs: 600, speaker_names: names }));
    expect(named(["Ada"])).toBe("10 minutes with Ada");
    expect(named([" Ada ", "", "Grace", "Ada"])).toBe("10 minutes with Ada and Grace");
    expect(named(["Ada", "Grace", "Linus"])).toBe("10 minutes with Ada, Grace and Linus");
    expect(named(["Ada", "Grace", "Linus", "Ken", "Dennis"])).toBe("10 minutes with Ada, Grace and 3 others");
    expect(named(["", "  "])).toBe("10 minutes, 3 speakers");
  });

  it.each([
    [0, "under a minute"],
    [29, "under a minute"],
    [30, "1 minute"],
    [89, "1 minute"],
    [90, "2 minutes"],
    [3600, "60 minutes"],
  ])("%i seconds read %s", (seconds, text) => {
    expect(durationText(seconds)).toBe(text);
  });

  it("titles meetings and interview sessions", () => {
    const sessions: InterviewActivity[] = [
      { id: "s1", created_at: iso(2025, 3, 10, 10), role: "  Staff engineer ", mode: "technical", duration_sec: 1800 },
      { id: "s2", created_at: iso(2025, 3, 10, 9), role: "", mode: "other", duration_sec: 10 },
      { id: "s3", created_at: "not a time", role: "skipped" },
    ];
    const items = buildActivity([meeting({ title: "" })], sessions, [], NOW)[0]!.items;
    expect(items.map((i) => [i.key, i.title, i.detail])).toEqual([
      ["interview-s1", "Staff engineer", "Interview practice, technical round, 30 minutes"],
      ["meeting-m1", "Untitled meeting", "2 minutes, 3 speakers"],
      ["interview-s2", "Interview practice", "Interview practice, under a minute"],
    ]);
    const modes = ["recruiter", "manager"].map(
      (mode) => buildActivity([], [{ id: mode, created_at: iso(2025, 3, 10), mode, duration_sec: 60 }], [], NOW)[0]!.items[0]!.detail,
    );
    expect(modes).toEqual(["Interview practice, recruiter round, 1 minute", "Interview practice, hiring manager round, 1 minute"]);
  });

  it("sorts newest first and keeps meetings, interviews, dictations for equal times", () => {
    const same = iso(2025, 3, 10, 9, 5);
    const items = buildActivity(
      [meeting({ timestamp: same })],
      [{ id: "s1", created_at: same, duration_sec: 60 }],
      [dictation(same, "hi"), dictation(iso(2025, 3, 10, 14), "later")],
      NOW,
    )[0]!.items;
    // both dictations share one day row, timed at the later one
    expect(items.map((i) => i.kind)).toEqual(["dictations", "meeting", "interview"]);
    const tie = buildActivity([meeting({ timestamp: same })], [{ id: "s1", created_at: same }], [dictation(same, "x")], NOW)[0]!;
    expect(tie.items.map((i) => i.kind)).toEqual(["meeting", "interview", "dictations"]);
  });

  it("labels days and shows at most the newest 14", () => {
    const history = Array.from({ length: 20 }, (_, i) => dictation(iso(2025, 3, 11 - i, 10), "w"));
    const sections = buildActivity([meeting({ timestamp: "garbage" })], [], history, NOW);
    expect(sections).toHaveLength(14);
    expect(sections.map((s) => s.label).slice(0, 4)).toEqual(["Tomorrow", "Today", "Yesterday", "Sat, Mar 8"]);
    expect(sections[13]!.label).toBe(dayLabel(at(2025, 2, 26), NOW));
    expect(dayLabel(at(2025, 3, 3, 23, 59), NOW)).toBe("Mon, Mar 3");
  });

  it("shows times with hour, two-digit minute and AM or PM", () => {
    expect(timeText(at(2025, 3, 10, 9, 5))).toBe("9:05 AM");
    expect(timeText(at(2025, 3, 10, 21, 30))).toBe("9:30 PM");
  });

  it("counts words and today's dictations", () => {
    expect(wordCount(" one\ttwo\nthree ")).toBe(3);
    expect(wordCount("")).toBe(0);
    const history = [
      dictation(iso(2025, 3, 10, 0, 1), "a"),
      dictation(iso(2025, 3, 10, 23, 59), "b"),
      dictation(iso(2025, 3, 9, 23, 59), "c"),
      dictation("nonsense", "d"),
    ];
    expect(todaysDictations(history, NOW)).toBe(2);
  });
});
