import { describe, expect, it } from "vitest";
import type { VanduEventRow } from "../vanduEvents";
import {
  decimals,
  interviewSummary,
  meetingSummary,
  rollup,
  weeklyView,
  weeklyViewsOfHistory,
  type DictationMetrics,
  type WeekItem,
} from "./weekly";

function meeting(metrics: Record<string, unknown> | null, extra: Partial<VanduEventRow> = {}): VanduEventRow {
  return {
    module: "belvane",
    event_type: "meeting",
    occurred_at: "2026-12-08T10:00:00.000Z",
    duration_sec: 600,
    metrics,
    source_ref: "m",
    ...extra,
  };
}

function interview(metrics: Record<string, unknown>, extra: Partial<VanduEventRow> = {}): VanduEventRow {
  return { module: "tormick", event_type: "interview_session", occurred_at: "2026-12-08T10:00:00.000Z", duration_sec: 0, metrics, source_ref: "i", ...extra };
}

function dictation(words: number, fillers: number, seconds = 0): DictationMetrics {
  return {
    total_words: words + 1, // the plain count differs, so a test sees which one was used
    total_duration_seconds: seconds,
    speech_intelligence: {
      clarity: { flesch_kincaid_grade: 0, flesch_reading_ease: 0, total_sentences: 0, total_syllables: 0 },
      confidence: { hedging_count: 0, hedging_rate_per_100: 0, top_hedges: {} },
      filler_words: { breakdown: {}, rate_per_100: 0, total: fillers },
      post_processing: { processed_entries: 0, processing_rate: 0, raw_entries: 0, total_entries: 0 },
      vocabulary: { richness: 0, total_words: words, unique_words: 0 },
    },
  };
}

describe("meeting summary", () => {
  it("is null without meeting rows", () => {
    expect(meetingSummary([])).toBeNull();
  });

  it("counts a silent meeting in meetings, silent_meetings and the duration only", () => {
    const s = meetingSummary([
      meeting({
        owner_silent: true,
        total_duration_sec: 900,
        talk_time_ratio: 0.9,
        owner_word_count: 500,
        speaker_identity: "inferred",
        speech_intelligence: { filler_words: { total: 10, rate_per_100: 2 } },
      }),
    ]);
    expect(s).toEqual({
      meetings: 1,
      total_duration_sec: 900,
      total_owner_words: 0,
      avg_talk_time_ratio: 0,
      avg_monologue_max_sec: 0,
      avg_filler_rate_per_100: 0,
      total_filler_count: 0,
      total_interruptions: 0,
      total_questions_asked_of_you: 0,
      silent_meetings: 1,
      inferred_meetings: 0,
    });
  });

  it("averages and rounds across speaking meetings", () => {
    const s = meetingSummary([
      meeting({
        total_duration_sec: 1200.4,
        talk_time_ratio: 0.3333,
        monologue_max_sec: 40.26,
        owner_word_count: 800,
        interruption_count: 2,
        questions_asked_of_you: 1,
        speaker_identity: "inferred",
        speech_intelligence: { filler_words: { total: 12, rate_per_100: 1.5 } },
      }),
      meeting({
        total_duration_sec: "long", // not a number: the row's duration_sec stands in
        talk_time_ratio: 0.5,
        monologue_max_sec: 20,
        owner_word_count: 200,
        interruption_count: 1,
        questions_asked_of_you: Number.NaN,
        speech_intelligence: { filler_words: { total: 3, rate_per_100: 2.255 } },
      }),
      meeting({ owner_silent: true }, { duration_sec: 100 }),
      meeting({ owner_silent: "yes", talk_time_ratio: 0.2 }, { duration_sec: null }), // only exactly true is silent
    ]);
    expect(s).toEqual({
      meetings: 4,
      total_duration_sec: 1900, // 1200.4 + 600 + 100 + 0
      total_owner_words: 1000,
      avg_talk_time_ratio: decimals((0.3333 + 0.5 + 0.2) / 3, 3),
      avg_monologue_max_sec: 20.1, // (40.26 + 20 + 0) / 3
      avg_filler_rate_per_100: decimals((1.5 + 2.255) / 2, 2),
      total_filler_count: 15,
      total_interruptions: 3,
      total_questions_asked_of_you: 1,
      silent_meetings: 1,
      inferred_meetings: 1,
    });
    expect(s!.avg_talk_time_ratio).toBe(0.344);
  });

  it("has a zero talk ratio and no owner words in a week of silent meetings only", () => {
    const s = meetingSummary([meeting({ owner_silent: true }), meeting({ owner_silent: true })]);
    expect(s).toMatchObject({ meetings: 2, silent_meetings: 2, avg_talk_time_ratio: 0, total_owner_words: 0 });
  });
});

describe("interview summary", () => {
  it("sums and averages the sessions", () => {
    const s = interviewSummary([
      interview({ turns_count: 4, session_duration_ms: 601_500, total_coaching_words: 400, avg_ttft_ms: 850.4, avg_answer_duration_ms: 4000, avg_answer_word_count: 61 }),
      interview({ turns_count: 3, session_duration_ms: 300_000, total_coaching_words: 250, avg_ttft_ms: 900, avg_answer_duration_ms: 5001, avg_answer_word_count: 70 }),
    ]);
    expect(s).toEqual({
      sessions: 2,
      total_turns: 7,
      total_session_duration_sec: 902, // 901.5 rounds up
      avg_ttft_ms: 875,
      avg_answer_duration_ms: 4501, // 4500.5
      avg_answer_words: 66, // 65.5
      avg_questions_per_session: 3.5,
      total_coaching_words: 650,
    });
  });

  it("is null without interview rows and reads missing figures as 0", () => {
    expect(interviewSummary([])).toBeNull();
    expect(interviewSummary([interview({})])).toMatchObject({ sessions: 1, total_turns: 0, avg_questions_per_session: 0 });
  });
});

describe("rollup", () => {
  it("weights dictation and meetings by their words", () => {
    const belvane = meetingSummary([
      meeting({ owner_word_count: 300, total_duration_sec: 1800, speech_intelligence: { filler_words: { total: 9, rate_per_100: 3 } } }),
    ]);
    expect(rollup(dictation(200, 6, 600), belvane)).toEqual({
      unified_filler_rate_per_100: 3.0,
      total_spoken_words: 500,
      communication_minutes_total: 40, // (600 + 1800) / 60
    });
  });

  it("rounds the rate to two decimals", () => {
    expect(rollup(dictation(300, 1), null).unified_filler_rate_per_100).toBe(0.33);
    expect(rollup(dictation(3, 2), null).unified_filler_rate_per_100).toBe(66.67);
  });

  it("falls back to the plain word count and then to nothing", () => {
    expect(rollup({ total_words: 40, total_duration_seconds: 89 }, null)).toEqual({
      unified_filler_rate_per_100: 0,
      total_spoken_words: 40,
      communication_minutes_total: 1,
    });
    expect(rollup({}, null)).toEqual({ unified_filler_rate_per_100: 0, total_spoken_words: 0, communication_minutes_total: 0 });
  });
});

describe("weekly views", () => {
  it("leaves belvane null and counts dictation only in a week without meetings", () => {
    const v = weeklyView("2026-12-07", dictation(120, 3, 300), [interview({ turns_count: 2 }), { ...meeting({}), module: "other" }]);
    expect(v.belvane).toBeNull();
    expect(v.tormick).toMatchObject({ sessions: 1, total_turns: 2 });
    expect(v.rollup).toEqual({ unified_filler_rate_per_100: 2.5, total_spoken_words: 120, communication_minutes_total: 5 });
  });

  it("gives each history week the rows of its own week, in the items' order", () => {
    const items: WeekItem[] = [
      { week_start: "2026-11-30", metrics: dictation(0, 0) },
      { week_start: "2026-12-07", metrics: dictation(10, 1) },
    ];
    const rows = [
      meeting({ owner_word_count: 5 }, { occurred_at: "2026-12-06T23:59:59.000Z" }),
      meeting({ owner_word_count: 7 }, { occurred_at: "2026-12-07T00:00:00.000Z" }),
      meeting({ owner_word_count: 11 }, { occurred_at: "2026-12-07T01:30:00+02:00" }), // Sunday in UTC
      meeting({ owner_word_count: 99 }, { occurred_at: "2026-11-23T10:00:00.000Z" }), // no such item
    ];
    const views = weeklyViewsOfHistory(items, rows);
    expect(views.map((v) => v.week_start)).toEqual(["2026-11-30", "2026-12-07"]);
    expect(views[0]!.belvane).toMatchObject({ meetings: 2, total_owner_words: 16 });
    expect(views[1]!.belvane).toMatchObject({ meetings: 1, total_owner_words: 7 });
    expect(views[1]!.rollup.total_spoken_words).toBe(17);
    expect(weeklyViewsOfHistory(items, [])[0]!.belvane).toBeNull();
  });
});
