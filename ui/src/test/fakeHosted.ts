// A stand-in for the hosted database client, for Vitest. Every query is recorded as its table and the
// chain of builder calls; the answer ({data, error}) comes from a responder the test sets, or a throw.
//
//   const hosted = fakeHosted();
//   vi.mock("../lib/hostedClient", () => ({ hostedClient: async () => hosted.client }));
//   hosted.respond((q) => (q.table === "vandu_events" ? { data: rows, error: null } : { data: null, error: null }));
//   expect(hosted.queries[0]).toMatchObject({ table: "vandu_events", steps: [["select", [...]], ...] });

export type Step = [method: string, args: unknown[]];

export interface Query {
  table: string;
  steps: Step[];
}

export interface Answer {
  data?: unknown;
  error?: { message: string } | null;
}

export type Responder = (query: Query) => Answer | Promise<Answer>;

const METHODS = [
  "select", "insert", "upsert", "update", "delete", "eq", "gte", "lt", "lte", "gt", "order", "limit", "maybeSingle",
  "not",
];

export function fakeHosted() {
  const queries: Query[] = [];
  let responder: Responder = () => ({ data: [], error: null });

  function builder(query: Query): Record<string, unknown> {
    const b: Record<string, unknown> = {};
    for (const m of METHODS) {
      b[m] = (...args: unknown[]) => {
        query.steps.push([m, args]);
        return b;
      };
    }
    b.then = (resolve: (v: unknown) => unknown, reject: (e: unknown) => unknown) =>
      Promise.resolve()
        .then(() => responder(query))
        .then((a) => ({ data: a.data ?? null, error: a.error ?? null }))
        .then(resolve, reject);
    return b;
  }

  const client = {
    from(table: string) {
      const query: Query = { table, steps: [] };
      queries.push(query);
      return builder(query);
    },
  };

  return {
    client,
    queries,
    respond(fn: Responder) {
      responder = fn;
    },
    reset() {
      queries.length = 0;
      responder = () => ({ data: [], error: null });
    },
    /** The argument list of the first call of `method` in a query. */
    argsOf(query: Query | undefined, method: string): unknown[] | undefined {
      return query?.steps.find(([m]) => m === method)?.[1];
    },
  };
}
