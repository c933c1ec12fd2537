#!/usr/bin/env bash
# `make run` without a display (scripts/run-app with the stand-in and a stand-in app): it starts its own X
# server, window manager, session bus, keyring and sound server and says which display; the sound server
# has a default sink and a microphone that is no monitor, and says how to play into each; Chromium is the
# handler for web addresses; a secret stored in the first run is found in the second (the keyring is kept
# beside the stand-in's state); SIGTERM ends everything it started. An app that fails with 3 makes run-app
# end with 3, its folder and processes gone. A taken port is named with the way to move it. Then the real
# program under it, signed out: "Continue with Google" opens the consent page in the run's Chromium, and
# "Close window" quits (no tray shows here); run-app ends with 0, the browser ended before its session bus
# (no abort), and no process or folder of the run is left.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/${ZDV_BUILD_DIR:-build}"
standin="$build/standin"
[[ -x $standin ]] || { echo "run_app.sh: $standin missing (configure and build first)" >&2; exit 1; }
work=$(mktemp -d /tmp/zdv-run-app-XXXXXX)
runner=
trap '[[ -z $runner ]] || kill "$runner" 2>/dev/null || true; rm -rf "$work"' EXIT
export XDG_STATE_HOME="$work/state" ASAN_OPTIONS=detect_leaks=0
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS PULSE_SERVER

# the app: notes what it was given, stores or looks up a secret, then waits to be ended
cat >"$work/app" <<'APP'
#!/usr/bin/env bash
out=$1
{
  echo "display=$DISPLAY"
  echo "bus=$DBUS_SESSION_BUS_ADDRESS"
  echo "sink=$(pactl get-default-sink 2>&1)"
  echo "source=$(pactl get-default-source 2>&1)"
  echo "mic_monitors=$(pactl list sources 2>&1 | awk '/^\tName: /{name = $2} /Monitor of Sink:/ && name == "mic" {print $4}')"
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && echo "wm=yes"
  echo "https=$(gio mime x-scheme-handler/https 2>&1 | head -1)"
  echo "browser=$(grep -h '^Exec=' "${XDG_DATA_DIRS%%:*}"/applications/*.desktop 2>/dev/null)"
  cp "${XDG_DATA_DIRS%%:*}/../open-browser" "$out.opener" 2>/dev/null
  if [[ $2 == store ]]; then
    printf 'kept-secret' | secret-tool store --label=run-app-check zdv run-app-check && echo stored=yes
  else
    echo "found=$(secret-tool lookup zdv run-app-check)"
  fi
} >"$out.tmp" 2>&1
mv "$out.tmp" "$out"
exec sleep 300
APP
chmod +x "$work/app"
for mode in store lookup; do printf '#!/bin/sh\nexec "%s" "%s" %s\n' "$work/app" "$work/$mode.seen" "$mode" >"$work/app-$mode"; done
chmod +x "$work"/app-*

fail() { echo "run_app.sh: $*" >&2; cat "$work/run.out" >&2 2>/dev/null || true; exit 1; }

# the folder of the last run, from the sound server's socket it names in run.out
run_folder() { grep -o 'PULSE_SERVER=unix:/tmp/zdv-run-[^/]*' "$work/run.out" | head -1 | sed 's|^PULSE_SERVER=unix:||'; }
# the processes whose command line names that folder (read from a file, so that the search itself does not
# name it; processes that end meanwhile make grep answer 2: not a failure here)
of_run() {
  printf '%s\n' "$1" >"$work/run_folder"
  { grep -lzFf "$work/run_folder" /proc/[0-9]*/cmdline 2>/dev/null || true; } | cut -d/ -f3 | tr '\n' ' '
}

# run MODE: one `make run`, ended by SIGTERM once the app has started
run() {
  local mode=$1
  "$root/scripts/run-app" "$work/app-$mode" "$standin" >"$work/run.out" 2>&1 &
  runner=$!
  # a busy machine takes seconds for each part run-app starts first (X, the bus, the keyring, openbox, sound)
  for _ in $(seq 1800); do [[ -f $work/$mode.seen ]] && break; sleep 0.1; done
  [[ -f $work/$mode.seen ]] || fail "the app did not start within 3 minutes ($mode)"
  grep -q '^run-app: no display found; the app runs on its own X server, DISPLAY=:[0-9]' "$work/run.out" ||
    fail "run-app did not say which display it started"
  grep -q "^display=$(grep -o 'DISPLAY=:[0-9]*' "$work/run.out" | head -1 | cut -d= -f2)\$" "$work/$mode.seen" ||
    fail "the app did not get the display run-app named: $(cat "$work/$mode.seen")"
  grep -q '^run-app: to look at it' "$work/run.out" || fail "run-app did not say how to look at the display"
  grep -q "the stand-in keeps its users and rows in $XDG_STATE_HOME/zandorvine-standin" "$work/run.out" ||
    fail "run-app did not say where the stand-in keeps its state"
  grep -q "^run-app: a private sound server; to speak into the app's microphone: PULSE_SERVER=unix:/[^ ]* paplay -d mic-feed file.wav" "$work/run.out" ||
    fail "run-app did not say how to play into the microphone"
  grep -q "^run-app: what the computer plays (a meeting records it as the other side): PULSE_SERVER=unix:/[^ ]* paplay -d speakers file.wav" "$work/run.out" ||
    fail "run-app did not say how to play what the computer plays"
  local seen=$work/$mode.seen
  grep -q '^sink=speakers$' "$seen" || fail "the default sink is not \"speakers\": $(cat "$seen")"
  grep -q '^source=mic$' "$seen" || fail "the default source is not the microphone \"mic\": $(cat "$seen")"
  grep -q '^mic_monitors=n/a$' "$seen" || fail "the microphone must be no monitor of an output: $(cat "$seen")"
  grep -q '^wm=yes$' "$seen" || fail "no window manager runs on the display: $(cat "$seen")"
  grep -q '^https=.*zandorvine-run-browser.desktop' "$seen" || fail "no handler for web addresses: $(cat "$seen")"
  local opener
  opener=$(sed -n 's|^browser=Exec=\(/tmp/zdv-run-[^ ]*/open-browser\) %u$|\1|p' "$seen")
  [[ -n $opener ]] || fail "the web-address handler is not the run's browser starter: $(cat "$seen")"
  grep -q "^setsid chromium --user-data-dir=$(dirname "$opener")/browser " "$seen.opener" ||
    fail "the run's browser starter does not start Chromium with a profile of the run: $(cat "$seen.opener")"
  local started
  started=$(pgrep -P "$runner" | tr '\n' ' ')
  [[ $(wc -w <<<"$started") -ge 7 ]] ||
    fail "expected the display, window manager, bus, keyring, sound server, stand-in and app; got: $started"
  kill -TERM "$runner"
  local status=0
  wait "$runner" || status=$?
  runner=
  [[ $status == 143 ]] || fail "run-app ended with $status after SIGTERM"
  for p in $started; do
    for _ in $(seq 300); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    ! kill -0 "$p" 2>/dev/null || fail "process $p ($(cat /proc/$p/comm 2>/dev/null)) outlived SIGTERM to run-app"
  done
}

run store
grep -q '^stored=yes' "$work/store.seen" || fail "no secret could be stored: $(cat "$work/store.seen")"
grep -q '^bus=unix:' "$work/store.seen" || fail "no private session bus: $(cat "$work/store.seen")"
state="$XDG_STATE_HOME/zandorvine-standin"
[[ $(stat -c %a "$state") == 700 && $(stat -c %a "$state/keyring-password") == 600 ]] ||
  fail "state folder or keyring password not private: $(stat -c '%a %n' "$state" "$state/keyring-password")"
run lookup
grep -q '^found=kept-secret$' "$work/lookup.seen" || fail "the keyring did not survive a restart: $(cat "$work/lookup.seen")"

# an app that fails: run-app ends with the app's status, and what it started is gone with its folder
printf '#!/bin/sh\nexit 3\n' >"$work/app-fails"
chmod +x "$work/app-fails"
status=0
"$root/scripts/run-app" "$work/app-fails" "$standin" >"$work/run.out" 2>&1 || status=$?
[[ $status == 3 ]] || fail "run-app ended with $status after the app failed with 3"
folder=$(run_folder)
[[ -n $folder ]] || fail "run-app named no folder of its run"
[[ ! -e $folder ]] || fail "the run's folder is left after the app failed"
[[ -z $(of_run "$folder") ]] || fail "processes of the run are left after the app failed: $(of_run "$folder")"

# a taken port: named, with the way to move the ports, and nothing started
port=8791
python3 -c 'import socket,sys,time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(1)
open(sys.argv[2], "w").close(); time.sleep(120)' "$port" "$work/taken" &
taker=$!
for _ in $(seq 600); do [[ -f $work/taken ]] && break; sleep 0.1; done
status=0
"$root/scripts/run-app" "$work/app-store" "$standin" >"$work/run.out" 2>&1 || status=$?
kill "$taker" 2>/dev/null || true
wait "$taker" 2>/dev/null || true
[[ $status == 1 ]] || fail "run-app with port $port taken ended with $status"
grep -q "^run-app: port $port (Google's consent page and calendar) is taken by another program. Stop it, or move the app's loopback services to free ports: README.md, \"Ports\"" "$work/run.out" ||
  fail "the conflict message does not name the port and the way out"
grep -q '^### Ports' "$root/README.md" && grep -q 'ZDV_SERVICE_ORIGINS=.*"google_calendar"' "$root/README.md" ||
  fail "README.md has no \"Ports\" section with a complete ZDV_SERVICE_ORIGINS"

# the real program, signed out, on run-app's display: "Continue with Google" opens the consent page in the
# run's Chromium, then "Close window" quits where no tray shows. run-app ends with the program's 0 and leaves
# nothing behind: the browser ended before its session bus, no process of the run, no folder of the run.
driver=$build/zdv_meeting_driver.so
[[ -x $build/zandorvine && -f $driver ]] || fail "$build/zandorvine or $driver missing (build first)"
source "$root/tests/e2e/session.sh"
source "$root/tests/e2e/pages.sh"
fail() { echo "run_app.sh: $*" >&2; cat "$work/run.out" >&2 2>/dev/null || true; exit 1; }
rq=$work/driver
mkdir -p "$rq" "$work/home"
HOME=$work/home XDG_DATA_HOME= XDG_CONFIG_HOME= XDG_CACHE_HOME= NO_AT_BRIDGE=1 GTK_MODULES=$driver ZDV_E2E_DIR=$rq \
  "$root/scripts/run-app" "$build/zandorvine" "$standin" >"$work/run.out" 2>&1 &
runner=$!
wait_for 120 test -e "$rq/ready" || fail "the main page did not load"
export DISPLAY=$(grep -o 'DISPLAY=:[0-9]*' "$work/run.out" | head -1 | cut -d= -f2)
run_tmp=$(run_folder)
[[ -d $run_tmp ]] || fail "run-app named no folder of its run"
until_page 60 "return document.getElementById('agree-terms') ? 'yes' : 'no';" || fail "the welcome screen is not shown"
click_at "document.getElementById('agree-terms')" "terms tick box"
until_page 10 "$(shows "Continue with Google")" || fail "\"Continue with Google\" stays disabled"
click "Continue with Google"
wait_for 90 sh -c 'xdotool search --onlyvisible --name "Google stand-in" 2>/dev/null | grep -q .' ||
  fail "the consent page did not open in the run's browser"
wait_for 30 test -d "$run_tmp/browser/Default" || fail "the browser keeps no profile in the run's folder"
# of this run: the processes run-app started and every one that names the run's folder (the browser's)
started="$(pgrep -P "$runner" | tr '\n' ' ')$(of_run "$run_tmp")"
[[ -n $(of_run "$run_tmp") ]] || fail "no browser process names the run's folder"
until_page 60 "$(shows "Close window")" || fail "the signed-out screen shows no \"Close window\""
# the browser's window came up over it: the main window in front again, as a user's click on it would
main=$(e2e_window 30 '^Zandorvine$' "the main window")
# (raised by hand when there is no window manager to activate it: run-app goes on without one, and says so)
xdotool windowactivate --sync "$main" >/dev/null 2>&1 || xdotool windowraise "$main" || true
click "Close window"
wait_for 60 sh -c "! kill -0 $runner 2>/dev/null" || fail "\"Close window\" with no tray left the program running"
status=0
wait "$runner" || status=$?
runner=
[[ $status == 0 ]] || fail "run-app ended with $status after \"Close window\""
! grep -q 'cannot remove\|:FATAL:' "$work/run.out" || fail "run-app's end was not clean: $(grep 'cannot remove\|:FATAL:' "$work/run.out")"
grep -q "\[shell\] window 'main' closed with no tray host: quitting" "$work/home/.local/share/Zandorvine/debug.log" ||
  fail "\"Close window\" was not logged as quitting: $(tail -5 "$work/home/.local/share/Zandorvine/debug.log" 2>/dev/null)"
for p in $started; do
  wait_for 10 sh -c "! kill -0 $p 2>/dev/null" || fail "process $p ($(cat /proc/$p/comm 2>/dev/null)) outlived the run"
done
[[ -z $(of_run "$run_tmp") ]] || fail "processes of the run are left: $(of_run "$run_tmp")"
[[ ! -e $run_tmp ]] || fail "the run's folder is left: $(find "$run_tmp" | head -5)"
echo "run_app.sh: ok"
