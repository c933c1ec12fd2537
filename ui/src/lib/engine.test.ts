import { afterEach, describe, expect, it, vi } from "vitest";
import { isWebKitGtk, viewTransition } from "./engine";

const AGENTS: Array<[string, string, boolean]> = [
  ["WebKitGTK 2.50", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 Safari/605.1.15", true],
  ["WebKitGTK without the Safari tokens", "Mozilla/5.0 (X11; Ubuntu; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)", true],
  ["Chromium on Linux", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/130.0.0.0 Safari/537.36", false],
  ["headless Chromium", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) HeadlessChrome/130.0.0.0 Safari/537.36", false],
  ["Safari on a Mac", "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_5) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.5 Safari/605.1.15", false],
  ["Firefox", "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0", false],
  ["jsdom", "Mozilla/5.0 (linux) AppleWebKit/537.36 (KHTML, like Gecko) jsdom/26.1.0", false],
];

describe("the web engine", () => {
  afterEach(() => vi.unstubAllGlobals());

  it.each(AGENTS)("%s: WebKitGTK is %s", (_name, ua, gtk) => {
    expect(isWebKitGtk(ua)).toBe(gtk);
  });

  it("offers the document's view transition only where it is safe", () => {
    const started: Array<() => void> = [];
    const doc = { startViewTransition: vi.fn((update: () => void) => started.push(update)) } as unknown as Document;
    vi.stubGlobal("navigator", { userAgent: AGENTS[2]![1] });
    const transition = viewTransition(doc);
    expect(transition).toBeTypeOf("function");
    const update = vi.fn();
    transition!(update);
    expect(started).toEqual([update]);

    vi.stubGlobal("navigator", { userAgent: AGENTS[0]![1] });
    expect(viewTransition(doc)).toBeUndefined();
    vi.stubGlobal("navigator", { userAgent: AGENTS[2]![1] });
    expect(viewTransition({} as Document)).toBeUndefined();
  });

  it("a transition that the next one skipped leaves no unhandled rejection", async () => {
    const unhandled = vi.fn();
    process.on("unhandledRejection", unhandled);
    const skipped = () => ({ ready: Promise.reject(new Error("Transition was skipped. New ViewTransition started")) });
    const doc = { startViewTransition: vi.fn(skipped) } as unknown as Document;
    vi.stubGlobal("navigator", { userAgent: AGENTS[2]![1] });
    viewTransition(doc)!(() => undefined);
    await new Promise((r) => setTimeout(r, 0)); // past the turn in which an unhandled rejection is told
    process.off("unhandledRejection", unhandled);
    expect(unhandled).not.toHaveBeenCalled();
  });
});
