// The signed-in user's account record in the hosted database (its custom vocabulary), read after
// sign-in: one retry after a failed read, the row created when missing, and a recent copy of the same
// user's record when all of that fails.

import { ensureAccountRow, selectAccountRow } from "../auth/session";

export interface AccountRecord {
  custom_vocabulary: string[];
}

type Row = { custom_vocabulary?: unknown } | null;

export interface AccountDeps {
  select(userId: string): Promise<Row>;
  ensure(): Promise<void>;
  sleep(ms: number): Promise<void>;
  now(): number;
}

const RETRY_DELAY_MS = 300;
const CACHE_MS = 60_000;

const defaults: AccountDeps = {
  select: selectAccountRow,
  ensure: ensureAccountRow,
  sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
  now: () => Date.now(),
};

const recent = new Map<string, { at: number; record: AccountRecord }>();

export function forgetAccountRecordsForTests(): void {
  recent.clear();
}

function toRecord(row: NonNullable<Row>): AccountRecord {
  const list = Array.isArray(row.custom_vocabulary) ? row.custom_vocabulary : [];
  return { custom_vocabulary: list.filter((w): w is string => typeof w === "string") };
}

/** The user's record, or null when it could not be read and no recent copy exists. */
export async function loadAccountRecord(userId: string, deps: AccountDeps = defaults): Promise<AccountRecord | null> {
  const fallback = () => {
    const kept = recent.get(userId);
    return kept && deps.now() - kept.at < CACHE_MS ? kept.record : null;
  };

  let row: Row;
  try {
    row = await deps.select(userId);
  } catch (first) {
    console.warn("[account] read failed, retrying:", first);
    await deps.sleep(RETRY_DELAY_MS);
    try {
      row = await deps.select(userId);
    } catch (second) {
      console.warn("[account] read failed:", second);
      return fallback();
    }
  }
  if (row === null) {
    try {
      await deps.ensure();
      row = await deps.select(userId);
    } catch (err) {
      console.warn("[account] could not create the account row:", err);
      return fallback();
    }
    if (row === null) return fallback();
  }
  const record = toRecord(row);
  recent.set(userId, { at: deps.now(), record });
  return record;
}
