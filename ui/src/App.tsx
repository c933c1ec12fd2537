import { useEffect } from "react";
import { ready } from "./lib/bridge";

// Root of the main window's page.
export function App() {
  useEffect(() => {
    void ready();
  }, []);
  return (
    <main className="zdv-app">
      <h1>Zandorvine</h1>
    </main>
  );
}
