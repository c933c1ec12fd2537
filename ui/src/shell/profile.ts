// How the profile menu names and pictures the signed-in user.

import type { AuthUser } from "../auth/session";

export interface Profile {
  name: string;
  initials: string;
  picture: string | null;
}

const PICTURE_DOMAIN = "googleusercontent.com";

function text(v: unknown): string {
  return typeof v === "string" ? v.trim() : "";
}

/** An https address on the user-content image domain without credentials, else null. */
export function safePicture(v: unknown): string | null {
  if (typeof v !== "string") return null;
  let url: URL;
  try {
    url = new URL(v);
  } catch {
    return null;
  }
  if (url.protocol !== "https:" || url.username || url.password) return null;
  const host = url.hostname.toLowerCase();
  if (host !== PICTURE_DOMAIN && !host.endsWith(`.${PICTURE_DOMAIN}`)) return null;
  return url.href;
}

export function profileOf(user: AuthUser | null | undefined): Profile {
  const meta = user?.user_metadata ?? {};
  const local = text(user?.email).split("@")[0]?.trim() ?? "";
  const name = text(meta.full_name) || text(meta.name) || local || "Account";
  const words = name.split(/\s+/).filter(Boolean);
  const first = words[0]?.[0] ?? "";
  const last = words.length > 1 ? (words[words.length - 1]?.[0] ?? "") : "";
  const picture = safePicture(meta.avatar_url) ?? safePicture(meta.picture);
  return { name, initials: (first + last).toUpperCase(), picture };
}
