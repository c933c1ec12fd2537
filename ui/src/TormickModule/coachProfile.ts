// The coach profile in the hosted table `kestrove_accounts` (one row per user): the profession and
// about-me the meeting copilot is given, and the role of the user's last meeting. The Meetings screen and
// the settings screen's coach-profile editor use these.

import { hostedClient } from "../lib/hostedClient";

export interface CoachProfile {
  profession: string;
  about_me: string;
  last_meeting_role: string;
}

const TABLE = "kestrove_accounts";
const EMPTY: CoachProfile = { profession: "", about_me: "", last_meeting_role: "" };
const text = (v: unknown) => (typeof v === "string" ? v : "");

function errorText(e: unknown): string {
  return e && typeof e === "object" && "message" in e ? String((e as { message: unknown }).message) : String(e);
}

/** The user's coach profile; every field empty when the row is missing or cannot be read. */
export async function loadCoachProfile(userId: string): Promise<CoachProfile> {
  try {
    const { data, error } = await (await hostedClient())
      .from(TABLE)
      .select("profession, about_me, last_meeting_role")
      .eq("user_id", userId)
      .maybeSingle();
    if (error) {
      console.warn("[coach] loading the profile failed:", errorText(error));
      return EMPTY;
    }
    const row = (data ?? {}) as Record<string, unknown>;
    return { profession: text(row.profession), about_me: text(row.about_me), last_meeting_role: text(row.last_meeting_role) };
  } catch (err) {
    console.warn("[coach] loading the profile failed:", err);
    return EMPTY;
  }
}

/** Stores the profession and about-me (empty as null); answers whether it was stored. */
export async function saveCoachProfile(userId: string, profession: string, aboutMe: string): Promise<boolean> {
  try {
    const { error } = await (await hostedClient())
      .from(TABLE)
      .update({ profession: profession || null, about_me: aboutMe || null })
      .eq("user_id", userId);
    if (error) console.error("[coach] saving the profile failed:", errorText(error));
    return !error;
  } catch (err) {
    console.error("[coach] saving the profile failed:", err);
    return false;
  }
}

/** Stores the role of the user's last meeting (empty as null). */
export async function saveLastMeetingRole(userId: string, role: string): Promise<void> {
  try {
    const { error } = await (await hostedClient())
      .from(TABLE)
      .update({ last_meeting_role: role || null })
      .eq("user_id", userId);
    if (error) console.error("[coach] saving the meeting role failed:", errorText(error));
  } catch (err) {
    console.error("[coach] saving the meeting role failed:", err);
  }
}
