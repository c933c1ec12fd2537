import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { HOSTED_AUTH, HOSTED_AUTH_KEY, SERVICE_API } from "./services";

describe("service origins", () => {
  it("and the public key are the ones the application description names", () => {
    const description = JSON.parse(readFileSync(resolve(__dirname, "../../../app/description.json"), "utf8"));
    expect(SERVICE_API).toBe(description.services.service_api);
    expect(HOSTED_AUTH).toBe(description.services.hosted_auth);
    expect(HOSTED_AUTH_KEY).toBe(description.service_keys.hosted_auth);
  });
});
