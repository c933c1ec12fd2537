#!/usr/bin/env bash
# Dictation end to end, with real parts: the real program under Xvfb with openbox, a private PulseAudio
# whose null sink feeds the default microphone, a private D-Bus session with an unlocked keyring, the
# loopback stand-in of the hosted sign-in service and the service API (the `standin` program, recognising
# speech with pocketsphinx). A small GTK program with one text field has the focus; the test holds the
# dictation shortcut through XTest, plays a recording of human speech ("go forward ten meters", from
# Debian's pocketsphinx-testdata) into the sink and lets go. Then the recognised words must be in that
# text field, and after two more tries there, three each in the applications people type into, started
# on the same display and read back: Chromium (whose clipboard code Electron applications share),
# Firefox, a VTE terminal and xterm. Both selections must hold their former texts again, get_history
# must have the entry, the overlay must have shown recording, processing and done for each dictation,
# and the window manager's active window must have been the text field's all through the first. On this
# screen no compositor runs: around the overlay's pill the desktop (a colour the driver paints the root
# window) must
# show, not the black of the window's clear pixels. Last, the frameless main window is resized, clicked and
# maximised with the real pointer under the window manager.
#
# The program reaches its services at the loopback origins of its application description (8787 for the
# service, 54321 for the sign-in service, 8789 for the live transcript), so those ports must be free.
# The private session and its parts are tests/e2e/session.sh's.
set -euo pipefail
SPEECH=/usr/share/pocketsphinx/test/data/goforward.raw  # "go forward ten meters"
WORD=forward
# dictations into each application, and which: chromium firefox vte xterm (all by default; a soak of one
# sets them, e.g. ZDV_TRIES=20 ZDV_TARGETS=chromium)
TRIES=${ZDV_TRIES:-3}
TARGETS=${ZDV_TARGETS:-chromium firefox vte xterm}
# shellcheck source=tests/e2e/session.sh
source "$(dirname "$0")/e2e/session.sh"

if [[ ${1:-} != --inside ]]; then
  for f in zandorvine zdv_dictation_driver.so zdv_dictation_helper standin; do
    [[ -e $build/$f ]] || { echo "dictation_e2e: $build/$f missing (build first)" >&2; exit 1; }
  done
fi
e2e_enter dictation_e2e 900 "$0" "$@"

# ---- inside the private D-Bus session ----------------------------------------------------------------
# a command that fails where nothing checks it ends the journey: say which
set -E
trap 'echo "dictation_e2e: FAILED: line $LINENO: \"$BASH_COMMAND\" failed with status $?"' ERR
cd "$root"
out=$work/out.txt
mkdir -p "$work/field"
e2e_keyring
# audio: the speech goes into the sink whose monitor is the default microphone
e2e_sound
[[ -r $SPEECH ]] || fail "$SPEECH missing (Debian's pocketsphinx-testdata)"
sox -q -t raw -r 16000 -e signed -b 16 -c 1 "$SPEECH" -r 48000 -c 2 "$work/speech.wav"
e2e_display
active() { xprop -root _NET_ACTIVE_WINDOW 2>/dev/null | sed -n 's/.*window id # \(0x[0-9a-f]*\).*/\1/p'; }

# services: the sign-in service and the service API, on the program's loopback origins; the test user
# signs in there once, and the program gets that session
e2e_services
e2e_tokens "$work/tokens.json"

# the program, signed in by its page driver
ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
  GTK_MODULES="$build/zdv_dictation_driver.so" ZDV_E2E_OUT="$out" ZDV_E2E_TOKENS="$work/tokens.json" \
  ZDV_E2E_SHOT="$build/dictation-e2e.png" "$build/zandorvine" >"$work/program.log" 2>&1 &
app=$!
pids+=($app)
wait_for 90 grep -qs '^\(READY\|FAIL\)' "$out" || fail "the program did not get ready"
grep -q '^FAIL' "$out" && fail "$(grep '^FAIL' "$out")"

# the text field takes the focus
"$build/zdv_dictation_helper" field "$work/field" >"$work/field.log" 2>&1 &
field=$!
pids+=($field)
wait_for 20 test -s "$work/field/xid" || fail "the text field did not show"
xid=$(cat "$work/field/xid")
wait_for 20 sh -c "xprop -root _NET_ACTIVE_WINDOW | grep -qi 'window id # $xid\$'" ||
  fail "the text field never became the active window (active: $(active))"

keys() { "$build/zdv_dictation_helper" keys "$@"; }
states() { grep -c "^STATE \($1\)\$" "$out" || true; }
# at_least N COMMAND...: true when the number COMMAND prints is N or more (for wait_for, which runs it again)
at_least() {
  local n=$1
  shift
  (($("$@") >= n))
}
dictations=0
# One dictation into the window in front, as a person does it: hold the shortcut, speak, let go; done when
# the overlay was told how it ended.
dictate() {
  local n=$((dictations + 1))
  keys +Control_L +Shift_L +space
  wait_for 30 at_least "$n" states recording || fail "dictation $n: the recording did not start"
  # a player with 30 ms of buffer ran dry mid-speech beside a CPU and memory load, and the recogniser then
  # heard "go for over ten meters"; with 300 ms it keeps up (it still drains before it returns)
  paplay --latency-msec=300 -d test "$work/speech.wav" || fail "the speech could not be played into the sink"
  keys -space -Shift_L -Control_L
  wait_for 90 at_least "$n" states 'done\|error' || fail "dictation $n did not end"
  dictations=$n
  ! grep -q '^STATE error$' "$out" || fail "dictation $n into $target: the overlay said it could not paste"
}
# How many times the spoken word is in a text, which may hold any bytes (a terminal's raw input).
count_word() { { LC_ALL=C grep -aoiw "$WORD" || true; } | wc -l; }

# The first dictation, into the text field: the active window sampled all through it.
target="the GTK text field"
(while [[ ! -e $work/stop-sampling ]]; do active >>"$work/active.txt"; sleep 0.03; done) &
sampler=$!
dictate
wait_for 10 grep -qiw "$WORD" "$work/field/text" || fail "the text field holds \"$(cat "$work/field/text")\""
TEXT=$(cat "$work/field/text")
sleep 0.6  # past the overlay's hide delay, still sampling the active window
touch "$work/stop-sampling"
wait "$sampler" || true

# Then into the applications people type into, each started on this display and read back after every
# try. Browsers read the clipboard twice for one paste; xterm pastes the primary selection with
# Shift+Insert; a VTE terminal takes Control+Shift+V. The terminals run `cat` on a raw terminal, so the
# bytes that arrive are what the file gets (a stray Control+V would be there as one).
cat >"$work/target.html" <<'HTML'
<!doctype html><meta charset="utf-8"><title>zdv-target 0</title>
<textarea id="t" autofocus style="width: 90vw; height: 60vh"></textarea>
<script>
  const t = document.getElementById("t");
  t.addEventListener("input", () => {
    document.title = `zdv-target ${t.value.replace(/\s+/g, " ")}`;
  });
</script>
HTML
mkdir -p "$work/firefox"
cat >"$work/firefox/user.js" <<'PREFS'
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("browser.aboutwelcome.enabled", false);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("toolkit.telemetry.reportingpolicy.firstRun", false);
user_pref("app.update.disabledForTesting", true);
user_pref("network.captive-portal-service.enabled", false);
user_pref("browser.tabs.warnOnClose", false);
PREFS
# the title of the window whose title matches (a search may die of a window closing meanwhile: the
# callers read it again until it holds what they wait for)
title_of() {
  local w
  w=$({ xdotool search --onlyvisible --name "$1" 2>/dev/null || true; } | head -1)
  [[ -n $w ]] && xdotool getwindowname "$w" 2>/dev/null
}

# try_target NAME WINDOW-PATTERN READ-COMMAND: $TRIES dictations into the window whose title matches,
# each done when the text READ-COMMAND prints holds the word once more.
try_target() {
  target=$1
  local pattern=$2 read=$3 win= i
  held() { { eval "$read" 2>/dev/null || true; } | count_word; }
  win=$(e2e_window 60 "$pattern" "$target's window")
  wait_for 30 sh -c "xprop -root _NET_ACTIVE_WINDOW | grep -qi 'window id # $(printf '0x%x' "$win")\$'" ||
    fail "$target never became the active window (active: $(active))"
  local before
  before=$(held)
  for ((i = 1; i <= TRIES; i++)); do
    dictate
    wait_for 20 at_least $((before + i)) held ||
      fail "try $i: $target holds the word $(held) times: \"$(eval "$read" 2>/dev/null | head -c 300 | cat -v)\""
  done
  # and no paste came twice (read again for a while: a window's title can be unreadable for a moment)
  exactly() { (($(held) == before + TRIES)); }
  wait_for 10 exactly || fail "$target holds the word $(($(held) - before)) times more after $TRIES dictations"
  echo "dictation_e2e: $target: $TRIES of $TRIES pasted" >>"$work/targets.txt"
}

# the text field, with the one before three tries in all
TRIES=2 try_target "the GTK text field" '^Dictation target$' 'cat "$work/field/text"'
for application in $TARGETS; do
  case $application in
    chromium)
      chromium --no-sandbox --user-data-dir="$work/chromium" --no-first-run --no-default-browser-check \
        --disable-background-networking --disable-component-update --disable-sync --disable-gpu --disable-quic \
        --password-store=basic "file://$work/target.html" >"$work/chromium.log" 2>&1 &
      pids+=($!)
      try_target Chromium '^zdv-target.* Chromium$' 'title_of "^zdv-target.* Chromium\$"' ;;
    firefox)
      firefox-esr --no-remote --new-instance --profile "$work/firefox" "file://$work/target.html" >"$work/firefox.log" 2>&1 &
      pids+=($!)
      try_target Firefox '^zdv-target.*Firefox' 'title_of "^zdv-target.*Firefox"' ;;
    vte)
      : >"$work/vte.txt"
      xfce4-terminal --disable-server --title "zdv-vte" -x sh -c "stty raw -echo; exec cat >'$work/vte.txt'" >"$work/vte.log" 2>&1 &
      pids+=($!)
      try_target "a VTE terminal (xfce4-terminal)" '^zdv-vte$' 'cat "$work/vte.txt"' ;;
    xterm)
      : >"$work/xterm.txt"
      xterm -T zdv-xterm -e sh -c "stty raw -echo; exec cat >'$work/xterm.txt'" >"$work/xterm.log" 2>&1 &
      pids+=($!)
      try_target xterm '^zdv-xterm$' 'cat "$work/xterm.txt"' ;;
    *) fail "unknown application $application" ;;
  esac
  kill "${pids[-1]}" 2>/dev/null && wait "${pids[-1]}" 2>/dev/null || true
done

# both selections hold their former texts again
kill -USR1 "$field"
wait_for 10 test -s "$work/field/clipboard" -a -s "$work/field/primary" || fail "the text field could not read the selections"
[[ $(cat "$work/field/clipboard") == "former clipboard text" ]] ||
  fail "the clipboard holds \"$(cat "$work/field/clipboard")\" instead of its former text"
[[ $(cat "$work/field/primary") == "former primary text" ]] ||
  fail "the primary selection holds \"$(cat "$work/field/primary")\" instead of its former text"

# the frameless main window under the window manager, with the real pointer: a drag from its south-east
# corner resizes it, a quick click on the title bar leaves it where it was (a move begun after the
# button's release would keep it stuck to the pointer), a double-click on the title bar maximises it
# (the driver hid the main window; a second start shows it, as for a user)
ASAN_OPTIONS=detect_leaks=0 "$build/zandorvine" >>"$work/second-start.log" 2>&1 || fail "a second start failed: $(cat "$work/second-start.log")"
main=$(e2e_window 30 '^Zandorvine$' "the main window")
xdotool windowactivate --sync "$main" >/dev/null 2>&1 || fail "the main window could not be raised"
geometry() { xdotool getwindowgeometry --shell "$main" | tr '\n' ' '; }
eval "$(geometry)"
x0=$X y0=$Y w0=$WIDTH h0=$HEIGHT
# the pauses between the pointer's steps are a hand's pace; what the window did is waited for, since a
# loaded machine may apply it late
xdotool mousemove $((X + WIDTH - 3)) $((Y + HEIGHT - 3)) sleep 0.2 mousedown 1 sleep 0.2 \
  mousemove $((X + WIDTH - 103)) $((Y + HEIGHT - 83)) sleep 0.2 mousemove $((X + WIDTH - 203)) $((Y + HEIGHT - 153)) \
  sleep 0.2 mouseup 1
shrunk() { eval "$(geometry)" && ((WIDTH <= w0 - 150 && HEIGHT <= h0 - 100)); }
wait_for 20 shrunk || fail "a drag from the corner did not resize the window: ${w0}x$h0 → ${WIDTH}x$HEIGHT"
x1=$X y1=$Y
xdotool mousemove $((X + 300)) $((Y + 14)) sleep 0.2 click 1 sleep 0.5 mousemove $((X + 500)) $((Y + 214)) sleep 0.5
eval "$(geometry)"
[[ $X == "$x1" && $Y == "$y1" ]] || fail "a quick click on the title bar left the window following the pointer ($x1,$y1 → $X,$Y)"
xdotool mousemove $((X + 300)) $((Y + 14)) sleep 0.2 click --repeat 2 --delay 80 1
maximised() { xprop -id "$main" _NET_WM_STATE | grep -q _NET_WM_STATE_MAXIMIZED_HORZ; }
wait_for 20 maximised ||
  fail "a double-click on the title bar did not maximise the window ($(xprop -id "$main" _NET_WM_STATE))"

touch "$out.check"
wait_for 20 grep -q '^DONE' "$out" || fail "the history was not read"
wait "$app" || fail "the program exited with $?"

# ---- what happened ------------------------------------------------------------------------------------
grep -qF "\"text\":\"$TEXT\"" <(grep '^HISTORY' "$out") || fail "get_history lacks the entry: $(grep '^HISTORY' "$out")"
grep -q '"app":"Zdv-textfield"' <(grep '^HISTORY' "$out") || fail "the entry does not name the text field's application"
states=$(sed -n 's/^STATE //p' "$out" | tr '\n' ' ')
expected=$(for ((i = 0; i < dictations; i++)); do printf 'recording processing done '; done)
[[ $states == "$expected" ]] || fail "the overlay went through: $states"
grep -q '^OVERLAY visible=1' "$out" || fail "the overlay was never shown"
grep -q '^OVERLAY .*focus=1' "$out" && fail "the overlay took the focus: $(grep '^OVERLAY' "$out" | tr '\n' ';')"
# the overlay is the pill alone: around it (and in its rounded-off corners) the desktop shows, not a black box
grep -q '^SHAPE ok composited=0' "$out" || fail "around the overlay's pill: $(grep '^SHAPE' "$out" || echo 'never looked')"
samples=$(wc -l <"$work/active.txt")
((samples > 10)) || fail "too few samples of the active window ($samples)"
others=$(grep -vix "$xid" "$work/active.txt" | sort | uniq -c || true)
[[ -z $others ]] || fail "the active window left the text field ($xid): $others"
node -e 'fetch("http://127.0.0.1:8787/_standin/transcriptions").then((r) => r.text()).then((t) => console.log(t))' \
  >"$work/transcriptions.json" || fail "the stand-in's record of transcriptions could not be read"
grep -q '"email":"e2e@example.org"' "$work/transcriptions.json" ||
  fail "the service was not called with the user's identity: $(cat "$work/transcriptions.json")"

cat "$work/targets.txt"
echo "dictation_e2e: passed: \"$TEXT\" pasted into the focused text field, then into each application" \
  "($dictations dictations); the clipboard and the primary selection hold their former texts; the active window" \
  "stayed $xid over $samples samples of the first; the main window resized from its corner (${w0}x$h0 at $x0,$y0)" \
  "and maximised by a double-click"
