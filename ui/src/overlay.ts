import "./theme/fonts.css";
import "./theme/theme.css";
import { followAnnouncedTheme, themeStore } from "./theme/themeStore";
import { mountOverlay } from "./overlay/overlayPage";

void themeStore().apply();
void followAnnouncedTheme().catch((err: unknown) => console.warn("[theme] could not follow theme changes:", err));

mountOverlay(document.getElementById("root")!);
