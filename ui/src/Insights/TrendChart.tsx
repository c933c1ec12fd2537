// Filler words per 100 words over the weeks of the history: dictation, and meetings when there are any.

import { useEffect, useRef, useState } from "react";
import { fonts, palette } from "../theme/palette";
import { weekLabel } from "./text";
import { dictatedWords, type WeeklyView } from "./weekly";

const HEIGHT = 200;
const MARGIN = { left: 48, right: 16, top: 12, bottom: 26 };
const DEFAULT_WIDTH = 600;

export interface Series {
  label: string;
  colour: string;
  points: (number | null)[];
}

/** The chart's series: dictation always, meetings only when at least one week has a point. */
export function trendSeries(views: WeeklyView[]): Series[] {
  const dictation = views.map((v) => {
    if (dictatedWords(v.ovik) === 0) return null;
    const rate = v.ovik.speech_intelligence?.filler_words?.rate_per_100;
    return typeof rate === "number" ? rate : null;
  });
  const meetings = views.map((v) =>
    !v.belvane || v.belvane.total_owner_words === 0 ? null : v.belvane.avg_filler_rate_per_100,
  );
  const series: Series[] = [{ label: "Dictation", colour: palette.ink, points: dictation }];
  if (meetings.some((p) => p !== null)) series.push({ label: "Meetings", colour: palette.limeink, points: meetings });
  return series;
}

function prefersReducedMotion(): boolean {
  return typeof window !== "undefined" && !!window.matchMedia?.("(prefers-reduced-motion: reduce)").matches;
}

function useWidth(): [React.RefObject<HTMLDivElement | null>, number] {
  const ref = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState(DEFAULT_WIDTH);
  useEffect(() => {
    const el = ref.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver((entries) => {
      const w = entries[0]?.contentRect.width;
      if (w && w > 0) setWidth(w);
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, []);
  return [ref, width];
}

function axisText(v: number): string {
  return v >= 10 ? v.toFixed(0) : v.toFixed(1);
}

export function TrendChart({ views, axisLabel }: { views: WeeklyView[]; axisLabel: string }) {
  const [ref, width] = useWidth();
  const series = trendSeries(views);
  const values = series.flatMap((s) => s.points.filter((p): p is number => p !== null));
  if (values.length === 0) return <p className="zdv-insights-muted">No trend data yet.</p>;

  const n = views.length;
  const plotWidth = width - MARGIN.left - MARGIN.right;
  const plotHeight = HEIGHT - MARGIN.top - MARGIN.bottom;
  const top = Math.max(1, Math.max(...values) * 1.15);
  const step = n <= 1 ? plotWidth : plotWidth / (n - 1);
  const x = (i: number) => MARGIN.left + i * step;
  const y = (v: number) => MARGIN.top + plotHeight - (v / top) * plotHeight;
  const still = prefersReducedMotion();

  // week labels at the first, middle and last positions (one label where they coincide)
  const labelAt = new Map<number, "start" | "middle" | "end">();
  labelAt.set(Math.floor(n / 2), "middle");
  labelAt.set(n - 1, "end");
  labelAt.set(0, "start");

  return (
    <div ref={ref} className="zdv-insights-trend">
      <div className="zdv-insights-legend">
        <div className="zdv-insights-legend-series">
          {series.map((s) => (
            <span key={s.label} className="zdv-insights-legend-item">
              <span className="zdv-insights-legend-stroke" style={{ background: s.colour }} />
              {s.label}
            </span>
          ))}
        </div>
        <span className="zdv-insights-legend-axis">{axisLabel}</span>
      </div>
      <svg width={width} height={HEIGHT} role="img" aria-label={`Filler words ${axisLabel}, by week`}>
        {[0, top / 2, top].map((v) => (
          <g key={v}>
            <line x1={MARGIN.left} x2={width - MARGIN.right} y1={y(v)} y2={y(v)} stroke={palette.line} strokeWidth={1} />
            <text
              x={MARGIN.left - 10}
              y={y(v)}
              textAnchor="end"
              dominantBaseline="middle"
              fontFamily={fonts.mono}
              fontSize={10}
              fill={palette.ink3}
            >
              {axisText(v)}
            </text>
          </g>
        ))}
        {[...labelAt].map(([i, anchor]) => (
          <text
            key={`week-${i}`}
            x={x(i)}
            y={HEIGHT - 8}
            textAnchor={anchor}
            fontFamily={fonts.mono}
            fontSize={10}
            fill={palette.ink3}
          >
            {views[i] ? weekLabel(views[i].week_start) : ""}
          </text>
        ))}
        {series.map((s, h) => (
          <g key={s.label} data-series={s.label}>
            {s.points.map((p, i) => {
              const next = s.points[i + 1];
              if (p === null || next === null || next === undefined) return null;
              return (
                <path
                  key={`seg-${i}`}
                  className={still ? undefined : "zdv-insights-draw"}
                  d={`M ${x(i)} ${y(p)} L ${x(i + 1)} ${y(next)}`}
                  pathLength={1}
                  fill="none"
                  stroke={s.colour}
                  strokeWidth={2}
                  strokeLinecap="round"
                  strokeLinejoin="round"
                  style={still ? undefined : { animationDelay: `${h * 0.18 + i * 0.1}s` }}
                />
              );
            })}
            {s.points.map((p, i) =>
              p === null ? null : (
                <circle
                  key={`dot-${i}`}
                  className={still ? undefined : "zdv-insights-dot"}
                  cx={x(i)}
                  cy={y(p)}
                  r={4}
                  fill={s.colour}
                  stroke={palette.paper}
                  strokeWidth={2}
                  style={
                    still ? undefined : { animationDelay: `${0.25 + h * 0.18 + (i / Math.max(1, n - 1)) * 0.75}s` }
                  }
                />
              ),
            )}
          </g>
        ))}
      </svg>
    </div>
  );
}
