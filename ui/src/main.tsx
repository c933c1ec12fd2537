import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./theme/fonts.css";
import "./theme/theme.css";
import "./shell/shell.css";
import { themeStore } from "./theme/themeStore";
import { MainPage } from "./MainPage";

// the theme goes on before anything renders, so the first frame already has the right colours
void themeStore().apply();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <MainPage />
  </StrictMode>,
);
