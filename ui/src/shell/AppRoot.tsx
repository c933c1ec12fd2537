// The root of the main window's page: decides what the window shows (start-up error, loading, sign-in,
// onboarding or the workspace) and hosts the screens. What it keeps lives in hooks by concern (./hooks/):
// the start-up record, the signed-in user, the dictation pipeline, the preferences with the vocabulary
// sync, the history and the navigation. The Dictation screen reads its part through DictationContext.

import { lazy, Suspense, useCallback, useMemo, useRef, useState, type ReactNode } from "react";
import AccountView from "../auth/AccountView";
import Activation, { type ActivationHandle } from "../auth/Activation";
import { signOut } from "../auth/session";
import { SignInFooter } from "../auth/SignInFooter";
import { DictationContext, type DictationContextValue } from "../Dictation/DictationContext";
import { DictationStatusBar } from "../home/DictationStatusBar";
import HomeScreen from "../home/HomeScreen";
import { todaysDictations } from "../home/activity";
import OnboardingWizard from "../onboarding/OnboardingWizard";
import SettingsScreen from "../settings/SettingsScreen";
import { UpdateDialog } from "../updater/UpdateDialog";
import { Boundary } from "./Boundary";
import { Spinner } from "./controls/controls";
import { CredentialBanner } from "./CredentialBanner";
import { DictationMessageBar } from "./DictationMessageBar";
import { LinkNotice } from "./LinkNotice";
import { SettingsNotice } from "./SettingsNotice";
import { useAppVersion } from "./hooks/useAppVersion";
import { useDictationPipeline } from "./hooks/useDictationPipeline";
import { useHistory } from "./hooks/useHistory";
import { useNavigation } from "./hooks/useNavigation";
import { usePreferences } from "./hooks/usePreferences";
import { useSignedInUser } from "./hooks/useSignedInUser";
import { useSettingsNotice } from "./hooks/useSettingsNotice";
import { useStartupPreferences } from "./hooks/useStartupPreferences";
import { readSidebarCollapsed, Sidebar, writeSidebarCollapsed } from "./Sidebar";
import { TitleBar } from "./TitleBar";
import { ViewLayer } from "./ViewLayer";
import { FEATURE_VIEWS, isFeatureView, VIEWS, type FeatureView } from "./views";

// feature screens load on first use, each as a chunk of its own
const Dictation = lazy(() => import("../Dictation/Dictation"));
const MeetingsTab = lazy(() => import("../MeetingsTab/MeetingsTab"));
const Insights = lazy(() => import("../Insights/Insights"));
const TormickModule = lazy(() => import("../TormickModule/TormickModule"));

export interface AppRootProps {
  /** Starts the page over (the start-up error screen's "Try again"). */
  reload?: () => void;
}

export function AppRoot({ reload = () => location.reload() }: AppRootProps) {
  // before the ready message: the settings may be found unreadable by the back end's first read
  const settingsNotice = useSettingsNotice();
  // then: following the tray is what tells the native side the page is ready
  const { view, visited, settingsSection, navigate, openDictationKeySettings } = useNavigation();
  const { user, setUser, restoring, account, credentialBanner } = useSignedInUser();
  const userId = user?.id ?? null;
  const { preferences, readPreferences, adoptStartup, changePreference } = usePreferences(userId, account);
  const { onboarded, setOnboarded, startupError } = useStartupPreferences(adoptStartup);
  const dictation = useDictationPipeline(userId, readPreferences, !restoring && !user);
  const history = useHistory(userId, dictation.transcriptCount);
  const appVersion = useAppVersion();
  const [sidebarCollapsed, setSidebarCollapsed] = useState(readSidebarCollapsed);
  const activation = useRef<ActivationHandle>(null);

  const toggleSidebar = useCallback(() => {
    setSidebarCollapsed((was) => {
      writeSidebarCollapsed(!was);
      return !was;
    });
  }, []);

  const email = user?.email ?? "";
  const { clearLastPaste, hotkey, lastPasteSucceeded, lastPastePress, pipelineState } = dictation;
  const dictationContext = useMemo<DictationContextValue>(
    () => ({
      lastPasteSucceeded,
      lastPastePress,
      onClearLastPaste: clearLastPaste,
      history,
      pipelineState,
      hotkey,
      email,
      processingEnabled: preferences.processing_enabled,
      onProcessingEnabledChange: (on) => changePreference("processing_enabled", on),
      translateToEn: preferences.translate_to_en,
      onTranslateToEnChange: (on) => changePreference("translate_to_en", on),
      onChangeKey: openDictationKeySettings,
    }),
    [
      lastPasteSucceeded,
      lastPastePress,
      clearLastPaste,
      history,
      pipelineState,
      hotkey,
      email,
      preferences.processing_enabled,
      preferences.translate_to_en,
      changePreference,
      openDictationKeySettings,
    ],
  );

  // --- layouts -----------------------------------------------------------------------------------

  if (startupError) {
    return (
      <main className="zdv-app is-error">
        <SettingsNotice text={settingsNotice.notice} onDismiss={settingsNotice.dismiss} />
        <p role="alert">{startupError}</p>
        <button type="button" className="zdv-pill" onClick={reload}>
          Try again
        </button>
      </main>
    );
  }

  if (onboarded === null || restoring) {
    return (
      <main className="zdv-app is-loading">
        <SettingsNotice text={settingsNotice.notice} onDismiss={settingsNotice.dismiss} />
        <Spinner />
        <UpdateDialog />
      </main>
    );
  }

  if (!user) {
    return (
      <div className="zdv-app is-signin">
        <TitleBar form="full" />
        <CredentialBanner text={credentialBanner} />
        <LinkNotice />
        <SettingsNotice text={settingsNotice.notice} onDismiss={settingsNotice.dismiss} />
        <UpdateDialog />
        <DictationMessageBar
          message={dictation.message}
          onOpenSettings={() => dictation.setMessage(null)}
          onDismiss={() => dictation.setMessage(null)}
        />
        <main className="zdv-signin-main">
          <Boundary name="sign-in" reload={reload}>
            <Activation
              ref={activation}
              onAuthenticated={(u) => {
                setUser(u);
                navigate("home");
              }}
            />
          </Boundary>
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
        <CredentialBanner text={credentialBanner} />
        <LinkNotice />
        <SettingsNotice text={settingsNotice.notice} onDismiss={settingsNotice.dismiss} />
        <main className="zdv-onboarding-main">
          <Boundary name="onboarding" reload={reload}>
            <OnboardingWizard
              user={user}
              initialHotkey={hotkey}
              onDone={(key, notice) => {
                dictation.setHotkey(key);
                setOnboarded(true);
                // a refused dictation key: say so where the workspace shows dictation messages
                if (notice) dictation.setMessage({ text: notice, level: "warning", action: "permissions" });
              }}
            />
          </Boundary>
        </main>
      </div>
    );
  }

  const renderFeature = (v: FeatureView): ReactNode => {
    switch (v) {
      case "ovik":
        return (
          <DictationContext.Provider value={dictationContext}>
            <Dictation />
          </DictationContext.Provider>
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
            onHotkeyChange={dictation.changeHotkey}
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
  const goHome = () => navigate("home");
  return (
    <div className="zdv-app is-workspace">
      <TitleBar form="bare" sidebarCollapsed={sidebarCollapsed} onToggleSidebar={toggleSidebar} />
      <CredentialBanner text={credentialBanner} />
      <LinkNotice />
      <SettingsNotice text={settingsNotice.notice} onDismiss={settingsNotice.dismiss} />
      <UpdateDialog />
      <DictationMessageBar
        message={dictation.message}
        onOpenSettings={() => {
          navigate("settings");
          dictation.setMessage(null);
        }}
        onSignIn={() => {
          // the view stays, so after the new sign-in the user is back where they were
          dictation.setMessage(null);
          signOut();
        }}
        onDismiss={() => dictation.setMessage(null)}
      />
      <div className="zdv-workspace-row">
        <Sidebar collapsed={sidebarCollapsed} view={view} user={user} onNavigate={navigate} />
        <div className="zdv-view-column">
          <main className="zdv-main-area">
            {FEATURE_VIEWS.filter((v) => visited.has(v)).map((v) => (
              <ViewLayer key={v} label={VIEWS[v].layer} active={view === v}>
                <Boundary name={VIEWS[v].entry} onHome={goHome} reload={reload} resetKey={view === v}>
                  <Suspense fallback={<div className="zdv-layer-loading" />}>{renderFeature(v)}</Suspense>
                </Boundary>
              </ViewLayer>
            ))}
            <ViewLayer label="Workspace" active={workspaceCurrent} screen={view}>
              {workspaceCurrent && (
                <div key={view} className="zdv-workspace-content">
                  <Boundary name={VIEWS[view].entry} onHome={view === "home" ? undefined : goHome} reload={reload}>
                    {renderWorkspace()}
                  </Boundary>
                </div>
              )}
            </ViewLayer>
          </main>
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
