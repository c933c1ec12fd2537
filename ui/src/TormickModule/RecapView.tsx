// One session's recap: the verdict and figures, the recap, the transcript and the user's notes.

import { useId, useRef, useState } from "react";
import { durationText } from "../home/activity";
import { Dialog } from "../shell/controls/Dialog";
import { Icon } from "../shell/controls/Icon";
import { menuKeys, tabList } from "../shell/controls/roving";
import { recapText } from "./interviewFlow";
import { VERDICT_LABEL, VerdictDot } from "./History";
import { coerceVerdict, deleteSession, updateNotes, type InterviewSession } from "./sessions";
import { HoldButton } from "../shell/controls/HoldButton";
import { useLater } from "../lib/useLater";

const ROUNDS: Record<string, string> = {
  recruiter: "Recruiter round",
  manager: "Hiring manager round",
  technical: "Technical round",
};
type Tab = "recap" | "transcript" | "notes";
const TABS: Array<{ id: Tab; label: string }> = [
  { id: "recap", label: "Recap" },
  { id: "transcript", label: "Transcript" },
  { id: "notes", label: "Notes" },
];

interface RecapProps {
  session: InterviewSession;
  onBack: () => void;
  onDeleted: () => void;
  onNotesSaved: (notes: string) => void;
}

export function RecapView({ session: s, onBack, onDeleted, onNotesSaved }: RecapProps) {
  const [tab, setTab] = useState<Tab>("recap");
  const [copied, setCopied] = useState(false);
  const later = useLater();
  const [menuOpen, setMenuOpen] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const [deleteFailed, setDeleteFailed] = useState(false);
  const menuButton = useRef<HTMLButtonElement>(null);
  const consequence = useId();
  const at = new Date(s.created_at);
  const valid = !Number.isNaN(at.getTime());
  const a = s.analysis;
  const tabs = tabList(
    TABS.map((t) => t.id),
    tab,
    setTab,
  );

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(recapText(s));
      setCopied(true);
      later(() => setCopied(false), 1_500);
    } catch (err) {
      console.warn("[interviews] copying the recap failed:", err);
    }
  };

  const remove = async () => {
    if (await deleteSession(s.id)) onDeleted();
    else setDeleteFailed(true);
  };

  const closeMenu = () => {
    setMenuOpen(false);
    menuButton.current?.focus();
  };

  return (
    <div className="zdv-tm-recap">
      <div className="zdv-tm-recap-bar">
        <button type="button" className="zdv-pill" onClick={onBack}>
          <Icon name="back" size={14} />
          Interviews
        </button>
        <span className="zdv-tm-spacer" />
        <button type="button" className="zdv-pill" onClick={() => void copy()}>
          {copied ? "Copied" : "Copy recap"}
        </button>
        <div className="zdv-tm-menu-wrap">
          <button
            ref={menuButton}
            type="button"
            className="zdv-pill"
            aria-haspopup="menu"
            aria-expanded={menuOpen}
            onClick={() => setMenuOpen((o) => !o)}
          >
            More actions
          </button>
          {menuOpen && (
            <div
              className="zdv-tm-menu"
              role="menu"
              aria-label="More actions"
              onKeyDown={menuKeys(closeMenu)}
              ref={(el) => el?.querySelector<HTMLElement>('[role="menuitem"]')?.focus()}
            >
              <button
                type="button"
                role="menuitem"
                tabIndex={-1}
                className="zdv-tm-danger"
                onClick={() => {
                  // the menu button has the focus as the dialog opens, so it gets it back on closing
                  closeMenu();
                  setDeleteFailed(false);
                  setConfirming(true);
                }}
              >
                Delete session
              </button>
            </div>
          )}
        </div>
      </div>
      {confirming && (
        <Dialog
          role="alertdialog"
          label="Delete this session?"
          describedBy={consequence}
          layerClassName="zdv-dialog-layer"
          className="zdv-dialog zdv-tm-confirm"
          onClose={() => setConfirming(false)}
        >
          <p id={consequence} role={deleteFailed ? "alert" : undefined}>
            {deleteFailed
              ? "This session could not be deleted. Check your connection and try again."
              : "Delete this session? Its recap, transcript and notes are removed for good."}
          </p>
          <div className="zdv-dialog-buttons">
            <button type="button" className="zdv-pill" data-autofocus onClick={() => setConfirming(false)}>
              Cancel
            </button>
            <button type="button" className="zdv-pill zdv-tm-danger" onClick={() => void remove()}>
              Delete
            </button>
          </div>
        </Dialog>
      )}

      <h1>{s.role || "Interview session"}</h1>
      <ul className="zdv-tm-chips" aria-label="About this session">
        <li>
          <VerdictDot verdict={s.verdict} />
          {VERDICT_LABEL[coerceVerdict(s.verdict)]}, {s.score} out of 100
        </li>
        {valid && (
          <li>
            {at.toLocaleDateString("en-US", { dateStyle: "medium" })} {at.toLocaleTimeString("en-US", { timeStyle: "short" })}
          </li>
        )}
        <li>{durationText(s.duration_secs)}</li>
        <li>{s.question_count === 1 ? "1 question" : `${s.question_count} questions`}</li>
        {s.mode && ROUNDS[s.mode] && <li>{ROUNDS[s.mode]}</li>}
      </ul>
      {/* said where the verdict is, which it qualifies */}
      {a.analysis_failed && <p className="zdv-tm-note zdv-tm-failed">The analysis of this session did not complete.</p>}

      <div className="zdv-tm-tabs" aria-label="Recap sections" {...tabs.list}>
        {TABS.map((t) => (
          <button
            key={t.id}
            type="button"
            {...tabs.tab(t.id)}
            id={`zdv-tm-tab-${t.id}`}
            aria-controls="zdv-tm-tabpanel"
            className={`zdv-pill${tab === t.id ? " is-chosen" : ""}`}
          >
            {t.label}
          </button>
        ))}
      </div>
      <div id="zdv-tm-tabpanel" role="tabpanel" aria-labelledby={`zdv-tm-tab-${tab}`} className="zdv-tm-tabpanel">
        {tab === "recap" && <RecapTab s={s} />}
        {tab === "transcript" &&
          (s.transcript.length === 0 ? (
            <p>This session has no transcript.</p>
          ) : (
            <ol className="zdv-tm-transcript">
              {s.transcript.map((seg, i) => (
                <li key={i}>
                  <strong>{seg.speaker === "candidate" ? "You" : "Interviewer"}</strong>
                  <p>{seg.text}</p>
                </li>
              ))}
            </ol>
          ))}
        {tab === "notes" && <NotesTab s={s} onSaved={onNotesSaved} />}
      </div>
    </div>
  );
}

function RecapTab({ s }: { s: InterviewSession }) {
  const a = s.analysis;
  const m = a.speaking_metrics;
  const n = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
  const fillers = n(m.filler_words);
  return (
    <div className="zdv-tm-recap-body">
      <p>{s.summary || a.summary || "No summary was written for this session."}</p>
      {a.topics.length > 0 && (
        <ul className="zdv-tm-chips" aria-label="Topics">
          {a.topics.map((t, i) => (
            <li key={i}>{t}</li>
          ))}
        </ul>
      )}
      {a.strengths.length > 0 && (
        <section aria-label="What went well">
          <h2>What went well</h2>
          <ul>
            {a.strengths.map((x, i) => (
              <li key={i}>{x}</li>
            ))}
          </ul>
        </section>
      )}
      {a.improvements.length > 0 && (
        <section aria-label="What to work on">
          <h2>What to work on</h2>
          <ul>
            {a.improvements.map((x, i) => (
              <li key={i}>{x}</li>
            ))}
          </ul>
        </section>
      )}
      <section aria-label="How you spoke">
        <h2>How you spoke</h2>
        <p>You talked for {Math.round(n(m.candidate_talk_ratio) * 100)}% of the conversation.</p>
        <p>Your answers averaged {n(m.avg_answer_words)} words.</p>
        <p>
          You used {fillers} filler {fillers === 1 ? "word" : "words"}.
        </p>
      </section>
      <section aria-label="Question by question">
        <h2>Question by question</h2>
        {a.per_question.length === 0 ? (
          <p>No question-by-question feedback was written for this session.</p>
        ) : (
          <ol className="zdv-tm-questions">
            {a.per_question.map((q, i) => {
              const rating = coerceVerdict(q.rating);
              return (
                <li key={i}>
                  <h3>{q.question}</h3>
                  <p>
                    <VerdictDot verdict={rating} />
                    {VERDICT_LABEL[rating]} answer
                  </p>
                  <p>You said: {q.candidate_answer_summary}</p>
                  <p>{q.feedback}</p>
                  {q.model_answer && (
                    <div className="zdv-tm-model">
                      <h4>A stronger answer</h4>
                      <p>{q.model_answer}</p>
                    </div>
                  )}
                </li>
              );
            })}
          </ol>
        )}
      </section>
    </div>
  );
}

function NotesTab({ s, onSaved }: { s: InterviewSession; onSaved: (notes: string) => void }) {
  const [notes, setNotes] = useState(s.notes ?? "");
  const [status, setStatus] = useState("");
  const later = useLater();
  const [saving, setSaving] = useState(false);
  const save = async () => {
    setSaving(true);
    try {
      if (await updateNotes(s.id, notes)) {
        onSaved(notes);
        setStatus("Saved.");
        later(() => setStatus(""), 1_600);
      } else {
        setStatus("Could not save your notes. Check your connection and try again.");
      }
    } finally {
      setSaving(false);
    }
  };
  return (
    <div className="zdv-tm-notes">
      <textarea
        aria-label="Notes"
        rows={8}
        placeholder="Your own notes on this interview"
        value={notes}
        onChange={(e) => setNotes(e.target.value)}
      />
      <div className="zdv-tm-editor-foot">
        <span aria-live="polite">{status}</span>
        <HoldButton className="zdv-pill" unavailable={notes === (s.notes ?? "")} busy={saving} onClick={() => void save()}>
          Save notes
        </HoldButton>
      </div>
    </div>
  );
}
