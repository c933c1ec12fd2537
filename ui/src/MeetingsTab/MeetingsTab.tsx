// The meetings screen (view "belvane"): starts and stops a capture, shows the live view while it runs,
// turns the stopped capture into a stored meeting (./afterStop.ts), and otherwise shows the library or
// the recap of one meeting. The rest of the window reaches it through the meeting recorder bridge.

import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { getFreshSession } from "../auth/session";
import { invoke, type CaptureResult } from "../lib/bridge";
import { CAPTURE_LOST, startCapture, stopCapture, takeCaptureError, undoCapture, verifyCapture, type CaptureSlot } from "../lib/capture";
import { openExternal } from "../lib/openExternal";
import { ensureCapturePermissions } from "../lib/permissions";
import { SITE_URL } from "../lib/site";
import { useBridgeEvent } from "../lib/useBridgeEvent";
import { focusHeading } from "../shell/controls/focus";
import { processStoppedCapture } from "./afterStop";
import { findUploadedMeetingId, loadCoachProfile, meetingRow, requestProcessing, uploadMeeting } from "./hosted";
import { Library } from "./Library";
import { LiveView } from "./LiveView";
import { registerMeetingControls, reportMeetingState, type MeetingPhase } from "./meetingRecorder";
import { getMeeting, getMeetings, type MeetingIndexEntry } from "./meetingsIndex";
import { Recap } from "./Recap";
import { copyAllText, guessName, leadingGuess, type MeetingRecord } from "./text";
import "./meetings.css";

export interface MeetingsTabProps {
  email: string;
  active: boolean;
}

export const NAME_SAVED_MS = 1600;
export const CAPTURE_STOPPED_DURING_STARTUP = CAPTURE_LOST;

const errText = (err: unknown, fallback: string) =>
  typeof err === "string" && err !== "" ? err : err instanceof Error && err.message ? err.message : fallback;

/** A capture that broke while it ran, kept so its recording can still be processed. */
interface BrokenCapture {
  result: CaptureResult;
  speakerNames: Record<string, string>;
  meetingName: string;
}

export default function MeetingsTab({ email: _email, active }: MeetingsTabProps) {
  const [phase, setPhaseState] = useState<MeetingPhase>("idle");
  const phaseRef = useRef<MeetingPhase>("idle");
  const setPhase = (p: MeetingPhase) => {
    phaseRef.current = p;
    setPhaseState(p);
  };
  const starting = useRef(false);
  const stopping = useRef(false);
  const [stoppingShown, setStoppingShown] = useState(false);
  // the capture under way (its id), from its start until its stop was asked for
  const slot = useRef<CaptureSlot>({ id: null });
  const [startedAt, setStartedAt] = useState(0);
  const [elapsed, setElapsed] = useState(0);

  const [detected, setDetected] = useState<number[]>([]);
  const [activeSpeakers, setActiveSpeakers] = useState<ReadonlySet<number>>(() => new Set());
  const [firstSeen, setFirstSeen] = useState<number[]>([]);
  const [speakerNames, setSpeakerNamesState] = useState<Record<string, string>>({});
  const namesRef = useRef<Record<string, string>>({});
  const setSpeakerNames = (n: Record<string, string>) => {
    namesRef.current = n;
    setSpeakerNamesState(n);
  };
  // names the user typed: a guess from the transcript never replaces them
  const typed = useRef(new Set<string>());
  const guesses = useRef(new Map<number, Map<string, number>>());

  const [context, setContext] = useState("");
  const [prefilled, setPrefilled] = useState(false);
  const [meetingName, setMeetingName] = useState("");
  const [nameSaved, setNameSaved] = useState(false);
  const coach = useRef({ profession: "", about_me: "" });
  const userId = useRef<string | null>(null);
  const uploaded = useRef(new Map<string, string>());
  const [identifying, setIdentifying] = useState<ReadonlySet<string>>(() => new Set());
  const [error, setError] = useState<string | null>(null);
  const [broken, setBroken] = useState<BrokenCapture | null>(null);
  const [meetings, setMeetings] = useState<MeetingIndexEntry[]>([]);

  const [openId, setOpenId] = useState<string | null>(null);
  const openRef = useRef<string | null>(null);
  const [record, setRecord] = useState<MeetingRecord | null>(null);
  const [loadingId, setLoadingId] = useState<string | null>(null);

  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const reloadList = useCallback(() => {
    getMeetings().then(
      (list) => live.current && setMeetings(list),
      (err: unknown) => console.warn("[meetings] list reload failed:", err),
    );
  }, []);

  // --- mount: the list, the user and the coach profile ---------------------------------------------
  useEffect(() => {
    reloadList();
    void (async () => {
      try {
        const session = await getFreshSession();
        const id = session?.user.id ?? null;
        userId.current = id;
        if (!id) return;
        const profile = await loadCoachProfile(id);
        coach.current = { profession: profile.profession, about_me: profile.about_me };
        if (profile.last_meeting_role && live.current) {
          setContext(profile.last_meeting_role);
          setPrefilled(true);
        }
      } catch (err) {
        console.warn("[coach profile] prefill failed:", err);
      }
    })();
  }, [reloadList]);

  useEffect(() => reportMeetingState(phase), [phase]);
  useEffect(() => () => reportMeetingState("idle"), []);

  // --- the timer ------------------------------------------------------------------------------------
  useEffect(() => {
    if (phase !== "capturing") return;
    setElapsed(0);
    const timer = setInterval(() => setElapsed(Math.floor((Date.now() - startedAt) / 1000)), 1000);
    return () => clearInterval(timer);
  }, [phase, startedAt]);

  const clearSpeakers = () => {
    setDetected([]);
    setActiveSpeakers(new Set());
    setFirstSeen([]);
    setSpeakerNames({});
    typed.current = new Set();
  };

  // --- start ------------------------------------------------------------------------------------------
  const start = async () => {
    if (starting.current || phaseRef.current !== "idle") return;
    starting.current = true;
    setError(null);
    let mine: string | null = null;
    try {
      const session = await getFreshSession();
      await ensureCapturePermissions();
      mine = await startCapture(slot.current, { email: session?.user.email ?? "", token: session?.accessToken ?? "" });
      await verifyCapture(slot.current, mine);
      guesses.current = new Map();
      setMeetingName("");
      setNameSaved(false);
      setPrefilled(false);
      clearSpeakers();
      setBroken(null);
      setOpenId(null);
      openRef.current = null;
      setStartedAt(Date.now());
      setPhase("capturing");
    } catch (err) {
      await undoCapture(slot.current, mine);
      setError(errText(err, "Failed to start capture"));
    } finally {
      starting.current = false;
    }
  };

  // --- processing (after a stop, or of a broken capture's recording) ----------------------------------
  const processCapture = async (result: CaptureResult, names: Record<string, string>, chosenName: string) => {
    setPhase("transcribing");
    try {
      await processStoppedCapture(
        {
          capture: result,
          speakerNames: names,
          meetingName: chosenName,
          meetingContext: context,
          userId: userId.current,
          coach: { ...coach.current },
        },
        {
          session: getFreshSession,
          showError: (t) => live.current && setError(t),
          reloadList,
          uploaded: (local, hosted) => uploaded.current.set(local, hosted),
          identifying: (local, on) =>
            live.current &&
            setIdentifying((was) => {
              const next = new Set(was);
              if (on) next.add(local);
              else next.delete(local);
              return next;
            }),
        },
      );
    } finally {
      if (live.current) {
        clearSpeakers();
        setPhase("idle");
      }
    }
  };

  // --- stop ---------------------------------------------------------------------------------------------
  const stop = async () => {
    if (phaseRef.current !== "capturing" || stopping.current) return;
    stopping.current = true;
    setStoppingShown(true);
    setError(null);
    try {
      let result: CaptureResult;
      try {
        result = await stopCapture(slot.current, slot.current.id);
      } catch (err) {
        clearSpeakers();
        setPhase("idle");
        setError(errText(err, "Failed to stop capture"));
        return;
      }
      const names = { ...namesRef.current };
      const name = meetingName;
      setMeetingName("");
      await processCapture(result, names, name);
    } finally {
      stopping.current = false;
      setStoppingShown(false);
    }
  };

  // --- a capture that broke while it ran ---------------------------------------------------------------
  useBridgeEvent("capture-error", (e) => {
    if (phaseRef.current === "transcribing") return;
    const broke = takeCaptureError(slot.current, e.payload);
    if (!broke) return;
    const id = broke.capture_id;
    const names = { ...namesRef.current };
    const name = meetingName;
    setError(broke.message ?? "The capture stopped.");
    clearSpeakers();
    setPhase("idle");
    // the back end answers what was recorded up to the failure: offer to process it
    stopCapture(slot.current, id).then(
      (result) => {
        if (live.current && result && result.wav_path && result.duration_secs > 0) {
          setBroken({ result, speakerNames: names, meetingName: name });
        }
      },
      (err: unknown) => console.warn("[meeting] stop after capture error failed:", err),
    );
  });

  const processBroken = () => {
    if (!broken || phaseRef.current !== "idle") return;
    const b = broken;
    setBroken(null);
    setError(null);
    setMeetingName("");
    void processCapture(b.result, b.speakerNames, b.meetingName);
  };

  // --- live speakers and name guesses -----------------------------------------------------------------------
  useBridgeEvent("meeting-speakers", (e) => {
    if (phaseRef.current !== "capturing") return;
    const det = Array.isArray(e.payload?.detected) ? e.payload.detected : [];
    const act = Array.isArray(e.payload?.active) ? e.payload.active : [];
    setFirstSeen((seen) => {
      const fresh = det.filter((n) => !seen.includes(n));
      return fresh.length ? [...seen, ...fresh] : seen;
    });
    setDetected(det);
    setActiveSpeakers(new Set(act));
  });

  useBridgeEvent("meeting-transcript-chunk", (e) => {
    if (phaseRef.current !== "capturing") return;
    const speaker = e.payload?.speaker;
    const guess = guessName(e.payload?.text ?? "");
    if (typeof speaker !== "number" || !guess) return;
    const counts = guesses.current.get(speaker) ?? new Map<string, number>();
    counts.set(guess, (counts.get(guess) ?? 0) + 1);
    guesses.current.set(speaker, counts);
    const lead = leadingGuess(counts);
    const key = String(speaker);
    if (lead && !typed.current.has(key) && namesRef.current[key] !== lead) {
      setSpeakerNames({ ...namesRef.current, [key]: lead });
    }
  });

  const nameSpeaker = (speaker: number, name: string) => {
    const key = String(speaker);
    typed.current.add(key);
    setSpeakerNames({ ...namesRef.current, [key]: name });
  };

  // --- the meeting controls of the window --------------------------------------------------------------
  const handlers = useRef({ start, stop, open: (_id: string) => {} });
  handlers.current.start = start;
  handlers.current.stop = stop;

  // --- recap ---------------------------------------------------------------------------------------------
  const openRecap = useCallback(async (id: string) => {
    openRef.current = id;
    setOpenId(id);
    setRecord(null);
    setLoadingId(id);
    try {
      const r = await getMeeting(id);
      if (openRef.current === id && live.current) setRecord(r);
    } catch (err) {
      if (openRef.current === id && live.current) {
        setError(errText(err, "Failed to load recap"));
        openRef.current = null;
        setOpenId(null);
      }
    } finally {
      if (live.current) setLoadingId((l) => (l === id ? null : l));
    }
  }, []);
  handlers.current.open = (id: string) => {
    if (openRef.current !== id) void openRecap(id);
  };

  useEffect(
    () =>
      registerMeetingControls({
        start: () => {
          if (phaseRef.current === "idle") void handlers.current.start();
        },
        stop: () => {
          if (phaseRef.current === "capturing") void handlers.current.stop();
        },
        open: (id) => handlers.current.open(id),
      }),
    [],
  );

  const closeRecap = () => {
    openRef.current = null;
    setOpenId(null);
    setRecord(null);
  };

  const ensureMeetingUploaded = async (localId: string, rec: MeetingRecord): Promise<string | null> => {
    const known = uploaded.current.get(localId);
    if (known) return known;
    try {
      const session = await getFreshSession();
      const uid = session?.user.id;
      if (!session || !uid) {
        setError("Please sign in to sync this meeting");
        return null;
      }
      const found = await findUploadedMeetingId(uid, localId, { capturedAt: rec.timestamp, durationSecs: rec.duration_secs });
      if (found) {
        uploaded.current.set(localId, found);
        return found;
      }
      const id = await uploadMeeting(uid, meetingRow(localId, rec));
      if (!id) {
        setError("Failed to upload meeting — check your connection");
        return null;
      }
      uploaded.current.set(localId, id);
      await requestProcessing(id, { email: session.user.email ?? "", token: session.accessToken }).catch(() => undefined);
      return id;
    } catch (err) {
      console.error("[ensureMeetingUploaded]", err);
      setError("Failed to upload meeting");
      return null;
    }
  };

  const readRecord = async (id: string, fallback: string): Promise<MeetingRecord | null> => {
    try {
      return await getMeeting(id);
    } catch (err) {
      setError(errText(err, fallback));
      return null;
    }
  };

  const openOnSite = async (id: string, fallback: string) => {
    const rec = await readRecord(id, fallback);
    if (!rec) return;
    const hosted = await ensureMeetingUploaded(id, rec);
    if (!hosted) return;
    openExternal(`${SITE_URL}/meetings/${hosted}`).catch((err: unknown) => console.warn("[meeting] could not open the page:", err));
  };

  const alert = error ? (
    <div className="zdv-mt-alert" role="alert">
      <span>{error}</span>
      {broken && (
        <button type="button" className="zdv-pill" onClick={processBroken}>
          Process the recording
        </button>
      )}
      <button
        type="button"
        className="zdv-pill"
        onClick={() => {
          setError(null);
          setBroken(null);
        }}
      >
        Dismiss
      </button>
    </div>
  ) : null;

  const entry = useMemo(() => meetings.find((m) => m.meeting_id === openId), [meetings, openId]);

  // a change of view (live, a recap, the library) replaces the control that was pressed: the focus goes
  // to the new view's heading, while the screen is the one shown (the window's layer does it otherwise)
  const screen = useRef<HTMLDivElement>(null);
  const viewKey = phase === "capturing" ? "live" : openId ? `recap:${openId}` : "library";
  const shownView = useRef(viewKey);
  useEffect(() => {
    if (shownView.current === viewKey) return;
    shownView.current = viewKey;
    if (active) focusHeading(screen.current);
  }, [viewKey, active]);
  const view = (body: React.ReactNode) => (
    <div ref={screen} className="zdv-mt-screen">
      {body}
    </div>
  );

  if (phase === "capturing") {
    return view(
      <LiveView
        title={meetingName || "Recording a meeting"}
        elapsed={elapsed}
        onStop={() => void stop()}
        stopping={stoppingShown}
        alert={alert}
        context={context}
        prefilled={prefilled}
        onContextChange={(t) => {
          setContext(t);
          setPrefilled(false);
        }}
        nameSaved={nameSaved}
        onUseAsName={() => {
          const t = context.trim();
          if (!t) return;
          setMeetingName(t);
          setNameSaved(true);
          setTimeout(() => live.current && setNameSaved(false), NAME_SAVED_MS);
        }}
        onOpenCopilot={() => {
          invoke("open_meeting_copilot", {
            meetingContext: context,
            role: context,
            profession: coach.current.profession,
            aboutMe: coach.current.about_me,
          }).catch((err: unknown) => console.warn("[meeting] open copilot failed:", err));
        }}
        speakers={firstSeen.filter((n) => detected.includes(n))}
        active={activeSpeakers}
        names={speakerNames}
        onName={nameSpeaker}
      />,
    );
  }

  if (openId) {
    const id = openId;
    return view(
      <Recap
        key={id}
        meetingId={id}
        entry={entry}
        record={record}
        loading={loadingId === id}
        identifying={identifying.has(id)}
        alert={alert}
        onBack={closeRecap}
        onCopyAll={async () => {
          const rec = await readRecord(id, "Failed to copy meeting");
          if (!rec) return false;
          try {
            await navigator.clipboard.writeText(copyAllText(rec));
            return true;
          } catch (err) {
            console.warn("[meeting] copy failed:", err);
            return false;
          }
        }}
        onShare={() => void openOnSite(id, "Failed to share meeting")}
        onOpenInBrowser={() => void openOnSite(id, "Failed to open recap")}
        onOpenFile={() => {
          invoke("open_meeting_file", { meetingId: id }).catch((err: unknown) => setError(errText(err, "Failed to open file")));
        }}
        onRename={async (title) => {
          try {
            await invoke("rename_meeting", { meetingId: id, newTitle: title });
            setMeetings((list) => list.map((m) => (m.meeting_id === id ? { ...m, title } : m)));
            return true;
          } catch (err) {
            setError(errText(err, "Failed to rename meeting"));
            return false;
          }
        }}
        onDelete={() => {
          invoke("delete_meeting", { meetingId: id }).then(
            () => {
              if (openRef.current === id) closeRecap();
              reloadList();
            },
            (err: unknown) => setError(errText(err, "Failed to delete meeting")),
          );
        }}
        ensureUploaded={(rec) => ensureMeetingUploaded(id, rec)}
        askAgain={async (hosted) => {
          const session = await getFreshSession();
          if (!session) return false;
          await requestProcessing(hosted, { email: session.user.email ?? "", token: session.accessToken }).catch(() => undefined);
          return true;
        }}
      />,
    );
  }

  return view(
    <Library
      phase={phase}
      meetings={meetings}
      identifying={identifying}
      alert={alert}
      onRecord={() => void start()}
      onOpen={(id) => void openRecap(id)}
      onSeeAll={() =>
        openExternal(`${SITE_URL}/meetings`).catch((err: unknown) => console.warn("[meeting] could not open the page:", err))
      }
    />,
  );
}
