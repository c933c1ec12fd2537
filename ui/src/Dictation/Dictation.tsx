// The Dictation screen (view "ovik"): the dictation key and the two dictation switches, then the newest
// dictations with search, filter chips and day groups, and per entry Redo, Copy, Play and Remove. What it
// shows of the shell's dictation state comes from DictationContext (provided by AppRoot).

import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { invoke } from "../lib/bridge";
import { KeyChip, Switch } from "../shell/controls/controls";
import { focusHeading } from "../shell/controls/focus";
import { Icon } from "../shell/controls/Icon";
import { menuKeys } from "../shell/controls/roving";
import { useMenuButton } from "../shell/controls/useMenuButton";
import {
  chipLabel,
  chipsFor,
  detailLine,
  filterEntries,
  groupByDay,
  timeOfDay,
  visibleEntries,
  type Chip,
  type HistoryEntry,
} from "./history";
import { useDictation } from "./DictationContext";
import "./dictation.css";

export interface DictationProps {
  /** Whether the view is the current one; read from the page when the shell does not say. */
  active?: boolean;
}

export const REDO_PAUSE_MS = 80;
export const REDO_DONE_MS = 3500;
export const REDO_FAILED_MS = 6000;
export const COPIED_MS = 1500;

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

// An entry's menu: a menu button whose menu takes the focus on opening, moves with the arrows and gives
// the focus back to the button when Escape or Tab closes it.
function MoreActions({ entry, onPlay, onRemove }: { entry: HistoryEntry; onPlay: () => void; onRemove: () => void }) {
  const { open, setOpen, box, trigger, menu, closeToTrigger } = useMenuButton();
  return (
    <div className="zdv-dict-more" ref={box}>
      <button
        ref={trigger}
        type="button"
        className="zdv-dict-action"
        aria-label="More actions"
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
      >
        ⋯
      </button>
      {open && (
        <div ref={menu} className="zdv-dict-menu" role="menu" aria-label="Dictation actions" onKeyDown={menuKeys(closeToTrigger)}>
          {entry.audio_path && (
            <button
              type="button"
              role="menuitem"
              tabIndex={-1}
              onClick={() => {
                closeToTrigger();
                onPlay();
              }}
            >
              Play the recording
            </button>
          )}
          <button
            type="button"
            role="menuitem"
            tabIndex={-1}
            onClick={() => {
              setOpen(false);
              onRemove();
            }}
          >
            Remove from this list
          </button>
        </div>
      )}
    </div>
  );
}

export default function Dictation(props: DictationProps) {
  const shell = useDictation();
  const { history, pipelineState, hotkey, lastPasteSucceeded, onClearLastPaste } = shell;
  const lastPastePress = shell.lastPastePress ?? null;
  const [query, setQuery] = useState("");
  const [chips, setChips] = useState<ReadonlySet<Chip>>(() => new Set());
  const [chipRowOpen, setChipRowOpen] = useState(false);
  const [removed, setRemoved] = useState<ReadonlySet<string>>(() => new Set());
  const [copied, setCopied] = useState<string | null>(null);
  const [redoRunning, setRedoRunning] = useState(false);
  const [redoResult, setRedoResult] = useState<"done" | "failed" | null>(null);
  // why the undo was not sent (a terminal in front, the window gone), shown with the failure
  const [redoWhy, setRedoWhy] = useState("");
  const redoTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const copyTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const search = useRef<HTMLInputElement>(null);
  const screenRef = useRef<HTMLDivElement>(null);
  // where the last removed entry stood in the list: the focus goes to the entry now there
  const [removedAt, setRemovedAt] = useState<number | null>(null);

  const visible = useMemo(() => visibleEntries(history, removed), [history, removed]);
  const chipList = useMemo(() => chipsFor(visible), [visible]);
  const filtered = useMemo(() => filterEntries(visible, query, chips, new Date()), [visible, query, chips]);
  const groups = useMemo(() => groupByDay(filtered, new Date()), [filtered]);
  const newest = visible[0];
  const canRedo = lastPasteSucceeded && lastPastePress !== null && pipelineState === "idle" && !redoRunning;

  useEffect(
    () => () => {
      if (redoTimer.current) clearTimeout(redoTimer.current);
      if (copyTimer.current) clearTimeout(copyTimer.current);
    },
    [],
  );

  // Control+F (or Command+F) goes to the search field while it is on screen, in place of the page's find.
  const listShown = visible.length > 0;
  const activeProp = props.active;
  useEffect(() => {
    if (!listShown) return;
    const onKey = (e: KeyboardEvent) => {
      if (!(e.ctrlKey || e.metaKey) || e.key.toLowerCase() !== "f") return;
      const field = search.current;
      if (!field) return;
      const active = activeProp ?? !field.closest("[inert], [aria-hidden='true']");
      if (!active) return;
      e.preventDefault();
      field.focus();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [listShown, activeProp]);

  const toggleChip = (chip: Chip) =>
    setChips((prev) => {
      const next = new Set(prev);
      if (next.has(chip)) next.delete(chip);
      else next.add(chip);
      return next;
    });

  const clearSearch = () => {
    setQuery("");
    setChips(new Set());
  };

  const redo = useCallback(async () => {
    if (lastPastePress === null) return;
    setRedoRunning(true);
    onClearLastPaste();
    let ok = true;
    let why = "";
    try {
      await invoke("restore_foreground_window", { press: lastPastePress });
      await sleep(REDO_PAUSE_MS);
      await invoke("send_undo_keystroke");
    } catch (err) {
      console.error("[redictate] failed:", err);
      ok = false;
      why = typeof err === "string" ? err : err instanceof Error ? err.message : "";
    }
    setRedoRunning(false);
    setRedoWhy(why.trim().replace(/[.\s]*$/, ""));
    setRedoResult(ok ? "done" : "failed");
    if (redoTimer.current) clearTimeout(redoTimer.current);
    redoTimer.current = setTimeout(
      () => {
        redoTimer.current = null;
        setRedoResult(null);
      },
      ok ? REDO_DONE_MS : REDO_FAILED_MS,
    );
  }, [onClearLastPaste, lastPastePress]);

  const copy = (entry: HistoryEntry) => {
    navigator.clipboard.writeText(entry.text).then(
      () => {
        setCopied(entry.time);
        if (copyTimer.current) clearTimeout(copyTimer.current);
        copyTimer.current = setTimeout(() => {
          copyTimer.current = null;
          setCopied(null);
        }, COPIED_MS);
      },
      () => {},
    );
  };

  // offered only for entries that kept their recording
  const play = (entry: HistoryEntry) => {
    if (!entry.audio_path) return;
    invoke("open_dictation_audio", { audioPath: entry.audio_path }).catch((err: unknown) =>
      console.error("[ovik] play audio failed:", err),
    );
  };

  const remove = (entry: HistoryEntry) => {
    setRemovedAt(filtered.indexOf(entry));
    setRemoved((prev) => new Set(prev).add(entry.time));
  };

  useEffect(() => {
    if (removedAt === null) return;
    setRemovedAt(null);
    const entries = screenRef.current?.querySelectorAll<HTMLElement>('[data-testid="dictation-entry"]') ?? [];
    const next = entries[Math.min(removedAt, entries.length - 1)];
    const target = next?.querySelector<HTMLElement>(".zdv-dict-action") ?? search.current;
    if (target) target.focus();
    else focusHeading(screenRef.current);
  }, [removedAt]);

  const activeChips = chips.size;
  const showChips = chipRowOpen || activeChips > 0;

  return (
    <div className="zdv-dictation" ref={screenRef}>
      <h1 className="zdv-dict-heading">Dictation</h1>

      <div className="zdv-dict-card">
        <div className="zdv-dict-row">
          <span className="zdv-dict-row-label">Dictation key</span>
          <KeyChip shortcut={hotkey} />
          <button type="button" className="zdv-pill" onClick={shell.onChangeKey}>
            Change key
          </button>
        </div>
        <div className="zdv-dict-row">
          <span className="zdv-dict-row-label">Tidy up grammar and filler words</span>
          <Switch
            label="Tidy up grammar and filler words"
            on={shell.processingEnabled}
            onChange={shell.onProcessingEnabledChange}
          />
        </div>
        <div className="zdv-dict-row">
          <span className="zdv-dict-row-label">Translate to English</span>
          <Switch label="Translate to English" on={shell.translateToEn} onChange={shell.onTranslateToEnChange} />
        </div>
      </div>

      <div className="zdv-dict-redo" role="status">
        {redoResult && pipelineState === "idle" &&
          (redoResult === "done" ? (
            <>
              The last paste was undone. Hold <KeyChip shortcut={hotkey} /> and say it again.
            </>
          ) : (
            <>
              The last paste could not be undone. {redoWhy && `${redoWhy}. `}Delete it where it was typed, then hold{" "}
              <KeyChip shortcut={hotkey} /> and say it again.
            </>
          ))}
      </div>

      {visible.length > 0 && (
        <div className="zdv-dict-tools">
          <label className="zdv-dict-search">
            <Icon name="search" size={14} />
            <input
              ref={search}
              type="search"
              aria-label="Search dictations"
              placeholder="Search dictations"
              value={query}
              onChange={(e) => setQuery(e.target.value)}
            />
          </label>
          <button
            type="button"
            className="zdv-pill"
            aria-expanded={showChips}
            onClick={() => setChipRowOpen((o) => !o)}
          >
            {activeChips > 0 ? `Filter (${activeChips})` : "Filter"}
          </button>
        </div>
      )}
      {visible.length > 0 && showChips && (
        <div className="zdv-dict-chips">
          {chipList.map((chip) => (
            <button
              key={chip}
              type="button"
              className={`zdv-dict-chip${chips.has(chip) ? " is-on" : ""}`}
              aria-pressed={chips.has(chip)}
              onClick={() => toggleChip(chip)}
            >
              {chipLabel(chip)}
            </button>
          ))}
        </div>
      )}

      <div className="zdv-dict-list">
        {visible.length === 0 ? (
          <p className="zdv-dict-empty">
            Nothing dictated yet. Hold <KeyChip shortcut={hotkey} /> in any app, speak, and release. The text is typed
            where your cursor is, and a copy lands here.
          </p>
        ) : filtered.length === 0 ? (
          <div className="zdv-dict-empty">
            <p>No dictations match.</p>
            <button type="button" className="zdv-pill" onClick={clearSearch}>
              Clear search
            </button>
          </div>
        ) : (
          groups.map((group, gi) => (
            <section key={`${group.label}-${gi}`} className="zdv-dict-group" aria-label={group.label}>
              <h2 className="zdv-dict-day">{group.label}</h2>
              <ul>
                {group.entries.map((entry) => {
                  const isNewest = entry === newest;
                  return (
                    <li key={entry.time} className="zdv-dict-entry" data-testid="dictation-entry">
                      <p className={`zdv-dict-text${isNewest ? " is-newest" : ""}`}>{entry.text}</p>
                      <div className="zdv-dict-meta">
                        <span className="zdv-dict-detail">{detailLine(entry)}</span>
                        <span className="zdv-dict-time">{timeOfDay(entry.time)}</span>
                      </div>
                      <div className="zdv-dict-actions">
                        {isNewest && canRedo && (
                          <button
                            type="button"
                            className="zdv-dict-action"
                            onClick={(e) => {
                              // Redo goes as it starts: the focus it had goes to Copy, the control now in its place
                              const next = e.currentTarget.nextElementSibling;
                              if (e.currentTarget === document.activeElement && next instanceof HTMLElement) next.focus();
                              void redo();
                            }}
                          >
                            Redo
                          </button>
                        )}
                        <button type="button" className="zdv-dict-action" onClick={() => copy(entry)}>
                          {copied === entry.time ? "Copied" : "Copy"}
                        </button>
                        <MoreActions entry={entry} onPlay={() => play(entry)} onRemove={() => remove(entry)} />
                      </div>
                    </li>
                  );
                })}
              </ul>
            </section>
          ))
        )}
      </div>
    </div>
  );
}
