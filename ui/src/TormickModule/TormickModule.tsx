// The Interviews screen (view "tormick"): prepare an interview, start and end a coached session, wait for
// the recap, and browse the recaps of earlier sessions.

import { useCallback, useEffect, useRef, useState } from "react";
import { emit, invoke } from "../lib/bridge";
import { stopCapture, takeCaptureError } from "../lib/capture";
import { useBridgeEvent } from "../lib/useBridgeEvent";
import { useLater } from "../lib/useLater";
import { answerHotkeyLabel } from "../lib/platform";
import { loadSettings, updateSettings } from "../lib/settings";
import { LiveStatus, SegmentedChoice } from "../shell/controls/controls";
import { Icon } from "../shell/controls/Icon";
import { useFocusHeadingOn } from "../shell/controls/focus";
import { BLANK_PROFILE, endInterview, startInterview, type HeldCapture } from "./interviewFlow";
import { History } from "./History";
import { RecapView } from "./RecapView";
import { listSessions, type InterviewSession } from "./sessions";
import "../home/home.css";
import "./tormick.css";
import { HoldButton } from "../shell/controls/HoldButton";

export interface TormickModuleProps {
  email: string;
  userId: string;
  active: boolean;
  /** Where the service's interview session is asked for; the application's service origin by default. */
  serviceOrigin?: string;
}

type View = "home" | "active-session" | "analyzing";
type Interviewer = "recruiter" | "manager" | "technical";
type EditorName = "about" | "resume" | "company" | "project";

const INTERVIEWERS = [
  { value: "recruiter" as const, label: "Recruiter" },
  { value: "manager" as const, label: "Hiring manager" },
  { value: "technical" as const, label: "Technical" },
];
export const PROJECT_LIMIT = 68_000;
const ANALYZING = "Transcribing both sides and writing your recap. This can take a minute or two.";
const COMPANY_LIMIT = 4_000;

const interviewerOf = (v: unknown): Interviewer => (v === "technical" || v === "recruiter" ? v : "manager");
const str = (v: unknown) => (typeof v === "string" ? v : "");
const errText = (e: unknown) => (e instanceof Error ? e.message : String(e));

interface Saved<T> {
  value: T;
  saved: T;
}

export default function TormickModule({ email, serviceOrigin }: TormickModuleProps) {
  const [view, setView] = useState<View>("home");
  const held = useRef<HeldCapture>({ id: null });
  const [job, setJob] = useState<Saved<string>>({ value: "", saved: "" });
  const [interviewer, setInterviewer] = useState<Interviewer>("manager");
  const [profile, setProfile] = useState({ about: "", resume: "", savedAbout: "", savedResume: "", loaded: false, justSaved: false });
  const [company, setCompany] = useState<Saved<string>>({ value: "", saved: "" });
  const [project, setProject] = useState<Saved<string>>({ value: "", saved: "" });
  const [editor, setEditor] = useState<EditorName | null>(null);
  const [starting, setStarting] = useState(false);
  const [saving, setSaving] = useState<Partial<Record<EditorName | "job", boolean>>>({});
  const [justSaved, setJustSaved] = useState<Partial<Record<EditorName | "job", boolean>>>({});
  const later = useLater();
  const [error, setError] = useState("");
  const [analysisError, setAnalysisError] = useState("");
  const [sessions, setSessions] = useState<InterviewSession[] | null>(null);
  const [openRecap, setOpenRecap] = useState<string | null>(null);
  const heading = useRef<HTMLDivElement>(null);
  // a recap not yet in the list has no heading to take the focus: it moves once the recap is there
  const recapMissing = openRecap !== null && !sessions?.some((s) => s.id === openRecap);
  useFocusHeadingOn(heading, recapMissing ? null : `${view}-${openRecap ?? ""}`);

  const reload = useCallback(async () => {
    const list = await listSessions();
    setSessions(list);
    return list;
  }, []);

  // opening the screen
  useEffect(() => {
    let live = true;
    invoke("get_interview_profile").then(
      (p) => {
        if (!live) return;
        const about = str(p?.about_me);
        const resume = str(p?.resume);
        setProfile({ about, resume, savedAbout: about, savedResume: resume, loaded: true, justSaved: false });
        setEditor(!about.trim() ? "about" : !resume.trim() ? "resume" : null);
      },
      (e: unknown) => {
        console.warn("[interviews] get_interview_profile failed:", e);
        if (live) setProfile((p) => ({ ...p, loaded: true }));
      },
    );
    loadSettings().then(
      (c) => {
        if (!live) return;
        const j = str(c.last_job_description);
        const co = str(c.last_company);
        const pr = str(c.last_project).slice(0, PROJECT_LIMIT);
        setJob({ value: j, saved: j });
        setCompany({ value: co, saved: co });
        setProject({ value: pr, saved: pr });
      },
      (e: unknown) => console.warn("[interviews] load_config failed:", e),
    );
    invoke("get_interview_answer_mode").then(
      (m) => live && setInterviewer(interviewerOf(m)),
      (e: unknown) => console.warn("[interviews] get_interview_answer_mode failed:", e),
    );
    void reload();
    return () => {
      live = false;
    };
  }, [reload]);

  useBridgeEvent("capture-error", (e) => {
    const broke = takeCaptureError(held.current, e.payload);
    if (!broke) return;
    const id = broke.capture_id;
    setError(str(broke.message));
    setView("home");
    const log = (what: string) => (err: unknown) => console.warn(`[interviews] ${what} failed:`, err);
    invoke("stop_interview_assist", { captureId: id }).catch(log("stop_interview_assist"));
    stopCapture(held.current, id).catch(log("stop_meeting_capture"));
    invoke("hide_copilot_window").catch(log("hide_copilot_window"));
  });

  useBridgeEvent("copilot-mode-sync", (e) => {
    const { source, mode } = e.payload ?? {};
    if (source !== "main" && (mode === "recruiter" || mode === "manager" || mode === "technical")) setInterviewer(mode);
  });

  const chooseInterviewer = (mode: Interviewer) => {
    if (mode === interviewer) return;
    setInterviewer(mode);
    invoke("set_interview_answer_mode", { mode }).catch((e: unknown) => console.warn("[interviews] set_interview_answer_mode failed:", e));
    emit("copilot-mode-sync", { source: "main", mode }).catch(() => undefined);
  };

  const flash = (name: EditorName | "job") => {
    setJustSaved((s) => ({ ...s, [name]: true }));
    later(() => setJustSaved((s) => ({ ...s, [name]: false })), 2_200);
  };

  // --- saving ------------------------------------------------------------------------------------------

  const profileChanged = profile.about !== profile.savedAbout || profile.resume !== profile.savedResume;

  const saveProfile = async () => {
    if (!profileChanged) return;
    setError("");
    setSaving((s) => ({ ...s, about: true }));
    const aboutMe = profile.about.trim();
    const resume = profile.resume.trim();
    try {
      await invoke("save_interview_profile", { aboutMe, resume });
      setProfile((p) => ({ ...p, savedAbout: aboutMe, savedResume: resume, justSaved: true }));
      later(() => setProfile((p) => ({ ...p, justSaved: false })), 2_200);
    } catch (e) {
      setError(`Your profile could not be saved: ${errText(e)}`);
    } finally {
      setSaving((s) => ({ ...s, about: false }));
    }
  };

  const saveSetting = async (
    name: "job" | "company" | "project",
    key: "last_job_description" | "last_company" | "last_project",
    field: Saved<string>,
    set: (f: (s: Saved<string>) => Saved<string>) => void,
    what: string,
  ) => {
    if (field.value === field.saved) return;
    setError("");
    setSaving((s) => ({ ...s, [name]: true }));
    const value = field.value;
    try {
      await updateSettings({ [key]: value }, { evenIfUnreadable: true });
      set((s) => ({ ...s, saved: value }));
      flash(name);
    } catch (e) {
      setError(`${what} could not be saved: ${errText(e)}`);
    } finally {
      setSaving((s) => ({ ...s, [name]: false }));
    }
  };
  const saveJob = () => saveSetting("job", "last_job_description", job, setJob, "The job description");
  const saveCompany = () => saveSetting("company", "last_company", company, setCompany, "The company notes");
  const saveProject = () => saveSetting("project", "last_project", project, setProject, "The project notes");

  // --- start and end -----------------------------------------------------------------------------------

  // One start at a time: a second click while the fields still save would run a second chain, whose
  // undo would end the first one's capture.
  const startRunning = useRef(false);
  const start = async () => {
    if (startRunning.current) return;
    if (!profile.about.trim() || !profile.resume.trim()) {
      setError(BLANK_PROFILE);
      setEditor(!profile.about.trim() ? "about" : "resume");
      return;
    }
    startRunning.current = true;
    setStarting(true);
    try {
      await saveProfile();
      await saveJob();
      await saveCompany();
      await saveProject();
      setError("");
      await startInterview(
        held.current,
        { jobDescription: job.value, email, projectReady: project.value.trim() !== "" },
        serviceOrigin,
      );
      setView("active-session");
    } catch (e) {
      setError(errText(e));
    } finally {
      startRunning.current = false;
      setStarting(false);
    }
  };

  const end = async () => {
    const captureId = held.current.id;
    if (!captureId) return;
    held.current.id = null;
    setError("");
    const report = await endInterview(
      captureId,
      { jobDescription: job.value, email, aboutMe: profile.about, resume: profile.resume, mode: interviewer },
      () => {
        setAnalysisError("");
        setView("analyzing");
      },
    );
    if (report.stopErrors.length) setError(report.stopErrors.join(" "));
    if (report.error) {
      setAnalysisError(report.error);
      setError(report.error);
    }
    // the new row is read before the recap shows (the recap view loads the list again while it is missing)
    if (report.saved) {
      await reload().catch((e: unknown) => console.warn("[interviews] reloading the sessions failed:", e));
      setOpenRecap(report.saved.id);
    }
    setView("home");
  };

  // --- views -------------------------------------------------------------------------------------------

  // the wait for the recap is said from outside the views, where it is there before the session ends
  const page = (body: React.ReactNode) => (
    <>
      <LiveStatus text={view === "analyzing" ? ANALYZING : ""} />
      {body}
    </>
  );

  if (view === "active-session") {
    return page(
      <div className="zdv-tm" ref={heading}>
        <div className="zdv-tm-head">
          <h1>Interview session in progress</h1>
          <button type="button" className="zdv-pill zdv-tm-primary" onClick={() => void end()}>
            End session
          </button>
        </div>
        <p className="zdv-tm-live">
          <span className="zdv-tm-live-dot" aria-hidden="true" />
          Listening. The coach window is open on top of your other windows. Keep it outside the window you share.
        </p>
        <p>
          Press <kbd className="zdv-key">{answerHotkeyLabel()}</kbd> whenever you want an answer straight away. When the interview is
          over, end the session to get your recap.
        </p>
        {error && (
          <p className="zdv-tm-error" role="alert">
            {error}
          </p>
        )}
      </div>
    );
  }

  if (view === "analyzing") {
    return page(
      <div className="zdv-tm" ref={heading}>
        <h1>Reviewing your interview</h1>
        <p className="zdv-tm-status">
          <span className="zdv-tm-live-dot zdv-working" aria-hidden="true" />
          {ANALYZING}
        </p>
        {analysisError && (
          <p className="zdv-tm-error" role="alert">
            {analysisError}
          </p>
        )}
      </div>
    );
  }

  if (openRecap) {
    const session = sessions?.find((s) => s.id === openRecap);
    return page(
      <div className="zdv-tm" ref={heading}>
        {session ? (
          <RecapView
            session={session}
            onBack={() => setOpenRecap(null)}
            onDeleted={() => {
              setSessions((list) => (list ?? []).filter((s) => s.id !== session.id));
              setOpenRecap(null);
            }}
            onNotesSaved={(notes) => setSessions((list) => (list ?? []).map((s) => (s.id === session.id ? { ...s, notes } : s)))}
          />
        ) : (
          <MissingRecap id={openRecap} reload={reload} close={() => setOpenRecap(null)} />
        )}
      </div>
    );
  }

  const profileStatus = !profile.loaded
    ? "Loading…"
    : profile.justSaved
      ? "Saved."
      : profile.about.trim() && profile.resume.trim()
        ? "Your profile is ready."
        : "Both About me and Résumé are needed before a session.";

  const editors: Record<EditorName, EditorProps> = {
    about: {
      label: "About me",
      hint: "Your career story, strengths and anything that doesn't fit on a résumé. Write it in the first person.",
      placeholder: "I'm a product engineer with 8 years of experience shipping consumer fintech…",
      value: profile.about,
      onChange: (v) => setProfile((p) => ({ ...p, about: v })),
      changed: profileChanged,
      saving: Boolean(saving.about),
      status: profileStatus,
      onSave: saveProfile,
    },
    resume: {
      label: "Résumé",
      hint: "Paste the text of your résumé: roles, dates, skills, education. Formatting doesn't matter.",
      placeholder: "Senior Product Engineer, Acme, 2021 to present…",
      value: profile.resume,
      onChange: (v) => setProfile((p) => ({ ...p, resume: v })),
      changed: profileChanged,
      saving: Boolean(saving.about),
      status: profileStatus,
      onSave: saveProfile,
    },
    company: {
      label: "Company",
      hint: "What the company does, its product or mission, and why you want to work there.",
      placeholder: "Acme builds B2B payments infrastructure for mid-market retailers. I want to work there because…",
      limit: COMPANY_LIMIT,
      value: company.value,
      onChange: (v) => setCompany((c) => ({ ...c, value: v })),
      changed: company.value !== company.saved,
      saving: Boolean(saving.company),
      status: justSaved.company ? "Saved." : company.value.trim() ? "The coaching is tailored to this employer." : "Optional.",
      onSave: saveCompany,
    },
    project: {
      label: "Project",
      hint:
        "Presenting one project? Paste its write-up: the problem, your approach and the key decisions. The coach window then offers a Project mode that stays on this project. A very long document can make the first answer of a session slower.",
      placeholder:
        "Built a real-time fraud-scoring pipeline for a Series B fintech. The problem was that manual review couldn't keep up with transaction volume, so I…",
      limit: PROJECT_LIMIT,
      value: project.value,
      onChange: (v) => setProject((p) => ({ ...p, value: v })),
      changed: project.value !== project.saved,
      saving: Boolean(saving.project),
      status: justSaved.project ? "Saved." : project.value.trim() ? "Project mode is available in the coach window." : "Optional.",
      onSave: saveProject,
    },
  };
  const jobRows = Math.min(10, Math.max(3, job.value.split("\n").length));

  return page(
    <div className="zdv-tm" ref={heading}>
      <h1>Interviews</h1>
      <section className="zdv-tm-card" aria-label="Your interview">
        <label className="zdv-tm-job">
          <span>What are you interviewing for?</span>
          <textarea
            rows={jobRows}
            placeholder="A job title, or paste the full job description"
            value={job.value}
            onChange={(e) => setJob((j) => ({ ...j, value: e.target.value }))}
            onBlur={() => void saveJob()}
          />
        </label>
        <div className="zdv-tm-job-foot">
          <SegmentedChoice label="Who is interviewing you" choices={INTERVIEWERS} value={interviewer} onChange={chooseInterviewer} />
          <span className="zdv-tm-saved" aria-live="polite">
            {saving.job ? "Saving…" : justSaved.job ? "Saved" : ""}
          </span>
          <HoldButton className="zdv-pill zdv-tm-primary" busy={starting} onClick={() => void start()}>
            {starting ? "Starting…" : "Start session"}
          </HoldButton>
        </div>
      </section>
      {error && (
        <p className="zdv-tm-error" role="alert">
          {error}
        </p>
      )}
      <div className="zdv-tm-toggles">
        {(Object.keys(editors) as EditorName[]).map((name) => {
          const filled = editors[name].value.trim() !== "";
          return (
            <button
              key={name}
              type="button"
              className="zdv-pill"
              aria-pressed={editor === name}
              aria-label={`${editors[name].label}, ${filled ? "added" : "not added yet"}`}
              onClick={() => setEditor((e) => (e === name ? null : name))}
            >
              <Icon name={filled ? "check" : "plus"} size={14} />
              {editors[name].label}
            </button>
          );
        })}
      </div>
      {editor && <Editor {...editors[editor]} />}
      <p className="zdv-tm-note">
        Starting opens the coach window on top of your other windows. When the interview is over, end the session here to get
        your recap.
      </p>
      <History sessions={sessions} onOpen={setOpenRecap} />
    </div>
  );
}

interface EditorProps {
  label: string;
  hint: string;
  placeholder: string;
  limit?: number;
  value: string;
  onChange: (v: string) => void;
  changed: boolean;
  saving: boolean;
  status: string;
  onSave: () => Promise<void>;
}

function Editor({ label, hint, placeholder, limit, value, onChange, changed, saving, status, onSave }: EditorProps) {
  const count = value.trim().length.toLocaleString("en-US");
  return (
    <section className="zdv-tm-editor" aria-label={label}>
      <div className="zdv-tm-editor-head">
        <h2>{label}</h2>
        <span className="zdv-tm-count">
          {count}
          {limit !== undefined && ` of ${limit.toLocaleString("en-US")}`} characters
        </span>
      </div>
      <p className="zdv-tm-hint">{hint}</p>
      <textarea aria-label={label} rows={8} placeholder={placeholder} maxLength={limit} value={value} onChange={(e) => onChange(e.target.value)} />
      <div className="zdv-tm-editor-foot">
        <span className="zdv-tm-saved" aria-live="polite">
          {status}
        </span>
        <HoldButton className="zdv-pill" unavailable={!changed} busy={saving} onClick={() => void onSave()}>
          {saving ? "Saving…" : changed ? "Save" : "Saved"}
        </HoldButton>
      </div>
    </section>
  );
}

// A recap just saved may not be in the list yet: load it again once, then give up.
function MissingRecap({ id, reload, close }: { id: string; reload: () => Promise<InterviewSession[]>; close: () => void }) {
  useEffect(() => {
    let live = true;
    reload().then((list) => live && !list.some((s) => s.id === id) && close());
    return () => {
      live = false;
    };
  }, [id, reload, close]);
  return <p role="status">Opening the recap…</p>;
}
