import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { HOSTED_AUTH, HOSTED_AUTH_KEY, onSessionRefused, SERVICE_API, SERVICE_TIMEOUT_MS, serviceRequest } from "./services";

describe("service origins", () => {
  it("and the public key are the ones the application description names", () => {
    const description = JSON.parse(readFileSync(resolve(__dirname, "../../../app/description.json"), "utf8"));
    expect(SERVICE_API).toBe(description.services.service_api);
    expect(HOSTED_AUTH).toBe(description.services.hosted_auth);
    expect(HOSTED_AUTH_KEY).toBe(description.service_keys.hosted_auth);
  });
});

describe("the service client", () => {
  let sent: Array<{ url: string; init: RequestInit }>;
  let answer: () => Promise<Response>;
  beforeEach(() => {
    sent = [];
    answer = async () => new Response('{"ok":1}', { status: 200 });
    vi.stubGlobal("fetch", (url: string, init: RequestInit) => {
      sent.push({ url, init });
      return answer();
    });
  });
  afterEach(() => {
    onSessionRefused(null);
    vi.unstubAllGlobals();
    vi.useRealTimers();
  });

  it("posts JSON with the identity headers to the service's origin and reads the reply whole", async () => {
    const reply = await serviceRequest("/api/x", { identity: { email: "a@b.c", token: "t" }, json: { n: 1 }, headers: { "X-Meeting-Id": "m" } });
    expect(sent[0]?.url).toBe(`${SERVICE_API}/api/x`);
    expect(sent[0]?.init).toMatchObject({
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Email": "a@b.c", "X-Token": "t", "X-Meeting-Id": "m" },
      body: '{"n":1}',
    });
    expect(reply).toMatchObject({ status: 200, ok: true, text: '{"ok":1}' });
    expect(reply.json()).toEqual({ ok: 1 });
    await serviceRequest("/api/y", { origin: "http://127.0.0.1:9" });
    expect(sent[1]?.url).toBe("http://127.0.0.1:9/api/y");
    expect(sent[1]?.init.body).toBeUndefined();
    expect(sent[1]?.init.headers).toEqual({});
  });

  it("answers every status; a 401 tells the session, and a body that is not JSON reads as none", async () => {
    const refused = vi.fn();
    onSessionRefused(refused);
    for (const [status, ok, told] of [[204, true, 0], [401, false, 1], [500, false, 1]] as const) {
      answer = async () => new Response(status === 204 ? null : "<html>", { status });
      const reply = await serviceRequest("/api/x");
      expect([reply.status, reply.ok, reply.json()]).toEqual([status, ok, undefined]);
      expect(refused).toHaveBeenCalledTimes(told);
    }
  });

  it("refuses a header value with a line break before sending", async () => {
    await expect(serviceRequest("/api/x", { identity: { email: "a@b.c\r\nX-Evil: 1", token: "t" } })).rejects.toThrow(
      "the X-Email header holds a line break",
    );
    expect(sent).toEqual([]);
  });

  it("gives a request up after the time-out, and never waits longer than it", async () => {
    vi.useFakeTimers();
    answer = () =>
      new Promise((_, reject) => sent.at(-1)!.init.signal!.addEventListener("abort", () => reject(new Error("aborted"))));
    for (const [timeoutMs, after] of [[undefined, SERVICE_TIMEOUT_MS], [1_000, 1_000], [90_000, SERVICE_TIMEOUT_MS]] as const) {
      const request = serviceRequest("/api/x", { timeoutMs });
      const outcome = request.then(() => "answered", () => "given up");
      await vi.advanceTimersByTimeAsync(after - 1);
      expect(sent.at(-1)!.init.signal!.aborted).toBe(false);
      await vi.advanceTimersByTimeAsync(1);
      expect(await outcome).toBe("given up");
    }
  });
});
