// The account view: who is signed in, since when, and signing out.
import { Placeholder } from "../shell/Placeholder";
import type { AuthUser } from "./session";

export interface AccountViewProps {
  user: AuthUser;
  onSignOut: () => void;
}

export default function AccountView(_props: AccountViewProps) {
  return <Placeholder title="Account" screen="account" />;
}
