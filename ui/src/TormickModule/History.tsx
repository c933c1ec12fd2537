// The Interviews screen's history: a summary with the score trend, then the sessions by day.

import { dayLabel, durationText, timeText } from "../home/activity";
import { Icon } from "../shell/controls/Icon";
import { sessionStats, type InterviewSession, type Verdict } from "./sessions";

export const VERDICT_LABEL: Record<Verdict, string> = { strong: "Strong", good: "Good", mixed: "Mixed", weak: "Weak" };

export function VerdictDot({ verdict }: { verdict: string }) {
  const v = verdict in VERDICT_LABEL ? verdict : "mixed";
  return <span className={`zdv-tm-dot is-${v}`} aria-hidden="true" />;
}

const questions = (n: number) => (n === 1 ? "1 question" : `${n} questions`);

/** The day heading of a session: Today, Yesterday, Tomorrow, "Wed, Jan 3", or Earlier without a date. */
export function sessionDay(createdAt: string, now: Date): string {
  const at = new Date(createdAt);
  return Number.isNaN(at.getTime()) ? "Earlier" : dayLabel(at, now);
}

export function History({ sessions, onOpen }: { sessions: InterviewSession[] | null; onOpen: (id: string) => void }) {
  if (sessions === null) return <p className="zdv-tm-note">Loading your sessions…</p>;
  if (sessions.length === 0) {
    return <p className="zdv-tm-note">No sessions yet. Your first recap appears here when you end an interview.</p>;
  }
  const stats = sessionStats(sessions);
  const highest = Math.max(...stats.trend, 1);
  const now = new Date();
  const days: Array<{ label: string; items: InterviewSession[] }> = [];
  for (const s of sessions) {
    const label = sessionDay(s.created_at, now);
    const last = days[days.length - 1];
    if (last && last.label === label) last.items.push(s);
    else days.push({ label, items: [s] });
  }
  return (
    <section className="zdv-tm-history" aria-label="Your sessions">
      <div className="zdv-tm-summary">
        <p>
          {stats.count === 1 ? "1 session so far" : `${stats.count} sessions so far`}, average score {stats.averageScore}
          {stats.improving ? ", and improving." : "."}
        </p>
        {stats.trend.length > 1 && (
          <div
            className="zdv-tm-trend"
            role="img"
            aria-label={`Scores of your last ${stats.trend.length} sessions, oldest first: ${stats.trend.join(", ")}`}
          >
            {stats.trend.map((score, i) => (
              <span
                key={i}
                title={String(score)}
                className={i === stats.trend.length - 1 ? "is-newest" : undefined}
                style={{ height: `${Math.max(4, Math.round((score / highest) * 28))}px` }}
              />
            ))}
          </div>
        )}
      </div>
      {days.map((day) => (
        <section key={day.label} className="zdv-tm-day" aria-label={day.label}>
          <h2 className="zdv-home-day-label">{day.label}</h2>
          {day.items.map((s) => {
            const at = new Date(s.created_at);
            return (
              <button key={s.id} type="button" className="zdv-row" onClick={() => onOpen(s.id)}>
                <span className="zdv-tile">
                  <Icon name="interviews" size={16} />
                </span>
                <span className="zdv-row-text">
                  <span className="zdv-row-title">{s.role || "Interview session"}</span>
                  <span className="zdv-row-detail">
                    {questions(s.question_count)}, {durationText(s.duration_secs)} · <VerdictDot verdict={s.verdict} />
                    {VERDICT_LABEL[s.verdict]}, {s.score}
                  </span>
                </span>
                <span className="zdv-row-time">{Number.isNaN(at.getTime()) ? "" : timeText(at)}</span>
              </button>
            );
          })}
        </section>
      ))}
    </section>
  );
}
