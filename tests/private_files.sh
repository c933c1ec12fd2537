#!/usr/bin/env bash
# The program's files are private, WebKit's own included, and a terminating signal ends it cleanly.
# The real program runs under Xvfb with a temporary HOME, its pages loaded and an item stored in the main
# page's local storage (tests/smoke/page_driver.c, "hold" mode), and is ended with a signal:
# - run 1: SIGTERM, with XDG_RUNTIME_DIR set (the tray's icon folder is made there);
# - run 2: SIGHUP, with no XDG_RUNTIME_DIR (GLib then gives the user's cache folder, ~/.cache).
# After each: the program exited with 0 (its clean-up ran), no zandorvine-tray-* folder is left, and every
# file and folder under the temporary HOME is 0700 (folders) or 0600 (files). A loose web cache folder left
# by an earlier version (0755/0644) is seeded first and must have been closed.
# Exceptions: HOME itself (this script makes it, as it does ~/.cache, the user's folder), links (their
# mode means nothing) and sockets (the accessibility bus launcher, started on demand, puts its socket in
# ~/.cache/at-spi when there is no XDG_RUNTIME_DIR, 0777 as sockets are made; it is reached only through
# its folder, which is checked like every folder).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${ZDV_BUILD_DIR:-build}
bin=$build/zandorvine
driver=$PWD/$build/zdv_page_driver.so
[[ -x $bin && -f $driver ]] || { echo "private_files: $bin or $driver missing (build first)" >&2; exit 1; }

work=$(mktemp -d /tmp/zdv-private-XXXXXX)
trap 'rm -rf "$work"' EXIT
home=$work/home
mkdir -m 700 "$home" "$work/run"

export ASAN_OPTIONS=detect_leaks=0
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

fail() {
  echo "private_files: FAILED: $*" >&2
  echo "---- program output" >&2; grep -v '^dbus-daemon' "$work/program.log" | tail -30 >&2 || true
  exit 1
}

# One run: starts the program, waits for its pages and the stored item, sends the signal, waits for the end.
run() {
  local sig=$1 runtime=$2 out=$work/results-$1.txt
  rm -f "$out"
  HOME=$home XDG_DATA_HOME= XDG_CONFIG_HOME= XDG_CACHE_HOME= XDG_RUNTIME_DIR=$runtime NO_AT_BRIDGE=1 \
    GTK_MODULES=$driver ZDV_DRIVER_MODE=hold ZDV_DRIVER_OUT=$out \
    timeout 120 dbus-run-session -- \
    xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$bin" >"$work/program.log" 2>&1 &
  local wrapper=$! pid=
  for _ in $(seq 600); do
    pid=$(sed -n 's/^LOADED \([0-9]*\)$/\1/p' "$out" 2>/dev/null || true)
    [[ -n $pid ]] && break
    kill -0 "$wrapper" 2>/dev/null || break
    sleep 0.1
  done
  [[ -n $pid ]] || { kill "$wrapper" 2>/dev/null || true; wait "$wrapper" || true; fail "$sig run: the pages did not load"; }
  grep -q '^PASS local-storage' "$out" || fail "$sig run: $(cat "$out")"
  # the tray is made by setup on the main loop: wait for its folder before the signal
  local tray_base=${runtime:-$home/.cache}
  for _ in $(seq 100); do
    compgen -G "$tray_base/zandorvine-tray-$pid" >/dev/null && break
    sleep 0.1
  done
  [[ -d $tray_base/zandorvine-tray-$pid ]] || fail "$sig run: no tray folder under $tray_base"
  kill -s "$sig" "$pid"
  set +e
  wait "$wrapper"
  local code=$?
  set -e
  [[ $code -eq 0 ]] || fail "$sig run: the program exited with $code"
  local left
  left=$(find "$work" -name 'zandorvine-tray-*')
  [[ -z $left ]] || fail "$sig run: tray folder left behind: $left"
  echo "private_files: $sig: exit 0, tray folder $tray_base/zandorvine-tray-$pid removed"
}

check_modes() {
  local open
  open=$(find "$home" -mindepth 1 \( -type d ! -perm 700 -o -type f ! -perm 600 -o ! -type d ! -type f ! -type l ! -type s ! -perm 600 \) -printf '%m %p\n')
  [[ -z $open ]] || fail "$1: not private:
$open"
  echo "private_files: $1: all $(find "$home" -mindepth 1 | wc -l) files and folders under HOME are 0700/0600"
}

# what an earlier version left open (~/.cache is the user's: we make it 0700 only when we create it)
mkdir -p "$home/.cache/zandorvine/WebKitCache/Version 17"
chmod 700 "$home/.cache"
chmod 755 "$home/.cache/zandorvine" "$home/.cache/zandorvine/WebKitCache" "$home/.cache/zandorvine/WebKitCache/Version 17"
: >"$home/.cache/zandorvine/hsts-storage.sqlite"
chmod 644 "$home/.cache/zandorvine/hsts-storage.sqlite"

run TERM "$work/run"
[[ -n $(find "$home/.local/share/Zandorvine/webkit/localstorage" -type f) ]] || fail "no local storage was written"
check_modes "after SIGTERM"
run HUP ""
check_modes "after SIGHUP"
echo "private_files: passed"
