// The Insights screen's text forms: counts, savings, week labels, the busiest hour, top fillers and the
// reading-ease band.

const GROUPED = new Intl.NumberFormat("en-US", { maximumFractionDigits: 20 });

/** A count in en-US digit grouping: 1,234. */
export function grouped(n: number): string {
  return GROUPED.format(n);
}

/** "1 word", "0 words", "1,234 words". */
export function countPhrase(n: number, singular: string, plural: string): string {
  return `${grouped(n)} ${n === 1 ? singular : plural}`;
}

/** "under a minute", "12 min", "1h", "1h 2m". */
export function savingText(seconds: number): string {
  const minutes = Math.round(seconds / 60);
  if (minutes < 1) return "under a minute";
  if (minutes >= 60) {
    const hours = Math.floor(minutes / 60);
    const rest = minutes % 60;
    return rest === 0 ? `${hours}h` : `${hours}h ${rest}m`;
  }
  return `${minutes} min`;
}

/** A "%Y-%m-%d" date as an en-US short month and day in UTC: "Dec 7". */
export function weekLabel(date: string): string {
  return new Date(`${date}T00:00:00Z`).toLocaleDateString("en-US", { month: "short", day: "numeric", timeZone: "UTC" });
}

/** The first hour with the most dictations on a 12-hour clock ("9 AM"), or "None yet". */
export function busiestHourText(hourly: readonly number[] | undefined): string {
  if (!hourly || hourly.length === 0) return "None yet";
  let best = 0;
  for (let i = 1; i < hourly.length; i++) if ((hourly[i] ?? 0) > (hourly[best] ?? 0)) best = i;
  if ((hourly[best] ?? 0) <= 0) return "None yet";
  return `${best % 12 === 0 ? 12 : best % 12} ${best < 12 ? "AM" : "PM"}`;
}

/** The three most used fillers: "um" (5), "like" (2), "right" (2); equal counts keep their order. */
export function topFillers(breakdown: Record<string, number> | undefined): string {
  if (!breakdown) return "";
  return Object.entries(breakdown)
    .map(([word, count], index) => ({ word, count, index }))
    .sort((a, b) => b.count - a.count || a.index - b.index)
    .slice(0, 3)
    .map(({ word, count }) => `"${word}" (${count})`)
    .join(", ");
}

/** The band of a reading ease: 70 and above "clear", 50 and above "moderate", else "complex". */
export function easeBand(ease: number): string {
  if (ease >= 70) return "clear";
  if (ease >= 50) return "moderate";
  return "complex";
}

/** A rate with one decimal: "3.0". */
export function oneDecimal(v: number): string {
  return v.toFixed(1);
}

/** The "%Y-%m-%d" text of a moment's local calendar date. */
export function localDateText(when: Date): string {
  const y = String(when.getFullYear()).padStart(4, "0");
  const m = String(when.getMonth() + 1).padStart(2, "0");
  const d = String(when.getDate()).padStart(2, "0");
  return `${y}-${m}-${d}`;
}

/** Local midnight of a "%Y-%m-%d" calendar date. */
export function localMidnight(date: string): Date {
  const [y, m, d] = date.split("-").map(Number);
  return new Date(y ?? 1970, (m ?? 1) - 1, d ?? 1);
}
