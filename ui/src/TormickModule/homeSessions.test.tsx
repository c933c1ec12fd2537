// The home screen lists the signed-in user's interview sessions beside meetings and dictations.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { fakeHosted } from "../test/fakeHosted";

const { hosted, auth } = vi.hoisted(() => ({
  hosted: { current: null as ReturnType<typeof fakeHosted> | null },
  auth: { user: null as { id: string } | null },
}));
vi.mock("../lib/hostedClient", () => ({ hostedClient: async () => hosted.current!.client }));
vi.mock("../auth/session", () => ({
  getFreshSession: vi.fn(async () => (auth.user ? { accessToken: "a", refreshToken: "r", user: auth.user } : null)),
  freshSession: vi.fn(async () => null),
}));

import HomeScreen from "../home/HomeScreen";

let bridge: FakeBridge;
const todayAt = (h: number, m = 0) => {
  const d = new Date();
  d.setHours(h, m, 0, 0);
  return d.toISOString();
};

beforeEach(() => {
  bridge = installFakeBridge();
  bridge.handle("get_meetings", () => []);
  hosted.current = fakeHosted();
  auth.user = { id: "user-1" };
});
afterEach(() => {
  cleanup();
  bridge.uninstall();
});

describe("interview sessions on the home screen", () => {
  it("shows each session with its round and length, and opens the Interviews screen", async () => {
    hosted.current!.respond(() => ({
      data: [
        { id: "s2", started_at: todayAt(10, 30), role: "  Staff engineer ", mode: "technical", duration_secs: 1_530, transcript: [{ speaker: "candidate", text: "hi" }] },
        { id: "s1", started_at: todayAt(8, 0), role: "", mode: "panel", duration_secs: 20, summary: "Short one.", transcript: [] },
        { id: "s0", started_at: todayAt(7, 0), role: "Dropped", transcript: [], summary: " " },
      ],
    }));
    const navigate = vi.fn<(view: string) => void>();
    render(<HomeScreen history={[]} hotkey="" onNavigate={navigate} />);
    await screen.findByText("Staff engineer");
    const rows = within(screen.getByRole("region", { name: "Today" })).getAllByRole("button");
    expect(rows.map((r) => r.textContent)).toEqual([
      "Staff engineerInterview practice, technical round, 26 minutes10:30 AM",
      "Interview practiceInterview practice, under a minute8:00 AM",
    ]);
    fireEvent.click(rows[0]!);
    expect(navigate).toHaveBeenLastCalledWith("tormick");
  });

  it("lists none without a signed-in user", async () => {
    auth.user = null;
    render(<HomeScreen history={[]} hotkey="" onNavigate={() => undefined} />);
    await screen.findByText(/Nothing here yet\./);
    expect(hosted.current!.queries).toHaveLength(0);
  });
});
