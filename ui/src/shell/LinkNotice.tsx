// Says so when a link could not be opened (the system has no browser or mail program to hand it to),
// with the address in a field the user can select and copy.

import { useEffect, useState } from "react";
import { LINK_FAILED_EVENT, type UnopenedLink } from "../lib/openExternal";

export const LINK_FAILED_WEB = "This link could not be opened on this system. Copy the address into your browser:";
export const LINK_FAILED_MAIL = "No mail program could be opened. Write to this address:";

export function LinkNotice() {
  const [link, setLink] = useState<UnopenedLink | null>(null);
  const [copied, setCopied] = useState(false);

  useEffect(() => {
    const onFailed = (e: Event) => {
      setLink((e as CustomEvent<UnopenedLink>).detail);
      setCopied(false);
    };
    window.addEventListener(LINK_FAILED_EVENT, onFailed);
    return () => window.removeEventListener(LINK_FAILED_EVENT, onFailed);
  }, []);

  if (!link) return null;
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(link.address);
      setCopied(true);
    } catch (err) {
      // the field stays there to copy by hand
      console.warn("[link] could not copy the address:", err);
    }
  };
  return (
    <div className="zdv-link-notice" role="alert">
      <span>{link.mail ? LINK_FAILED_MAIL : LINK_FAILED_WEB}</span>
      <input
        type="text"
        readOnly
        aria-label="Address to copy"
        value={link.address}
        onFocus={(e) => e.currentTarget.select()}
      />
      <button type="button" className="zdv-pill" onClick={() => void copy()}>
        {copied ? "Copied" : "Copy"}
      </button>
      <button type="button" className="zdv-dismiss" aria-label="Dismiss link message" onClick={() => setLink(null)}>
        ×
      </button>
    </div>
  );
}
