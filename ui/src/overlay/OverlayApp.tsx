import { useEffect } from "react";
import { ready } from "../lib/bridge";

// Root of the dictation overlay's page.
export function OverlayApp() {
  useEffect(() => {
    void ready();
  }, []);
  return (
    <div className="zdv-overlay">
      <h1>Zandorvine Overlay</h1>
    </div>
  );
}
