import { describe, expect, it } from "vitest";
import { withAlpha } from "./palette";

describe("withAlpha", () => {
  it.each([
    ["#9abe1e", 0.75, "rgba(154, 190, 30, 0.75)"],
    ["#FFF", 0.5, "rgba(255, 255, 255, 0.5)"],
    ["#1d1", 1, "rgba(17, 221, 17, 1)"],
    ["var(--c-ink)", 0.2, "color-mix(in srgb, var(--c-ink) 20%, transparent)"],
    ["var(--c-ink)", 0.345, "color-mix(in srgb, var(--c-ink) 35%, transparent)"],
    ["red", 0, "color-mix(in srgb, red 0%, transparent)"],
    ["#12345", 0.5, "#12345"],
    ["#gggggg", 0.5, "#gggggg"],
    ["#11223344", 0.5, "#11223344"],
  ])("%s at %s gives %s", (color, opacity, expected) => {
    expect(withAlpha(color, opacity)).toBe(expected);
  });
});
