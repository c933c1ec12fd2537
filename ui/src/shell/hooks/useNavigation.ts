// Which view the main window shows, the feature screens visited so far (they stay mounted), the settings
// section to open at, and the two ways in from outside the page: the tray's entries and a spoken route.
// Once the tray's event is followed, the native side is told the page is ready.

import { useCallback, useEffect, useState } from "react";
import { VOICE_ROUTE_EVENT } from "../../Dictation/pipeline";
import { isInShell, ready } from "../../lib/bridge";
import { useBridgeEvent } from "../../lib/useBridgeEvent";
import { focusWindow, showWindow, unminimizeWindow } from "../../lib/window";
import type { SettingsSection } from "../../settings/SettingsScreen";
import { isFeatureView, isViewId, TRAY_TARGETS, type FeatureView, type ViewId } from "../views";

export interface Navigation {
  view: ViewId;
  visited: ReadonlySet<FeatureView>;
  settingsSection: SettingsSection;
  navigate: (next: ViewId) => void;
  /** Opens the settings at the dictation section. */
  openDictationKeySettings: () => void;
}

export function useNavigation(): Navigation {
  const [view, setView] = useState<ViewId>("home");
  const [visited, setVisited] = useState<ReadonlySet<FeatureView>>(() => new Set());
  const [settingsSection, setSettingsSection] = useState<SettingsSection>(null);

  const navigate = useCallback((next: ViewId) => {
    if (next === "settings") setSettingsSection(null);
    setView(next);
    if (isFeatureView(next)) setVisited((prev) => (prev.has(next) ? prev : new Set(prev).add(next)));
  }, []);

  const openDictationKeySettings = useCallback(() => {
    setSettingsSection("dictation");
    setView("settings");
  }, []);

  useBridgeEvent("tray-navigate", (e) => {
    if (isViewId(e.payload) && TRAY_TARGETS.includes(e.payload)) navigate(e.payload);
  });
  // Ready once the first render's subscriptions are posted (this effect runs after theirs): the native
  // side handles a page's messages in the order they were posted, so they are in place there before the
  // ready message, and waiting for their answers would only hold the queued events back.
  useEffect(() => void ready(), []);

  useEffect(() => {
    const onVoiceRoute = (e: Event) => {
      const target = (e as CustomEvent<unknown>).detail;
      if (!isViewId(target)) return;
      navigate(target);
      if (!isInShell()) return;
      const quiet = () => {};
      showWindow().catch(quiet);
      focusWindow().catch(quiet);
      unminimizeWindow().catch(quiet);
    };
    window.addEventListener(VOICE_ROUTE_EVENT, onVoiceRoute);
    return () => window.removeEventListener(VOICE_ROUTE_EVENT, onVoiceRoute);
  }, [navigate]);

  return { view, visited, settingsSection, navigate, openDictationKeySettings };
}
