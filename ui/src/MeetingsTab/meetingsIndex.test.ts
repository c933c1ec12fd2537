import { describe, expect, it, vi } from "vitest";
import { readList } from "../lib/read";
import { readMeetingIndexEntry } from "./meetingsIndex";

const GOOD = {
  meeting_id: "4f9c2d1e-0000-4000-8000-000000000001",
  title: "Budget sync",
  summary: "Ship in May.",
  summary_error: null,
  key_decisions: ["Ship"],
  action_items: [],
  duration_secs: 125,
  timestamp: "2026-03-03T09:05:00Z",
  display_time: "Mar 3",
  speaker_count: 2,
  language: ["en", "pt"],
};

describe("reading the meetings index", () => {
  it("keeps a well-formed entry as it stands", () => {
    expect(readMeetingIndexEntry(GOOD)).toEqual({ ...GOOD, summary_error: undefined });
  });

  it.each<[string, unknown]>([
    ["null", null],
    ["a number", 7],
    ["a text", "meeting"],
    ["a list", [GOOD]],
    ["a record without an id", { ...GOOD, meeting_id: undefined }],
    ["a record whose id is not a text", { ...GOOD, meeting_id: 12 }],
    ["a record whose id is empty", { ...GOOD, meeting_id: "" }],
  ])("skips %s", (_what, entry) => {
    expect(readMeetingIndexEntry(entry)).toBeUndefined();
  });

  it.each<[string, Record<string, unknown>, Record<string, unknown>]>([
    ["a title that is an object", { title: { text: "x" } }, { title: "" }],
    ["a title that is missing", { title: undefined }, { title: "" }],
    ["a timestamp that is a number", { timestamp: 1700000000 }, { timestamp: "" }],
    ["a duration that is a text", { duration_secs: "125" }, { duration_secs: undefined }],
    ["a duration that is not finite", { duration_secs: Infinity }, { duration_secs: undefined }],
    ["a speaker count that is null", { speaker_count: null }, { speaker_count: undefined }],
    ["languages among other values", { language: ["en", 3, null] }, { language: ["en"] }],
    ["one language as a text", { language: "en" }, { language: "en" }],
    ["languages as an object", { language: { en: true } }, { language: undefined }],
    ["speaker names that are not a list", { speaker_names: { 0: "Ana" } }, { speaker_names: undefined }],
  ])("reads %s as absent or plain", (_what, change, read) => {
    expect(readMeetingIndexEntry({ ...GOOD, ...change })).toMatchObject(read);
  });

  it("reads a list entry by entry and says once how many it skipped", () => {
    const skipped = vi.fn();
    const list = readList([null, GOOD, { title: "x" }, { ...GOOD, meeting_id: "b" }], readMeetingIndexEntry, skipped);
    expect(list.map((m) => m.meeting_id)).toEqual([GOOD.meeting_id, "b"]);
    expect(skipped.mock.calls).toEqual([[2]]);

    const none = vi.fn();
    expect(readList([GOOD], readMeetingIndexEntry, none)).toHaveLength(1);
    expect(none).not.toHaveBeenCalled();
    expect(readList({ not: "a list" }, readMeetingIndexEntry, none)).toEqual([]);
    expect(none.mock.calls).toEqual([[1]]);
    expect(readList(null, readMeetingIndexEntry, none)).toEqual([]);
    expect(none.mock.calls).toHaveLength(1);
  });
});
