import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./theme/fonts.css";
import "./theme/theme.css";
import { followAnnouncedTheme, themeStore } from "./theme/themeStore";
import { CopilotApp } from "./copilot/CopilotApp";
import { Boundary } from "./shell/Boundary";
import { keepFieldRingsInSight } from "./shell/controls/focus";

void themeStore().apply();
keepFieldRingsInSight();
void followAnnouncedTheme().catch((err: unknown) => console.warn("[theme] could not follow theme changes:", err));

// The boundary logs what it catches (to the console: this window may not write the log); React's own
// report of it would only repeat that.
createRoot(document.getElementById("root")!, { onCaughtError: () => undefined }).render(
  <StrictMode>
    <Boundary name="copilot" kind="window" log={(line) => console.warn(line)}>
      <CopilotApp />
    </Boundary>
  </StrictMode>,
);
