// The helper window's page (the main page loaded with ?oauth-hint). The window stands by while the user
// approves the calendar connection in the browser: the back end shows it when the browser opens and
// hides it when the connection's wait ends. Its Cancel ends that wait (the connection then fails with
// its cancelled text) and hides the window.

import { useEffect, useRef, useState } from "react";
import { invoke, ready, type UnlistenFn } from "../lib/bridge";
import { BrandMark } from "../shell/controls/BrandMark";
import { followAnnouncedTheme } from "../theme/themeStore";
import "./google.css";
import { HoldButton } from "../shell/controls/HoldButton";

export function OauthHint() {
  const [cancelling, setCancelling] = useState(false);
  const busy = useRef(false);

  useEffect(() => {
    // the window lives as long as the program: keep its colours with the main window's
    let gone = false;
    let unfollow: UnlistenFn | null = null;
    followAnnouncedTheme().then(
      (u) => (gone ? u() : (unfollow = u)),
      (err: unknown) => console.warn("[oauth-hint] could not follow theme changes:", err),
    );
    void ready();
    return () => {
      gone = true;
      unfollow?.();
    };
  }, []);

  const cancel = async () => {
    if (busy.current) return;
    busy.current = true;
    setCancelling(true);
    await invoke("cancel_oauth_loopback").catch(() => undefined);
    await invoke("hide_oauth_hint_window").catch(() => undefined);
    // hidden now: the page is ready as it was for the next connection
    busy.current = false;
    setCancelling(false);
  };

  return (
    <main className="zdv-oauth-hint">
      <div className="zdv-oauth-hint-brand">
        <BrandMark size={16} />
        <span>Zandorvine</span>
      </div>
      <h1>Approve Google Calendar access to continue</h1>
      <p role="status" className="zdv-oauth-hint-status">
        <span className="zdv-oauth-hint-dot zdv-working" aria-hidden="true" />
        Waiting for you to allow access…
      </p>
      <p>Google is open in your browser. Pick an account and allow access, and this window closes by itself.</p>
      <p>Zandorvine only reads your calendar’s events, to show your next meetings on Home. It cannot change them.</p>
      <div className="zdv-oauth-hint-space" />
      <HoldButton className="zdv-pill zdv-oauth-hint-cancel" busy={cancelling} onClick={() => void cancel()}>
        {cancelling ? "Cancelling…" : "Cancel connection"}
      </HoldButton>
    </main>
  );
}
