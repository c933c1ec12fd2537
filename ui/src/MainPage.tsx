import { OauthHint } from "./google/OauthHint";
import { AppRoot } from "./shell/AppRoot";

/** The main page is also the Google sign-in helper window when loaded with the "oauth-hint" key. */
export function MainPage({ search = location.search }: { search?: string }) {
  return new URLSearchParams(search).has("oauth-hint") ? <OauthHint /> : <AppRoot />;
}
