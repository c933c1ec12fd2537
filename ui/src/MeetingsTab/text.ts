// The meeting screen's text forms: durations, day labels, times, language names, speaker names, the
// name a transcript chunk gives away, and the "Copy all" Markdown.

export type Utterance = {
  speaker: number;
  text: string;
  start: number;
  end: number;
};

/** A stored meeting as get_meeting answers it (the fields the screen reads). */
export interface MeetingRecord {
  meeting_id: string;
  title?: string;
  summary?: string;
  summary_error?: string | null;
  key_decisions?: string[];
  action_items?: string[];
  transcript?: string;
  capture_audio_path?: string | null;
  utterances?: Utterance[];
  speaker_names?: Record<string, string>;
  duration_secs?: number;
  timestamp?: string;
  display_time?: string;
  markdown_path?: string;
  language?: string[] | string | null;
  suggested_speaker_names?: Record<string, string>;
}

const DAY_MS = 86_400_000;

/** "under a minute", "1 minute", "<n> minutes" (minutes rounded to the nearest whole number). */
export function durationText(seconds: number | undefined): string {
  const minutes = Math.round((seconds ?? 0) / 60);
  if (minutes < 1) return "under a minute";
  if (minutes === 1) return "1 minute";
  return `${minutes} minutes`;
}

/** mm:ss with at least two digits each: 7 min 5 s is 07:05, 75 min 3 s is 75:03. */
export function clockText(totalSeconds: number): string {
  const s = Math.max(0, Math.floor(totalSeconds));
  const two = (n: number) => String(n).padStart(2, "0");
  return `${two(Math.floor(s / 60))}:${two(s % 60)}`;
}

function parse(time: string | undefined): Date | null {
  if (!time) return null;
  const d = new Date(time);
  return Number.isNaN(d.getTime()) ? null : d;
}

/** "Today", "Yesterday", "Tomorrow", else "Tue, Mar 3"; null when the time does not parse. */
export function dayLabel(time: string | undefined, now: Date = new Date()): string | null {
  const d = parse(time);
  if (!d) return null;
  const midnight = (x: Date) => new Date(x.getFullYear(), x.getMonth(), x.getDate()).getTime();
  const days = Math.round((midnight(now) - midnight(d)) / DAY_MS);
  if (days === 0) return "Today";
  if (days === 1) return "Yesterday";
  if (days === -1) return "Tomorrow";
  return d.toLocaleDateString("en-US", { weekday: "short", month: "short", day: "numeric" });
}

/** "3:05 PM"; null when the time does not parse. */
export function timeOfDay(time: string | undefined): string | null {
  const d = parse(time);
  return d ? d.toLocaleTimeString("en-US", { hour: "numeric", minute: "2-digit" }) : null;
}

const LANGUAGES: Record<string, string> = {
  en: "English", es: "Spanish", pt: "Portuguese", fr: "French", de: "German", it: "Italian", ja: "Japanese",
  ko: "Korean", zh: "Chinese", fi: "Finnish", ru: "Russian", ar: "Arabic", hi: "Hindi", nl: "Dutch",
  pl: "Polish", tr: "Turkish", sv: "Swedish", da: "Danish", no: "Norwegian", cs: "Czech",
};

/** The language's English name by its code before the first "-"; an unknown code in upper case. */
export function languageName(code: string): string {
  return LANGUAGES[code.split("-")[0]!.toLowerCase()] ?? code.toUpperCase();
}

/** A record's language as a list (one text becomes a list of it). */
export function languageList(language: string[] | string | null | undefined): string[] {
  if (Array.isArray(language)) return language.filter((l): l is string => typeof l === "string");
  return typeof language === "string" && language !== "" ? [language] : [];
}

/** The stored name of speaker n when it is not empty, else "Speaker n". */
export function speakerName(speaker: number | string, names: Record<string, string> | undefined): string {
  const name = names?.[String(speaker)];
  return name ? name : `Speaker ${speaker}`;
}

// "I'm Dana" / "I am Dana" (a capital first), then "my name is dana" in any case.
const INTRODUCTION = /\bI(?:'m| am) ([A-Z][a-z]+)\b/;
const MY_NAME = /\bmy name(?:'s| is) ([A-Z][a-z]+)\b/i;

/** The name a chunk of speech gives away, or null. */
export function guessName(text: string): string | null {
  const m = INTRODUCTION.exec(text) ?? MY_NAME.exec(text);
  return m ? m[1]! : null;
}

/** The guess with the highest count (the first guessed on a tie) when it was heard at least twice. */
export function leadingGuess(counts: ReadonlyMap<string, number>): string | null {
  let best: string | null = null;
  let bestCount = 0;
  for (const [name, count] of counts) {
    if (count > bestCount) {
      best = name;
      bestCount = count;
    }
  }
  return bestCount >= 2 ? best : null;
}

/** A transcript row's time: the start's whole minutes and seconds, mm:ss. */
export function transcriptTime(start: number): string {
  return clockText(start);
}

/** The meeting as Markdown for the clipboard ("Copy all"). */
export function copyAllText(m: MeetingRecord): string {
  const secs = Math.max(0, Math.floor(m.duration_secs ?? 0));
  const lines: string[] = [
    `# ${m.title ?? ""}`,
    "",
    `**Date:** ${m.display_time ?? ""}`,
    `**Duration:** ${Math.floor(secs / 60)}m ${secs % 60}s`,
    "",
    "## Summary",
    "",
    m.summary ?? "",
    "",
  ];
  const decisions = m.key_decisions ?? [];
  if (decisions.length > 0) lines.push("## Key Decisions", "", ...decisions.map((d) => `- ${d}`), "");
  const actions = m.action_items ?? [];
  if (actions.length > 0) lines.push("## Action Items", "", ...actions.map((a) => `- [ ] ${a}`), "");
  lines.push("## Transcript", "");
  const utterances = m.utterances ?? [];
  if (utterances.length > 0) {
    for (const u of utterances) lines.push(`**${speakerName(u.speaker, m.speaker_names)}:** ${u.text}`, "");
  } else {
    lines.push(m.transcript ?? "");
  }
  return lines.map((l) => `${l}\n`).join("");
}
