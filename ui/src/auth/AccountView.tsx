// The account view: who is signed in, since when, and signing out.
import type { AuthUser } from "./session";
import "./auth.css";

export interface AccountViewProps {
  user: AuthUser;
  onSignOut: () => void;
}

/** "March 2024" for the month the account was created, in local time; "" when the date does not parse. */
export function memberSince(createdAt: string | undefined): string {
  if (!createdAt) return "";
  const at = new Date(createdAt);
  if (Number.isNaN(at.getTime())) return "";
  return at.toLocaleDateString("en-US", { month: "long", year: "numeric" });
}

export default function AccountView({ user, onSignOut }: AccountViewProps) {
  const email = user.email ?? "";
  const since = memberSince(user.created_at);
  return (
    <section className="zdv-account" aria-label="Account">
      <h1>Account</h1>
      <div className="zdv-account-card">
        <span className="zdv-account-badge" aria-hidden="true">
          {email ? email.charAt(0).toUpperCase() : "?"}
        </span>
        <span className="zdv-account-who">
          <span className="zdv-account-email">{email}</span>
          {since && <span className="zdv-account-since">Member since {since}</span>}
        </span>
        <button type="button" className="zdv-pill" onClick={onSignOut}>
          Sign out
        </button>
      </div>
    </section>
  );
}
