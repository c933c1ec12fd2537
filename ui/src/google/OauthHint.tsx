// The Google sign-in helper window (the main page loaded with ?oauth-hint).
import { Placeholder } from "../shell/Placeholder";

export function OauthHint() {
  return <Placeholder title="Approve the Google sign-in to continue" screen="oauth-hint" />;
}
