// The back end could not read the settings file: it kept the file aside and uses the defaults. Followed
// from the first render on (the word comes while the page may still show its loading layout), so the
// notice stands until the user dismisses it, whichever layout is shown.

import { useCallback, useState } from "react";
import { useBridgeEvent } from "../../lib/useBridgeEvent";

export interface SettingsUnreadable {
  /** Where the old file was kept; null when it could not be kept. */
  keptAs?: string | null;
}

export function settingsNoticeText(keptAs: string | null | undefined): string {
  return typeof keptAs === "string" && keptAs !== ""
    ? `The settings file could not be read. The old one was kept as ${keptAs}. Default settings are in use.`
    : "The settings file could not be read, nor kept aside. Default settings are in use.";
}

export function useSettingsNotice(): { notice: string | null; dismiss: () => void } {
  const [notice, setNotice] = useState<string | null>(null);
  useBridgeEvent("settings-unreadable", (e) => setNotice(settingsNoticeText(e.payload?.keptAs)));
  const dismiss = useCallback(() => setNotice(null), []);
  return { notice, dismiss };
}
