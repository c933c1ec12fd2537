// Drives the hosted client the pages use (from ui/node_modules) against a running stand-in:
//   node tests/standin_check.mjs <hosted origin> <public key> [<service API origin>]
//   node tests/standin_check.mjs <hosted origin> <public key> <service API origin> --scripted <text>
//     (a stand-in started with --transcript <text> and --user scripted@example.test:scripted-secret)
// Exits non-zero with a line naming the first step that went wrong.
import { createRequire } from "node:module";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const [origin, key, service = origin, mode, scripted] = process.argv.slice(2);
const require = createRequire(new URL("../ui/package.json", import.meta.url));
const { createClient } = require("@supabase/supabase-js");
// Node 20 has no WebSocket of its own; the live channel is never opened here, but the client wants a kind
const WebSocket = globalThis.WebSocket ?? class {
  constructor() { throw new Error("no live channel in this check"); }
};

function check(ok, what, detail) {
  if (!ok) {
    console.error(`standin_check: ${what}${detail === undefined ? "" : `: ${JSON.stringify(detail)}`}`);
    process.exit(1);
  }
}

function client() {
  const kept = new Map();
  const storage = {
    getItem: (k) => kept.get(k) ?? null,
    setItem: (k, v) => void kept.set(k, v),
    removeItem: (k) => void kept.delete(k),
  };
  return createClient(origin, key, {
    auth: { storage, persistSession: true, autoRefreshToken: false },
    realtime: { transport: WebSocket },
  });
}

// A newcomer: signs up, follows the link in the mail, signs in.
async function newcomer(email, password) {
  const c = client();
  const up = await c.auth.signUp({ email, password });
  check(!up.error && up.data.user?.email === email, "sign-up", up.error?.message);
  const early = await c.auth.signInWithPassword({ email, password });
  check(early.error?.code === "email_not_confirmed", "sign-in before confirming is refused", early.error?.code);
  const mail = await (await fetch(`${origin}/_standin/mail?to=${encodeURIComponent(email)}`)).json();
  check(mail.length === 1 && mail[0].kind === "signup", "one confirmation mail", mail);
  check((await fetch(mail[0].link)).ok, "the confirmation link");
  const wrong = await c.auth.signInWithPassword({ email, password: `${password}x` });
  check(wrong.error?.code === "invalid_credentials", "a wrong password is refused", wrong.error?.code);
  const inn = await c.auth.signInWithPassword({ email, password });
  check(!inn.error && inn.data.session?.access_token, "sign-in", inn.error?.message);
  return { c, session: inn.data.session };
}

function wavOf(dir, name, ...effect) {
  const path = join(dir, name);
  execFileSync("sox", ["-n", "-r", "16000", "-c", "1", "-b", "16", path, ...effect]);
  return readFileSync(path);
}

if (mode === "--scripted") {
  // scripted replies: the text for a WAV with sound, nothing for silence, each request on the hook's list
  const c = client();
  const inn = await c.auth.signInWithPassword({ email: "scripted@example.test", password: "scripted-secret" });
  check(!inn.error, "the seeded user signs in", inn.error?.message);
  const dir = mkdtempSync(join(tmpdir(), "zdv-standin-check-"));
  try {
    const cases = [
      { name: "tone.wav", effect: ["synth", "0.5", "sine", "440"], text: scripted },
      { name: "quiet.wav", effect: ["trim", "0", "0.5"], text: "" },
    ];
    for (const { name, effect, text } of cases) {
      const res = await fetch(`${service}/api/transcribe`, {
        method: "POST", body: wavOf(dir, name, ...effect),
        headers: { "Content-Type": "audio/wav", "X-Email": "scripted@example.test",
                   "X-Token": inn.data.session.access_token, "X-Style": "default" },
      });
      check(res.status === 200, `transcribing ${name}`, res.status);
      check((await res.json()).text === text, `the scripted reply to ${name}`);
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
  const seen = await (await fetch(`${service}/_standin/transcriptions`)).json();
  check(seen.length === 2 && seen[0].peak > 1000 && seen[1].peak <= 1000 && seen[0].email === "scripted@example.test",
        "the list of transcriptions", seen);
  console.log("standin_check: scripted ok");
  process.exit(0);
}

const ann = await newcomer("ann@example.test", "ann-secret-1");
const bob = await newcomer("bob@example.test", "bob-secret-2");

// refresh: a new pair of tokens, and the old refresh token is spent
const before = ann.session;
const refreshed = await ann.c.auth.refreshSession();
check(!refreshed.error && refreshed.data.session, "refresh", refreshed.error?.message);
check(refreshed.data.session.refresh_token !== before.refresh_token, "the refresh token rotates");
const me = await ann.c.auth.getUser();
check(me.data.user?.email === "ann@example.test", "the user after a refresh", me.error?.message);

// the account row the main window makes and reads
check(!(await ann.c.rpc("ensure_account_row")).error, "ensure_account_row");
const account = await ann.c.from("accounts").select("*").eq("user_id", me.data.user.id);
check(account.data?.length === 1, "the account row", account);

// a vandu_events row written twice (the second is ignored) and read back by range
const row = {
  user_id: me.data.user.id, module: "belvane", event_type: "meeting_ended",
  occurred_at: "2026-12-08T10:00:00.000Z", duration_sec: 600, metrics: { words: 42 }, source_ref: "m-1",
};
for (const attempt of [1, 2]) {
  const w = await ann.c.from("vandu_events")
    .upsert(row, { onConflict: "user_id,module,source_ref", ignoreDuplicates: true });
  check(!w.error, `writing the row (attempt ${attempt})`, w.error);
}
const read = await ann.c.from("vandu_events")
  .select("id, module, event_type, occurred_at, duration_sec, metrics, source_ref")
  .eq("user_id", me.data.user.id).gte("occurred_at", "2026-12-07T00:00:00.000Z")
  .lt("occurred_at", "2026-12-14T00:00:00.000Z").order("occurred_at", { ascending: true });
check(!read.error && read.data.length === 1 && read.data[0].metrics.words === 42 &&
      read.data[0].source_ref === "m-1" && !("user_id" in read.data[0]), "reading the row back", read);
const outside = await ann.c.from("vandu_events").select("id").gte("occurred_at", "2026-12-14T00:00:00.000Z");
check(outside.data?.length === 0, "a range that holds no row", outside);

// a snapshot replaced by the week's later upload
for (const words of [10, 20]) {
  const s = await ann.c.from("vandu_snapshots").upsert(
    { user_id: me.data.user.id, week_start: "2026-12-07", source: "ovik", metrics: { words } },
    { onConflict: "user_id,week_start,source" });
  check(!s.error, "writing the snapshot", s.error);
}
const snaps = await ann.c.from("vandu_snapshots").select("metrics");
check(snaps.data?.length === 1 && snaps.data[0].metrics.words === 20, "the snapshot is replaced", snaps);

// the second user sees none of the first user's rows, even when asking for them by name
const bobId = (await bob.c.auth.getUser()).data.user.id;
const theirs = await bob.c.from("vandu_events").select("*").eq("user_id", me.data.user.id);
check(!theirs.error && theirs.data.length === 0, "another user's rows stay hidden", theirs);
check((await bob.c.from("vandu_snapshots").select("*")).data?.length === 0, "another user's snapshots stay hidden");
const forged = await bob.c.from("vandu_events").insert({ ...row, source_ref: "m-2" });
check(forged.status === 403, "a row in another user's name is refused", forged.status);
const removed = await bob.c.from("vandu_events").delete().eq("source_ref", "m-1");
check(!removed.error, "a removal that matches nothing of one's own", removed.error);
check((await ann.c.from("vandu_events").select("id")).data?.length === 1, "the first user's row survives");
const own = await bob.c.from("vandu_events").insert({ ...row, user_id: bobId, source_ref: "b-1" });
check(!own.error, "the second user's own row", own.error);
check((await ann.c.from("vandu_events").select("id")).data?.length === 1, "the first user still sees only theirs");
const anon = await client().from("vandu_events").select("*");
check(anon.data?.length === 0, "a caller without a session sees nothing", anon);

// interview recaps, as the Interviews screen writes and reads them with the same client
const recap = await ann.c.from("interview_sessions")
  .insert({ user_id: me.data.user.id, role: "Staff engineer", score: 74, notes: "", transcript: [{ speaker: "candidate", text: "hi" }] })
  .select("*");
check(!recap.error && typeof recap.data?.[0]?.id === "string" && recap.data[0].started_at, "saving a recap", recap);
await ann.c.from("interview_sessions").insert({ user_id: me.data.user.id, role: "No transcript", transcript: null });
const recaps = await ann.c.from("interview_sessions").select("*").eq("user_id", me.data.user.id)
  .not("transcript", "is", null).order("started_at", { ascending: false });
check(!recaps.error && recaps.data.length === 1 && recaps.data[0].role === "Staff engineer", "listing recaps with a transcript", recaps);
const recapId = recap.data[0].id;
await bob.c.from("interview_sessions").update({ notes: "not yours" }).eq("id", recapId);
await bob.c.from("interview_sessions").delete().eq("id", recapId);
const noted = await ann.c.from("interview_sessions").update({ notes: "Ask about on-call" })
  .eq("id", recapId).eq("user_id", me.data.user.id).select("notes");
check(noted.data?.[0]?.notes === "Ask about on-call", "another user neither changes nor removes a recap; its owner does", noted);

// the service API: transcription with the session's token, vocabulary, the update feed
const dir = mkdtempSync(join(tmpdir(), "zdv-standin-check-"));
try {
  const wav = wavOf(dir, "quiet.wav", "trim", "0", "0.5");
  const token = (await ann.c.auth.getSession()).data.session.access_token;
  const send = (email, tok) => fetch(`${service}/api/transcribe`, {
    method: "POST", body: wav, headers: { "Content-Type": "audio/wav", "X-Email": email, "X-Token": tok },
  });
  const heard = await send("ann@example.test", token);
  check(heard.status === 200, "transcribing", heard.status);
  const answer = await heard.json();
  check(typeof answer.text === "string" && answer.text.trim() === "", "silence gives an empty text", answer);
  check((await send("bob@example.test", token)).status === 401, "a token of another address is refused");
  check((await send("ann@example.test", "nonsense")).status === 401, "a forged token is refused");
} finally {
  rmSync(dir, { recursive: true, force: true });
}
const token = (await bob.c.auth.getSession()).data.session.access_token;
const vocab = await fetch(`${service}/api/account/vocabulary`, {
  method: "POST", body: JSON.stringify({ terms: ["Zandorvine"] }),
  headers: { "Content-Type": "application/json", "X-Email": "bob@example.test", "X-Token": token },
});
check(vocab.status === 200 && (await vocab.json()).terms[0] === "Zandorvine", "the vocabulary", vocab.status);
check((await fetch(`${service}/api/version?current_version=2.7.1`)).status === 204, "no newer version");
const preflight = await fetch(`${origin}/rest/v1/vandu_events`, {
  method: "OPTIONS",
  headers: { Origin: "zandorvine://localhost", "Access-Control-Request-Method": "POST" },
});
check(preflight.status === 204 &&
      preflight.headers.get("access-control-allow-origin") === "zandorvine://localhost", "the app's preflight");

// sign-out ends the session: the old access token no longer reads anything
const stale = (await ann.c.auth.getSession()).data.session.access_token;
check(!(await ann.c.auth.signOut()).error, "sign-out");
const after = await fetch(`${origin}/auth/v1/user`, { headers: { apikey: key, Authorization: `Bearer ${stale}` } });
check(after.status === 403, "the token after sign-out", after.status);
console.log("standin_check: ok");
