#!/usr/bin/env bash
# The main window's screens in the real program under Xvfb with openbox, with what has broken them
# there: a meetings index holding entries that are not meetings, a meeting record a screen cannot draw,
# and the theme changed back and forth. The program starts signed in (the stand-in of `make run`, a private
# D-Bus session with an unlocked keyring, a private PulseAudio) with an index of `null`, a number, an
# entry without an id, an entry whose title is an object and one good entry, whose record holds a text
# where a list belongs. Home must list the two meetings (the one without a title as "Untitled meeting")
# and the log must say what was skipped; the library must list them too; the good meeting's recap must
# give way to "This screen could not be shown." with "Back to Home", which leads home. Then, in Settings,
# Appearance is chosen Light, Dark, Light, Dark with the real pointer, and after each the page must draw
# on for two seconds' worth of frames with the program alive (WebKitGTK once died of the change about a
# second after it). Last the program is asked to exit and must end with 0, with no "[crash]" line in
# debug.log.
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

if [[ ${1:-} != --inside ]]; then
  for f in zandorvine zdv_meeting_driver.so standin; do
    [[ -e $build/$f ]] || { echo "screens_e2e: $build/$f missing (build first)" >&2; exit 1; }
  done
fi
e2e_enter screens_e2e 300 "$0" "$@"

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
 {"meeting_id": "$GOOD", "title": "Quarterly review", "timestamp": "$now", "display_time": "today", "duration_secs": 125, "speaker_count": 2}]
EOF
cat >"$meetings/$GOOD.json" <<EOF
{"meeting_id": "$GOOD", "title": "Quarterly review", "summary": "Numbers are in.", "key_decisions": "not a list",
 "action_items": [], "transcript": "", "utterances": [], "speaker_names": {}, "duration_secs": 125,
 "timestamp": "$now", "display_time": "today", "markdown_path": "$meetings/$GOOD.md", "language": ["en"]}
EOF
chmod 600 "$meetings"/*

e2e_app
alive() { kill -0 "$app" 2>/dev/null; }
died() { fail "the program died $1: $(grep '\[crash\]' "$log" 2>/dev/null | tail -1)"; }

# ---- signed in: home and the library with the garbage index ---------------------------------------------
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

e2e_exit_app
! grep -q '\[crash\]' "$log" || fail "debug.log has a crash line: $(grep '\[crash\]' "$log")"
echo "screens_e2e: passed: home and the library with 3 unreadable index entries skipped and logged, a recap that" \
  "could not be drawn gave way to \"Back to Home\", the theme changed Light, Dark, Light, Dark with the program alive"
