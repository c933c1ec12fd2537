// The application's version for the sign-in footer and the settings; "preview" outside the shell.

import { useEffect, useState } from "react";
import { isInShell } from "../../lib/bridge";
import { appVersion as queryAppVersion } from "../../lib/window";

export function useAppVersion(): string {
  const [version, setVersion] = useState("");
  useEffect(() => {
    if (!isInShell()) {
      setVersion("preview");
      return;
    }
    let live = true;
    queryAppVersion().then(
      (v) => live && setVersion(typeof v === "string" && v ? v : "preview"),
      () => live && setVersion("preview"),
    );
    return () => {
      live = false;
    };
  }, []);
  return version;
}
