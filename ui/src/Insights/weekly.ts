// One week's dictation metrics combined with that week's hosted meeting and interview events into the
// weekly view the Insights screen shows.

import { weekKey, type VanduEventRow } from "../vanduEvents";

/** The dictation metrics object of one week, as the back end answers it (only what is read here). */
export interface DictationMetrics {
  total_words?: number;
  total_sessions?: number;
  total_duration_seconds?: number;
  time_saved_seconds?: number;
  avg_wpm?: number;
  avg_words_per_session?: number;
  hourly_sessions?: number[];
  daily?: DailyRow[];
  style_counts?: Record<string, number>;
  language_counts?: Record<string, number>;
  speech_intelligence?: SpeechIntelligence;
}

export interface DailyRow {
  date: string;
  sessions: number;
  time_saved_seconds: number;
  words: number;
}

export interface SpeechIntelligence {
  clarity: { flesch_kincaid_grade: number; flesch_reading_ease: number; total_sentences: number; total_syllables: number };
  confidence: { hedging_count: number; hedging_rate_per_100: number; top_hedges: Record<string, number> };
  filler_words: { breakdown: Record<string, number>; rate_per_100: number; total: number };
  post_processing: { processed_entries: number; processing_rate: number; raw_entries: number; total_entries: number };
  vocabulary: { richness: number; total_words: number; unique_words: number };
}

/** An element of get_vandu_history's answer, and compute_vandu_snapshot's answer. */
export interface WeekItem {
  metrics: DictationMetrics;
  week_start: string;
}

export interface MeetingSummary {
  meetings: number;
  total_duration_sec: number;
  total_owner_words: number;
  avg_talk_time_ratio: number;
  avg_monologue_max_sec: number;
  avg_filler_rate_per_100: number;
  total_filler_count: number;
  total_interruptions: number;
  total_questions_asked_of_you: number;
  silent_meetings: number;
  inferred_meetings: number;
}

export interface InterviewSummary {
  sessions: number;
  total_turns: number;
  total_session_duration_sec: number;
  avg_ttft_ms: number;
  avg_answer_duration_ms: number;
  avg_answer_words: number;
  avg_questions_per_session: number;
  total_coaching_words: number;
}

export interface Rollup {
  unified_filler_rate_per_100: number;
  total_spoken_words: number;
  communication_minutes_total: number;
}

export interface WeeklyView {
  week_start: string;
  ovik: DictationMetrics;
  belvane: MeetingSummary | null;
  tormick: InterviewSummary | null;
  rollup: Rollup;
}

type Bag = Record<string, unknown>;

function isBag(v: unknown): v is Bag {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

/** A figure read from an event: the value when it is a finite number, else the fallback. */
function num(v: unknown, fallback = 0): number {
  return typeof v === "number" && Number.isFinite(v) ? v : fallback;
}

/** Rounded to k decimals and turned back into a number. */
export function decimals(v: number, k: number): number {
  return Number(v.toFixed(k));
}

function mean(values: number[]): number {
  return values.length === 0 ? 0 : values.reduce((a, b) => a + b, 0) / values.length;
}

function metricsOf(row: VanduEventRow): Bag {
  return isBag(row.metrics) ? row.metrics : {};
}

export function meetingSummary(rows: VanduEventRow[]): MeetingSummary | null {
  if (rows.length === 0) return null;
  let duration = 0;
  let silent = 0;
  let inferred = 0;
  let ownerWords = 0;
  let interruptions = 0;
  let questions = 0;
  let fillers = 0;
  const ratios: number[] = [];
  const monologues: number[] = [];
  const rates: number[] = [];
  for (const row of rows) {
    const m = metricsOf(row);
    duration += num(m.total_duration_sec, num(row.duration_sec));
    if (m.owner_silent === true) {
      silent += 1;
      continue;
    }
    if (m.speaker_identity === "inferred") inferred += 1;
    ratios.push(num(m.talk_time_ratio));
    monologues.push(num(m.monologue_max_sec));
    ownerWords += num(m.owner_word_count);
    interruptions += num(m.interruption_count);
    questions += num(m.questions_asked_of_you);
    const speech = m.speech_intelligence;
    const filler = isBag(speech) ? speech.filler_words : undefined;
    if (isBag(filler)) {
      fillers += num(filler.total);
      rates.push(num(filler.rate_per_100));
    }
  }
  return {
    meetings: rows.length,
    total_duration_sec: Math.round(duration),
    total_owner_words: ownerWords,
    avg_talk_time_ratio: decimals(mean(ratios), 3),
    avg_monologue_max_sec: decimals(mean(monologues), 1),
    avg_filler_rate_per_100: decimals(mean(rates), 2),
    total_filler_count: fillers,
    total_interruptions: interruptions,
    total_questions_asked_of_you: questions,
    silent_meetings: silent,
    inferred_meetings: inferred,
  };
}

export function interviewSummary(rows: VanduEventRow[]): InterviewSummary | null {
  if (rows.length === 0) return null;
  const ms = rows.map(metricsOf);
  const sum = (key: string) => ms.reduce((a, m) => a + num(m[key]), 0);
  const avg = (key: string) => mean(ms.map((m) => num(m[key])));
  return {
    sessions: rows.length,
    total_turns: sum("turns_count"),
    total_session_duration_sec: Math.round(sum("session_duration_ms") / 1000),
    avg_ttft_ms: Math.round(avg("avg_ttft_ms")),
    avg_answer_duration_ms: Math.round(avg("avg_answer_duration_ms")),
    avg_answer_words: Math.round(avg("avg_answer_word_count")),
    avg_questions_per_session: decimals(avg("turns_count"), 1),
    total_coaching_words: sum("total_coaching_words"),
  };
}

/** The words the user dictated in a week: the speech metrics' count, else the plain count, else 0. */
export function dictatedWords(ovik: DictationMetrics | null | undefined): number {
  const counted = ovik?.speech_intelligence?.vocabulary?.total_words;
  if (typeof counted === "number") return counted;
  return typeof ovik?.total_words === "number" ? ovik.total_words : 0;
}

export function rollup(ovik: DictationMetrics | null | undefined, belvane: MeetingSummary | null): Rollup {
  const fillersOf = ovik?.speech_intelligence?.filler_words?.total;
  const dictatedFillers = typeof fillersOf === "number" ? fillersOf : 0;
  const meetingWords = belvane?.total_owner_words ?? 0;
  const meetingFillers = belvane?.total_filler_count ?? 0;
  const total = dictatedWords(ovik) + meetingWords;
  return {
    unified_filler_rate_per_100: total > 0 ? decimals(((dictatedFillers + meetingFillers) / total) * 100, 2) : 0,
    total_spoken_words: total,
    communication_minutes_total: Math.round(
      (num(ovik?.total_duration_seconds) + (belvane?.total_duration_sec ?? 0)) / 60,
    ),
  };
}

export function weeklyView(weekStartText: string, ovik: DictationMetrics, rows: VanduEventRow[]): WeeklyView {
  const belvane = meetingSummary(rows.filter((r) => r.module === "belvane"));
  const tormick = interviewSummary(rows.filter((r) => r.module === "tormick"));
  return { week_start: weekStartText, ovik, belvane, tormick, rollup: rollup(ovik, belvane) };
}

export function weeklyViewsOfHistory(items: WeekItem[], rows: VanduEventRow[]): WeeklyView[] {
  const byWeek = new Map<string, VanduEventRow[]>();
  for (const row of rows) {
    const key = weekKey(row.occurred_at);
    const list = byWeek.get(key);
    if (list) list.push(row);
    else byWeek.set(key, [row]);
  }
  return items.map((item) => weeklyView(item.week_start, item.metrics, byWeek.get(item.week_start) ?? []));
}
