import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeHosted } from "../test/fakeHosted";

const hosted = fakeHosted();
vi.mock("../lib/hostedClient", () => ({ hostedClient: async () => hosted.client }));

import { allSections, applyPoll, NEVER_ASKED, pollWriteups, UNREADABLE, writeupHtml, type Sections } from "./writeups";

describe("write-up Markdown to HTML", () => {
  it.each([
    ["## Plan\nnext", '<h3 class="zdv-wu-h">Plan</h3>next'],
    ["a **b** *c* **d**", "a <strong>b</strong> <em>c</em> <strong>d</strong>"],
    ["x\n- one\n- [ ] two\n- [x] three\ny", 'x<br><ul class="zdv-wu-list"><li>one</li><li>two</li><li>three</li></ul>y'],
    ["#### four", "#### four"],
    ["a\nb", "a<br>b"],
  ])("%j", (md, html) => expect(writeupHtml(md)).toBe(html));

  it("puts a pipe table in one table without its row of dashes", () => {
    const html = writeupHtml("| Who | What |\n|---|:--:|\n| Ana | notes |\n| Bo | | plan |\nafter");
    expect(html).toBe(
      '<table class="zdv-wu-table"><tbody><tr><td>Who</td><td>What</td></tr><tr><td>Ana</td><td>notes</td></tr>' +
        "<tr><td>Bo</td><td>plan</td></tr></tbody></table>after",
    );
    expect(html).not.toContain("---");
  });

  it("shows a script or an event attribute as text, and the sanitiser drops what gets through", () => {
    const html = writeupHtml('<script>alert(1)</script> <img src=x onerror="alert(2)">');
    expect(html).toBe("&lt;script&gt;alert(1)&lt;/script&gt; &lt;img src=x onerror=\"alert(2)\"&gt;");
    const box = document.createElement("div");
    box.innerHTML = html;
    expect(box.querySelector("script, img")).toBeNull();
    // a heading's text cannot smuggle markup either: it was escaped before the heading was made
    const heading = document.createElement("div");
    heading.innerHTML = writeupHtml("# <b onclick=x>t</b>");
    expect(heading.querySelector("[onclick]")).toBeNull();
  });
});

describe("one poll", () => {
  const processing = allSections("processing");
  it.each<[string, string | null, Array<{ mode: string; result: unknown }>, boolean, string, string, string]>([
    ["text makes a section ready", "processing", [{ mode: "detailed_notes", result: "N" }], true, "ready", "processing", "pending"],
    ["blanks are not ready; completed is empty", "completed", [{ mode: "detailed_notes", result: "  \n" }], true, "empty", "empty", "done"],
    ["server error", "error", [], true, "error", "error", "error"],
    ["a later row of a mode wins", null, [{ mode: "coaching_sentiment", result: "" }, { mode: "coaching_sentiment", result: "C" }, { mode: "detailed_notes", result: "N" }], true, "ready", "ready", "done"],
    // the program ended between the upload and the processing request: nobody will write them
    ["a row still pending that this run never asked for", "pending", [{ mode: "detailed_notes", result: "N" }], false, "ready", "error", "done"],
    ["a row still pending that this run asked for is on its way", "pending", [], true, "processing", "processing", "pending"],
    ["a row being processed, asked for by an earlier run", "processing", [], false, "processing", "processing", "pending"],
  ])("%s", (_, status, outputs, asked, notes, coaching, outcome) => {
    const r = applyPoll(processing, status, null, outputs, asked);
    expect([r.sections.notes.status, r.sections.coaching.status, r.outcome]).toEqual([notes, coaching, outcome]);
  });

  it("says what the server reported, that it reported an error, or that nobody asked", () => {
    expect(applyPoll(processing, "error", "quota", [], true).sections.notes.error).toBe("quota");
    expect(applyPoll(processing, "error", "", [], true).sections.notes.error).toBe("the server reported an error");
    expect(applyPoll(processing, "pending", null, [], false).sections.coaching).toEqual({ status: "error", content: "", error: NEVER_ASKED });
  });
});

describe("polling the write-ups", () => {
  let sections: Sections;
  let reads: number;
  const handlers = (asked = true) => ({ get: () => sections, set: (s: Sections) => (sections = s), onStatusRead: () => reads++, asked: () => asked });
  const statusRows = (status: string) => (q: { table: string }) =>
    q.table === "meetings" ? { data: { processing_status: status, processing_error: null } } : { data: [] };

  beforeEach(() => {
    vi.useFakeTimers();
    hosted.reset();
    sections = allSections("processing");
    reads = 0;
  });
  afterEach(() => vi.useRealTimers());

  it("asks every 5 s and gives up at the 37th tick with it took too long", async () => {
    hosted.respond(statusRows("processing"));
    pollWriteups("h1", handlers());
    await vi.advanceTimersByTimeAsync(0);
    expect(reads).toBe(1);
    await vi.advanceTimersByTimeAsync(4999);
    expect(reads).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(reads).toBe(2);
    await vi.advanceTimersByTimeAsync(5000 * 35);
    expect(reads).toBe(37);
    expect(sections.notes.status).toBe("processing");
    await vi.advanceTimersByTimeAsync(5000);
    expect(reads).toBe(38);
    expect(sections.notes).toEqual({ status: "error", content: "", error: "it took too long" });
    await vi.advanceTimersByTimeAsync(50_000);
    expect(reads).toBe(38);
    // the status and the write-ups of the same row were asked for each time
    expect(hosted.queries[0]).toMatchObject({ table: "meetings", steps: [["select", ["processing_status, processing_error"]], ["eq", ["id", "h1"]], ["maybeSingle", []]] });
    expect(hosted.queries[1]).toMatchObject({ table: "meeting_outputs", steps: [["select", ["mode, result"]], ["eq", ["meeting_id", "h1"]]] });
  });

  it("stops once both write-ups are in, and on a query error, after which the sections say so", async () => {
    let tick = 0;
    hosted.respond((q) => {
      if (q.table === "meetings") return { data: { processing_status: "processing" } };
      tick += 1;
      return { data: tick < 3 ? [] : [{ mode: "detailed_notes", result: "N" }, { mode: "coaching_sentiment", result: "C" }] };
    });
    pollWriteups("h1", handlers());
    await vi.advanceTimersByTimeAsync(30_000);
    expect(reads).toBe(3);
    expect(sections.coaching).toEqual({ status: "ready", content: "C", error: "" });

    hosted.reset();
    hosted.respond(() => ({ error: { message: "down" } }));
    sections = allSections("processing");
    pollWriteups("h2", handlers());
    await vi.advanceTimersByTimeAsync(30_000);
    expect(hosted.queries).toHaveLength(1);
    // "Writing…" with nobody looking any more would stay until the recap was opened again
    expect(sections.notes).toEqual({ status: "error", content: "", error: UNREADABLE });

    // a later query that fails likewise, and a section already in stays as it is
    hosted.reset();
    tick = 0;
    hosted.respond((q) => {
      if (q.table === "meetings") return { data: { processing_status: "processing" } };
      tick += 1;
      return tick < 2 ? { data: [{ mode: "detailed_notes", result: "N" }] } : { error: { message: "down" } };
    });
    sections = allSections("processing");
    pollWriteups("h3", handlers());
    await vi.advanceTimersByTimeAsync(30_000);
    expect(hosted.queries).toHaveLength(4);
    expect([sections.notes.status, sections.coaching]).toEqual(["ready", { status: "error", content: "", error: UNREADABLE }]);
  });

  it("stops at once on a row that nobody asked to write", async () => {
    hosted.respond(statusRows("pending"));
    pollWriteups("h1", handlers(false));
    await vi.advanceTimersByTimeAsync(30_000);
    expect(reads).toBe(1);
    expect(sections.notes).toEqual({ status: "error", content: "", error: NEVER_ASKED });
  });

  it("acts on nothing after it was cancelled", async () => {
    hosted.respond(statusRows("processing"));
    const cancel = pollWriteups("h1", handlers());
    await vi.advanceTimersByTimeAsync(5000);
    cancel();
    hosted.respond(statusRows("completed"));
    await vi.advanceTimersByTimeAsync(60_000);
    expect(reads).toBe(2);
    expect(sections.notes.status).toBe("processing");
  });
});
