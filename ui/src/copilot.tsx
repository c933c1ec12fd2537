import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./theme/fonts.css";
import { CopilotApp } from "./copilot/CopilotApp";

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <CopilotApp />
  </StrictMode>,
);
