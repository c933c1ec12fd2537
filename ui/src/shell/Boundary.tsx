// What a screen or a window's page shows when drawing it failed: one sentence and a way on, instead of
// an empty window. Every screen of the main window and each window's page sits inside one; the failure
// is logged once with the part's name.

import { Component, createRef, type ErrorInfo, type ReactNode } from "react";
import { invoke } from "../lib/bridge";
import { focusIsLost } from "./controls/focus";
import "./boundary.css";

/** A line for the page's log: the console, and debug.log through the main window's log command. */
export function logToBackEnd(line: string): void {
  console.warn(line);
  invoke("frontend_log", { message: line }).catch(() => undefined);
}

export interface BoundaryProps {
  /** The part, as the log line names it ("home", "settings", "the main window", …). */
  name: string;
  /** "screen": a screen inside the window; "window": the window's whole page. */
  kind?: "screen" | "window";
  /** Shows "Back to Home" (left out on Home itself). */
  onHome?: () => void;
  /** Starts the page over. */
  reload?: () => void;
  /** Tries again when this changes (a hidden screen becoming the current one). */
  resetKey?: unknown;
  /** Where the failure is logged; pages other than the main window log to their console only. */
  log?: (line: string) => void;
  children: ReactNode;
}

interface State {
  failed: boolean;
}

function describe(error: unknown): string {
  const text = error instanceof Error ? error.message : String(error);
  return text.length > 300 ? `${text.slice(0, 300)}…` : text;
}

export class Boundary extends Component<BoundaryProps, State> {
  override state: State = { failed: false };
  private heading = createRef<HTMLHeadingElement>();

  static getDerivedStateFromError(): State {
    return { failed: true };
  }

  override componentDidCatch(error: unknown, info: ErrorInfo): void {
    const where = (info.componentStack ?? "").trim().split("\n")[0]?.trim() ?? "";
    const line = `[ui] the ${this.props.name} ${this.props.kind ?? "screen"} could not be shown: ${describe(error)}${where ? ` (${where})` : ""}`;
    (this.props.log ?? logToBackEnd)(line);
  }

  override componentDidMount(): void {
    this.takeLostFocus();
  }

  override componentDidUpdate(before: BoundaryProps, was: State): void {
    if (this.state.failed && before.resetKey !== this.props.resetKey) this.setState({ failed: false });
    else if (this.state.failed && !was.failed) this.takeLostFocus();
  }

  // the failed screen took the control that had the focus with it (the row that opened it): its sentence
  // takes the focus rather than the page
  private takeLostFocus(): void {
    if (this.state.failed && focusIsLost()) this.heading.current?.focus();
  }

  override render(): ReactNode {
    if (!this.state.failed) return this.props.children;
    const { kind = "screen", onHome, reload = () => location.reload() } = this.props;
    const box = (
      <div className={`zdv-boundary is-${kind}`} role="alert">
        <h1 ref={this.heading} className="zdv-boundary-text" tabIndex={-1}>
          {kind === "window" ? "This window could not be shown." : "This screen could not be shown."}
        </h1>
        <div className="zdv-boundary-actions">
          {onHome && (
            <button type="button" className="zdv-pill" onClick={onHome}>
              Back to Home
            </button>
          )}
          <button type="button" className="zdv-pill" onClick={reload}>
            Reload
          </button>
        </div>
      </div>
    );
    // in place of a whole page, it is the page's main landmark
    return kind === "window" ? <main>{box}</main> : box;
  }
}
