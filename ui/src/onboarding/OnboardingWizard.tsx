// The onboarding wizard shown to a signed-in user who has neither finished nor skipped it.
import { Placeholder } from "../shell/Placeholder";
import type { AuthUser } from "../auth/session";

export interface OnboardingProps {
  user: AuthUser;
  initialHotkey: string;
  /** Finished or skipped, with the shortcut chosen. */
  onDone: (hotkey: string) => void;
}

export default function OnboardingWizard(_props: OnboardingProps) {
  return <Placeholder title="Welcome aboard" screen="onboarding" />;
}
