// The root of the main window's page: decides what the window shows (start-up error, loading, sign-in,
// onboarding or the workspace), keeps the view state and the dictation preferences the pipeline reads,
// and hosts the screens.

import { lazy, Suspense, useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import AccountView from "../auth/AccountView";
import Activation, { type ActivationHandle } from "../auth/Activation";
import { keepSessionFresh, signOut, startAuthSession, type AuthUser } from "../auth/session";
import { SignInFooter } from "../auth/SignInFooter";
import type { HistoryEntry } from "../Dictation/history";
import {
  startDictationPipeline,
  VOICE_ROUTE_EVENT,
  type DictationMessage,
  type PipelineState,
  type ProcessingOptions,
} from "../Dictation/pipeline";
import { DictationStatusBar } from "../home/DictationStatusBar";
import HomeScreen from "../home/HomeScreen";
import { todaysDictations } from "../home/activity";
import { invoke, isInShell, ready } from "../lib/bridge";
import { defaultDictationHotkey } from "../lib/platform";
import { updateSettings } from "../lib/settings";
import { useBridgeEvent } from "../lib/useBridgeEvent";
import { appVersion as queryAppVersion, focusWindow, showWindow, unminimizeWindow } from "../lib/window";
import OnboardingWizard from "../onboarding/OnboardingWizard";
import SettingsScreen, { type DictationPreferences, type SettingsSection } from "../settings/SettingsScreen";
import { pushVocabulary } from "../settings/vocabularyPush";
import { UpdateDialog } from "../updater/UpdateDialog";
import { loadAccountRecord, type AccountRecord } from "./accountRecord";
import { Spinner } from "./controls/controls";
import { CredentialBanner } from "./CredentialBanner";
import { DictationMessageBar } from "./DictationMessageBar";
import { readSidebarCollapsed, Sidebar, writeSidebarCollapsed } from "./Sidebar";
import { TitleBar } from "./TitleBar";
import { ViewLayer } from "./ViewLayer";
import { FEATURE_VIEWS, isFeatureView, isViewId, TRAY_TARGETS, VIEWS, type FeatureView, type ViewId } from "./views";

// feature screens load on first use, each as a chunk of its own
const Dictation = lazy(() => import("../Dictation/Dictation"));
const MeetingsTab = lazy(() => import("../MeetingsTab/MeetingsTab"));
const Insights = lazy(() => import("../Insights/Insights"));
const TormickModule = lazy(() => import("../TormickModule/TormickModule"));

const VOCABULARY_PUSH_DELAY_MS = 2000;

export const DEFAULT_PREFERENCES: DictationPreferences = {
  translate_to_en: false,
  processing_enabled: false,
  custom_vocabulary: [],
  voice_commands_enabled: false,
  keep_audio: false,
};

interface StartupPreferences {
  onboarding_complete?: boolean;
  onboarding_skipped?: boolean;
  translate_to_en?: boolean;
  processing_enabled?: boolean;
  custom_vocabulary?: unknown;
  voice_commands_enabled?: boolean;
  keep_audio?: boolean;
}

/** The dictation preferences a start-up answer carries (only values of the right kind). */
export function preferencesFrom(p: StartupPreferences, base: DictationPreferences): DictationPreferences {
  const next = { ...base };
  for (const key of ["translate_to_en", "processing_enabled", "voice_commands_enabled", "keep_audio"] as const) {
    const v = p[key];
    if (typeof v === "boolean") next[key] = v;
  }
  if (Array.isArray(p.custom_vocabulary)) {
    next.custom_vocabulary = p.custom_vocabulary.filter((w): w is string => typeof w === "string");
  }
  return next;
}

/** Stores one key of the settings record (through the settings client, so no other change is lost). */
async function savePreference(key: keyof DictationPreferences, value: unknown): Promise<void> {
  await updateSettings({ [key]: value });
}

export interface AppRootProps {
  /** Starts the page over (the error screen's and the credential banner's "Try again"). */
  reload?: () => void;
}

export function AppRoot({ reload = () => location.reload() }: AppRootProps) {
  const [user, setUser] = useState<AuthUser | null>(null);
  const [restoring, setRestoring] = useState(true);
  const [view, setView] = useState<ViewId>("home");
  const [visited, setVisited] = useState<ReadonlySet<FeatureView>>(() => new Set());
  const [startupError, setStartupError] = useState("");
  const [onboarded, setOnboarded] = useState<boolean | null>(null);
  const [sidebarCollapsed, setSidebarCollapsed] = useState(readSidebarCollapsed);
  const [pipelineState, setPipelineState] = useState<PipelineState>("idle");
  const [transcriptCount, setTranscriptCount] = useState(0);
  const [history, setHistory] = useState<HistoryEntry[]>([]);
  const [lastPasteSucceeded, setLastPasteSucceeded] = useState(false);
  const [dictationMessage, setDictationMessage] = useState<DictationMessage | null>(null);
  const [hotkey, setHotkey] = useState(defaultDictationHotkey);
  const [credentialBanner, setCredentialBanner] = useState("");
  const [appVersion, setAppVersion] = useState("");
  const [preferences, setPreferences] = useState(DEFAULT_PREFERENCES);
  const [preferencesKnown, setPreferencesKnown] = useState(false);
  const [settingsSection, setSettingsSection] = useState<SettingsSection>(null);
  const [account, setAccount] = useState<{ userId: string; record: AccountRecord | null } | null>(null);

  // live copies the pipeline and timers read at the moment of use
  const preferencesRef = useRef(DEFAULT_PREFERENCES);
  const userRef = useRef<AuthUser | null>(null);
  userRef.current = user;
  const vocabularyTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const reconciledFor = useRef<string | null>(null);
  const activation = useRef<ActivationHandle>(null);

  const navigate = useCallback((next: ViewId) => {
    if (next === "settings") setSettingsSection(null);
    setView(next);
    if (isFeatureView(next)) setVisited((prev) => (prev.has(next) ? prev : new Set(prev).add(next)));
  }, []);

  const openDictationKeySettings = useCallback(() => {
    setSettingsSection("dictation");
    setView("settings");
  }, []);

  // --- start -------------------------------------------------------------------------------------

  useBridgeEvent<unknown>(
    "tray-navigate",
    (e) => {
      if (isViewId(e.payload) && TRAY_TARGETS.includes(e.payload)) navigate(e.payload);
    },
    () => void ready(),
  );

  useEffect(() => {
    if (!isInShell()) {
      setAppVersion("preview");
      return;
    }
    let live = true;
    queryAppVersion().then(
      (v) => live && setAppVersion(typeof v === "string" && v ? v : "preview"),
      () => live && setAppVersion("preview"),
    );
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    let live = true;
    if (!isInShell()) {
      // a plain browser: nothing to read, start as a first run
      setOnboarded(false);
      setPreferencesKnown(true);
      return;
    }
    (invoke("load_startup_preferences") as Promise<StartupPreferences>).then(
      (p) => {
        if (!live) return;
        setOnboarded(p?.onboarding_complete === true || p?.onboarding_skipped === true);
        preferencesRef.current = preferencesFrom(p ?? {}, preferencesRef.current);
        setPreferences(preferencesRef.current);
        setPreferencesKnown(true);
      },
      (err: unknown) => live && setStartupError(String(err)),
    );
    return () => {
      live = false;
    };
  }, []);

  useEffect(
    () =>
      startAuthSession({
        onUser: setUser,
        onRestored: () => setRestoring(false),
        onCredentialProblem: setCredentialBanner,
      }),
    [],
  );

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

  // --- while signed in ---------------------------------------------------------------------------

  const userId = user?.id ?? null;

  useEffect(() => {
    if (!userId) return;
    return keepSessionFresh();
  }, [userId]);

  useEffect(() => {
    if (!userId) return;
    let live = true;
    if (isInShell()) {
      invoke("get_hotkey").then(
        (key) => live && typeof key === "string" && setHotkey(key),
        (err: unknown) => console.error("[hotkey] get_hotkey failed:", err),
      );
    }
    loadAccountRecord(userId).then((record) => live && setAccount({ userId, record }));
    return () => {
      live = false;
    };
  }, [userId]);

  useEffect(() => {
    setLastPasteSucceeded(false);
    if (!userId || !isInShell()) return;
    let stop: (() => void) | undefined;
    try {
      stop = startDictationPipeline({
        onStateChange: (state) => {
          setPipelineState(state);
          if (state === "recording") {
            setDictationMessage(null);
            setLastPasteSucceeded(false);
          }
        },
        onTranscript: () => setTranscriptCount((n) => n + 1),
        onPasteSucceeded: () => setLastPasteSucceeded(true),
        onMessage: setDictationMessage,
        getProcessingOptions: (): ProcessingOptions => {
          const p = preferencesRef.current;
          return {
            style: p.processing_enabled ? "professional" : "spoken",
            translateToEn: p.translate_to_en,
            customVocabulary: p.custom_vocabulary,
            voiceCommands: p.voice_commands_enabled,
            keepAudio: p.keep_audio,
          };
        },
      });
    } catch (err) {
      console.warn("[pipeline] not started:", err instanceof Error ? err.message : err);
    }
    return () => stop?.();
  }, [userId]);

  useEffect(() => {
    if (!userId || !isInShell()) return;
    let live = true;
    invoke("get_history").then(
      (list) => live && setHistory(Array.isArray(list) ? (list as HistoryEntry[]) : []),
      (err: unknown) => {
        console.warn("[history] get_history failed:", err);
        if (live) setHistory([]);
      },
    );
    return () => {
      live = false;
    };
  }, [userId, transcriptCount]);

  useEffect(() => {
    if (userId) return;
    if (vocabularyTimer.current) clearTimeout(vocabularyTimer.current);
    vocabularyTimer.current = null;
  }, [userId]);

  useEffect(() => () => {
    if (vocabularyTimer.current) clearTimeout(vocabularyTimer.current);
  }, []);

  // --- preferences -------------------------------------------------------------------------------

  const setPreference = useCallback(
    <K extends keyof DictationPreferences>(key: K, value: DictationPreferences[K]) => {
      preferencesRef.current = { ...preferencesRef.current, [key]: value };
      setPreferences(preferencesRef.current);
      savePreference(key, value).catch((err: unknown) => console.error(`[prefs] could not save ${key}:`, err));
    },
    [],
  );

  const changePreference = useCallback(
    <K extends keyof DictationPreferences>(key: K, value: DictationPreferences[K]) => {
      setPreference(key, value);
      if (key !== "custom_vocabulary") return;
      if (vocabularyTimer.current) clearTimeout(vocabularyTimer.current);
      vocabularyTimer.current = setTimeout(() => {
        vocabularyTimer.current = null;
        if (!userRef.current) return;
        pushVocabulary(preferencesRef.current.custom_vocabulary).catch((err: unknown) =>
          console.warn("[vocabSync] push failed:", err),
        );
      }, VOCABULARY_PUSH_DELAY_MS);
    },
    [setPreference],
  );

  // once per user: adopt the account's vocabulary into an empty local list, or push the local one
  useEffect(() => {
    if (!userId || !preferencesKnown || account?.userId !== userId) return;
    if (reconciledFor.current === userId) return;
    reconciledFor.current = userId;
    const local = preferencesRef.current.custom_vocabulary;
    const remote = account.record?.custom_vocabulary ?? [];
    if (local.length === 0 && remote.length > 0) {
      setPreference("custom_vocabulary", remote);
    } else if (local.length > 0) {
      pushVocabulary(local).catch((err: unknown) => console.warn("[vocabSync] login push failed:", err));
    }
  }, [userId, preferencesKnown, account, setPreference]);

  const changeHotkey = useCallback((key: string) => {
    setHotkey(key);
    invoke("set_hotkey", { key }).catch((err: unknown) => console.error("[hotkey] set_hotkey failed:", err));
  }, []);

  const toggleSidebar = useCallback(() => {
    setSidebarCollapsed((was) => {
      writeSidebarCollapsed(!was);
      return !was;
    });
  }, []);

  // --- layouts -----------------------------------------------------------------------------------

  if (startupError) {
    return (
      <div className="zdv-app is-error">
        <p role="alert">{startupError}</p>
        <button type="button" className="zdv-pill" onClick={reload}>
          Try again
        </button>
      </div>
    );
  }

  if (onboarded === null || restoring) {
    return (
      <div className="zdv-app is-loading">
        <Spinner />
        <UpdateDialog />
      </div>
    );
  }

  if (!user) {
    return (
      <div className="zdv-app is-signin">
        <TitleBar form="full" />
        <CredentialBanner text={credentialBanner} reload={reload} />
        <UpdateDialog />
        <main className="zdv-signin-main">
          <Activation
            ref={activation}
            onAuthenticated={(u) => {
              setUser(u);
              setView("home");
            }}
          />
        </main>
        <SignInFooter appVersion={appVersion} onResetPassword={() => activation.current?.setResetMode()} />
      </div>
    );
  }

  if (!onboarded) {
    return (
      <div className="zdv-app is-onboarding">
        <TitleBar form="full" />
        <UpdateDialog />
        <CredentialBanner text={credentialBanner} reload={reload} />
        <main className="zdv-onboarding-main">
          <OnboardingWizard
            user={user}
            initialHotkey={hotkey}
            onDone={(key, notice) => {
              setHotkey(key);
              setOnboarded(true);
              // a refused dictation key: say so where the workspace shows dictation messages
              if (notice) setDictationMessage({ text: notice, level: "warning", action: "permissions" });
            }}
          />
        </main>
      </div>
    );
  }

  const email = user.email ?? "";
  const renderFeature = (v: FeatureView): ReactNode => {
    switch (v) {
      case "ovik":
        return (
          <Dictation
            lastPasteSucceeded={lastPasteSucceeded}
            onClearLastPaste={() => setLastPasteSucceeded(false)}
            history={history}
            pipelineState={pipelineState}
            hotkey={hotkey}
            email={email}
            processingEnabled={preferences.processing_enabled}
            onProcessingEnabledChange={(on) => changePreference("processing_enabled", on)}
            translateToEn={preferences.translate_to_en}
            onTranslateToEnChange={(on) => changePreference("translate_to_en", on)}
            onChangeKey={openDictationKeySettings}
          />
        );
      case "belvane":
        return <MeetingsTab email={email} active={view === "belvane"} />;
      case "vandu":
        return <Insights history={history} active={view === "vandu"} />;
      case "tormick":
        return <TormickModule email={email} userId={user.id} active={view === "tormick"} />;
    }
  };

  const renderWorkspace = (): ReactNode => {
    switch (view) {
      case "home":
        return <HomeScreen history={history} hotkey={hotkey} onNavigate={navigate} />;
      case "settings":
        return (
          <SettingsScreen
            hotkey={hotkey}
            onHotkeyChange={changeHotkey}
            preferences={preferences}
            onPreferenceChange={changePreference}
            appVersion={appVersion}
            section={settingsSection}
            onRestartOnboarding={() => setOnboarded(false)}
          />
        );
      case "account":
        return account?.userId === user.id ? (
          <AccountView
            user={user}
            onSignOut={() => {
              signOut();
              navigate("home");
            }}
          />
        ) : null;
      default:
        return null;
    }
  };

  const workspaceCurrent = !isFeatureView(view);
  return (
    <div className="zdv-app is-workspace">
      <TitleBar form="bare" sidebarCollapsed={sidebarCollapsed} onToggleSidebar={toggleSidebar} />
      <CredentialBanner text={credentialBanner} reload={reload} />
      <UpdateDialog />
      <DictationMessageBar
        message={dictationMessage}
        onOpenSettings={() => {
          navigate("settings");
          setDictationMessage(null);
        }}
        onDismiss={() => setDictationMessage(null)}
      />
      <div className="zdv-workspace-row">
        <Sidebar collapsed={sidebarCollapsed} view={view} user={user} onNavigate={navigate} />
        <div className="zdv-view-column">
          <div className="zdv-main-area">
            {FEATURE_VIEWS.filter((v) => visited.has(v)).map((v) => (
              <ViewLayer key={v} label={VIEWS[v].layer} active={view === v}>
                <Suspense fallback={<div className="zdv-layer-loading" />}>{renderFeature(v)}</Suspense>
              </ViewLayer>
            ))}
            <ViewLayer label="Workspace" active={workspaceCurrent}>
              {workspaceCurrent && (
                <div key={view} className="zdv-workspace-content">
                  {renderWorkspace()}
                </div>
              )}
            </ViewLayer>
          </div>
          <DictationStatusBar
            visible={view === "ovik"}
            pipelineState={pipelineState}
            hotkey={hotkey}
            todayCount={todaysDictations(history, new Date())}
            onOpenDictation={() => navigate("ovik")}
          />
        </div>
      </div>
    </div>
  );
}
