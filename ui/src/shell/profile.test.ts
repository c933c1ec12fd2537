import { describe, expect, it } from "vitest";
import { profileOf, safePicture } from "./profile";

describe("the profile of the signed-in user", () => {
  it.each([
    [{ full_name: "  Ada King Lovelace " }, "ada@example.org", "Ada King Lovelace", "AL"],
    [{ full_name: "", name: "grace hopper" }, "g@example.org", "grace hopper", "GH"],
    [{ full_name: "   ", name: 7 }, "jane.doe@example.org", "jane.doe", "J"],
    [{}, "  ", "Account", "A"],
    [null, null, "Account", "A"],
    [{ name: "Émile" }, "", "Émile", "É"],
  ])("metadata %j and e-mail %j give %j (%s)", (meta, email, name, initials) => {
    const p = profileOf({ id: "u", email, user_metadata: meta });
    expect([p.name, p.initials]).toEqual([name, initials]);
  });

  it("takes the first picture on the user-content image domain", () => {
    const good = "https://lh3.googleusercontent.com/a/pic=s96";
    expect(profileOf({ id: "u", user_metadata: { avatar_url: "http://lh3.googleusercontent.com/x", picture: good } }).picture).toBe(good);
    expect(profileOf({ id: "u", user_metadata: { avatar_url: good, picture: "https://x.googleusercontent.com/y" } }).picture).toBe(good);
  });

  it.each([
    ["https://lh3.googleusercontent.com/a/b", true],
    ["https://googleusercontent.com/a", true],
    ["http://lh3.googleusercontent.com/a", false],
    ["https://evilgoogleusercontent.com/a", false],
    ["https://googleusercontent.com.evil.example/a", false],
    ["https://user:pw@lh3.googleusercontent.com/a", false],
    ["https://user@lh3.googleusercontent.com/a", false],
    ["not a url", false],
    [42, false],
  ])("picture %j is accepted: %s", (value, ok) => {
    expect(safePicture(value) !== null).toBe(ok);
  });
});
