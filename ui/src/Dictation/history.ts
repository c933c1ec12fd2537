// The dictation history as the Dictation screen shows it: which entries are visible, their filters and
// day groups, and the detail line under each text. Pure functions of the list and "now".

/** One dictation of the history, as get_history answers it (newest first). */
export interface HistoryEntry {
  time: string;
  display_time: string;
  text: string;
  language?: string;
  style?: string;
  translated?: boolean;
  app?: string;
  audio_path?: string;
}

export const VISIBLE_LIMIT = 20;
export const LONG_WORDS = 60;
export const MAX_LANGUAGE_CHIPS = 4;

export type FixedChip = "today" | "last7" | "long";
/** A filter chip: one of the fixed three or "lang:<code>". */
export type Chip = FixedChip | `lang:${string}`;

const LANGUAGES: Readonly<Record<string, string>> = {
  en: "English",
  es: "Spanish",
  pt: "Portuguese",
  fr: "French",
  de: "German",
  ja: "Japanese",
  ko: "Korean",
  zh: "Chinese",
  ru: "Russian",
  it: "Italian",
  ar: "Arabic",
  hi: "Hindi",
  nl: "Dutch",
  pl: "Polish",
  tr: "Turkish",
};

const CODE_BY_NAME: Readonly<Record<string, string>> = Object.fromEntries(
  Object.entries(LANGUAGES).map(([code, name]) => [name.toLowerCase(), code]),
);

const APP_NAMES: Readonly<Record<string, string>> = {
  "slack.exe": "Slack",
  "discord.exe": "Discord",
  "whatsapp.exe": "WhatsApp",
  "telegram.exe": "Telegram",
  "msteams.exe": "Teams",
  "teams.exe": "Teams",
  "chrome.exe": "Chrome",
  "firefox.exe": "Firefox",
  "msedge.exe": "Edge",
  "arc.exe": "Arc",
  "brave.exe": "Brave",
  "code.exe": "VS Code",
  "cursor.exe": "Cursor",
  "windsurf.exe": "Windsurf",
  "devenv.exe": "Visual Studio",
  "idea64.exe": "IntelliJ",
  "pycharm64.exe": "PyCharm",
  "webstorm64.exe": "WebStorm",
  "goland64.exe": "GoLand",
  "rider64.exe": "Rider",
  "sublime_text.exe": "Sublime",
  "notepad++.exe": "Notepad++",
  "notepad.exe": "Notepad",
  "winword.exe": "Word",
  "excel.exe": "Excel",
  "powerpnt.exe": "PowerPoint",
  "outlook.exe": "Outlook",
  "onenote.exe": "OneNote",
  "notion.exe": "Notion",
  "obsidian.exe": "Obsidian",
  "figma.exe": "Figma",
  "spotify.exe": "Spotify",
  "thunderbird.exe": "Thunderbird",
  "windowsterminal.exe": "Terminal",
  "wt.exe": "Terminal",
  "cmd.exe": "cmd",
  "powershell.exe": "PowerShell",
  "pwsh.exe": "PowerShell",
  "explorer.exe": "Explorer",
  "zandorvine.exe": "Zandorvine",
};

/** The newest 20, without the ones removed in this screen (by time text). */
export function visibleEntries(history: readonly HistoryEntry[], removed: ReadonlySet<string>): HistoryEntry[] {
  return history.slice(0, VISIBLE_LIMIT).filter((e) => !removed.has(e.time));
}

export function wordCount(text: string): number {
  const t = text.trim();
  return t === "" ? 0 : t.split(/\s+/).length;
}

/** The entry's language code ("en" for en-US, EN or english), or null without a language. */
export function languageCode(language: string | undefined): string | null {
  if (!language) return null;
  const cut = language.toLowerCase().split("-")[0] ?? "";
  if (cut === "") return null;
  return (Object.hasOwn(CODE_BY_NAME, cut) ? CODE_BY_NAME[cut] : undefined) ?? cut;
}

export function languageName(code: string): string {
  const known = Object.hasOwn(LANGUAGES, code) ? LANGUAGES[code] : undefined;
  return known ?? code.charAt(0).toUpperCase() + code.slice(1);
}

export function appDisplayName(app: string): string {
  const key = app.toLowerCase();
  const known = Object.hasOwn(APP_NAMES, key) ? APP_NAMES[key] : undefined;
  if (known !== undefined) return known;
  const bare = app.replace(/\.exe$/i, "");
  return bare.charAt(0).toUpperCase() + bare.slice(1);
}

/** "Today", "Last 7 days", "Long", then up to four language chips (distinct codes, sorted). */
export function chipsFor(visible: readonly HistoryEntry[]): Chip[] {
  const codes = new Set<string>();
  for (const e of visible) {
    const c = languageCode(e.language);
    if (c) codes.add(c);
  }
  const langs = [...codes].sort().slice(0, MAX_LANGUAGE_CHIPS);
  return ["today", "last7", "long", ...langs.map((c) => `lang:${c}` as const)];
}

export function chipLabel(chip: Chip): string {
  if (chip === "today") return "Today";
  if (chip === "last7") return "Last 7 days";
  if (chip === "long") return "Long";
  return languageName(chip.slice(5));
}

function parsed(time: string): Date | null {
  const t = Date.parse(time);
  return Number.isNaN(t) ? null : new Date(t);
}

function startOfDay(d: Date): Date {
  return new Date(d.getFullYear(), d.getMonth(), d.getDate());
}

export function filterEntries(
  list: readonly HistoryEntry[],
  query: string,
  chips: ReadonlySet<Chip>,
  now: Date,
): HistoryEntry[] {
  const q = query.trim().toLowerCase();
  const midnight = startOfDay(now).getTime();
  const weekAgo = now.getTime() - 7 * 24 * 3600 * 1000;
  return list.filter((e) => {
    if (q && !e.text.toLowerCase().includes(q)) return false;
    const at = parsed(e.time);
    if (chips.has("today") && at && at.getTime() < midnight) return false;
    if (chips.has("last7") && at && at.getTime() < weekAgo) return false;
    if (chips.has("long") && wordCount(e.text) < LONG_WORDS) return false;
    for (const chip of chips) {
      if (chip.startsWith("lang:") && languageCode(e.language) !== chip.slice(5)) return false;
    }
    return true;
  });
}

/** "Today", "Yesterday", "Tomorrow", a date such as "Sat, Dec 12", or "Earlier" for an unreadable time. */
export function dayLabel(time: string, now: Date): string {
  const at = parsed(time);
  if (!at) return "Earlier";
  // calendar days, counted on local dates (a daylight-saving change does not shift them)
  const days = Math.round((startOfDay(now).getTime() - startOfDay(at).getTime()) / 86_400_000);
  if (days === 0) return "Today";
  if (days === 1) return "Yesterday";
  if (days === -1) return "Tomorrow";
  return at.toLocaleDateString("en-US", { weekday: "short", month: "short", day: "numeric" });
}

export interface DayGroup {
  label: string;
  entries: HistoryEntry[];
}

/** Consecutive entries with the same day label, in list order. */
export function groupByDay(list: readonly HistoryEntry[], now: Date): DayGroup[] {
  const groups: DayGroup[] = [];
  for (const e of list) {
    const label = dayLabel(e.time, now);
    const last = groups[groups.length - 1];
    if (last && last.label === label) last.entries.push(e);
    else groups.push({ label, entries: [e] });
  }
  return groups;
}

export function detailLine(e: HistoryEntry): string {
  const parts: string[] = [];
  const n = wordCount(e.text);
  parts.push(n === 1 ? "1 word" : `${n.toLocaleString("en-US")} words`);
  const code = languageCode(e.language);
  if (e.translated === true) {
    parts.push(code && code !== "en" ? `translated from ${languageName(code)}` : "translated to English");
  } else if (code && code !== "en") {
    parts.push(languageName(code));
  }
  if (e.style && e.style !== "spoken") parts.push(`${e.style} style`);
  if (e.app) parts.push(`target: ${appDisplayName(e.app)}`);
  return parts.join(", ");
}

/** The time of day, such as "3:07 PM"; blank when the time does not parse. */
export function timeOfDay(time: string): string {
  const at = parsed(time);
  return at ? at.toLocaleTimeString("en-US", { hour: "numeric", minute: "2-digit" }) : "";
}
