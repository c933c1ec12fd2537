// Home's calendar card: today's date, and beside it the calendar's state or its next events, with a
// one-click recording of the meeting that is on now or next. The labels are worked out from the time
// at which the card is drawn.

import { useEffect, useRef } from "react";
import { focusIsLost, tabbables } from "../shell/controls/focus";
import { HoldButton } from "../shell/controls/HoldButton";
import { Icon } from "../shell/controls/Icon";
import { useTooltip } from "../shell/controls/tooltip";
import { recordRow, rowLabel, SHOWN_COUNT, timeColumn, type Calendar } from "./calendar";
import "./calendar.css";

export interface CalendarCardProps {
  calendar: Calendar;
  /** A recording may start now (the meeting recorder is idle). */
  canRecord: boolean;
  onRecord: () => void;
}

function DateTile({ now }: { now: Date }) {
  return (
    <div className="zdv-calendar-date">
      <span className="zdv-calendar-day">{now.getDate()}</span>
      <span className="zdv-calendar-date-words">
        <span>{now.toLocaleDateString("en-US", { month: "long" })}</span>
        <span>{now.toLocaleDateString("en-US", { weekday: "short" })}</span>
      </span>
    </div>
  );
}

function ErrorLine({ text }: { text: string | null }) {
  return text ? (
    <p role="alert" className="zdv-calendar-error">
      {text}
    </p>
  ) : null;
}

function Panel({ calendar, canRecord, onRecord, now }: CalendarCardProps & { now: Date }) {
  const { connected, events, loading, connecting, error } = calendar;
  const tip = useTooltip();

  if (connected === null || (connected && loading && events.length === 0)) {
    return <p className="zdv-calendar-line">Checking your calendar…</p>;
  }

  if (!connected) {
    return (
      <>
        <div className="zdv-calendar-head">
          <Icon name="calendar" size={16} />
          <span className="zdv-calendar-title">No calendar connected</span>
        </div>
        <p className="zdv-calendar-line">Connect Google Calendar to see your meetings here and record them in one click.</p>
        <ErrorLine text={error} />
        <HoldButton className="zdv-pill zdv-calendar-connect" busy={connecting} onClick={() => calendar.connect()}>
          {connecting ? "Waiting for the browser…" : "Connect Google Calendar"}
        </HoldButton>
      </>
    );
  }

  if (events.length === 0) {
    return (
      <>
        <span className="zdv-calendar-title">Nothing coming up</span>
        <p className="zdv-calendar-line">Your calendar is clear.</p>
        <ErrorLine text={error} />
      </>
    );
  }

  const shown = events.slice(0, SHOWN_COUNT);
  const recordAt = recordRow(shown, now, canRecord);
  return (
    <>
      <ul className="zdv-calendar-events">
        {shown.map((item, i) => (
          <li key={item.id || i} className="zdv-calendar-event">
            <span className="zdv-calendar-time">{timeColumn(item)}</span>
            <span className="zdv-calendar-text">
              <span className="zdv-calendar-event-title" title={tip(item.title)}>
                {item.title}
              </span>
              <span className="zdv-calendar-label">{rowLabel(item, now)}</span>
            </span>
            {i === recordAt && (
              <button type="button" className="zdv-pill zdv-calendar-record" aria-label={`Record ${item.title}`} onClick={onRecord}>
                <span className="zdv-record-dot" aria-hidden="true" />
                Record
              </button>
            )}
          </li>
        ))}
      </ul>
      <div className="zdv-calendar-foot">
        <button type="button" className="zdv-calendar-disconnect" onClick={calendar.disconnect}>
          Disconnect calendar
        </button>
      </div>
    </>
  );
}

/** Which of the panel's contents is shown (the focus follows a change of it). */
function panelMode({ connected, loading, connecting, events }: Calendar): string {
  if (connected === null || (connected && loading && events.length === 0)) return "checking";
  if (!connected) return connecting ? "connecting" : "connect";
  return events.length ? "events" : "empty";
}

export function CalendarCard(props: CalendarCardProps) {
  const now = new Date();
  const section = useRef<HTMLElement>(null);

  // Connecting and disconnecting replace the button that was pressed: the focus goes to the first
  // control now in the panel, else to the card.
  const mode = panelMode(props.calendar);
  const lastMode = useRef(mode);
  useEffect(() => {
    if (lastMode.current === mode) return;
    lastMode.current = mode;
    const card = section.current;
    if (!card || !focusIsLost() || mode === "checking" || mode === "connecting") return;
    (tabbables(card)[0] ?? card).focus({ preventScroll: true });
  }, [mode]);

  return (
    <section ref={section} className="zdv-calendar" aria-label="Calendar" tabIndex={-1}>
      <DateTile now={now} />
      <div className={`zdv-calendar-panel${props.calendar.connected === false ? " is-dashed" : ""}`}>
        <Panel {...props} now={now} />
      </div>
    </section>
  );
}
