// The onboarding wizard's fixed lists and its movement between screens, kept apart from the component
// so the rules can be read (and tested) in one place.

export type ModuleId = "ovik" | "belvane" | "tormick";
export type Role = "eng" | "pm" | "sales" | "consultant" | "recruiter" | "other";
export type Tone = "pro" | "casual" | "technical" | "raw";
export type MeetingApp = "zoom" | "meet" | "teams" | "slack" | "discord";
export type Autocap = "always" | "ask" | "manual";
export type Agent = "swe" | "pm" | "ds" | "exec" | "sales" | "custom";
export type AnswerStyle = "bullet" | "script" | "keywords";

export const MODULES: readonly { id: ModuleId; name: string; screen: string; tagline: string }[] = [
  {
    id: "ovik",
    name: "Dictation",
    screen: "Dictation",
    tagline: "Hold a key in any app and speak. The text is typed where your cursor is.",
  },
  {
    id: "belvane",
    name: "Meeting notes",
    screen: "Meetings",
    tagline: "Record a meeting and get its summary. No bot joins the call.",
  },
  {
    id: "tormick",
    name: "Interview practice",
    screen: "Interviews",
    tagline: "Prepare for interviews, practise, and review how they went.",
  },
];

export const ROLES: readonly { value: Role; name: string; hint: string }[] = [
  { value: "eng", name: "Engineer", hint: "Development, data, infrastructure." },
  { value: "pm", name: "PM or founder", hint: "Roadmaps, meetings, working across teams." },
  { value: "sales", name: "Sales or success", hint: "Pitches, demos, customer calls." },
  { value: "consultant", name: "Consultant", hint: "Several clients, billable hours." },
  { value: "recruiter", name: "Recruiter", hint: "Screens, panels, intake calls." },
  { value: "other", name: "Something else", hint: "Sensible defaults for now." },
];

export const TONES: readonly { value: Tone; label: string }[] = [
  { value: "pro", label: "Professional" },
  { value: "casual", label: "Casual" },
  { value: "technical", label: "Technical" },
  { value: "raw", label: "As spoken" },
];

export const APPS: readonly { value: MeetingApp; label: string }[] = [
  { value: "zoom", label: "Zoom" },
  { value: "meet", label: "Google Meet" },
  { value: "teams", label: "Teams" },
  { value: "slack", label: "Slack Huddle" },
  { value: "discord", label: "Discord" },
];

export const AUTOCAPS: readonly { value: Autocap; label: string }[] = [
  { value: "always", label: "Always" },
  { value: "ask", label: "Ask each time" },
  { value: "manual", label: "Only when I start it" },
];

export const AGENTS: readonly { value: Agent; label: string }[] = [
  { value: "swe", label: "Software engineer" },
  { value: "pm", label: "Product manager" },
  { value: "ds", label: "Data or ML" },
  { value: "exec", label: "Executive or leadership" },
  { value: "sales", label: "Sales" },
  { value: "custom", label: "Something else" },
];

export const STYLES: readonly { value: AnswerStyle; label: string }[] = [
  { value: "bullet", label: "Bullet points" },
  { value: "script", label: "Full sentences" },
  { value: "keywords", label: "Keywords only" },
];

export const HOTKEY_PRESETS = ["Control+Shift+Space", "Control+Shift+D", "Control+Shift+R"] as const;

/** Where the wizard stands: the screen (1 welcome … 5 summary) and, on screen 4, which chosen module. */
export interface Position {
  step: 1 | 2 | 3 | 4 | 5;
  moduleIndex: number;
}

export const screenName = (id: ModuleId) => MODULES.find((m) => m.id === id)!.screen;

/** 3 + the chosen modules + 1. */
export function stepCount(chosen: readonly ModuleId[]): number {
  return 3 + chosen.length + 1;
}

/** The number the counter shows for a position. */
export function shownStep(p: Position, chosen: readonly ModuleId[]): number {
  if (p.step === 4) return 3 + p.moduleIndex + 1;
  if (p.step === 5) return stepCount(chosen);
  return p.step;
}

/** The next position, or "save" on the summary. */
export function forward(p: Position, chosen: readonly ModuleId[]): Position | "save" {
  if (p.step === 4 && p.moduleIndex < chosen.length - 1) return { step: 4, moduleIndex: p.moduleIndex + 1 };
  if (p.step === 5) return "save";
  if (p.step === 3 && chosen.length === 0) return { step: 5, moduleIndex: 0 };
  if (p.step === 4) return { step: 5, moduleIndex: p.moduleIndex };
  if (p.step === 3) return { step: 4, moduleIndex: 0 };
  return { step: (p.step + 1) as Position["step"], moduleIndex: p.moduleIndex };
}

export function back(p: Position, chosen: readonly ModuleId[]): Position {
  if (p.step === 4 && p.moduleIndex > 0) return { step: 4, moduleIndex: p.moduleIndex - 1 };
  if (p.step === 5 && chosen.length === 0) return { step: 3, moduleIndex: p.moduleIndex };
  if (p.step === 5) return { step: 4, moduleIndex: chosen.length - 1 };
  if (p.step === 4) return { step: 3, moduleIndex: p.moduleIndex };
  return { step: Math.max(1, p.step - 1) as Position["step"], moduleIndex: p.moduleIndex };
}

export function primaryLabel(p: Position, chosen: readonly ModuleId[]): string {
  if (p.step === 5) return "Open Zandorvine";
  if (p.step === 1) return "Start setup";
  if (p.step === 4) {
    const next = chosen[p.moduleIndex + 1];
    // the summary still follows the last module screen: "Finish" here promised an end that was not one
    return next ? `Next: ${screenName(next)}` : "Next: Summary";
  }
  return "Continue";
}

const MODIFIER_KEYS = new Set(["Control", "Shift", "Alt", "Meta"]);

/**
 * The dictation key a key press makes: the held modifiers (Ctrl, Shift, Alt, Cmd, in that order) and the
 * key, joined by "+"; null for a modifier pressed alone, which leaves capture waiting.
 */
export function capturedKey(e: Pick<KeyboardEvent, "key" | "code" | "ctrlKey" | "shiftKey" | "altKey" | "metaKey">): string | null {
  if (MODIFIER_KEYS.has(e.key)) return null;
  const parts: string[] = [];
  if (e.ctrlKey) parts.push("Ctrl");
  if (e.shiftKey) parts.push("Shift");
  if (e.altKey) parts.push("Alt");
  if (e.metaKey) parts.push("Cmd");
  const key = e.key === " " || e.code === "Space" ? "Space" : e.key.length === 1 ? e.key.toUpperCase() : e.key;
  parts.push(key);
  return parts.join("+");
}
