// The settings record as the pages read and change it. A change reads the latest record, sets its keys and
// writes the whole record back (the back end stores records whole). Changes run one after another, each on
// the record the one before it wrote, so two changes made at once both survive instead of the second
// writing over the first with what it had read before the first was saved.

import { invoke, type SettingsRecord } from "./bridge";

export type { SettingsRecord };

/** Keys to set, or a function of the latest record that answers them. */
export type SettingsPatch = SettingsRecord | ((latest: SettingsRecord) => SettingsRecord);

let queue: Promise<unknown> = Promise.resolve();

/** The stored record (an empty one when the answer is not a record). */
export async function loadSettings(): Promise<SettingsRecord> {
  const record = await invoke("load_config");
  return record && typeof record === "object" && !Array.isArray(record) ? (record as SettingsRecord) : {};
}

export interface UpdateOptions {
  /**
   * When the record cannot be read, write the patch alone instead of failing (the sign-in screen does:
   * the store refuses a record that lacks its required keys, so this never replaces a good one).
   */
  evenIfUnreadable?: boolean;
}

/**
 * Changes the stored record: waits for the changes asked before it, reads the record, applies the patch and
 * saves. Answers the record as saved; rejects with the error text when the read or the save fails (later
 * changes still run).
 */
export function updateSettings(patch: SettingsPatch, options: UpdateOptions = {}): Promise<SettingsRecord> {
  const run = queue.then(async () => {
    const latest = await loadSettings().catch((err: unknown) => {
      if (options.evenIfUnreadable) return {};
      throw err;
    });
    const next = { ...latest, ...(typeof patch === "function" ? patch(latest) : patch) };
    await invoke("save_config", { config: next });
    return next;
  });
  queue = run.catch(() => undefined);
  return run;
}
