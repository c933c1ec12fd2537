import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { createServer, type IncomingHttpHeaders, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { useState } from "react";
import { MAX_TERMS, VocabularyEditor } from "./VocabularyEditor";

const session = vi.hoisted(() => ({ current: null as null | { accessToken: string; refreshToken: string; user: { id: string; email?: string | null } } }));
vi.mock("../auth/session", () => ({ freshSession: async () => session.current }));

import { NO_SESSION, syncVocabulary } from "./vocabularyPush";

describe("VocabularyEditor", () => {
  let reported: string[][];

  function Host({ initial }: { initial: string[] }) {
    const [terms, setTerms] = useState(initial);
    return (
      <VocabularyEditor
        terms={terms}
        onChange={(next) => {
          reported.push(next);
          setTerms(next);
        }}
      />
    );
  }

  const field = () => screen.getByRole("textbox", { name: "Add a vocabulary term" }) as HTMLInputElement;
  const type = (text: string) => fireEvent.change(field(), { target: { value: text } });
  const chips = () => [...document.querySelectorAll(".zdv-vocab-chip span")].map((c) => c.textContent);

  beforeEach(() => {
    reported = [];
  });
  afterEach(cleanup);

  it("moves the focus to the chip now in the removed one's place, then the one before, then the field", () => {
    render(<Host initial={["a", "b", "c"]} />);
    const remove = (t: string) => screen.getByRole("button", { name: `Remove ${t}` });
    const cases: Array<[string, string | null]> = [
      ["b", "Remove c"], // the next chip moved into its place
      ["c", "Remove a"], // the last one: the chip before it
      ["a", null], // none left: the field
    ];
    for (const [term, next] of cases) {
      remove(term).focus();
      fireEvent.click(remove(term));
      expect(document.activeElement, term).toBe(next ? screen.getByRole("button", { name: next }) : field());
    }
    cleanup();
    render(<Host initial={["a", "b"]} />);
    fireEvent.click(screen.getByRole("button", { name: "Remove all" }));
    expect(document.activeElement).toBe(field());
  });

  it("adds trimmed terms on Enter, comma and leaving the field; a repeat only clears the field", () => {
    render(<Host initial={["ACME"]} />);
    type("  Plex  ");
    fireEvent.keyDown(field(), { key: "Enter" });
    type("Zandorvine");
    const comma = new KeyboardEvent("keydown", { key: ",", bubbles: true, cancelable: true });
    field().dispatchEvent(comma);
    expect(comma.defaultPrevented).toBe(true);
    type("Kubernetes");
    fireEvent.blur(field());
    type("acme");
    fireEvent.keyDown(field(), { key: "Enter" });
    expect(field().value).toBe("");
    type("   ");
    fireEvent.keyDown(field(), { key: "Enter" });
    expect(chips()).toEqual(["ACME", "Plex", "Zandorvine", "Kubernetes"]);
    expect(reported).toHaveLength(3);
    expect(screen.getByText(/^4 of 96 terms\./)).toBeTruthy();
  });

  it("removes one term by its place, the last one with Backspace in an empty field, or all", () => {
    render(<Host initial={["a", "b", "a-b", "c"]} />);
    fireEvent.click(screen.getByRole("button", { name: "Remove b" }));
    expect(chips()).toEqual(["a", "a-b", "c"]);
    type("x");
    fireEvent.keyDown(field(), { key: "Backspace" });
    expect(chips()).toEqual(["a", "a-b", "c"]);
    type("");
    fireEvent.keyDown(field(), { key: "Backspace" });
    expect(chips()).toEqual(["a", "a-b"]);
    fireEvent.click(screen.getByRole("button", { name: "Remove all" }));
    expect(reported[reported.length - 1]).toEqual([]);
    expect(screen.queryByRole("button", { name: "Remove all" })).toBeNull();
    expect(screen.getByText(/^0 of 96 terms\./)).toBeTruthy();
  });

  it("keeps at most 96 terms, still reporting the list when one more is typed", () => {
    const full = Array.from({ length: MAX_TERMS }, (_, i) => `term${i}`);
    render(<Host initial={full} />);
    type("one more");
    fireEvent.keyDown(field(), { key: "Enter" });
    expect(reported).toEqual([full]);
    expect(field().value).toBe("");
  });
});

describe("syncVocabulary", () => {
  let server: Server;
  let origin: string;
  let seen: Array<{ method?: string; url?: string; headers: IncomingHttpHeaders; body: string }>;
  let answer: { status: number; body: string };

  beforeAll(async () => {
    server = createServer((req, res) => {
      let body = "";
      req.on("data", (c) => (body += c));
      req.on("end", () => {
        seen.push({ method: req.method, url: req.url, headers: req.headers, body });
        res.writeHead(answer.status, { "content-type": "text/plain" }).end(answer.body);
      });
    });
    await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
    origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  });
  afterAll(() => new Promise<void>((done) => server.close(() => done())));

  beforeEach(() => {
    seen = [];
    answer = { status: 200, body: "" };
    session.current = { accessToken: "tok.en.sig", refreshToken: "r", user: { id: "u1", email: "ada@example.org" } };
  });

  it("posts the terms with the signed-in identity", async () => {
    await syncVocabulary(["Plex", "Zandorvine"], origin);
    expect(seen).toHaveLength(1);
    expect(seen[0]).toMatchObject({ method: "POST", url: "/api/account/vocabulary", body: '{"terms":["Plex","Zandorvine"]}' });
    expect(seen[0]!.headers).toMatchObject({
      "content-type": "application/json",
      "x-email": "ada@example.org",
      "x-token": "tok.en.sig",
    });
  });

  it("fails without a session or an address, sending nothing", async () => {
    session.current = null;
    await expect(syncVocabulary(["a"], origin)).rejects.toThrow(NO_SESSION);
    session.current = { accessToken: "t", refreshToken: "r", user: { id: "u1", email: null } };
    await expect(syncVocabulary(["a"], origin)).rejects.toThrow(NO_SESSION);
    expect(seen).toEqual([]);
  });

  it("names the status and the body of a refusal", async () => {
    answer = { status: 401, body: "session-expired" };
    await expect(syncVocabulary(["a"], origin)).rejects.toThrow("syncVocabulary: request failed (401): session-expired");
  });

  it("passes a network failure on as it is", async () => {
    const closed = `http://127.0.0.1:1`;
    await expect(syncVocabulary(["a"], closed)).rejects.toThrow(TypeError);
  });
});
