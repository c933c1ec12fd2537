import { StrictMode } from "react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import "./theme/fonts.css";
import "./theme/theme.css";
import "./shell/shell.css";
import { themeStore } from "./theme/themeStore";
import { MainPage } from "./MainPage";
import { keepFieldRingsInSight } from "./shell/controls/focus";

// the theme goes on before anything renders, so the first frame already has the right colours
void themeStore().apply();
keepFieldRingsInSight();

// The first render runs now, with the script, not as a task of its own after it: its effects post the
// subscriptions and the ready message at once, instead of after whatever the engine does in between.
// The page's boundaries log what they catch; React's own report of it would only repeat that.
const root = createRoot(document.getElementById("root")!, { onCaughtError: () => undefined });
flushSync(() =>
  root.render(
    <StrictMode>
      <MainPage />
    </StrictMode>,
  ),
);
