// The line under the sign-in screen: help, password reset, support, closing the window and the version.
import { openLink } from "../lib/openExternal";
import { HELP_URL, SUPPORT_EMAIL } from "../lib/site";
import { closeWindow } from "../lib/window";

const log = (err: unknown) => console.error(err);

export interface SignInFooterProps {
  appVersion: string;
  /** Switches the sign-in screen to its reset step. */
  onResetPassword?: () => void;
}

export function SignInFooter({ appVersion, onResetPassword }: SignInFooterProps) {
  return (
    <footer className="zdv-signin-footer">
      <nav className="zdv-signin-links" aria-label="Help">
        <button type="button" className="zdv-link" onClick={() => void openLink(HELP_URL)}>
          Help
        </button>
        <button type="button" className="zdv-link" onClick={() => onResetPassword?.()}>
          Reset password
        </button>
        <button
          type="button"
          className="zdv-link"
          onClick={() => void openLink(`mailto:${SUPPORT_EMAIL}`)}
        >
          Support
        </button>
        {/* a close request: hidden where a tray brings it back, else the program quits (nothing would show) */}
        <button type="button" className="zdv-link" onClick={() => void closeWindow().catch(log)}>
          Close window
        </button>
      </nav>
      <span className="zdv-signin-version">{appVersion ? `Version ${appVersion}` : "Preview"}</span>
    </footer>
  );
}
