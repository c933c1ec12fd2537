#!/usr/bin/env bash
# The desktop shell as a person meets it: the real program under Xvfb with its four windows loaded.
#   start-up     process start to the main page's ready message (target ≤ 600 ms)
#   memory       total PSS of the program and its web processes (target ≤ 300 MB)
#   round trip   median of a trivial command called from the main page (target ≤ 1 ms), and of a shell
#                plugin command for reference (no command thread involved)
# Usage: bench/shell.sh [build dir]   (a Release build with the page driver, as `make bench` makes it)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
bin=$build/zandorvine
driver=$PWD/$build/zdv_page_driver.so
[[ -x $bin && -f $driver ]] || { echo "shell bench: $bin or $driver missing" >&2; exit 1; }
runs=${ZDV_BENCH_RUNS:-3}

work=$(mktemp -d /tmp/zdv-bench-XXXXXX)
xvfb_pid=
cleanup() {
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null || true
  [[ -n ${ZDV_BENCH_KEEP:-} ]] || rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.05; done
export DISPLAY=:$(cat "$work/display")

pss_kb() {  # PSS of one process in kB
  awk '/^Pss:/ {print $2; exit}' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0
}
descendants() {
  local p
  for p in $(pgrep -P "$1" || true); do echo "$p"; descendants "$p"; done
}

startups=()
for run in $(seq "$runs"); do
  home=$work/home-$run
  mkdir -p "$home"
  out=$work/out-$run.txt
  t0=$(date +%s%3N)
  HOME=$home XDG_DATA_HOME= XDG_CONFIG_HOME= XDG_CACHE_HOME= XDG_RUNTIME_DIR= NO_AT_BRIDGE=1 \
    GTK_MODULES=$driver ZDV_DRIVER_MODE=bench ZDV_DRIVER_OUT=$out \
    dbus-run-session -- "$bin" >"$work/log-$run.txt" 2>&1 &
  session=$!
  for _ in $(seq 600); do grep -q '^LOADED' "$out" 2>/dev/null && break; sleep 0.1; done
  grep -q '^LOADED' "$out" || { echo "shell bench: the pages did not load" >&2; tail "$work/log-$run.txt" >&2; exit 1; }
  ready=$(grep -m1 "page of window 'main' ready" "$home/.local/share/Zandorvine/debug.log" | sed -E 's/^\[([^]]+)\].*/\1/')
  t1=$(date -d "$ready" +%s%3N)
  startups+=($((t1 - t0)))
  if [[ $run -eq $runs ]]; then
    app=$(pgrep -P "$session" -x zandorvine | head -1)
    total=0
    for p in $app $(descendants "$app"); do
      kb=$(pss_kb "$p")
      printf '  pss %-22s %8d kB\n' "$(cat /proc/$p/comm 2>/dev/null)" "$kb"
      total=$((total + kb))
    done
    memory_mb=$((total / 1024))
    rt=$(awk '/^BENCH round_trip_command_ms/ {print $3}' "$out")
    rt_plugin=$(awk '/^BENCH round_trip_plugin_ms/ {print $3}' "$out")
  fi
  touch "$out.quit"
  wait "$session" || { echo "shell bench: the program did not exit cleanly" >&2; exit 1; }
done

sorted=($(printf '%s\n' "${startups[@]}" | sort -n))
median=${sorted[$(((${#sorted[@]} - 1) / 2))]}
echo "start-up to main page ready: ${startups[*]} ms (median ${median} ms; target 600 ms)"
echo "memory, program and web processes: ${memory_mb} MB PSS (target 300 MB)"
echo "bridge round trip, command from the main page: median ${rt} ms (target 1 ms)"
echo "bridge round trip, plugin command (reference): median ${rt_plugin} ms"
