// The insights screen (view "vandu"): this week's dictation figures combined with the week's meetings and
// interviews, the filler-word trend over eight weeks, and simple counts over the local history.

import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { getFreshSession } from "../auth/session";
import type { HistoryEntry } from "../Dictation/history";
import { invoke, type VanduWeek } from "../lib/bridge";
import { openExternal } from "../lib/openExternal";
import { SITE_URL } from "../lib/site";
import { fetchVanduEventsForRange, upsertDictationSnapshot, weekStart } from "../vanduEvents";
import { DailyBars } from "./DailyBars";
import { dictationCounts } from "./dictationCounts";
import {
  busiestHourText,
  countPhrase,
  easeBand,
  grouped,
  localDateText,
  oneDecimal,
  savingText,
  topFillers,
  weekLabel,
} from "./text";
import { TrendChart } from "./TrendChart";
import { weeklyView, weeklyViewsOfHistory, type WeekItem, type WeeklyView } from "./weekly";
import "./insights.css";

export interface InsightsProps {
  history: HistoryEntry[];
  active: boolean;
}

export const REFRESH_SPACING_MS = 20_000;
const DAY_MS = 24 * 60 * 60 * 1000;
const NOT_WORKED_OUT = "This week's numbers could not be worked out.";
export const ANALYTICS_URL = `${SITE_URL}/vandu`;

interface PanelState {
  week: WeekItem | null;
  view: WeeklyView | null;
  history: WeeklyView[] | null;
  eventsFailed: boolean;
  loading: boolean;
  error: string | null;
}

const INITIAL: PanelState = { week: null, view: null, history: null, eventsFailed: false, loading: true, error: null };

// ---- rows and sections ------------------------------------------------------------------------------------

interface Row {
  label: string;
  value: ReactNode;
  note?: ReactNode;
}

function Rows({ rows }: { rows: Row[] }) {
  return (
    <dl className="zdv-insights-rows">
      {rows.map((r) => (
        <div className="zdv-insights-row" key={r.label}>
          <dt>
            <span className="zdv-insights-row-label">{r.label}</span>
            {r.note !== undefined && <span className="zdv-insights-row-note">{r.note}</span>}
          </dt>
          <dd>{r.value}</dd>
        </div>
      ))}
    </dl>
  );
}

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="zdv-insights-section" aria-label={title}>
      <h3>{title}</h3>
      {children}
    </section>
  );
}

function Muted({ children }: { children: ReactNode }) {
  return <p className="zdv-insights-muted">{children}</p>;
}

// ---- the weekly panel -------------------------------------------------------------------------------------

function headline(week: WeekItem, view: WeeklyView | null): string {
  const u = week.metrics;
  const r = view?.rollup ?? null;
  const spoken = r ? r.total_spoken_words : (u.total_words ?? 0);
  if (spoken === 0) return "Nothing recorded yet this week. Dictate or record a meeting and the numbers appear here.";
  let text = `This week you spoke ${countPhrase(spoken, "word", "words")}`;
  if (r) text += ` in ${countPhrase(r.communication_minutes_total, "minute", "minutes")} of dictation and meetings`;
  const saved = u.time_saved_seconds ?? 0;
  text += saved >= 60 ? `. Dictating instead of typing saved you about ${savingText(saved)}.` : ".";
  return text;
}

function WeeklyPanel({ state }: { state: PanelState }) {
  if (state.loading) return <Muted>Working out this week's numbers…</Muted>;
  if (state.error !== null || !state.week) {
    return (
      <p className="zdv-insights-alert" role="alert">
        {state.error ?? NOT_WORKED_OUT}
      </p>
    );
  }
  const u = state.week.metrics;
  const s = u.speech_intelligence;
  const r = state.view?.rollup ?? null;
  const belvane = state.view?.belvane ?? null;
  const tormick = state.view?.tormick ?? null;
  const daily = u.daily ?? [];
  const top = s ? topFillers(s.filler_words.breakdown) : "";

  const openAnalytics = () => {
    openExternal(ANALYTICS_URL).catch((err: unknown) => console.warn("[vandu] could not open analytics:", err));
  };

  return (
    <div className="zdv-insights-panel">
      <p className="zdv-insights-headline">{headline(state.week, state.view)}</p>
      <Muted>
        {`Week of ${weekLabel(state.week.week_start)}.`}
        {state.eventsFailed && " Meetings and interviews could not be loaded, so this shows dictation only."}
      </Muted>

      {daily.length > 0 && (u.total_words ?? 0) > 0 && (
        <Section title="Words dictated each day">
          <DailyBars rows={daily} today={localDateText(new Date())} />
        </Section>
      )}

      <Section title="Dictation this week">
        <Rows
          rows={[
            { label: "Words", value: grouped(u.total_words ?? 0), note: "Everything you dictated since Monday." },
            {
              label: "Dictations",
              value: grouped(u.total_sessions ?? 0),
              note: "Each press and release of the dictation key is one.",
            },
            {
              label: "Time saved",
              value: savingText(u.time_saved_seconds ?? 0),
              note: "Compared with typing the same words at 40 words a minute.",
            },
            {
              label: "Speaking pace",
              value: `${Math.round(u.avg_wpm ?? 0)} words a minute`,
              note: "Estimated from about 15 seconds per dictation.",
            },
            {
              label: "Average length",
              value: countPhrase(Math.round(u.avg_words_per_session ?? 0), "word", "words"),
              note: "Words in a typical dictation this week.",
            },
            { label: "Busiest hour", value: busiestHourText(u.hourly_sessions), note: "The hour of the day you dictate most." },
          ]}
        />
      </Section>

      <Section title="How you spoke">
        {!s ? (
          <Muted>There is not enough dictation this week to measure how you spoke.</Muted>
        ) : (
          <Rows
            rows={[
              {
                label: "Filler words",
                value: `${oneDecimal(s.filler_words.rate_per_100)} per 100 words`,
                note:
                  `${countPhrase(s.filler_words.total, "filler word", "filler words")} in your dictation` +
                  (top ? `, mostly ${top}` : "") +
                  ". Under 3 per 100 is clean; over 5 is worth working on.",
              },
              ...(r
                ? [
                    {
                      label: "Filler words, meetings included",
                      value: `${oneDecimal(r.unified_filler_rate_per_100)} per 100 words`,
                      note: "Dictation and meetings together, weighted by how much you said in each.",
                    },
                  ]
                : []),
              {
                label: "Clarity",
                value: `${Math.round(s.clarity.flesch_reading_ease)}, ${easeBand(s.clarity.flesch_reading_ease)}`,
                note: "Reading ease of what you dictated. 70 and above is easy to follow, 50 to 69 is moderate, below 50 is hard going.",
              },
              {
                label: "Vocabulary",
                value: `${Math.round(s.vocabulary.richness * 100)}%`,
                note: `${grouped(s.vocabulary.unique_words)} different words out of ${grouped(s.vocabulary.total_words)}.`,
              },
              {
                label: "Tidied by AI",
                value: `${Math.round(s.post_processing.processing_rate * 100)}%`,
                note: `${s.post_processing.processed_entries} of ${countPhrase(s.post_processing.total_entries, "dictation", "dictations")} used a tidy-up style.`,
              },
            ]}
          />
        )}
      </Section>

      <Section title="Filler words over eight weeks">
        {state.history && state.history.length > 0 ? (
          <TrendChart views={state.history} axisLabel="per 100 words" />
        ) : (
          <Muted>The trend appears once you have two weeks of dictation.</Muted>
        )}
      </Section>

      <Section title="Meetings this week">
        {!belvane ? (
          <Muted>Record a meeting this week to see how you spoke in it.</Muted>
        ) : (
          <Rows
            rows={[
              { label: "Meetings recorded", value: grouped(belvane.meetings) },
              {
                label: "Your share of the talking",
                value: `${Math.round(belvane.avg_talk_time_ratio * 100)}%`,
                note: "Averaged across this week's meetings. 50% means you did half the talking.",
              },
              {
                label: "Longest turn",
                value: countPhrase(Math.round(belvane.avg_monologue_max_sec), "second", "seconds"),
                note: "Your longest stretch without anyone else speaking, averaged per meeting.",
              },
              {
                label: "Filler words",
                value: `${oneDecimal(belvane.avg_filler_rate_per_100)} per 100 words`,
                note: "Counted only in what you said.",
              },
              {
                label: "Interruptions",
                value: grouped(belvane.total_interruptions),
                note: "Times someone started speaking before the previous speaker had finished.",
              },
              {
                label: "Questions put to you",
                value: grouped(belvane.total_questions_asked_of_you),
                note: "An estimate, from questions asked while you were not speaking.",
              },
            ]}
          />
        )}
      </Section>

      <Section title="Interviews this week">
        {!tormick ? (
          <Muted>Run an interview session this week to see its numbers.</Muted>
        ) : (
          <Rows
            rows={[
              { label: "Sessions", value: grouped(tormick.sessions) },
              {
                label: "Questions",
                value: grouped(tormick.total_turns),
                note: `${tormick.avg_questions_per_session} per session on average.`,
              },
              {
                label: "Coach response time",
                value: `${grouped(tormick.avg_ttft_ms)} ms`,
                note: "How quickly the coach began responding after a question.",
              },
              {
                label: "Coaching per question",
                value: countPhrase(tormick.avg_answer_words, "word", "words"),
                note: "The average length of a coaching reply.",
              },
              { label: "Coaching in total", value: countPhrase(tormick.total_coaching_words, "word", "words") },
            ]}
          />
        )}
      </Section>

      <button type="button" className="zdv-insights-web" onClick={openAnalytics}>
        See full analytics on the web
      </button>
    </div>
  );
}

// ---- the "Your dictation" card ----------------------------------------------------------------------------

function DictationCard({ history }: { history: HistoryEntry[] }) {
  const counts = useMemo(() => dictationCounts(history), [history]);
  return (
    <section className="zdv-insights-card" aria-label="Your dictation">
      <h2>Your dictation</h2>
      {counts.total.count === 0 ? (
        <Muted>Nothing dictated yet. Your numbers appear here once you start.</Muted>
      ) : (
        <Rows
          rows={[
            {
              label: "Today",
              value: countPhrase(counts.today.count, "dictation", "dictations"),
              note: countPhrase(counts.today.words, "word", "words"),
            },
            {
              label: "Last 7 days",
              value: countPhrase(counts.lastSevenDays.count, "dictation", "dictations"),
              note: countPhrase(counts.lastSevenDays.words, "word", "words"),
            },
            {
              label: "All saved dictations",
              value: countPhrase(counts.total.count, "dictation", "dictations"),
              note: countPhrase(counts.total.words, "word", "words"),
            },
            {
              label: "Streak",
              value: countPhrase(counts.streak, "day", "days"),
              note: "Days in a row, up to today, with at least one dictation.",
            },
            {
              label: "Average length",
              value: countPhrase(counts.meanWords, "word", "words"),
              note: "Words in a typical dictation.",
            },
          ]}
        />
      )}
    </section>
  );
}

// ---- the screen -------------------------------------------------------------------------------------------

function failureText(err: unknown): string {
  return err instanceof Error ? err.message : NOT_WORKED_OUT;
}

export default function Insights({ history, active }: InsightsProps) {
  const [state, setState] = useState<PanelState>(INITIAL);
  const lastStart = useRef<number | null>(null);
  const shown = useRef(false);

  const refresh = useCallback(async (alive: () => boolean) => {
    const update = (change: Partial<PanelState>) => {
      if (alive()) setState((prev) => ({ ...prev, ...change }));
    };

    const isWeek = (v: VanduWeek | Record<string, never>): v is VanduWeek => typeof v.week_start === "string";
    let week: WeekItem;
    try {
      const snapshot = await invoke("compute_vandu_snapshot");
      // a refused call answers an empty record, never this window's
      if (!isWeek(snapshot)) throw new Error("compute_vandu_snapshot answered no week");
      week = snapshot;
      if (!alive()) return;
      shown.current = true;
      update({ week, loading: false, error: null });
      const session = await getFreshSession();
      if (session?.user?.id) {
        await upsertDictationSnapshot(session.user.id, week.week_start, week.metrics);
      }
    } catch (err) {
      update({ error: failureText(err), loading: false });
      return;
    }

    const monday = weekStart(new Date());
    const nextMonday = new Date(monday.getTime() + 7 * DAY_MS);
    try {
      const rows = await fetchVanduEventsForRange(monday.toISOString(), nextMonday.toISOString());
      update({ view: weeklyView(week.week_start, week.metrics, rows), eventsFailed: false });
    } catch (err) {
      console.warn("[vandu] remote fetch failed — rendering ovik only", err);
      update({ view: weeklyView(week.week_start, week.metrics, []), eventsFailed: true });
    }

    try {
      const from = new Date(monday.getTime() - 49 * DAY_MS).toISOString();
      const [items, rows] = await Promise.all([
        invoke("get_vandu_history", { weeks: 8 }).catch((): WeekItem[] => []),
        fetchVanduEventsForRange(from, nextMonday.toISOString()).catch(() => []),
      ]);
      if (Array.isArray(items) && items.length > 0) update({ history: weeklyViewsOfHistory(items, rows) });
    } catch (err) {
      console.warn("[vandu] history fetch failed:", err);
    }
  }, []);

  useEffect(() => {
    if (!active) return;
    const now = Date.now();
    if (lastStart.current !== null && now - lastStart.current < REFRESH_SPACING_MS && shown.current) return;
    lastStart.current = now;
    let alive = true;
    void refresh(() => alive);
    return () => {
      alive = false;
    };
  }, [active, refresh]);

  return (
    <div className="zdv-insights">
      <h1>Insights</h1>
      <WeeklyPanel state={state} />
      <DictationCard history={history} />
    </div>
  );
}
