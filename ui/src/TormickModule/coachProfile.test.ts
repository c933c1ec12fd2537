import { beforeEach, describe, expect, it, vi } from "vitest";
import { fakeHosted } from "../test/fakeHosted";

const { hosted } = vi.hoisted(() => ({ hosted: { current: null as ReturnType<typeof fakeHosted> | null } }));
vi.mock("../lib/hostedClient", () => ({ hostedClient: async () => hosted.current!.client }));

import { loadCoachProfile, saveCoachProfile, saveLastMeetingRole } from "./coachProfile";

beforeEach(() => {
  hosted.current = fakeHosted();
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
});

describe("the coach profile", () => {
  it("reads the user's row, empty texts for nulls, a missing row or an error", async () => {
    hosted.current!.respond(() => ({ data: { profession: "Designer", about_me: null, last_meeting_role: "Facilitator" } }));
    expect(await loadCoachProfile("u1")).toEqual({ profession: "Designer", about_me: "", last_meeting_role: "Facilitator" });
    expect(hosted.current!.queries[0]).toEqual({
      table: "kestrove_accounts",
      steps: [
        ["select", ["profession, about_me, last_meeting_role"]],
        ["eq", ["user_id", "u1"]],
        ["maybeSingle", []],
      ],
    });
    hosted.current!.respond(() => ({ data: null }));
    expect(await loadCoachProfile("u1")).toEqual({ profession: "", about_me: "", last_meeting_role: "" });
    hosted.current!.respond(() => ({ error: { message: "offline" } }));
    expect(await loadCoachProfile("u1")).toEqual({ profession: "", about_me: "", last_meeting_role: "" });
  });

  it("stores empty values as null, for the user's own row", async () => {
    expect(await saveCoachProfile("u1", "Engineer", "")).toBe(true);
    await saveLastMeetingRole("u1", "");
    expect(hosted.current!.queries.map((q) => q.steps)).toEqual([
      [
        ["update", [{ profession: "Engineer", about_me: null }]],
        ["eq", ["user_id", "u1"]],
      ],
      [
        ["update", [{ last_meeting_role: null }]],
        ["eq", ["user_id", "u1"]],
      ],
    ]);
    hosted.current!.respond(() => ({ error: { message: "denied" } }));
    expect(await saveCoachProfile("u1", "x", "y")).toBe(false);
    expect(console.error).toHaveBeenCalledWith("[coach] saving the profile failed:", "denied");
  });
});
