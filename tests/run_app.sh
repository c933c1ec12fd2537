#!/usr/bin/env bash
# `make run` without a display (scripts/run-app with the stand-in and a stand-in app): it starts its own X
# server, session bus and keyring and says which display; a secret stored in the first run is found in the
# second (the keyring is kept beside the stand-in's state); SIGTERM ends everything it started.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/${ZDV_BUILD_DIR:-build}"
standin="$build/standin"
[[ -x $standin ]] || { echo "run_app.sh: $standin missing (configure and build first)" >&2; exit 1; }
work=$(mktemp -d /tmp/zdv-run-app-XXXXXX)
runner=
trap '[[ -z $runner ]] || kill "$runner" 2>/dev/null || true; rm -rf "$work"' EXIT
export XDG_STATE_HOME="$work/state" ASAN_OPTIONS=detect_leaks=0
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS

# the app: notes what it was given, stores or looks up a secret, then waits to be ended
cat >"$work/app" <<'APP'
#!/usr/bin/env bash
out=$1
{
  echo "display=$DISPLAY"
  echo "bus=$DBUS_SESSION_BUS_ADDRESS"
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

# run MODE: one `make run`, ended by SIGTERM once the app has started
run() {
  local mode=$1
  "$root/scripts/run-app" "$work/app-$mode" "$standin" >"$work/run.out" 2>&1 &
  runner=$!
  for _ in $(seq 150); do [[ -f $work/$mode.seen ]] && break; sleep 0.1; done
  [[ -f $work/$mode.seen ]] || fail "the app did not start ($mode)"
  grep -q '^run-app: no display found; the app runs on its own X server, DISPLAY=:[0-9]' "$work/run.out" ||
    fail "run-app did not say which display it started"
  grep -q "^display=$(grep -o 'DISPLAY=:[0-9]*' "$work/run.out" | head -1 | cut -d= -f2)\$" "$work/$mode.seen" ||
    fail "the app did not get the display run-app named: $(cat "$work/$mode.seen")"
  grep -q '^run-app: to look at it' "$work/run.out" || fail "run-app did not say how to look at the display"
  grep -q "the stand-in keeps its users and rows in $XDG_STATE_HOME/zandorvine-standin" "$work/run.out" ||
    fail "run-app did not say where the stand-in keeps its state"
  local started
  started=$(pgrep -P "$runner" | tr '\n' ' ')
  [[ $(wc -w <<<"$started") -ge 5 ]] || fail "expected the display, bus, keyring, stand-in and app; got: $started"
  kill -TERM "$runner"
  local status=0
  wait "$runner" || status=$?
  runner=
  [[ $status == 143 ]] || fail "run-app ended with $status after SIGTERM"
  for p in $started; do
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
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
echo "run_app.sh: ok"
