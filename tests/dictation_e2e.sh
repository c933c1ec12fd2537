#!/usr/bin/env bash
# Dictation end to end, with real parts: the real program under Xvfb with openbox, a private PulseAudio
# whose null sink feeds the default microphone, a private D-Bus session with an unlocked keyring, the
# loopback stand-in of the hosted sign-in service and the service API (the `standin` program, recognising
# speech with pocketsphinx). A small GTK program with one text field has the focus; the test holds the
# dictation shortcut through XTest, plays a recording of human speech ("go forward ten meters", from
# Debian's pocketsphinx-testdata) into the sink and lets go. Then the recognised words must be in that
# text field, the clipboard must hold its former text
# again, get_history must have the entry, the overlay must have shown recording, processing and done,
# and the window manager's active window must have been the text field's all along. On this screen no
# compositor runs: around the overlay's pill the desktop (a colour the driver paints the root window) must
# show, not the black of the window's clear pixels. Last, the frameless main window is resized, clicked and
# maximised with the real pointer under the window manager.
#
# The program reaches its services at the loopback origins of its application description (8787 for the
# service, 54321 for the sign-in service, 8789 for the live transcript), so those ports must be free.
# The private session and its parts are tests/e2e/session.sh's.
set -euo pipefail
SPEECH=/usr/share/pocketsphinx/test/data/goforward.raw  # "go forward ten meters"
WORD=forward
# shellcheck source=tests/e2e/session.sh
source "$(dirname "$0")/e2e/session.sh"

if [[ ${1:-} != --inside ]]; then
  for f in zandorvine zdv_dictation_driver.so zdv_dictation_helper standin; do
    [[ -e $build/$f ]] || { echo "dictation_e2e: $build/$f missing (build first)" >&2; exit 1; }
  done
fi
e2e_enter dictation_e2e 300 "$0" "$@"

# ---- inside the private D-Bus session ----------------------------------------------------------------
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

# the active window, sampled all through the dictation
(while [[ ! -e $work/stop-sampling ]]; do active >>"$work/active.txt"; sleep 0.03; done) &
sampler=$!

keys() { "$build/zdv_dictation_helper" keys "$@"; }
keys +Control_L +Shift_L +space
wait_for 20 grep -q '^VOLUME' "$out" || fail "the microphone did not start (no level reached the overlay)"
# a player with 30 ms of buffer ran dry mid-speech beside a CPU and memory load, and the recogniser then
# heard "go for over ten meters"; with 300 ms it keeps up (it still drains before it returns)
paplay --latency-msec=300 -d test "$work/speech.wav" || fail "the speech could not be played into the sink"
keys -space -Shift_L -Control_L

wait_for 90 grep -qiw "$WORD" "$work/field/text" || fail "the text field holds \"$(cat "$work/field/text")\""
TEXT=$(cat "$work/field/text")
wait_for 10 grep -q '^STATE done' "$out" || fail "the overlay was not told done"
sleep 0.6  # past the overlay's hide delay, still sampling the active window
touch "$work/stop-sampling"
wait "$sampler" || true

kill -USR1 "$field"
wait_for 10 test -s "$work/field/clipboard" || fail "the text field could not read the clipboard"
[[ $(cat "$work/field/clipboard") == "former clipboard text" ]] ||
  fail "the clipboard holds \"$(cat "$work/field/clipboard")\" instead of its former text"

# the frameless main window under the window manager, with the real pointer: a drag from its south-east
# corner resizes it, a quick click on the title bar leaves it where it was (a move begun after the
# button's release would keep it stuck to the pointer), a double-click on the title bar maximises it
# (the driver hid the main window; a second start shows it, as for a user)
ASAN_OPTIONS=detect_leaks=0 "$build/zandorvine" >>"$work/second-start.log" 2>&1 || fail "a second start failed: $(cat "$work/second-start.log")"
wait_for 10 sh -c "xdotool search --onlyvisible --name '^Zandorvine\$' >/dev/null" || true
main=$(xdotool search --onlyvisible --name '^Zandorvine$' 2>/dev/null | head -1 || true)
[[ -n $main ]] || fail "the main window is not on the screen"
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
[[ $states == "recording processing done " ]] || fail "the overlay went through: $states"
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

echo "dictation_e2e: passed: \"$TEXT\" pasted into the focused text field; overlay $states; the clipboard holds its" \
  "former text; the active window stayed $xid over $samples samples; the main window resized from its corner" \
  "(${w0}x$h0 at $x0,$y0) and maximised by a double-click"
