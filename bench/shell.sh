#!/usr/bin/env bash
# The desktop shell as a person meets it, against the least any WebKitGTK program pays: the real program
# under Xvfb with its four windows loaded, and beside it, interleaved round by round, bench/bare_webkit.c
# (one window with a tiny page from a custom scheme, built with the program's choices, then three more
# windows). Milliseconds on these machines move by a factor of two from hour to hour; the ratio of two
# programs measured in the same minutes does not. Figures (min / median / max over the rounds):
#   start-up     process start to the main page's ready message (bare: its page's one message)
#   memory       total PSS of the program and its web processes with its four windows made, at rest (the
#                overlay, copilot and sign-in helper windows load their pages on first show), counted
#                before the round trips, which add to the page's heap; and once more after those three
#                windows have been shown, with all four pages loaded (the bare program loads its four at
#                once)
#   round trip   median of a command called from the main page: a settings getter, a command answering a
#                record, and a shell plugin command, each against the bare script-message round trip; and
#                the getter once more with both programs' threads on one processor (taskset), where the
#                scheduler's placement of the woken threads, which moves the others from run to run, is gone
# The ratio is the program's median over the bare program's.
# Usage: bench/shell.sh [build dir]   (a Release build with the page driver, as `make bench` makes it)
#   ZDV_BENCH_ROUNDS  rounds (default 15: over nine the ratios moved by ±0.1 from run to run)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
bin=$build/zandorvine
bare=$build/bare_webkit
driver=$(cd "$build" && pwd)/zdv_page_driver.so
[[ -x $bin && -x $bare && -f $driver ]] || { echo "shell bench: $bin, $bare or $driver missing" >&2; exit 1; }
rounds=${ZDV_BENCH_ROUNDS:-15}
pin_cpu=$(($(nproc) - 1))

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
total_pss_kb() {  # the process and everything it started
  local total=0 p
  for p in $1 $(descendants "$1"); do total=$((total + $(pss_kb "$p"))); done
  echo "$total"
}

declare -A fig  # fig[<program>.<figure>] = space-separated values, one per round
declare -A breakdown  # breakdown[<program>] = process name and MB PSS of each process, last round

# One run of a program in a private HOME and session bus: $1 name, $2 out file, then the command. The
# program writes LOADED to the out file once its four windows are loaded; $work/t0-<name> holds the start.
run() {
  local name=$1 out=$2 home=$work/home-$1-$round
  shift 2
  mkdir -p "$home"
  rm -f "$out" "$out.quit" "$out".*counted "$out".*pinned
  HOME=$home XDG_DATA_HOME= XDG_CONFIG_HOME= XDG_CACHE_HOME= XDG_RUNTIME_DIR= NO_AT_BRIDGE=1 \
    dbus-run-session -- sh -c 'date +%s%3N >"$0"; exec "$@"' "$work/t0-$name" "$@" >"$work/log-$name.txt" 2>&1 &
  local session=$!
  local prog= counted= allcounted= pinned= p
  for _ in $(seq 1200); do
    grep -q '^LOADED' "$out" 2>/dev/null && break
    if [[ -z $counted ]] && grep -qx COUNT "$out" 2>/dev/null; then
      # the four windows are loaded: their memory, before the round trips add to the page's heap
      sleep 0.5  # let the pages settle
      prog=$(pgrep -P "$session" -x "$(basename "$1" | cut -c1-15)" | head -1)
      fig[$name.pss]+="$(( $(total_pss_kb "$prog") / 1024 )) "
      if [[ $round -eq $rounds ]]; then  # where the memory is, in the last round
        local parts=
        for p in $prog $(descendants "$prog"); do parts+=" $(cat "/proc/$p/comm" 2>/dev/null) $(( $(pss_kb "$p") / 1024 ))"; done
        breakdown[$name]=$parts
      fi
      counted=1
      touch "$out.counted" "$out.quit.counted"
    fi
    if [[ -z $allcounted ]] && grep -qx COUNTALL "$out" 2>/dev/null; then
      sleep 0.5
      prog=$(pgrep -P "$session" -x "$(basename "$1" | cut -c1-15)" | head -1)
      fig[$name.pss_all]+="$(( $(total_pss_kb "$prog") / 1024 )) "
      allcounted=1
      touch "$out.allcounted"
    fi
    if [[ -z $pinned ]] && grep -q '^PIN' "$out" 2>/dev/null; then
      # one more round trip with every thread of both programs on one processor: what is left is the work,
      # not where the scheduler happened to wake each thread
      prog=$(pgrep -P "$session" -x "$(basename "$1" | cut -c1-15)" | head -1)
      for p in $prog $(descendants "$prog"); do taskset -a -p -c "$pin_cpu" "$p" >/dev/null; done
      pinned=1
      touch "$out.pinned" "$out.quit.pinned"
    fi
    sleep 0.05
  done
  grep -q '^LOADED' "$out" || { echo "shell bench: $name did not load" >&2; tail "$work/log-$name.txt" >&2; exit 1; }
  touch "$out.quit"
  wait "$session" || { echo "shell bench: $name did not exit cleanly" >&2; exit 1; }
}

for round in $(seq "$rounds"); do
  for which in $( ((round % 2)) && echo "app bare" || echo "bare app"); do
    out=$work/out-$which.txt
    if [[ $which == app ]]; then
      GTK_MODULES=$driver ZDV_DRIVER_MODE=bench ZDV_DRIVER_OUT=$out run app "$out" "$bin"
      ready=$(grep -m1 "page of window 'main' ready" "$work/home-app-$round/.local/share/Zandorvine/debug.log" |
        sed -E 's/^\[([^]]+)\].*/\1/')
      t1=$(date -d "$ready" +%s%3N)
      fig[app.getter]+="$(awk '/^BENCH round_trip_getter_ms/ {print $3}' "$out") "
      fig[app.record]+="$(awk '/^BENCH round_trip_record_ms/ {print $3}' "$out") "
      fig[app.plugin]+="$(awk '/^BENCH round_trip_plugin_ms/ {print $3}' "$out") "
      fig[app.pinned]+="$(awk '/^BENCH round_trip_getter_pinned_ms/ {print $3}' "$out") "
      for f in $(awk '/^BENCH main_page_ms/ {$1 = $2 = ""; print}' "$out"); do fig[page.${f%%=*}]+="${f#*=} "; done
      fig[page.navigation]+="$(($(awk '/^BENCH main_page_ms/ {sub("origin=", "", $3); print $3}' "$out") - $(cat "$work/t0-app"))) "
    else
      # the page driver's GTK module is loaded here too (it does nothing outside the program), so that
      # both programs pay for loading it
      GTK_MODULES=$driver run bare "$out" "$bare" "$out"
      t1=$(awk '/^READY/ {print $2}' "$out")
      fig[bare.navigation]+="$(($(awk '/^READY/ {print $3}' "$out") - $(cat "$work/t0-bare"))) "
      fig[bare.rt]+="$(awk '/^BENCH round_trip_ms/ {print $3}' "$out") "
      fig[bare.pinned]+="$(awk '/^BENCH round_trip_pinned_ms/ {print $3}' "$out") "
    fi
    fig[$which.start]+="$((t1 - $(cat "$work/t0-$which"))) "
  done
done

stats() {  # min median max of the values
  printf '%s\n' $1 | sort -g | awk '{v[NR] = $1} END {printf "%s %s %s", v[1], v[int((NR + 1) / 2)], v[NR]}'
}
ratios=()
line() {  # label, unit, program's values, bare values
  read -r amin amed amax <<<"$(stats "$3")"
  read -r bmin bmed bmax <<<"$(stats "$4")"
  local ratio per_round
  ratio=$(awk -v a="$amed" -v b="$bmed" 'BEGIN {printf "%.2f", a / b}')
  # each round's own ratio too: other programs on the machine move both figures of one round alike
  per_round=$(stats "$(paste -d/ <(printf '%s\n' $3) <(printf '%s\n' $4) | awk -F/ '{printf "%.3f\n", $1 / $2}')" |
    awk '{printf "%.2f", $2}')
  printf '%-40s program %s / %s / %s %s   bare %s / %s / %s %s   ratio %s× (median of the rounds: %s×)\n' "$1" \
    "$amin" "$amed" "$amax" "$2" "$bmin" "$bmed" "$bmax" "$2" "$ratio" "$per_round"
  ratios+=("$1 ${ratio}×")
}
if [[ -n ${ZDV_BENCH_KEEP:-} ]]; then
  for k in "${!fig[@]}"; do echo "  $k: ${fig[$k]}"; done | sort
fi
echo "$rounds rounds, interleaved; min / median / max"
line "start-up to the main page's ready" ms "${fig[app.start]}" "${fig[bare.start]}"
line "total PSS with four windows, at rest" MB "${fig[app.pss]}" "${fig[bare.pss]}"
line "total PSS with all four pages loaded" MB "${fig[app.pss_all]}" "${fig[bare.pss]}"
line "round trip, settings getter" ms "${fig[app.getter]}" "${fig[bare.rt]}"
line "round trip, command answering a record" ms "${fig[app.record]}" "${fig[bare.rt]}"
line "round trip, plugin command" ms "${fig[app.plugin]}" "${fig[bare.rt]}"
line "round trip, settings getter, on one CPU" ms "${fig[app.pinned]}" "${fig[bare.pinned]}"
timeline=
for f in response dom loaded ready first_paint first_contentful_paint; do
  [[ -n ${fig[page.$f]:-} ]] && timeline+=" $f $(stats "${fig[page.$f]}" | awk '{print $2}')"
done
echo "main page's own timeline, medians in ms from its navigation (which starts $(stats "${fig[page.navigation]}" |
  awk '{print $2}') ms after the program; the bare page's, $(stats "${fig[bare.navigation]}" | awk '{print $2}') ms after its"\
  "program):$timeline"
echo "PSS by process in the last round, MB: program${breakdown[app]}; bare${breakdown[bare]}"
echo "ratios: ${ratios[0]}; ${ratios[1]}; ${ratios[2]}; ${ratios[3]}"
