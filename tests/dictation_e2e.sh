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
# service, 54321 for the sign-in service), so those two ports must be free.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/${ZDV_BUILD_DIR:-build}
SPEECH=/usr/share/pocketsphinx/test/data/goforward.raw  # "go forward ten meters"
WORD=forward

if [[ ${1:-} != --inside ]]; then
  for f in zandorvine zdv_dictation_driver.so zdv_dictation_helper standin; do
    [[ -e $build/$f ]] || { echo "dictation_e2e: $build/$f missing (build first)" >&2; exit 1; }
  done
  work=$(mktemp -d /tmp/zdv-dictation-XXXXXX)
  # shellcheck disable=SC2064
  [[ -n ${ZDV_KEEP:-} ]] || trap "rm -rf '$work'" EXIT
  mkdir -p "$work/home" "$work/run" "$work/field"
  chmod 700 "$work/run"
  set +e
  env -u DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u PULSE_SERVER -u WAYLAND_DISPLAY \
    HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_DATA_HOME= XDG_CONFIG_HOME= XDG_CACHE_HOME= NO_AT_BRIDGE=1 \
    ZDV_WORK="$work" timeout 180 dbus-run-session -- "$0" --inside 2>"$work/session.log"
  code=$?
  set -e
  if [[ $code -ne 0 ]]; then
    echo "---- session (last lines)" >&2; grep -v '^dbus-daemon\|^SpiRegistry' "$work/session.log" | tail -20 >&2 || true
    echo "---- driver" >&2; cat "$work/out.txt" >&2 2>/dev/null || true
    echo "---- stand-in" >&2; cat "$work/standin.log" >&2 2>/dev/null || true
    echo "---- program (last lines)" >&2; grep -v '^dbus-daemon' "$work/program.log" 2>/dev/null | tail -40 >&2 || true
    exit "$code"
  fi
  exit 0
fi

# ---- inside the private D-Bus session ----------------------------------------------------------------
work=$ZDV_WORK
out=$work/out.txt
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  pulseaudio --kill 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT
fail() {
  echo "dictation_e2e: FAILED: $*"
  exit 1
}
# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local limit=$1
  shift
  local until=$((SECONDS + limit))
  while ! "$@"; do
    ((SECONDS < until)) || return 1
    sleep 0.05
  done
}
port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
for port in 8787 54321; do port_free "$port" || fail "port $port is taken; the program's loopback services need it"; done

# keyring: the program keeps the session's tokens in the Secret Service
printf '%s' "zdv-dictation-e2e" | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null

# audio: a null sink whose monitor is the default microphone
pulseaudio -n --daemonize=yes --exit-idle-time=-1 --log-target=file:"$work/pulse.log" \
  -L module-native-protocol-unix -L "module-null-sink sink_name=test rate=48000 channels=2" \
  -L "module-remap-source source_name=mic master=test.monitor" || fail "pulseaudio did not start"
wait_for 10 pactl info >/dev/null 2>&1 || fail "pulseaudio does not answer"
pactl set-default-source mic >/dev/null
[[ -r $SPEECH ]] || fail "$SPEECH missing (Debian's pocketsphinx-testdata)"
sox -q -t raw -r 16000 -e signed -b 16 -c 1 "$SPEECH" -r 48000 -c 2 "$work/speech.wav"

# display and window manager
Xvfb -displayfd 6 -screen 0 1280x1024x24 -nolisten tcp -noreset 6>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
wait_for 20 test -s "$work/display" || fail "Xvfb did not start"
export DISPLAY=:$(head -1 "$work/display")
openbox --sm-disable >"$work/openbox.log" 2>&1 &
pids+=($!)
wait_for 20 sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"' || fail "openbox did not start"
active() { xprop -root _NET_ACTIVE_WINDOW 2>/dev/null | sed -n 's/.*window id # \(0x[0-9a-f]*\).*/\1/p'; }

# services: the sign-in service and the service API, on the program's loopback origins; the test user
# signs in there once, and the program gets that session
"$build/standin" --port 54321 --service-port 8787 --public-key zandorvine-public \
  --user "e2e@example.org:e2e-password" --lifetime 200 >"$work/standin.log" 2>&1 &
pids+=($!)
wait_for 10 grep -q service_api "$work/standin.log" || fail "the stand-in did not start: $(cat "$work/standin.log")"
TOKENS="$work/tokens.json" node --input-type=module - <<'JS' || fail "the test user could not sign in at the stand-in"
const r = await fetch("http://127.0.0.1:54321/auth/v1/token?grant_type=password", {
  method: "POST",
  headers: { "content-type": "application/json", apikey: "zandorvine-public" },
  body: JSON.stringify({ email: "e2e@example.org", password: "e2e-password" }),
});
if (!r.ok) throw new Error(`${r.status} ${await r.text()}`);
const s = await r.json();
const { writeFileSync } = await import("node:fs");
writeFileSync(process.env.TOKENS, JSON.stringify({ access_token: s.access_token, refresh_token: s.refresh_token, email: "e2e@example.org" }));
JS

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
(while [[ ! -e $work/stop-sampling ]]; do active >>"$work/active.log"; sleep 0.03; done) &
sampler=$!

keys() { "$build/zdv_dictation_helper" keys "$@"; }
keys +Control_L +Shift_L +space
wait_for 20 grep -q '^VOLUME' "$out" || fail "the microphone did not start (no level reached the overlay)"
paplay --latency-msec=30 -d test "$work/speech.wav"
keys -space -Shift_L -Control_L

wait_for 30 grep -qiw "$WORD" "$work/field/text" || fail "the text field holds \"$(cat "$work/field/text")\""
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
xdotool mousemove $((X + WIDTH - 3)) $((Y + HEIGHT - 3)) sleep 0.2 mousedown 1 sleep 0.2 \
  mousemove $((X + WIDTH - 103)) $((Y + HEIGHT - 83)) sleep 0.2 mousemove $((X + WIDTH - 203)) $((Y + HEIGHT - 153)) \
  sleep 0.2 mouseup 1 sleep 0.5
eval "$(geometry)"
((WIDTH <= w0 - 150 && HEIGHT <= h0 - 100)) || fail "a drag from the corner did not resize the window: ${w0}x$h0 → ${WIDTH}x$HEIGHT"
x1=$X y1=$Y
xdotool mousemove $((X + 300)) $((Y + 14)) sleep 0.2 click 1 sleep 0.5 mousemove $((X + 500)) $((Y + 214)) sleep 0.5
eval "$(geometry)"
[[ $X == "$x1" && $Y == "$y1" ]] || fail "a quick click on the title bar left the window following the pointer ($x1,$y1 → $X,$Y)"
xdotool mousemove $((X + 300)) $((Y + 14)) sleep 0.2 click --repeat 2 --delay 80 1 sleep 1
xprop -id "$main" _NET_WM_STATE | grep -q _NET_WM_STATE_MAXIMIZED_HORZ ||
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
samples=$(wc -l <"$work/active.log")
((samples > 10)) || fail "too few samples of the active window ($samples)"
others=$(grep -vix "$xid" "$work/active.log" | sort | uniq -c || true)
[[ -z $others ]] || fail "the active window left the text field ($xid): $others"
node -e 'fetch("http://127.0.0.1:8787/_standin/transcriptions").then((r) => r.text()).then((t) => console.log(t))' \
  >"$work/transcriptions.json" || fail "the stand-in's record of transcriptions could not be read"
grep -q '"email":"e2e@example.org"' "$work/transcriptions.json" ||
  fail "the service was not called with the user's identity: $(cat "$work/transcriptions.json")"

echo "dictation_e2e: passed: \"$TEXT\" pasted into the focused text field; overlay $states; the clipboard holds its" \
  "former text; the active window stayed $xid over $samples samples; the main window resized from its corner" \
  "(${w0}x$h0 at $x0,$y0) and maximised by a double-click"
