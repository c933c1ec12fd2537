// The two longer write-ups the service makes of an uploaded meeting ("Notes" and "Coaching"): their
// sections' states, one poll of the hosted tables, the 5 s polling of a recap's opening, and the
// Markdown the service writes turned into sanitised HTML.

import DOMPurify from "dompurify";
import { hostedClient } from "../lib/hostedClient";

export type SectionKey = "notes" | "coaching";
export type SectionStatus = "pending" | "uploading" | "processing" | "ready" | "empty" | "error";

export interface Section {
  status: SectionStatus;
  content: string;
  error: string;
}
export type Sections = Record<SectionKey, Section>;

export const SECTIONS: ReadonlyArray<{ key: SectionKey; title: string; mode: string }> = [
  { key: "notes", title: "Notes", mode: "detailed_notes" },
  { key: "coaching", title: "Coaching", mode: "coaching_sentiment" },
];

export const POLL_MS = 5000;
/** The tick after which the write-ups count as too late. */
export const POLL_LIMIT = 36;
/** After this long without the write-ups the recap offers to ask again. */
export const SLOW_MS = 90_000;

/** A row still "pending" (as inserted) that nobody here asked to write: the program ended before it did. */
export const NEVER_ASKED = "the request to write it never reached the service";
/** The status or the write-ups could not be read, so the polling ended. */
export const UNREADABLE = "its progress could not be read";

export function allSections(status: SectionStatus, error = ""): Sections {
  return { notes: { status, content: "", error }, coaching: { status, content: "", error } };
}

/** "unreadable": a query failed, and the sections were left as they were. */
export type PollOutcome = "pending" | "done" | "error" | "unreadable";

/**
 * One poll's effect on the sections: a write-up with text makes its section ready; without one the
 * server's "error" or "completed" decides, and so does "pending" when `asked` is false (only a processing
 * request moves a row on from the "pending" it was inserted with); anything else leaves the section
 * waiting.
 */
export function applyPoll(
  sections: Sections,
  serverStatus: string | null,
  serverError: string | null,
  outputs: ReadonlyArray<{ mode: string; result: unknown }>,
  asked: boolean,
): { sections: Sections; outcome: PollOutcome } {
  const byMode = new Map<string, string>();
  for (const o of outputs) byMode.set(o.mode, typeof o.result === "string" ? o.result : "");
  const next = { ...sections };
  let pending = false;
  for (const { key, mode } of SECTIONS) {
    if (next[key].status === "ready") continue;
    const result = byMode.get(mode) ?? "";
    if (result.trim() !== "") next[key] = { status: "ready", content: result, error: "" };
    else if (serverStatus === "error") {
      next[key] = { status: "error", content: "", error: serverError || "the server reported an error" };
    } else if (serverStatus === "completed") next[key] = { status: "empty", content: "", error: "" };
    else if (serverStatus === "pending" && !asked) next[key] = { status: "error", content: "", error: NEVER_ASKED };
    else pending = true;
  }
  const outcome: PollOutcome = serverStatus === "error" ? "error" : pending ? "pending" : "done";
  return { sections: next, outcome };
}

export interface PollHandlers {
  /** The sections now (the polling reads and replaces them through these). */
  get(): Sections;
  set(sections: Sections): void;
  /** A status query succeeded (the recap measures its wait from here). */
  onStatusRead(): void;
  /** This run asked the service to write the row's write-ups (or is about to). */
  asked(): boolean;
}

/** Reads the row's status and the write-ups once and applies them; "unreadable" on a query error. */
export async function pollOnce(hostedId: string, h: PollHandlers): Promise<PollOutcome> {
  try {
    const client = await hostedClient();
    const status = await client.from("meetings").select("processing_status, processing_error").eq("id", hostedId).maybeSingle();
    if (status.error) return "unreadable";
    h.onStatusRead();
    const row = (status.data ?? {}) as { processing_status?: unknown; processing_error?: unknown };
    const outputs = await client.from("meeting_outputs").select("mode, result").eq("meeting_id", hostedId);
    if (outputs.error) return "unreadable";
    const { sections, outcome } = applyPoll(
      h.get(),
      typeof row.processing_status === "string" ? row.processing_status : null,
      typeof row.processing_error === "string" ? row.processing_error : null,
      (outputs.data ?? []) as Array<{ mode: string; result: unknown }>,
      h.asked(),
    );
    h.set(sections);
    return outcome;
  } catch (err) {
    console.warn("[meeting outputs] poll failed:", err);
    return "unreadable";
  }
}

/**
 * Polls at once and then every 5 s until nothing is pending; at the 37th tick the sections still being
 * written give up with "it took too long", and after a query that failed with UNREADABLE (they would
 * say "Writing…" with nobody looking). Answers the cancel, after which no outcome is acted on.
 */
export function pollWriteups(hostedId: string, h: PollHandlers): () => void {
  let cancelled = false;
  let timer: ReturnType<typeof setInterval> | null = null;
  let ticks = 0;
  const stop = () => {
    if (timer !== null) clearInterval(timer);
    timer = null;
  };
  const giveUp = (error: string) => {
    const s = h.get();
    const end = (x: Section): Section => (x.status === "processing" ? { status: "error", content: "", error } : x);
    h.set({ notes: end(s.notes), coaching: end(s.coaching) });
  };
  const guarded: PollHandlers = {
    get: h.get,
    set: (s) => !cancelled && h.set(s),
    onStatusRead: () => !cancelled && h.onStatusRead(),
    asked: h.asked,
  };
  void pollOnce(hostedId, guarded).then((first) => {
    if (cancelled) return;
    if (first === "unreadable") return giveUp(UNREADABLE);
    if (first !== "pending") return;
    timer = setInterval(() => {
      ticks += 1;
      if (cancelled) return stop();
      const tick = ticks;
      void pollOnce(hostedId, guarded).then((outcome) => {
        if (cancelled) return;
        if (outcome !== "pending") {
          stop();
          if (outcome === "unreadable") giveUp(UNREADABLE);
          return;
        }
        if (tick > POLL_LIMIT) {
          stop();
          giveUp("it took too long");
        }
      });
    }, POLL_MS);
  });
  return () => {
    cancelled = true;
    stop();
  };
}

// --- Markdown to HTML ------------------------------------------------------------------------------

/** The write-up's Markdown as HTML: headings, bold and italics, bullet lists and pipe tables; sanitised. */
export function writeupHtml(markdown: string): string {
  let h = markdown.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
  h = h.replace(/^#{1,3} (.*)$/gm, '<h3 class="zdv-wu-h">$1</h3>');
  h = h.replace(/\*\*(.+?)\*\*/g, "<strong>$1</strong>").replace(/\*(.+?)\*/g, "<em>$1</em>");
  h = h.replace(/^- (?:\[[ xX]\] )?(.*)$/gm, "<li>$1</li>");
  h = h.replace(/^\|[ \t|:-]*\|$\n?/gm, "");
  h = h.replace(/^\|(.*)\|$/gm, (_, inner: string) => {
    const cells = inner.split("|").map((c) => c.trim()).filter((c) => c !== "");
    return `<tr>${cells.map((c) => `<td>${c}</td>`).join("")}</tr>`;
  });
  h = h.replace(/\n/g, "<br>");
  h = h.replace(/(?:<tr>.*?<\/tr>(?:<br>)?)+/g, (run) => `<table class="zdv-wu-table">${run.replace(/<br>/g, "")}</table>`);
  h = h.replace(/(?:<li>.*?<\/li>(?:<br>)?)+/g, (run) => `<ul class="zdv-wu-list">${run.replace(/<br>/g, "")}</ul>`);
  h = h.replace(/<\/h3><br>/g, "</h3>").replace(/<br><h3/g, "<h3");
  return DOMPurify.sanitize(h);
}
