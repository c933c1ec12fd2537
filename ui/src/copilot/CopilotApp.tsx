import { useEffect } from "react";
import { ready } from "../lib/bridge";

// Root of the copilot window's page (and its copies).
export function CopilotApp() {
  useEffect(() => {
    void ready();
  }, []);
  return (
    <div className="zdv-copilot">
      <h1>Zandorvine Copilot</h1>
    </div>
  );
}
