#!/usr/bin/env bash
# An interview end to end, with the same real parts as the meeting journey (tests/e2e/session.sh): the
# real program under Xvfb with openbox, a private PulseAudio with two null sinks (the default sink, whose
# monitor the interview hears as the interviewer, and the microphone's), a private D-Bus session with an
# unlocked keyring, and the loopback stand-in of the remote services started as `make run` starts it,
# except that its speech endpoints answer the question's text as scripted (so the check does not hang on
# the recogniser's quality; the audio still goes through the real capture, voice activity and live
# engine, and the stand-in answers only audio it was sent). The program is signed in.
#
# The test opens Interviews, types the job, About me and Résumé with the real keyboard, clicks "Start
# session" and waits for the copilot window's page; espeak-ng speaks the question into the default sink.
# The copilot window must show the question's text (in the transcript and as the detected question) and
# the stand-in's answer, streamed in several pieces and built from the question and the About me that was
# typed. The candidate answers into the microphone's sink; a screenshot of the copilot window is saved as
# build/interview-e2e-copilot.png. The copilot window is minimised with its own button (it stays on top of
# the main window), "End session" is clicked, and the recap must open with the role typed, its summary and
# the candidate's words in its transcript; a screenshot of it is saved as build/interview-e2e-recap.png.
#
# The program reaches its services at the loopback origins of its application description (8787, 8789,
# 8790, 54321), so those ports must be free: run it after the other journeys, never beside them.
set -euo pipefail
# shellcheck source=tests/e2e/session.sh
source "$(dirname "$0")/e2e/session.sh"
# shellcheck source=tests/e2e/pages.sh
source "$(dirname "$0")/e2e/pages.sh"
QUESTION="Can you tell me about a project you led?"
# long enough for the recap's test of real answers (eight different words heard on the candidate's track)
ANSWER="last year I led the move of our billing system to a new database. I planned the work in small steps, \
kept the old system running beside it, and we finished two weeks early without losing a single invoice."
ROLE="Engineering team lead at Example Labs"
ABOUT="I am a software engineer who likes leading small teams. I care about careful releases."
RESUME="Software engineer at Example Labs since 2019. Team lead for the billing platform since 2022."

if [[ ${1:-} != --inside ]]; then
  for f in zandorvine zdv_meeting_driver.so standin; do
    [[ -e $build/$f ]] || { echo "interview_e2e: $build/$f missing (build first)" >&2; exit 1; }
  done
  command -v espeak-ng >/dev/null || { echo "interview_e2e: espeak-ng missing (scripts/install-deps)" >&2; exit 1; }
fi
e2e_enter interview_e2e 540 "$0" "$@"

# ---- inside the private D-Bus session ----------------------------------------------------------------
cd "$root"
log=$HOME/.local/share/Zandorvine/debug.log
e2e_keyring
e2e_sound
e2e_display
e2e_services --transcript "$QUESTION"
e2e_tokens "$work/tokens.json"

# the two voices, as the sound server plays them
espeak-ng -w "$work/question.raw.wav" "$QUESTION"
espeak-ng -w "$work/answer.raw.wav" "$ANSWER"
sox -q "$work/question.raw.wav" -r 48000 -c 2 "$work/question.wav"
sox -q "$work/answer.raw.wav" -r 48000 -c 2 "$work/answer.wav"

e2e_app
e2e_sign_in "$work/tokens.json"
main=$(e2e_window 30 '^Zandorvine$' "the main window")
xdotool windowactivate --sync "$main" >/dev/null 2>&1 || true
alert() { js "return [...document.querySelectorAll('[role=alert]')].map((a) => a.textContent).join(' / ') || 'no alert'"; }

# ---- the Interviews screen, filled with the real keyboard ----------------------------------------------
e2e_step "the Interviews screen, filled with the real keyboard"
click "Interviews"
until_page 20 "$(shows "Start session")" || fail "the Interviews screen did not open: $(js "return document.body.innerText")"
# with no profile yet the About me editor is open
type_into "document.querySelector('textarea[placeholder^=\"A job title\"]')" "the job's text area" "$ROLE"
type_into "document.querySelector('textarea[aria-label=\"About me\"]')" "the About me text area" "$ABOUT"
click "Résumé, not added yet"
type_into "document.querySelector('textarea[aria-label=\"Résumé\"]')" "the Résumé text area" "$RESUME"
until_page 10 "$(shows "Résumé, added")" || fail "the Résumé was not taken"

# ---- start ------------------------------------------------------------------------------------------------
e2e_step "start"
click "Start session"
until_page 60 "return document.body.innerText.includes('Interview session in progress') ? 'yes' : 'no';" ||
  fail "the session did not start: $(alert)"
# the copilot window's page loads on its first show; from then on it gets the interview's events
until_page 30 "return window.__zdv && typeof window.__zdv.dispatch === 'function' &&
    document.querySelector('.zdv-copilot') ? 'yes' : 'no';" copilot || fail "the copilot window's page did not load"
answer=$(js_in copilot "const w = window.__zdvInterview = {events: []}; const d = window.__zdv.dispatch;
  window.__zdv.dispatch = (e, p) => { if (e.startsWith('interview-')) w.events.push([e, p]); return d(e, p); };
  return 'ok';")
[[ $answer == ok ]] || fail "the copilot page's events could not be watched: $answer"

# ---- the interviewer asks ------------------------------------------------------------------------------
e2e_step "the interviewer asks"
paplay --latency-msec=300 "$work/question.wav"  # the default sink: what the computer plays
events() { js_in copilot "return window.__zdvInterview.events.map(([e, p]) => e + (typeof p === 'string' ? ' ' + JSON.stringify(p) : '')).join(' / ')"; }
until_page 30 "return window.__zdvInterview.events.some(([e]) => e === 'interview-answer-done') ? 'yes' : 'no';" copilot ||
  fail "no answer came to the copilot window: $(events)"
node - "$(js_in copilot "const w = window.__zdvInterview;
  const card = [...document.querySelectorAll('.zdv-cp-card')].find((c) => !c.classList.contains('is-earlier'));
  return JSON.stringify({events: w.events,
    transcript: [...document.querySelectorAll('.zdv-cp-entries li')].map((li) => li.textContent),
    question: document.querySelector('[aria-label=\"Question detected\"] p')?.textContent ?? null,
    card: card ? {text: card.innerText, busy: card.getAttribute('aria-busy')} : null});")" \
  "$QUESTION" "$ABOUT" <<'JS' || fail "the copilot window does not show the question and its answer"
const [seen, question, about] = process.argv.slice(2);
const page = JSON.parse(seen);
const problems = [];
const chunks = page.events.filter(([e]) => e === "interview-answer-chunk").map(([, p]) => p);
const streamed = chunks.join("");
if (!page.events.some(([e, p]) => e === "interview-transcript-chunk" && p === question)) problems.push("no transcript chunk with the question");
if (!page.events.some(([e, p]) => e === "interview-question-detected" && p === question)) problems.push("the question was not detected");
if (chunks.length < 2) problems.push(`the answer came in ${chunks.length} piece(s), not streamed`);
if (!streamed.includes(question) || !streamed.includes(about.split(".")[0])) problems.push(`the answer is not about the question and the profile: ${JSON.stringify(streamed)}`);
if (!page.transcript.some((t) => t.endsWith(question))) problems.push(`the transcript shows ${JSON.stringify(page.transcript)}`);
if (page.question !== `“${question}”`) problems.push(`the question card shows ${JSON.stringify(page.question)}`);
const card = page.card?.text.replace(/\s+/g, " ") ?? "";
if (!card.startsWith("Suggested answer") || !card.includes(`for “${question}”`) || page.card.busy !== "false") problems.push(`the answer card shows ${JSON.stringify(page.card)}`);
// the card renders the answer as text: compare without the marks the rendering drops
const plain = (t) => t.replace(/[^\p{L}\p{N}]+/gu, " ").trim();
if (!plain(card).includes(plain(streamed))) problems.push(`the card lacks the streamed answer: ${JSON.stringify(card)}`);
if (problems.length) {
  console.error(problems.join("\n") + "\nevents: " + JSON.stringify(page.events));
  process.exit(1);
}
JS
# heard through the voice activity and the live engine, not the fallback
grep -q '\[interview\] question_end' "$log" || fail "the voice activity did not end an utterance"
if grep -q 'falling back to Whisper' "$log"; then fail "the live engine gave no text: $(grep '\[interview\]' "$log" | tail -5)"; fi

# ---- the candidate answers -----------------------------------------------------------------------------
e2e_step "the candidate answers"
paplay --latency-msec=300 -d test "$work/answer.wav"  # the microphone
shot=$(ask shot copilot "$build/interview-e2e-copilot.png")
[[ $shot == ok ]] || fail "no screenshot of the copilot window: $shot"

# ---- end and recap --------------------------------------------------------------------------------------
e2e_step "end and recap"
# the copilot window stays on top of every other window: out of the way first, as a user would
click "Minimize" copilot
xdotool windowactivate --sync "$main" >/dev/null 2>&1 || true
click "End session"
until_page 90 "$(shows "Copy recap")" || fail "the recap did not open: $(alert) $(js "return document.body.innerText")"
node - "$(js "return document.querySelector('.zdv-tm').innerText")" "$ROLE" <<'JS' || fail "the recap is not this interview's"
const [text, role] = process.argv.slice(2);
const problems = [];
if (!text.includes(role)) problems.push(`no role ${JSON.stringify(role)}`);
if (!text.includes("Stand-in recap")) problems.push("no summary");
if (!/Recap[\s\S]*Transcript[\s\S]*Notes/.test(text)) problems.push("no tabs");
if (problems.length) {
  console.error(problems.join("\n") + "\n" + text);
  process.exit(1);
}
JS
click "Transcript"
transcript="[...document.querySelectorAll('.zdv-tm-transcript li')].map((li) => li.querySelector('strong').textContent + ': ' + li.querySelector('p').textContent)"
until_page 10 "return $transcript.some((t) => t.startsWith('You: ')) ? 'yes' : 'no';" ||
  fail "the recap's transcript has no words of the candidate: $(js "return document.querySelector('.zdv-tm').innerText")"
heard=$(js "return $transcript.join(' / ')")
click "Recap"
until_page 10 "return document.querySelector('.zdv-tm').innerText.includes('Stand-in recap') ? 'yes' : 'no';" ||
  fail "the Recap tab did not come back"
shot=$(ask shot main "$build/interview-e2e-recap.png")
[[ $shot == ok ]] || fail "no screenshot of the recap: $shot"

e2e_exit_app

echo "interview_e2e: passed: the question \"$QUESTION\" heard and detected, the stand-in's answer streamed into" \
  "the copilot window (build/interview-e2e-copilot.png), the session ended and the recap opened" \
  "(build/interview-e2e-recap.png); its transcript: ${heard:0:300}"
