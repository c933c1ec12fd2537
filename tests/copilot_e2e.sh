#!/usr/bin/env bash
# Copilot clones in the real program under Xvfb: from the copilot window's page two clones are asked for
# at once (they must get two different labels and both appear as windows with their titles), the main
# window is refused a clone, and both clones are closed again from the copilot page; a clone spawned
# then takes the freed label, shows its transcript panel at its share of the window and sizes it by a step
# button (what the page leaves to WebKitGTK: the media query, min() with vw, :is(), the line clamp, inert,
# ResizeObserver), and closes itself from its own page. Then the primary copilot window is shown: its page
# has its heading focused, and after Send, a suggestion chip, Analyze screen, a concept's collapse and its
# expand row, "Collapse concepts panel" and "Jump to latest" the focus is on a named control still there
# (as the page checks ask in Chromium); its field's placeholder, and the main page's on the sign-in form,
# stand at 4.5:1 or more in both themes, read by the page checks' own colour measures (ui/e2e/colour.js).
# The page calls go through the pages' own bridge from a GTK module (tests/smoke/page_driver.c, mode
# "copilot").
set -euo pipefail
cd "$(dirname "$0")/.."
build=${ZDV_BUILD_DIR:-build}
bin=$build/zandorvine
driver=$PWD/$build/zdv_page_driver.so
[[ -x $bin && -f $driver ]] || { echo "copilot_e2e: $bin or $driver missing (build first)" >&2; exit 1; }

work=$(mktemp -d /tmp/zdv-copilot-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home"
out=$work/results.txt

# GTK, fontconfig and WebKit keep memory until exit on purpose: no leak report for the real program.
export ASAN_OPTIONS=detect_leaks=0
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# sized for a loaded 2-core machine; ZDV_TIME_SCALE scales it for a busier one
limit=$(awk -v s="${ZDV_TIME_SCALE:-1}" 'BEGIN { v = int(360 * s + 0.5); print (v < 1 ? 1 : v) }')
set +e
HOME=$work/home XDG_DATA_HOME= XDG_CONFIG_HOME= XDG_CACHE_HOME= XDG_RUNTIME_DIR= NO_AT_BRIDGE=1 \
  GTK_MODULES=$driver ZDV_DRIVER_OUT=$out ZDV_DRIVER_MODE=copilot ZDV_DRIVER_COLOUR=$PWD/ui/e2e/colour.js \
  timeout -k 30 "$limit" dbus-run-session -- \
  xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$bin" >"$work/program.log" 2>&1
code=$?
set -e

fail() {
  echo "copilot_e2e: FAILED: $*" >&2
  echo "---- results" >&2; cat "$out" >&2 2>/dev/null || true
  echo "---- program output" >&2; grep -v '^dbus-daemon' "$work/program.log" | tail -40 >&2 || true
  exit 1
}

if ((code == 124 || code == 137)); then
  fail "its time limit of $limit s ran out during $(sed -n 's/^\(PASS\|FAIL\) \([^ ]*\).*/the check after \2/p' "$out" 2>/dev/null | tail -1 | grep . || echo "the start")"
fi
[[ -s $out ]] || fail "the page driver wrote nothing"
if grep -q '^FAIL' "$out"; then fail "$(grep '^FAIL' "$out" | head -3)"; fi
for check in windows concurrent-spawns clone-windows spawn-refused-to-main clones-closed-from-page clones-closed \
             third-spawn clone-page-loaded copilot-page-engine copilot-focus copilot-placeholders main-placeholders; do
  grep -q "^PASS $check" "$out" || fail "check $check did not run"
done
grep -q '^DONE' "$out" || fail "the run did not finish"
[[ $(grep -c '^PASS clones-closed ' "$out") -eq 2 ]] || fail "the clone that closed itself did not go away"
[[ $code -eq 0 ]] || fail "the program exited with $code"
log=$work/home/.local/share/Zandorvine/debug.log
for line in "clone spawned label=copilot-2" "clone spawned label=copilot-3" "clone closed label=copilot-2" \
            "clone closed label=copilot-3"; do
  grep -q "\[copilot\] $line" "$log" || fail "no \"[copilot] $line\" in the log"
done
sed 's/^/copilot_e2e: /' "$out"
echo "copilot_e2e: passed"
