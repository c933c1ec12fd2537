import { OauthHint } from "./google/OauthHint";
import { AppRoot } from "./shell/AppRoot";
import { Boundary } from "./shell/Boundary";

/** The main page is also the Google sign-in helper window when loaded with the "oauth-hint" key. */
export function MainPage({ search = location.search }: { search?: string }) {
  return new URLSearchParams(search).has("oauth-hint") ? (
    // the helper window may not write the log: its console only
    <Boundary name="sign-in helper" kind="window" log={(line) => console.warn(line)}>
      <OauthHint />
    </Boundary>
  ) : (
    <Boundary name="main" kind="window">
      <AppRoot />
    </Boundary>
  );
}
