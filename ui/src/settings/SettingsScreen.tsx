// The settings screen.
import { Placeholder } from "../shell/Placeholder";

export type SettingsSection = "dictation" | null;

export interface DictationPreferences {
  translate_to_en: boolean;
  processing_enabled: boolean;
  custom_vocabulary: string[];
  voice_commands_enabled: boolean;
  keep_audio: boolean;
}

export interface SettingsProps {
  hotkey: string;
  onHotkeyChange: (key: string) => void;
  preferences: DictationPreferences;
  onPreferenceChange: <K extends keyof DictationPreferences>(key: K, value: DictationPreferences[K]) => void;
  appVersion: string;
  section: SettingsSection;
  onRestartOnboarding: () => void;
}

export default function SettingsScreen(_props: SettingsProps) {
  return <Placeholder title="Settings" screen="settings" />;
}
