// Shown while the saved sign-in could not be handed over or restored. "Try again" asks the back end to
// try its secret store again and redoes the failed step in place: reloading the page would sign the
// user out and throw away what they had typed.

import { useState } from "react";
import { retryCredentialStorage } from "../auth/session";
import { secretStoreWording, usePlatformCapabilities } from "../lib/platform";
import { HoldButton } from "./controls/HoldButton";

type Retry = () => Promise<void>;

export function CredentialBanner({ text, retry = retryCredentialStorage }: { text: string; retry?: Retry }) {
  // the platform is asked only once there is something to say
  return text ? <Banner text={text} retry={retry} /> : null;
}

function Banner({ text, retry }: { text: string; retry: Retry }) {
  const { os, keyring_app } = usePlatformCapabilities();
  const [busy, setBusy] = useState(false);
  const onRetry = async () => {
    setBusy(true);
    try {
      await retry();
    } catch (err) {
      console.error("[auth] credential retry failed:", err);
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="zdv-credential-banner" role="alert">
      <span>{secretStoreWording(text, os, keyring_app)}</span>
      <HoldButton busy={busy} onClick={() => void onRetry()}>
        Try again
      </HoldButton>
    </div>
  );
}
