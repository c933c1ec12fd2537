#!/usr/bin/env bash
# The real program under Xvfb, with a temporary HOME: waits for its four windows, checks that the libraries
# opened on first use are not loaded at rest, calls a command from the main page, checks that the overlay is
# refused a main-only command, that the content policy blocks an inline script, that a page of a window
# without a grant is refused a plugin command and that an event passes between windows; saves a screenshot
# under build/ and ends the program through the main page, which must exit with 0. A second start must hand
# over to the running one. The checks run inside the program's pages through a GTK module
# (tests/smoke/page_driver.c). A second run closes the main window: with no tray host (none under Xvfb) that
# quits the program.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${ZDV_BUILD_DIR:-build}
bin=$build/zandorvine
driver=$PWD/$build/zdv_page_driver.so
[[ -x $bin && -f $driver ]] || { echo "smoke: $bin or $driver missing (build first)" >&2; exit 1; }

work=$(mktemp -d /tmp/zdv-smoke-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home"
out=$work/results.txt
shot=$PWD/$build/smoke-screenshot.png
rm -f "$shot"

# GTK, fontconfig and WebKit keep memory until exit on purpose: no leak report for the real program.
export ASAN_OPTIONS=detect_leaks=0
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# One session bus for the run (the tray looks for a host there), ended with it.
set +e
HOME=$work/home XDG_DATA_HOME= XDG_CONFIG_HOME= XDG_CACHE_HOME= XDG_RUNTIME_DIR= NO_AT_BRIDGE=1 \
  GTK_MODULES=$driver ZDV_DRIVER_OUT=$out ZDV_DRIVER_SHOT=$shot \
  timeout 120 dbus-run-session -- \
  xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$bin" >"$work/program.log" 2>&1
code=$?
set -e

fail() {
  echo "smoke: FAILED: $*" >&2
  echo "---- results" >&2; cat "$out" >&2 2>/dev/null || true
  echo "---- program output" >&2; grep -v '^dbus-daemon' "$work/program.log" | tail -40 >&2 || true
  exit 1
}

[[ -s $out ]] || fail "the page driver wrote nothing"
if grep -q '^FAIL' "$out"; then fail "$(grep '^FAIL' "$out" | head -3)"; fi
for check in windows libraries-at-rest pages-on-show main-command overlay-refused csp-inline-blocked oauth-hint-acl event-between-windows second-start-shows-main screenshot oauth-hint-window; do
  grep -q "^PASS $check" "$out" || fail "check $check did not run"
done
grep -q '^DONE' "$out" || fail "the run did not finish"
[[ $code -eq 0 ]] || fail "the program exited with $code"
[[ -s $shot ]] || fail "no screenshot at $shot"
state=$work/home/.local/share/Zandorvine/.window-state.json
grep -q '"main"' "$state" 2>/dev/null || fail "the main window's state was not saved"
sed 's/^/smoke: /' "$out"

# Xvfb has no tray host: closing the main window (as its close button does) must end the program.
mkdir -p "$work/home2"
set +e
HOME=$work/home2 XDG_DATA_HOME= XDG_CONFIG_HOME= XDG_CACHE_HOME= XDG_RUNTIME_DIR= NO_AT_BRIDGE=1 \
  GTK_MODULES=$driver ZDV_DRIVER_OUT=$work/close.txt ZDV_DRIVER_MODE=close \
  timeout 60 dbus-run-session -- \
  xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$bin" >"$work/program.log" 2>&1
code=$?
set -e
out=$work/close.txt
grep -q '^CLOSE' "$out" 2>/dev/null || fail "the close run did not reach its pages"
[[ $code -eq 0 ]] || fail "closing the main window without a tray host: the program exited with $code (124: it did not quit)"
grep -q "\[shell\] window 'main' closed with no tray host: quitting" "$work/home2/.local/share/Zandorvine/debug.log" \
  || fail "closing the main window without a tray host was not logged as quitting"
echo "smoke: PASS close-without-tray-quits"
echo "smoke: passed (exit code 0, screenshot $shot)"
