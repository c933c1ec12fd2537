// Typed reading of what the back end answers as stored: a list whose entries are read one by one, each
// entry either read into its typed form or skipped. A stored file can hold anything (a hand edit, an
// older or newer version); one bad entry must not take the rest of the list, or the screen, with it.

/** A JSON object (not null, not an array). */
export function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** The text, or undefined for any other value. */
export function text(value: unknown): string | undefined {
  return typeof value === "string" ? value : undefined;
}

/** The finite number, or undefined for any other value. */
export function finite(value: unknown): number | undefined {
  return typeof value === "number" && Number.isFinite(value) ? value : undefined;
}

/**
 * Each entry of `list` read by `read` (undefined: not an entry of this kind, skipped); a list that is not
 * an array reads as empty. `skipped` hears how many entries were skipped, once, when there were any.
 */
export function readList<T>(list: unknown, read: (entry: unknown) => T | undefined, skipped: (count: number) => void): T[] {
  if (!Array.isArray(list)) {
    if (list !== null && list !== undefined) skipped(1);
    return [];
  }
  const out: T[] = [];
  let bad = 0;
  for (const entry of list) {
    const value = read(entry);
    if (value === undefined) bad++;
    else out.push(value);
  }
  if (bad) skipped(bad);
  return out;
}
