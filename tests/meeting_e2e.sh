#!/usr/bin/env bash
# A meeting end to end, with real parts: the real program under Xvfb with openbox, a private PulseAudio
# with two null sinks (the default sink, whose monitor a meeting records as what the computer plays, and
# the microphone's), a private D-Bus session with an unlocked keyring, and the loopback stand-in of the
# remote services started as `make run` starts it (sign-in, tables, service API, live transcript; speech
# heard by pocketsphinx). The program is signed in; the test clicks "Record meeting" in the main window
# with the real pointer, plays espeak-ng speech into the default sink and other speech into the
# microphone's sink, waits until the page has a live transcript chunk, clicks "Stop recording" and, touching
# no page while the stand-in's transcription takes 15 s (past WebKit's 10 s of idle time), waits for the
# stored meeting and the recordings' removal with the program still running; then the library lists it. Then the meetings folder must hold index.json, <id>.json and
# <id>.md, agreeing with each other; the recordings must be gone; the stand-in must have been asked to
# process the uploaded meeting and to match the speakers' voices (clips cut from the one-channel tracks);
# last the recap is opened and a screenshot of it saved as build/meeting-e2e.png.
#
# ZDV_LIVE_DELAY=SECONDS makes the stand-in's live transcript recognise each utterance that long after its
# end (a service busy past the connection's keep-alive time: the live chunk must still come, on the same
# connection).
#
# The program reaches its services at the loopback origins of its application description (8787, 8789,
# 54321), so those ports must be free: run it after the dictation journey, never beside it.
set -euo pipefail
# shellcheck source=tests/e2e/session.sh
source "$(dirname "$0")/e2e/session.sh"
# shellcheck source=tests/e2e/pages.sh
source "$(dirname "$0")/e2e/pages.sh"
# each long enough for a voice sample (the clip extractor wants 2.5 s of a speaker's turns)
OTHERS="good morning everyone, thank you for joining the weekly planning meeting. we agreed to ship the release on friday after the last review."
MINE="thank you, that sounds good to me. I will write the release notes and send them to the whole team before the end of the week."

if [[ ${1:-} != --inside ]]; then
  for f in zandorvine zdv_meeting_driver.so standin; do
    [[ -e $build/$f ]] || { echo "meeting_e2e: $build/$f missing (build first)" >&2; exit 1; }
  done
  command -v espeak-ng >/dev/null || { echo "meeting_e2e: espeak-ng missing (scripts/install-deps)" >&2; exit 1; }
fi
LIVE_DELAY=${ZDV_LIVE_DELAY:-0}
[[ $LIVE_DELAY =~ ^[0-9]+$ ]] || { echo "meeting_e2e: ZDV_LIVE_DELAY must be whole seconds" >&2; exit 2; }
e2e_enter meeting_e2e $((900 + 2 * LIVE_DELAY)) "$0" "$@"

# ---- inside the private D-Bus session ----------------------------------------------------------------
cd "$root"
meetings=$HOME/.local/share/Zandorvine/meetings
e2e_keyring
e2e_sound
e2e_display
e2e_services --meeting-transcribe-delay 15 --live-recognise-delay "$LIVE_DELAY"
e2e_tokens "$work/tokens.json"

# the two voices, as the sound server plays them
espeak-ng -w "$work/others.raw.wav" "$OTHERS"
espeak-ng -w "$work/mine.raw.wav" "$MINE"
sox -q "$work/others.raw.wav" -r 48000 -c 2 "$work/others.wav"
sox -q "$work/mine.raw.wav" -r 48000 -c 2 "$work/mine.wav"

e2e_app

# ---- signed in, as a user who finished onboarding -------------------------------------------------------
e2e_step "signed in, as a user who finished onboarding"
e2e_sign_in "$work/tokens.json"
# every live transcript chunk that reaches the page
answer=$(js "const w = window.__zdvMeeting = {chunks: []}; const d = window.__zdv.dispatch;
  window.__zdv.dispatch = (e, p) => { if (e === 'meeting-transcript-chunk') w.chunks.push(p); return d(e, p); };
  return 'ok';")
[[ $answer == ok ]] || fail "the page's events could not be watched: $answer"
main=$(e2e_window 30 '^Zandorvine$' "the main window")
xdotool windowactivate --sync "$main" >/dev/null 2>&1 || true

# ---- record -----------------------------------------------------------------------------------------------
e2e_step "record"
until_page 20 "$(shows "Record meeting")" || fail "no \"Record meeting\" in the main window"
click "Record meeting"
until_page 60 "$(shows "Stop recording")" ||
  fail "the recording did not start: $(js "return document.querySelector('[role=alert]')?.textContent ?? 'no alert'")"
paplay --latency-msec=300 "$work/others.wav"          # the default sink: what the computer plays
paplay --latency-msec=300 -d test "$work/mine.wav"    # the microphone
until_page $((30 + 2 * LIVE_DELAY)) "return window.__zdvMeeting.chunks.some((c) => c.text && c.text.trim()) ? 'yes' : 'no';" ||
  fail "no live transcript chunk reached the page"
chunk=$(js "return window.__zdvMeeting.chunks.map((c) => 'speaker ' + c.speaker + ': ' + c.text).join(' / ');")
# on the one connection it opened: none was dropped while the stand-in worked
log=$HOME/.local/share/Zandorvine/debug.log
connections=$(grep -c '\[deepgram_ws\] Connected' "$log" || true)
((connections == 1)) ||
  fail "the live transcript connected $connections times: $(grep '\[deepgram_ws\]' "$log" | tail -5 | tr '\n' ' ')"
live=$(js "return document.body.innerText.includes('Speakers heard so far') && !document.body.innerText.includes('Waiting for voices') ? 'yes' : 'no';")
[[ $live == yes ]] || fail "the live view shows no speaker: $(js "return document.body.innerText")"
click "Stop recording"

# ---- the chain after the stop, with nobody at the pages ----------------------------------------------------
e2e_step "the chain after the stop, with nobody at the pages"
# A user waits without touching anything, and the service takes longer than WebKit's 10 s of idle time
# (--meeting-transcribe-delay): the page's "Stop recording" is answered long after its message, with no
# message in between. Only files are read until the recordings are gone.
alive() { kill -0 "$app" 2>/dev/null || fail "the program ended during the meeting's processing: $(tail -5 "$work/program.log")"; }
stored() { alive; test -s "$meetings/index.json"; }
wait_for 150 stored || fail "no meeting was stored: $(js "return document.querySelector('[role=alert]')?.textContent ?? 'no alert'")"
recordings() { find "$meetings" -name '*.wav' | sort | tr '\n' ' '; }
no_recordings() { alive; [[ -z $(recordings) ]]; }
wait_for 60 no_recordings || fail "recordings left: $(recordings)"
alive

# ---- the library lists it -------------------------------------------------------------------------------
e2e_step "the library lists it"
read -r id title < <(node -e 'const [e] = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
  console.log(e.meeting_id, e.title)' "$meetings/index.json")
until_page 60 "return [...document.querySelectorAll('button')].some((b) => b.offsetParent !== null &&
    b.textContent.includes($(quoted "$title"))) && !document.body.innerText.includes('Transcribing the recording') ? 'yes' : 'no';" ||
  fail "the library does not list \"$title\": $(js "return document.body.innerText")"

# index.json, <id>.json and <id>.md agree
node - "$meetings" "$id" <<'JS' || fail "the meeting's files do not agree"
const fs = require("fs");
const [dir, id] = process.argv.slice(2);
const index = JSON.parse(fs.readFileSync(`${dir}/index.json`, "utf8"));
const record = JSON.parse(fs.readFileSync(`${dir}/${id}.json`, "utf8"));
const md = fs.readFileSync(`${dir}/${id}.md`, "utf8");
const entry = index.find((e) => e.meeting_id === id);
const problems = [];
if (index.length !== 1 || !entry) problems.push(`index.json holds ${index.length} entries`);
for (const key of ["title", "summary", "key_decisions", "action_items", "duration_secs", "timestamp", "display_time", "language"]) {
  if (JSON.stringify(entry?.[key]) !== JSON.stringify(record[key])) problems.push(`${key}: ${JSON.stringify(entry?.[key])} in the index, ${JSON.stringify(record[key])} in the record`);
}
const speakers = new Set(record.utterances.map((u) => u.speaker));
if (entry?.speaker_count !== speakers.size) problems.push(`speaker_count ${entry?.speaker_count} for ${speakers.size} speakers`);
if (speakers.size < 2) problems.push(`the transcript has ${speakers.size} speaker(s): ${JSON.stringify(record.utterances)}`);
if (record.meeting_id !== id || record.markdown_path !== `${dir}/${id}.md`) problems.push("the record names another meeting or file");
if (!md.startsWith(`# ${record.title}\n`)) problems.push(`the Markdown begins ${JSON.stringify(md.slice(0, 60))}`);
for (const u of record.utterances) if (!md.includes(u.text)) problems.push(`the Markdown lacks ${JSON.stringify(u.text)}`);
if (problems.length) {
  console.error(problems.join("\n"));
  process.exit(1);
}
JS
# the hosted copy: the processing asked for, and the voices sent (cut from the one-channel tracks)
asked() {
  node -e 'fetch("http://127.0.0.1:8787/_standin/meeting-requests").then((r) => r.json()).then((l) => {
    const [id] = process.argv.slice(1);
    const embed = l.find((r) => r.path === "/api/meeting/speaker-embed" && r.meeting_id === id);
    const processing = l.some((r) => r.path === "/api/meeting/process-async");
    process.exit(embed && embed.speakers.length >= 2 && processing ? 0 : 1);
  })' "$id"
}
wait_for 30 asked || fail "the stand-in was not asked for both: $(curl -s http://127.0.0.1:8787/_standin/meeting-requests)"

# ---- the recap ------------------------------------------------------------------------------------------
e2e_step "the recap"
until_page 30 "return [...document.querySelectorAll('button')].some((b) => b.offsetParent !== null && !b.disabled &&
    b.textContent.includes($(quoted "$title"))) ? 'yes' : 'no';" || fail "the meeting's row stays disabled"
click_at "[...document.querySelectorAll('button')].find((b) => b.offsetParent !== null && b.textContent.includes($(quoted "$title")))" "row \"$title\""
until_page 30 "$(shows "Copy all")" || fail "the recap did not open: $(js "return document.body.innerText")"
# the service's write-ups arrive a few seconds after the upload; the screenshot shows them when they came
until_page 30 "const t = document.body.innerText; return t.includes('Notes') && !t.includes('Writing…') &&
    !t.includes('Syncing this meeting') ? 'yes' : 'no';" || echo "meeting_e2e: note: the write-ups were still being written"
shot=$(ask shot - "$build/meeting-e2e.png")
[[ $shot == ok ]] || fail "no screenshot: $shot"

e2e_exit_app

echo "meeting_e2e: passed: recorded from \"Record meeting\", live chunk \"$chunk\", stored \"$title\" ($id) with" \
  "index, record and Markdown in agreement, recordings removed, processing and voice matching asked for," \
  "recap at build/meeting-e2e.png"
