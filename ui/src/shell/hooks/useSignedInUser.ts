// The signed-in user: the hosted session restored at start-up and followed afterwards, kept fresh while
// someone is signed in, the account's record, and the credential problem the banner shows.

import { useEffect, useState } from "react";
import { keepSessionFresh, startAuthSession, type AuthUser } from "../../auth/session";
import { loadAccountRecord, type AccountRecord } from "../accountRecord";

export interface SignedInUser {
  user: AuthUser | null;
  setUser: (user: AuthUser | null) => void;
  /** True until the saved session has been tried. */
  restoring: boolean;
  /** The account's record, with the user it belongs to (it may lag behind a change of user). */
  account: { userId: string; record: AccountRecord | null } | null;
  credentialBanner: string;
}

export function useSignedInUser(): SignedInUser {
  const [user, setUser] = useState<AuthUser | null>(null);
  const [restoring, setRestoring] = useState(true);
  const [credentialBanner, setCredentialBanner] = useState("");
  const [account, setAccount] = useState<SignedInUser["account"]>(null);

  useEffect(
    () =>
      startAuthSession({
        onUser: setUser,
        onRestored: () => setRestoring(false),
        onCredentialProblem: setCredentialBanner,
      }),
    [],
  );

  const userId = user?.id ?? null;

  useEffect(() => {
    if (!userId) return;
    return keepSessionFresh();
  }, [userId]);

  useEffect(() => {
    if (!userId) return;
    let live = true;
    loadAccountRecord(userId).then((record) => live && setAccount({ userId, record }));
    return () => {
      live = false;
    };
  }, [userId]);

  return { user, setUser, restoring, account, credentialBanner };
}
