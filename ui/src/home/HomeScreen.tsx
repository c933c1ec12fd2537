// The home screen: what is coming up, a quick way to record a meeting, and the recent activity of every
// module grouped by day.

import { useEffect, useMemo, useState } from "react";
import type { HistoryEntry } from "../Dictation/history";
import { CalendarCard } from "../google/CalendarCard";
import { useCalendar } from "../google/calendar";
import { requestMeetingOpen, requestMeetingStart, useMeetingState } from "../MeetingsTab/meetingRecorder";
import { getMeetings, type MeetingIndexEntry } from "../MeetingsTab/meetingsIndex";
import { KeyChip } from "../shell/controls/controls";
import { Icon, type IconName } from "../shell/controls/Icon";
import type { ViewId } from "../shell/views";
import { listInterviewSessions, type InterviewActivity } from "../TormickModule/sessions";
import { buildActivity, timeText, type ActivityItem, type ActivityKind } from "./activity";
import "./home.css";

export interface HomeProps {
  history: HistoryEntry[];
  hotkey: string;
  onNavigate: (view: ViewId) => void;
}

const KIND_ICON: Record<ActivityKind, IconName> = { meeting: "meetings", interview: "interviews", dictations: "dictation" };
const KIND_VIEW: Record<ActivityKind, ViewId> = { meeting: "belvane", interview: "tormick", dictations: "ovik" };

export default function HomeScreen({ history, hotkey, onNavigate }: HomeProps) {
  const recorder = useMeetingState();
  const idle = recorder.state === "idle";
  const [meetings, setMeetings] = useState<MeetingIndexEntry[]>([]);
  const [sessions, setSessions] = useState<InterviewActivity[]>([]);
  const calendar = useCalendar();

  // on opening, and each time a recording has been written up
  useEffect(() => {
    if (!idle) return;
    let live = true;
    getMeetings().then(
      (list) => live && setMeetings(list),
      (err: unknown) => console.warn("[home] get_meetings failed:", err),
    );
    listInterviewSessions().then(
      (list) => live && setSessions(list),
      () => live && setSessions([]),
    );
    return () => {
      live = false;
    };
  }, [idle]);

  const sections = useMemo(() => buildActivity(meetings, sessions, history, new Date()), [meetings, sessions, history]);

  const record = () => {
    requestMeetingStart();
    onNavigate("belvane");
  };

  const open = (item: ActivityItem) => {
    if (item.kind === "meeting" && item.id) requestMeetingOpen(item.id);
    onNavigate(KIND_VIEW[item.kind]);
  };

  return (
    <div className="zdv-home zdv-stagger">
      <div className="zdv-home-header">
        <h1>Coming up</h1>
        {idle && (
          <button type="button" className="zdv-pill zdv-record" onClick={record}>
            <span className="zdv-record-dot" aria-hidden="true" />
            Record meeting
          </button>
        )}
      </div>
      <CalendarCard calendar={calendar} canRecord={idle} onRecord={record} />
      {sections.length === 0 ? (
        <p className="zdv-home-empty">
          Nothing here yet. Hold <KeyChip shortcut={hotkey} /> in any app to dictate, or record a meeting, and it will show
          up on this page.
        </p>
      ) : (
        <div className="zdv-home-activity">
          {sections.map((section) => (
            <section key={section.label} className="zdv-home-day" aria-label={section.label}>
              <h2 className="zdv-home-day-label">{section.label}</h2>
              {section.items.map((item) => (
                <button key={item.key} type="button" className="zdv-row" onClick={() => open(item)}>
                  <span className="zdv-tile">
                    <Icon name={KIND_ICON[item.kind]} size={16} />
                  </span>
                  <span className="zdv-row-text">
                    <span className="zdv-row-title">{item.title}</span>
                    <span className="zdv-row-detail">{item.detail}</span>
                  </span>
                  <span className="zdv-row-time">{timeText(item.at)}</span>
                </button>
              ))}
            </section>
          ))}
        </div>
      )}
    </div>
  );
}
