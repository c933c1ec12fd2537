// The recap of one stored meeting: its actions, chips, summary with the service's write-ups, and
// transcript.

import { useEffect, useId, useLayoutEffect, useRef, useState } from "react";
import { Dialog } from "../shell/controls/Dialog";
import { LiveStatus } from "../shell/controls/controls";
import { focusHeading, focusIsLost } from "../shell/controls/focus";
import { HoldButton } from "../shell/controls/HoldButton";
import { Icon } from "../shell/controls/Icon";
import { menuKeys, tabList } from "../shell/controls/roving";
import { useMenuButton } from "../shell/controls/useMenuButton";
import { useLater } from "../lib/useLater";
import type { MeetingIndexEntry } from "./meetingsIndex";
import { durationText, languageList, languageName, speakerName, transcriptTime, type MeetingRecord } from "./text";
import { allSections, pollWriteups, SECTIONS, SLOW_MS, writeupHtml, type Section, type Sections } from "./writeups";

export const COPIED_MS = 1500;
export const ASKED_AGAIN_MS = 1500;

export interface RecapProps {
  meetingId: string;
  entry: MeetingIndexEntry | undefined;
  record: MeetingRecord | null;
  loading: boolean;
  identifying: boolean;
  alert: React.ReactNode;
  onBack(): void;
  onCopyAll(): Promise<boolean>;
  onShare(): void;
  onOpenInBrowser(): void;
  onOpenFile(): void;
  /** Saves a new title; answers whether it was saved. */
  onRename(title: string): Promise<boolean>;
  onDelete(): void;
  ensureUploaded(record: MeetingRecord): Promise<string | null>;
  /** Sends the processing request again; answers false when nobody is signed in. */
  askAgain(hostedId: string): Promise<boolean>;
  /** Whether this run asked the service to write the meeting's write-ups (or is about to). */
  wasAsked(hostedId: string): boolean;
}

/** The speakers chip: the names given, else "n speaker(s)"; null when there are none. */
export function speakersChip(entry: { speaker_count?: number; speaker_names?: unknown } | undefined, record: MeetingRecord | null): string | null {
  const source = entry ?? record ?? undefined;
  const rawNames = (source as { speaker_names?: unknown } | undefined)?.speaker_names;
  const values = Array.isArray(rawNames) ? rawNames : rawNames && typeof rawNames === "object" ? Object.values(rawNames) : [];
  const names = [...new Set(values.filter((v): v is string => typeof v === "string" && v.trim() !== ""))];
  if (names.length > 0) return names.join(", ");
  const count = (entry?.speaker_count ?? 0) > 0 ? entry!.speaker_count! : rawNames && typeof rawNames === "object" ? Object.keys(rawNames).length : 0;
  if (count === 0) return null;
  return `${count} speaker${count === 1 ? "" : "s"}`;
}

function useWriteups(record: MeetingRecord | null, ensureUploaded: RecapProps["ensureUploaded"], wasAsked: RecapProps["wasAsked"]) {
  const [sections, setSectionsState] = useState<Sections>(() => allSections("pending"));
  const current = useRef(sections);
  const [hostedId, setHostedId] = useState<string | null>(null);
  const startedRef = useRef(0);
  const [elapsed, setElapsed] = useState(0);
  const setSections = (s: Sections) => {
    current.current = s;
    setSectionsState(s);
  };
  const ensure = useRef(ensureUploaded);
  ensure.current = ensureUploaded;
  const asked = useRef(wasAsked);
  asked.current = wasAsked;
  const cancelPoll = useRef<(() => void) | null>(null);
  const poll = (id: string) => {
    cancelPoll.current?.();
    cancelPoll.current = pollWriteups(id, {
      get: () => current.current,
      set: setSections,
      onStatusRead: () => setElapsed(Date.now() - startedRef.current),
      asked: () => asked.current(id),
    });
  };

  useEffect(() => {
    if (!record) return;
    let cancelled = false;
    startedRef.current = Date.now();
    setElapsed(0);
    setHostedId(null);
    setSections(allSections("uploading"));
    void ensure.current(record).then((id) => {
      if (cancelled) return;
      if (!id) {
        setSections(allSections("error", "this meeting could not be synced"));
        return;
      }
      setHostedId(id);
      setSections(allSections("processing"));
      poll(id);
    });
    return () => {
      cancelled = true;
      cancelPoll.current?.();
      cancelPoll.current = null;
    };
  }, [record]); // eslint-disable-line react-hooks/exhaustive-deps

  // asked again: the sections are written anew, so they are followed again, whether or not the first
  // polling still runs (after it ended they would say "Writing…" until the recap was opened again)
  const restart = (id: string) => {
    setSections(allSections("processing"));
    startedRef.current = Date.now();
    setElapsed(0);
    poll(id);
  };
  return { sections, hostedId, elapsed, restart };
}

function WriteUp({ title, section, hostedId, onTryAgain, asked }: { title: string; section: Section; hostedId: string | null; onTryAgain(): void; asked: boolean }) {
  let body: React.ReactNode;
  if (section.status === "ready" && section.content) {
    body = <div className="zdv-mt-writeup" dangerouslySetInnerHTML={{ __html: writeupHtml(section.content) }} />;
  } else if (section.status === "empty") {
    body = <p className="zdv-mt-muted">Nothing to add for this meeting.</p>;
  } else if (section.status === "error") {
    body = (
      <p className="zdv-mt-muted">
        {`This section could not be written: ${section.error || "something went wrong"}.`}{" "}
        {hostedId && (
          <HoldButton className="zdv-mt-link" unavailable={asked} onClick={onTryAgain}>
            {asked ? "Asked again" : "Try again"}
          </HoldButton>
        )}
      </p>
    );
  } else {
    body = (
      <p className="zdv-mt-muted">
        <span className="zdv-mt-working" aria-hidden="true" />
        {section.status === "processing" ? "Writing…" : "Syncing this meeting…"}
      </p>
    );
  }
  return (
    <section className="zdv-mt-section" aria-label={title} data-writeup>
      <h2>{title}</h2>
      {body}
    </section>
  );
}

function MoreActions({ onRename, onOpenInBrowser, onOpenFile, onDelete, trigger }: {
  onRename(): void;
  onOpenInBrowser(): void;
  onOpenFile(): void;
  onDelete(): void;
  trigger: React.RefObject<HTMLButtonElement | null>;
}) {
  const { open, setOpen, box, menu, closeToTrigger } = useMenuButton(trigger);
  const item = (label: string, act: () => void, danger = false) => (
    <button
      type="button"
      role="menuitem"
      tabIndex={-1}
      className={danger ? "is-danger" : undefined}
      onClick={() => {
        closeToTrigger();
        act();
      }}
    >
      {label}
    </button>
  );
  return (
    <div className="zdv-mt-more" ref={box}>
      <button
        ref={trigger}
        type="button"
        className="zdv-pill"
        aria-label="More actions"
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
      >
        ⋯
      </button>
      {open && (
        <div ref={menu} className="zdv-mt-menu" role="menu" aria-label="Meeting actions" onKeyDown={menuKeys(closeToTrigger)}>
          {item("Rename", onRename)}
          {item("Open in browser", onOpenInBrowser)}
          {item("Open the saved file", onOpenFile)}
          {item("Delete meeting", onDelete, true)}
        </div>
      )}
    </div>
  );
}

const TABS = [
  { key: "summary", label: "Summary" },
  { key: "transcript", label: "Transcript" },
] as const;
type Tab = (typeof TABS)[number]["key"];

export function Recap(p: RecapProps) {
  const { record } = p;
  const [tab, setTab] = useState<Tab>("summary");
  const [copied, setCopied] = useState(false);
  const [asked, setAsked] = useState(false);
  const [renaming, setRenaming] = useState<string | null>(null);
  const [confirming, setConfirming] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const moreButton = useRef<HTMLButtonElement>(null);
  const titleField = useRef<HTMLInputElement>(null);
  // the heading takes the focus back once the field that replaced it is gone, when the field had it to the
  // end: a Tab out of the field saves, and the focus stays where the Tab took it
  const headingNext = useRef(false);
  const consequence = useId();
  const { sections, hostedId, elapsed, restart } = useWriteups(record, p.ensureUploaded, p.wasAsked);
  const later = useLater();

  useEffect(() => setTab("summary"), [record]);
  useLayoutEffect(() => {
    if (renaming !== null) titleField.current?.focus();
  }, [renaming !== null]); // eslint-disable-line react-hooks/exhaustive-deps
  useLayoutEffect(() => {
    if (renaming !== null || !headingNext.current) return;
    headingNext.current = false;
    focusHeading(root.current);
  }, [renaming]);

  const title = p.entry?.title || record?.title || "Meeting";
  const source = p.entry ?? record;
  const chips: string[] = [];
  if (source?.display_time) chips.push(source.display_time);
  const speakers = speakersChip(p.entry, record);
  if (speakers) chips.push(speakers);
  if (source) chips.push(durationText(source.duration_secs));
  for (const l of languageList(source?.language)) chips.push(languageName(l));
  if (p.identifying) chips.push("Identifying speakers…");

  const working = SECTIONS.some(({ key }) => sections[key].status === "uploading" || sections[key].status === "processing");

  // What the write-ups come to is said once: their failure as it comes, and the request asked again.
  const [said, setSaid] = useState("");
  const hadFailed = useRef(false);
  useEffect(() => setSaid(""), [record]);
  useEffect(() => {
    const failed = SECTIONS.filter(({ key }) => sections[key].status === "error");
    if (failed.length > 0 && !hadFailed.current) {
      const why = sections[failed[0]!.key].error || "something went wrong";
      setSaid(`${failed.map((f) => f.title).join(", ")} could not be written: ${why}.`);
    }
    hadFailed.current = failed.length > 0;
  }, [sections]);

  // "Try again" goes away once the write-ups are asked for again: the focus it had goes to the heading of
  // its section (the first section's, from the note on a slow wait), not to the page.
  const tryAgainFocus = useRef<{ from: Element; to: HTMLElement } | null>(null);
  useLayoutEffect(() => {
    const h = tryAgainFocus.current;
    if (!h || (h.from.isConnected && document.activeElement === h.from)) return;
    tryAgainFocus.current = null;
    if (focusIsLost() && h.to.isConnected) focusHeading(h.to);
  }, [sections, elapsed]);
  const tryAgain = () => {
    if (!hostedId || asked) return;
    setAsked(true);
    setSaid("Asked again.");
    const at = document.activeElement;
    const to = at?.closest<HTMLElement>("[data-writeup]") ?? root.current?.querySelector<HTMLElement>("[data-writeup]");
    tryAgainFocus.current = at && to ? { from: at, to } : null;
    // presses are ignored while the request runs, and for a moment after it
    void p
      .askAgain(hostedId)
      .then((sent) => sent && restart(hostedId))
      .finally(() => later(() => setAsked(false), ASKED_AGAIN_MS));
  };

  // Enter ends the editing and the field's blur follows as it goes away: one save only. `handOver`: the
  // field has the focus (a key ended it, or a blur to nowhere), so the heading takes it after.
  const ending = useRef(false);
  const endRename = async (save: boolean, handOver: boolean) => {
    if (ending.current) return;
    ending.current = true;
    try {
      const text = (renaming ?? "").trim();
      if (save && text !== "" && !(await p.onRename(text))) return;
      headingNext.current = handOver;
      setRenaming(null);
    } finally {
      ending.current = false;
    }
  };

  const tabs = tabList(
    TABS.map((t) => t.key),
    tab,
    setTab,
  );

  const utterances = record?.utterances ?? [];
  return (
    <div className="zdv-meetings is-recap" ref={root}>
      <div className="zdv-mt-topbar">
        <button type="button" className="zdv-pill zdv-mt-back" onClick={p.onBack}>
          <Icon name="back" />
          Meetings
        </button>
        <span className="zdv-mt-spacer" />
        <button
          type="button"
          className="zdv-pill"
          onClick={() =>
            void p.onCopyAll().then((ok) => {
              if (!ok) return;
              setCopied(true);
              later(() => setCopied(false), COPIED_MS);
            })
          }
        >
          {copied ? "Copied" : "Copy all"}
        </button>
        <button type="button" className="zdv-pill" onClick={p.onShare}>
          Share
        </button>
        <MoreActions
          trigger={moreButton}
          onRename={() => setRenaming(title)}
          onOpenInBrowser={p.onOpenInBrowser}
          onOpenFile={p.onOpenFile}
          onDelete={() => setConfirming(true)}
        />
      </div>
      {renaming !== null ? (
        <input
          ref={titleField}
          className="zdv-mt-title-field"
          aria-label="Meeting name"
          value={renaming}
          onChange={(e) => setRenaming(e.target.value)}
          onBlur={(e) => void endRename(true, e.relatedTarget === null)}
          onKeyDown={(e) => {
            if (e.key === "Enter") {
              e.preventDefault();
              void endRename(true, true);
            } else if (e.key === "Escape") {
              e.preventDefault();
              void endRename(false, true);
            }
          }}
        />
      ) : (
        <h1 className="zdv-mt-heading">{title}</h1>
      )}
      {chips.length > 0 && (
        <ul className="zdv-mt-chipline" aria-label="About this meeting">
          {chips.map((c, i) => (
            <li key={i} className="zdv-mt-info">
              {c}
            </li>
          ))}
        </ul>
      )}
      {confirming && (
        <Dialog
          role="alertdialog"
          label="Delete this meeting"
          describedBy={consequence}
          layerClassName="zdv-dialog-layer"
          className="zdv-dialog zdv-mt-confirm"
          onClose={() => setConfirming(false)}
        >
          <p id={consequence}>Delete this meeting? Its recap and transcript are removed from this computer.</p>
          <div className="zdv-dialog-buttons">
            <button type="button" className="zdv-pill" data-autofocus onClick={() => setConfirming(false)}>
              Cancel
            </button>
            <button
              type="button"
              className="zdv-pill is-danger"
              onClick={() => {
                setConfirming(false);
                p.onDelete();
              }}
            >
              Delete
            </button>
          </div>
        </Dialog>
      )}
      {p.alert}
      <LiveStatus text={said} />
      {p.loading ? (
        <p className="zdv-mt-muted">Opening the recap…</p>
      ) : !record ? (
        <p className="zdv-mt-muted">This meeting could not be opened.</p>
      ) : (
        <>
          <div className="zdv-mt-tabs" aria-label="Recap" {...tabs.list}>
            {TABS.map((t) => (
              <button key={t.key} type="button" {...tabs.tab(t.key)} id={`zdv-mt-tab-${t.key}`} aria-controls={`zdv-mt-panel-${t.key}`}>
                {t.label}
              </button>
            ))}
          </div>
          {tab === "summary" ? (
            <div role="tabpanel" id="zdv-mt-panel-summary" aria-labelledby="zdv-mt-tab-summary" className="zdv-mt-panel">
              <p className="zdv-mt-summary">{record.summary ? record.summary : "No summary was written for this meeting."}</p>
              {(record.key_decisions ?? []).length > 0 && (
                <section className="zdv-mt-section" aria-label="Decisions">
                  <h2>Decisions</h2>
                  <ul>
                    {record.key_decisions!.map((d, i) => (
                      <li key={i}>{d}</li>
                    ))}
                  </ul>
                </section>
              )}
              {(record.action_items ?? []).length > 0 && (
                <section className="zdv-mt-section" aria-label="Action items">
                  <h2>Action items</h2>
                  <ul>
                    {record.action_items!.map((d, i) => (
                      <li key={i}>{d}</li>
                    ))}
                  </ul>
                </section>
              )}
              {working && elapsed > SLOW_MS && (
                <p className="zdv-mt-slow">
                  This is taking longer than usual.{" "}
                  <HoldButton className="zdv-mt-link" unavailable={asked} onClick={tryAgain}>
                    {asked ? "Asked again" : "Try again"}
                  </HoldButton>
                </p>
              )}
              {SECTIONS.map(({ key, title: t }) => (
                <WriteUp key={key} title={t} section={sections[key]} hostedId={hostedId} onTryAgain={tryAgain} asked={asked} />
              ))}
            </div>
          ) : (
            <div role="tabpanel" id="zdv-mt-panel-transcript" aria-labelledby="zdv-mt-tab-transcript" className="zdv-mt-panel">
              {utterances.length > 0 ? (
                <ol className="zdv-mt-transcript">
                  {utterances.map((u, i) => (
                    <li key={i}>
                      <span className="zdv-mt-time">{transcriptTime(u.start)}</span>
                      <span className="zdv-mt-utt">
                        <strong>{speakerName(u.speaker, record.speaker_names)}</strong>
                        <span>{u.text}</span>
                      </span>
                    </li>
                  ))}
                </ol>
              ) : (
                <p className="zdv-mt-summary">{record.transcript ? record.transcript : "This meeting has no transcript."}</p>
              )}
            </div>
          )}
        </>
      )}
    </div>
  );
}
