import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./theme/fonts.css";
import "./theme/theme.css";
import { followAnnouncedTheme, themeStore } from "./theme/themeStore";
import { CopilotApp } from "./copilot/CopilotApp";

void themeStore().apply();
void followAnnouncedTheme().catch((err: unknown) => console.warn("[theme] could not follow theme changes:", err));

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <CopilotApp />
  </StrictMode>,
);
