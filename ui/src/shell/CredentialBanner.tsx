// Shown while the saved sign-in could not be handed over or restored: the back end is asked to try
// its secret store again and the page starts over either way.

import { invoke } from "../lib/bridge";

export function CredentialBanner({ text, reload = () => location.reload() }: { text: string; reload?: () => void }) {
  if (!text) return null;
  const retry = async () => {
    try {
      await invoke("retry_credential_storage");
    } catch {
      // the reload shows whatever state the store is in now
    }
    reload();
  };
  return (
    <div className="zdv-credential-banner" role="alert">
      <span>{text}</span>
      <button type="button" onClick={() => void retry()}>
        Try again
      </button>
    </div>
  );
}
