#!/usr/bin/env bash
# The main window's screens in the real program under Xvfb with openbox, with what has broken them
# there: a meetings index holding entries that are not meetings, a meeting record a screen cannot draw,
# the theme changed back and forth, and focus rings cut by a scroller's edge. The program (the stand-in of
# `make run`, a private D-Bus session with an unlocked keyring, a private PulseAudio) starts signed out:
# in each theme a wrong password is tried, and the rings of sign-in with its error and of sign-up are swept
# at 800×600 and 720×520 (ring_sweep of tests/e2e/pages.sh: real Tab and Shift+Tab keys, the real pointer
# resting on the next stop, each ring read from the screen; sign-in must scroll at 720×520); then Sign in is
# pressed with Return on a wrong password, and the focus must stay on it, never on the page or a disabled
# control, until the refusal shows. A newcomer is
# signed in, and the rings of each onboarding step are swept at 720×520. Then it is signed in as one who
# finished it, with an index of `null`, a number, an entry without an id, an entry whose title is an
# object, a good entry whose record holds a text where a list belongs, and a good meeting longer than the
# window whose write-ups failed at the service. Home must list the meetings (the one without a title as
# "Untitled meeting") and the log must say what was skipped; the library must list them too; the recap of
# the record with the text must give way to "This screen could not be shown." with "Back to Home", which
# leads home. Then, in Settings, Appearance is chosen Light, Dark, Light, Dark with the real pointer, and
# after each the page must draw on for two seconds' worth of frames with the program alive (WebKitGTK once
# died of the change about a second after it). In each theme, at both sizes, the rings of Home, Settings
# and the long meeting's recap are swept (Settings and the recap must scroll meanwhile), and in the dark theme
# at 800×600 the account menu, a dictation's menu and the recap's menu, each opened by the real pointer and
# walked with the arrow keys (WebKitGTK drew no focus there). Then the copilot window is shown with an
# interview's transcript, question, concepts and suggestion, and its rings swept in the dark theme with the
# pointer resting on the next control: the tooltip GTK draws for that control must leave the ring whole.
# Every ring must be whole. Last the program is asked to exit and must end with 0, with no "[crash]" line in
# debug.log. ZDV_RINGS=all widens the sweep for a run by hand (about 12 minutes): 1240×800 too, the
# onboarding in both themes at every size, Meetings, Dictation, Interviews and Insights as well, the menus
# in both themes at every size, and the copilot window in both themes at 800×600 and 560×600 too.
#
# The program reaches its services at the loopback origins of its application description (8787, 8789,
# 54321), so those ports must be free: never run it beside another journey.
set -euo pipefail
# shellcheck source=tests/e2e/session.sh
source "$(dirname "$0")/e2e/session.sh"
# shellcheck source=tests/e2e/pages.sh
source "$(dirname "$0")/e2e/pages.sh"
GOOD=4f9c2d1e-0000-4000-8000-00000000e2e1
UNTITLED=4f9c2d1e-0000-4000-8000-00000000e2e2
LONG=4f9c2d1e-0000-4000-8000-00000000e2e3

if [[ ${1:-} != --inside ]]; then
  for f in zandorvine zdv_meeting_driver.so standin; do
    [[ -e $build/$f ]] || { echo "screens_e2e: $build/$f missing (build first)" >&2; exit 1; }
  done
fi
e2e_enter screens_e2e 2700 "$0" "$@"

# ---- inside the private D-Bus session ----------------------------------------------------------------
cd "$root"
log=$HOME/.local/share/Zandorvine/debug.log
meetings=$HOME/.local/share/Zandorvine/meetings
e2e_keyring
e2e_sound
e2e_display
e2e_services
e2e_tokens "$work/tokens.json"

# the meetings folder as a hand edit or another version may leave it
mkdir -p "$meetings"
chmod 700 "$HOME/.local/share/Zandorvine" "$meetings"
now=$(date -u +%Y-%m-%dT%H:%M:%SZ)
cat >"$meetings/index.json" <<EOF
[null, 7, {"title": "no id"},
 {"meeting_id": "$UNTITLED", "title": {"text": "hand edited"}, "timestamp": "$now", "duration_secs": 60, "speaker_count": 2},
 {"meeting_id": "$GOOD", "title": "Quarterly review", "timestamp": "$now", "display_time": "today", "duration_secs": 125, "speaker_count": 2},
 {"meeting_id": "$LONG", "title": "Roadmap planning", "timestamp": "$now", "display_time": "today", "duration_secs": 1800, "speaker_count": 2}]
EOF
cat >"$meetings/$GOOD.json" <<EOF
{"meeting_id": "$GOOD", "title": "Quarterly review", "summary": "Numbers are in.", "key_decisions": "not a list",
 "action_items": [], "transcript": "", "utterances": [], "speaker_names": {}, "duration_secs": 125,
 "timestamp": "$now", "display_time": "today", "markdown_path": "$meetings/$GOOD.md", "language": ["en"]}
EOF
# a good record longer than the window, for the rings of its recap scrolled under the sticky bars
ID=$LONG NOW=$now DIR=$meetings node -e '
  const { ID, NOW, DIR } = process.env;
  const said = Array.from({ length: 24 }, (_, i) => ({ speaker: i % 2, text: `Point ${i + 1}: the budget for the second quarter holds, and Grace sends the deck on Friday.`, start: i * 60, end: i * 60 + 50 }));
  require("fs").writeFileSync(`${DIR}/${ID}.json`, JSON.stringify({
    meeting_id: ID, title: "Roadmap planning", summary: said.slice(0, 12).map((u) => u.text).join("\n"), summary_error: null,
    key_decisions: ["Ship the new editor in May", "Keep the old export for one more release", "Hire a second designer", "Move the review to Thursdays"],
    action_items: ["Grace sends the deck on Friday", "Ada writes the release notes", "Alan books the room", "Grace asks legal about the export", "Ada sets up the survey"],
    transcript: said.map((u) => `Speaker ${u.speaker}: ${u.text}`).join("\n"), capture_audio_path: null, utterances: said,
    speaker_names: { 1: "Grace" }, duration_secs: 1800, timestamp: NOW, display_time: "today", markdown_path: `${DIR}/${ID}.md`,
    language: ["en"], suggested_speaker_names: {} }));'
chmod 600 "$meetings"/*
# its write-ups failed at the service: each says so with a "Try again" in its sentence
TOKENS=$work/tokens.json ID=$LONG KEY=$E2E_KEY node --input-type=module -e '
  const { TOKENS, ID, KEY } = process.env;
  const t = JSON.parse((await import("node:fs")).readFileSync(TOKENS, "utf8"));
  const r = await fetch("http://127.0.0.1:54321/rest/v1/meetings", { method: "POST",
    headers: { "content-type": "application/json", apikey: KEY, authorization: `Bearer ${t.access_token}` },
    body: JSON.stringify({ source_local_id: ID, processing_status: "error", processing_error: "the model timed out" }) });
  if (!r.ok) throw new Error(`${r.status} ${await r.text()}`);' || fail "the write-ups' failure could not be stored at the stand-in"

e2e_app
alive() { kill -0 "$app" 2>/dev/null; }
died() { fail "the program died $1: $(grep '\[crash\]' "$log" 2>/dev/null | tail -1)"; }
window=$(e2e_window 60 '^Zandorvine$' "the main window")
sweep_started=$SECONDS
# the window at a size the page has taken
window_size() {
  xdotool windowsize "$window" "$1" "$2"
  until_page 10 "return innerWidth === $1 && innerHeight === $2 ? 'yes' : 'no';" ||
    fail "the window did not become $1×$2: the page is $(js "return innerWidth + '×' + innerHeight")"
}
SIZES=("800 600" "720 520")
# ZDV_RINGS=all, for a wider sweep by hand: 1240×800 as well, the onboarding in both themes at every size,
# and every view of the workspace
WIDE=${ZDV_RINGS:-}
[[ $WIDE != all ]] || SIZES=("1240 800" "800 600" "720 520")
# a menu opened by the real pointer, then walked with the arrows: each item's ring, the first one as the click
# left it; Escape closes it
menu_sweep() {
  click_at "$1" "$2"
  until_page 10 "return document.querySelector('[role=menu]') ? 'yes' : 'no';" || fail "$2 opened no menu"
  ring_sweep --keys "Down Up" --opened "$3" "[role=menu]"
  xdotool key Escape
  until_page 10 "return document.querySelector('[role=menu]') ? 'no' : 'yes';" || fail "Escape did not close $3"
}
heading() { until_page 30 "return [...document.querySelectorAll('h1')].some((h) => h.textContent === $(quoted "$1") && h.offsetParent) ? 'yes' : 'no';"; }
# a sweep of the way in starts from its heading (focusable from script only, as the page makes it)
from_heading() { js "const h = [...document.querySelectorAll('h1')].find((h) => h.offsetParent); h.tabIndex = -1; h.focus(); return 'ok';" >/dev/null; }

# ---- signed out: the rings of the way in, a wrong password's error shown, both themes ----------------------
e2e_step "signed out: the rings of the way in, a wrong password's error shown, both themes"
for theme in dark light; do
  # a theme chosen before signing out is the way in's theme at the next load
  js "localStorage.setItem('zdv_theme', '$theme'); window.__zdvReloaded = false; setTimeout(() => location.reload(), 0); return 'ok';" >/dev/null
  until_page 30 "return window.__zdvReloaded === undefined && document.documentElement.getAttribute('data-theme') === '$theme' && !!window.__zdv ? 'yes' : 'no';" ||
    fail "the way in did not load in the $theme theme"
  heading "Welcome to Zandorvine" || fail "no welcome: $(js "return document.body.innerText")"
  click_at "document.getElementById('agree-terms')" "the terms' tick box"
  click "Continue with email"
  heading "Sign in with email" || fail "no sign-in form: $(js "return document.body.innerText")"
  type_into "document.getElementById('activation-email')" "the email field" "$E2E_EMAIL"
  type_into "document.getElementById('activation-password')" "the password field" "not-the-password"
  click "Sign in"
  until_page 30 "return document.querySelector('[role=alert]')?.textContent.trim() ? 'yes' : 'no';" ||
    fail "a wrong password showed no error: $(js "return document.body.innerText")"
  for size in "${SIZES[@]}"; do
    window_size $size
    from_heading
    ring_sweep "sign-in with its error at ${size/ /×}, $theme" main
    [[ $size != "720 520" ]] || ((ring_scrolled)) || ring_missed+=("sign-in with its error at 720×520, $theme: the view never scrolled")
  done
  click "Create account"
  heading "Create your account" || fail "no sign-up form: $(js "return document.body.innerText")"
  for size in "${SIZES[@]}"; do
    window_size $size
    from_heading
    ring_sweep "sign-up at ${size/ /×}, $theme" main
  done
done

# ---- a busy button keeps the focus: Sign in pressed with Return on a wrong password -------------------------
# Every frame from the key to the refusal shown, the focus is on a control that is not disabled, and at the end
# it is on Sign in still (a button disabled while it works drops the focus to the page in WebKitGTK too).
busy_sign_in_keeps_focus() {
  click "Sign in"
  heading "Sign in with email" || fail "no sign-in form: $(js "return document.body.innerText")"
  type_into "document.getElementById('activation-password')" "the password field" "not-the-password"
  [[ $(js "const b = [...document.querySelectorAll('form button[type=submit]')].find((b) => b.textContent.trim() === 'Sign in');
    if (!b) return 'none'; b.focus(); window.__zdvDropped = []; window.__zdvWatching = true;
    const watch = () => {
      const at = document.activeElement;
      if (!at || at === document.body || at.disabled) window.__zdvDropped.push(!at || at === document.body ? 'the page' : 'a disabled ' + at.tagName);
      if (window.__zdvWatching) requestAnimationFrame(watch);
    };
    requestAnimationFrame(watch); return document.activeElement === b ? 'ok' : 'not focused';") == ok ]] || fail "Sign in could not be focused"
  xdotool key Return
  until_page 30 "return document.getElementById('activation-error')?.textContent.trim() ? 'yes' : 'no';" ||
    fail "Return on Sign in with a wrong password showed no error: $(js "return document.body.innerText")"
  local at dropped
  at=$(js "window.__zdvWatching = false; const a = document.activeElement;
    return !a || a === document.body ? 'the page' : a.tagName + ':' + a.textContent.trim() + (a.disabled ? ' (disabled)' : '');")
  dropped=$(js "return [...new Set(window.__zdvDropped)].join(', ');")
  [[ $at == BUTTON:Sign\ in && -z $dropped ]] ||
    fail "Return on Sign in with a wrong password left the focus on $at (meanwhile on ${dropped:-no other})"
}
busy_sign_in_keeps_focus

# ---- a newcomer's onboarding, each step at the smaller size (where most of them scroll), light -----------------
e2e_step "a newcomer's onboarding, each step at the smaller size (where most of them scroll), light"
ONBOARDING=("light 720 520")
[[ $WIDE != all ]] || ONBOARDING=("dark 1240 800" "dark 800 600" "dark 720 520" "light 1240 800" "light 800 600" "light 720 520")
for onboarding in "${ONBOARDING[@]}"; do
  read -r theme width height <<<"$onboarding"
  js "localStorage.setItem('zdv_theme', '$theme'); return 'ok';" >/dev/null
  e2e_sign_in "$work/tokens.json" --onboarding
  until_page 30 "return document.documentElement.getAttribute('data-theme') === '$theme' ? 'yes' : 'no';" ||
    fail "the onboarding is not in the $theme theme"
  window_size $width $height
  for step in 1 2 3 4 5 6 7; do
    until_page 30 "return document.body.innerText.includes('Step $step of 7') ? 'yes' : 'no';" ||
      fail "no onboarding step $step: $(js "return document.body.innerText")"
    from_heading
    ring_sweep "onboarding step $step at ${width}×$height, $theme" main
    case $step in
      1) click "Start setup" ;;
      2) click_at "[...document.querySelectorAll('[role=radio]')].find((b) => b.textContent.startsWith('Engineer'))" "the role Engineer"
         click Continue ;;
      3) click Continue ;;
      4) click "Next: Meetings" ;;
      5) click "Next: Interviews" ;;
      6) click "Next: Summary" ;;
    esac
  done
done
window_size 1240 800
way_in_seconds=$((SECONDS - sweep_started))

# ---- signed in: home and the library with the garbage index ---------------------------------------------
e2e_step "signed in: home and the library with the garbage index"
# a dictation in the history, for an entry's menu
answer=$(js "try { await window.__zdv.call('append_history', {text: 'Send the deck to Grace on Friday.', audioPath: '$work/dictation.wav'}); return 'ok'; }
  catch (e) { return String(e?.message ?? e); }")
[[ $answer == ok ]] || fail "the dictation history could not be stored: $answer"
e2e_sign_in "$work/tokens.json"
until_page 30 "return document.querySelector('.zdv-layer.is-current h1')?.textContent === 'Coming up' ? 'yes' : 'no';" ||
  fail "home is not shown: #root holds $(js "return document.getElementById('root').innerHTML.length") characters"
until_page 30 "const t = document.body.innerText; return t.includes('Quarterly review') && t.includes('Untitled meeting') ? 'yes' : 'no';" ||
  fail "home does not list the two meetings: $(js "return document.body.innerText")"
wait_for 30 grep -q '\[frontend\] \[meetings\] 3 entries of the meetings index are not a meeting; not shown' "$log" ||
  fail "the skipped entries were not logged: $(grep frontend "$log" | tail -5)"

click "Meetings"
until_page 30 "return [...document.querySelectorAll('.zdv-layer.is-current .zdv-mt-row')].filter((b) => b.offsetParent !== null)
    .map((b) => b.textContent).join('|').includes('Quarterly review') ? 'yes' : 'no';" ||
  fail "the library does not list the meeting: $(js "return document.body.innerText")"
click_at "[...document.querySelectorAll('.zdv-layer.is-current .zdv-mt-row')].find((b) => b.textContent.includes('Quarterly review'))" \
  "the row \"Quarterly review\""
until_page 30 "return document.querySelector('.zdv-layer.is-current [role=alert] h1')?.textContent === 'This screen could not be shown.' ? 'yes' : 'no';" ||
  fail "the recap of a record it cannot draw did not give way: $(js "return document.body.innerText")"
wait_for 30 grep -q '\[frontend\] \[ui\] the Meetings screen could not be shown: ' "$log" || fail "the screen's failure was not logged"
ask shot - "$build/screens-e2e-failed-screen.png" >/dev/null
click "Back to Home"
until_page 30 "return document.querySelector('.zdv-layer.is-current h1')?.textContent === 'Coming up' ? 'yes' : 'no';" ||
  fail "\"Back to Home\" did not lead home: $(js "return document.body.innerText")"

# ---- the theme, both ways, twice ----------------------------------------------------------------------------
e2e_step "the theme, both ways, twice"
click "Settings"
until_page 30 "$(shows "Light")" || fail "no Appearance in Settings: $(js "return document.body.innerText")"
for theme in Light Dark Light Dark; do
  want=${theme,,}
  click "$theme"
  until_page 10 "return document.documentElement.getAttribute('data-theme') === '$want' ? 'yes' : 'no';" ||
    { alive || died "choosing $theme"; fail "the theme did not become $want"; }
  # two seconds' worth of frames drawn after the change: WebKitGTK died about one second after it
  drawn=$(js "return await new Promise((done) => { let n = 0; const next = () => (++n >= 120 ? done('drawn') : requestAnimationFrame(next));
    requestAnimationFrame(next); });") || true
  alive || died "after choosing $theme"
  [[ $drawn == drawn ]] || fail "the page did not draw on after choosing $theme: $drawn"
done
ask shot - "$build/screens-e2e-theme.png" >/dev/null

# ---- signed in: the rings of Home, Settings and a recap scrolled, both themes ----------------------------------
e2e_step "signed in: the rings of Home, Settings and a recap scrolled, both themes"
sweep_started=$SECONDS
# a view shown from the sidebar, its heading focused and the view at its top, where a sweep starts
view() {
  click "$1"
  until_page 30 "return document.querySelector('.zdv-layer.is-current h1')?.textContent === $(quoted "$2") ? 'yes' : 'no';" ||
    fail "no $2 screen: $(js "return document.body.innerText")"
  js "const h = document.querySelector('.zdv-layer.is-current h1'); h.focus(); document.querySelector('.zdv-layer.is-current').scrollTop = 0; return 'ok';" >/dev/null
}
for theme in Dark Light; do
  click "$theme"
  until_page 10 "return document.documentElement.getAttribute('data-theme') === '${theme,,}' ? 'yes' : 'no';" || fail "the theme did not become ${theme,,}"
  for size in "${SIZES[@]}"; do
    window_size $size
    at="at ${size/ /×}, ${theme,,}"
    # the menus, opened by the pointer: in one theme at one size, at every one with ZDV_RINGS=all
    menus=false
    [[ $WIDE != all && ($theme != Dark || $size != "${SIZES[0]}") ]] || menus=true
    view Home "Coming up"
    ring_sweep "Home $at"
    if [[ $menus == true ]]; then
      menu_sweep "document.querySelector('.zdv-profile-trigger')" "the account button" "the account menu $at"
      view Dictation Dictation
      menu_sweep "[...document.querySelectorAll('.zdv-layer.is-current [aria-label=\"More actions\"]')].find((b) => b.offsetParent)" \
        "an entry's \"More actions\"" "an entry's menu $at"
    fi
    if [[ $WIDE == all ]]; then
      for name in Meetings Dictation Interviews Insights; do
        view "$name" "$name"
        ring_sweep "$name $at"
      done
    fi
    view Settings Settings
    ring_sweep "Settings $at"
    ((ring_scrolled)) || ring_missed+=("Settings $at: the view never scrolled")
    view Meetings Meetings
    click_at "[...document.querySelectorAll('.zdv-layer.is-current .zdv-mt-row')].find((b) => b.textContent.includes('Roadmap planning'))" \
      "the row \"Roadmap planning\""
    until_page 30 "return $(control Summary) ? 'yes' : 'no';" || fail "the recap is not shown: $(js "return document.body.innerText")"
    js "document.querySelector('.zdv-layer.is-current h1').focus(); return 'ok';" >/dev/null
    ring_sweep "a meeting's recap $at"
    ((ring_scrolled)) || ring_missed+=("a meeting's recap $at: the view never scrolled")
    [[ $menus != true ]] ||
      menu_sweep "[...document.querySelectorAll('.zdv-layer.is-current [aria-label=\"More actions\"]')].find((b) => b.offsetParent)" \
        "the recap's \"More actions\"" "a meeting's menu $at"
    click_at "document.querySelector('.zdv-layer.is-current .zdv-mt-back')" "the recap's Back"
    view Settings Settings
  done
done
window_size 1240 800
signed_in_seconds=$((SECONDS - sweep_started))

# ---- the copilot window: its rings, the pointer resting on the next control (the window system's tooltip
# drawn for it must leave the focused control's ring whole), both themes ----------------------------------------
sweep_started=$SECONDS
answer=$(js "try { await window.__zdv.call('show_copilot_window', {}); return 'ok'; } catch (e) { return String(e?.message ?? e); }")
[[ $answer == ok ]] || fail "the copilot window was not shown: $answer"
until_page 30 "return document.querySelector('.zdv-copilot h1') ? 'yes' : 'no';" copilot || fail "the copilot window's page did not load"
copilot=$(e2e_window 30 '^Zandorvine Copilot$' "the copilot window")
# an interview under way, as the native side tells it: a transcript, a question, concepts and a suggestion
answer=$(js_in copilot "const send = window.__zdv.dispatch;
  send('interview-session-started', null);
  for (let i = 1; i <= 12; i++) send('interview-transcript-chunk', 'Line ' + i + ' of the conversation.');
  send('interview-question-detected', 'Can you tell me about a project you led?');
  send('interview-concepts-update', { concepts: [
    { term: 'Feature flag', definition: 'A switch that turns code on without a deploy.', bullets: [] },
    { term: 'Canary release', definition: 'A release to a few users first.', bullets: [] }],
    suggestedQuestions: ['How did you measure lost orders?'] });
  return 'ok';")
[[ $answer == ok ]] || fail "the copilot page was not given an interview: $answer"
until_page 10 "return [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'How did you measure lost orders?') ? 'yes' : 'no';" copilot ||
  fail "the copilot page shows no suggestion: $(js_in copilot "return document.body.innerText")"
# one theme in the default run (a busy 2-core machine's suite must stay short), both with ZDV_RINGS=all
COPILOT_SIZES=("1180 720") COPILOT_THEMES=(dark)
[[ $WIDE != all ]] || COPILOT_SIZES=("1180 720" "800 600" "560 600") COPILOT_THEMES=(dark light)
for theme in "${COPILOT_THEMES[@]}"; do
  js_in copilot "document.documentElement.setAttribute('data-theme', '$theme'); return 'ok';" >/dev/null
  for size in "${COPILOT_SIZES[@]}"; do
    xdotool windowsize "$copilot" $size
    until_page 10 "return innerWidth === ${size% *} && innerHeight === ${size#* } ? 'yes' : 'no';" copilot ||
      fail "the copilot window did not become ${size/ /×}: its page is $(js_in copilot "return innerWidth + '×' + innerHeight")"
    # the keys go to the window that has the input focus
    xdotool windowactivate --sync "$copilot" 2>/dev/null || xdotool windowfocus --sync "$copilot"
    js_in copilot "document.querySelector('h1').focus(); return 'ok';" >/dev/null
    ring_sweep --page copilot "the copilot at ${size/ /×}, $theme" body
  done
done
copilot_seconds=$((SECONDS - sweep_started))
((${#ring_missed[@]} == 0)) || fail "${#ring_missed[@]} rings not whole in $ring_stops stops:$(printf '\n  %s' "${ring_missed[@]}")"

e2e_exit_app
! grep -q '\[crash\]' "$log" || fail "debug.log has a crash line: $(grep '\[crash\]' "$log")"
echo "screens_e2e: passed: home and the library with 3 unreadable index entries skipped and logged, a recap that" \
  "could not be drawn gave way to \"Back to Home\", the theme changed Light, Dark, Light, Dark with the program alive;" \
  "$ring_stops rings whole (${way_in_seconds} s on the way in, ${signed_in_seconds} s signed in, ${copilot_seconds} s in the copilot window)"
