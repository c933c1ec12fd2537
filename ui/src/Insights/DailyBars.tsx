// Words dictated on each day of the week, one bar per day that has dictation.

import { palette } from "../theme/palette";
import type { DailyRow } from "./weekly";
import { countPhrase, grouped, localMidnight } from "./text";

const AREA_HEIGHT = 132;
const TALLEST_BAR = 84;

function longDay(date: string, options: Intl.DateTimeFormatOptions): string {
  return localMidnight(date).toLocaleDateString("en-US", options);
}

export function DailyBars({ rows, today }: { rows: DailyRow[]; today: string }) {
  const largest = Math.max(1, ...rows.map((r) => r.words));
  const label =
    "Words dictated each day. " +
    rows.map((r) => `${longDay(r.date, { weekday: "long" })} ${grouped(r.words)}`).join(", ") +
    ".";
  return (
    <div className="zdv-insights-bars" role="img" aria-label={label} style={{ height: AREA_HEIGHT }}>
      {rows.map((r) => {
        const height = Math.max(2, Math.round((r.words / largest) * TALLEST_BAR));
        const colour = r.date === today ? palette.ink : palette.ink3;
        return (
          <div
            key={r.date}
            className="zdv-insights-bar"
            data-date={r.date}
            title={`${longDay(r.date, { weekday: "long", month: "short", day: "numeric" })}: ${countPhrase(r.words, "word", "words")}`}
          >
            <span className="zdv-insights-bar-count">{r.words > 0 ? grouped(r.words) : ""}</span>
            <span className="zdv-insights-bar-fill" style={{ height, background: colour }} data-height={height} />
            <span className="zdv-insights-bar-day">{longDay(r.date, { weekday: "short" })}</span>
          </div>
        );
      })}
    </div>
  );
}
