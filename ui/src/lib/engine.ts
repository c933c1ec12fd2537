// Which web engine draws the page, where the engines differ in what is safe to use.

/**
 * WebKitGTK (seen with 2.50): WebKit without an Apple platform. Told by the user agent, since a feature
 * check cannot tell it apart: the engine offers `document.startViewTransition` and still crashes the whole
 * program about a second after one runs (SIGSEGV in a task of WebKit's own loop, none of our frames).
 * WebKit's user agent carries its frozen "AppleWebKit/605.1.15" (Chromium's, and jsdom's, 537.36), no
 * Chromium token and, off Apple's platforms, no Apple device. The program sets no user agent of its own
 * (the windows' `user_agent` in the application description is empty).
 */
export function isWebKitGtk(ua: string = typeof navigator === "undefined" ? "" : navigator.userAgent): boolean {
  return (
    /AppleWebKit\/6\d\d\./.test(ua) &&
    !/(Chrome|Chromium|CriOS|Edg|OPR)\//.test(ua) &&
    !/(Macintosh|iPhone|iPad|iPod)/.test(ua)
  );
}

/** The document's view transition where the engine offers one that is safe to run; undefined otherwise. */
export function viewTransition(doc: Document = document): ((update: () => void) => unknown) | undefined {
  const start = (doc as Document & { startViewTransition?: (update: () => void) => unknown }).startViewTransition;
  if (typeof start !== "function" || isWebKitGtk()) return undefined;
  return (update) => {
    const t = start.call(doc, update) as { ready?: Promise<unknown> } | undefined;
    // a transition started before the last one ended skips it, whose `ready` then rejects; the page
    // has its update either way
    t?.ready?.catch(() => undefined);
    return t;
  };
}
