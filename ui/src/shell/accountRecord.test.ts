import { beforeEach, describe, expect, it, vi } from "vitest";
import { forgetAccountRecordsForTests, loadAccountRecord, type AccountDeps } from "./accountRecord";

type Step = { custom_vocabulary?: unknown } | null | Error;

function deps(reads: Step[], ensure: Error | null = null, now = { t: 0 }) {
  const d = {
    select: vi.fn(async () => {
      const next = reads.shift();
      if (next === undefined) throw new Error("unexpected read");
      if (next instanceof Error) throw next;
      return next;
    }),
    ensure: vi.fn(async () => {
      if (ensure) throw ensure;
    }),
    sleep: vi.fn(async () => {}),
    now: () => now.t,
  } satisfies AccountDeps;
  return d;
}

beforeEach(() => {
  forgetAccountRecordsForTests();
  vi.spyOn(console, "warn").mockImplementation(() => {});
});

describe("reading the account record", () => {
  it("reads the row's vocabulary, keeping only texts", async () => {
    const d = deps([{ custom_vocabulary: ["Zandorvine", 3, "Plex"] }]);
    expect(await loadAccountRecord("u1", d)).toEqual({ custom_vocabulary: ["Zandorvine", "Plex"] });
    expect(d.sleep).not.toHaveBeenCalled();
  });

  it("retries a failed read once after 300 ms", async () => {
    const d = deps([new Error("network"), { custom_vocabulary: null }]);
    expect(await loadAccountRecord("u1", d)).toEqual({ custom_vocabulary: [] });
    expect(d.sleep).toHaveBeenCalledWith(300);
    expect(d.select).toHaveBeenCalledTimes(2);
  });

  it("creates a missing row and reads it again", async () => {
    const d = deps([null, { custom_vocabulary: ["a"] }]);
    expect(await loadAccountRecord("u1", d)).toEqual({ custom_vocabulary: ["a"] });
    expect(d.ensure).toHaveBeenCalledTimes(1);
  });

  it("falls back to the same user's record read less than a minute ago", async () => {
    const now = { t: 1_000 };
    await loadAccountRecord("u1", deps([{ custom_vocabulary: ["kept"] }], null, now));
    now.t = 60_999;
    expect(await loadAccountRecord("u1", deps([new Error("a"), new Error("b")], null, now))).toEqual({
      custom_vocabulary: ["kept"],
    });
    expect(await loadAccountRecord("u2", deps([new Error("a"), new Error("b")], null, now))).toBeNull();
    now.t = 61_000;
    expect(await loadAccountRecord("u1", deps([null], new Error("rpc"), now))).toBeNull();
  });

  it("gives none when the created row still cannot be found", async () => {
    expect(await loadAccountRecord("u1", deps([null, null]))).toBeNull();
  });
});
