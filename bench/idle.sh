#!/usr/bin/env bash
# The program at rest, as a laptop pays for it all day, against the least any WebKitGTK program pays at
# rest: the real program signed out (a fresh HOME) with its four windows made, and bench/bare_webkit.c
# with its four, started side by side under one Xvfb and sampled from /proc over the same minute once both
# have settled. Each program counts with the processes it started (its web and network processes):
#   wake-ups   voluntary + involuntary context switches of every thread (/proc/<pid>/task/*/status),
#              summed from one sample to the next, a second apart (a thread born meanwhile counts whole)
#   CPU        utime + stime of each process (/proc/<pid>/stat: its threads that ended included)
# Figures are min / median / max over the rounds; targets: wake-ups within 2 a second of the bare
# program's, CPU at most 1.5× it. Then each program is ended by SIGTERM, as a logout does, and must be
# gone within 10 s (the program joins its threads on the way out). The last round names where the
# program's wake-ups are, by thread name.
# Usage: bench/idle.sh [build dir]   (a Release build, as `make bench` makes it)
#   ZDV_BENCH_ROUNDS  rounds (default 3)   ZDV_IDLE_SECONDS  seconds sampled (default 60)
#   ZDV_IDLE_SETTLE   seconds at rest before the sampling starts (default 90: both programs' web
#                     processes go on working for about a minute after their pages load, the program's
#                     compiling and collecting its pages' script; sampled earlier, both measure their start)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
bin=$build/zandorvine
bare=$build/bare_webkit
[[ -x $bin && -x $bare ]] || { echo "idle bench: $bin or $bare missing" >&2; exit 1; }
rounds=${ZDV_BENCH_ROUNDS:-3}
seconds=${ZDV_IDLE_SECONDS:-60}
settle=${ZDV_IDLE_SETTLE:-90}
tck=$(getconf CLK_TCK)

work=$(mktemp -d /tmp/zdv-idle-XXXXXX)
xvfb_pid=
sessions=()
cleanup() {
  local s
  for s in "${sessions[@]}"; do kill "$s" 2>/dev/null || true; done
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.05; done
export DISPLAY=:$(cat "$work/display")

descendants() {
  local p
  for p in $(pgrep -P "$1" || true); do echo "$p"; descendants "$p"; done
}
# One line per thread of the processes given: "<tid> <switches> <name>".
threads() {
  local p
  for p in "$@"; do
    awk 'FNR == 1 {split(FILENAME, f, "/"); tid = f[5]} /^Name:/ {name[tid] = $2}
         /^(non)?voluntary_ctxt_switches:/ {n[tid] += $2} END {for (t in n) print t, n[t], name[t]}' \
      /proc/"$p"/task/*/status 2>/dev/null || true
  done
}
# utime + stime of the processes given, in clock ticks.
cpu_ticks() {
  local p total=0 t
  for p in "$@"; do
    t=$(awk '{sub(/^.*\) /, ""); print $12 + $13}' /proc/"$p"/stat 2>/dev/null || echo 0)
    total=$((total + t))
  done
  echo "$total"
}

# Starts a program in a private HOME and session bus: $1 name, then the command; $started is the session.
start() {
  local name=$1 home=$work/home-$1-$round
  shift
  mkdir -p "$home"
  HOME=$home XDG_DATA_HOME= XDG_CONFIG_HOME= XDG_CACHE_HOME= XDG_RUNTIME_DIR= NO_AT_BRIDGE=1 \
    dbus-run-session -- "$@" >"$work/log-$name.txt" 2>&1 &
  started=$!
}
program_of() {  # the program under its session: $1 session, $2 program path
  pgrep -P "$1" -x "$(basename "$2" | cut -c1-15)" | head -1
}

sample() {  # adds each thread's switches since the last sample to its program's total: $1 name, then pids
  local which=$1 tid n name
  shift
  local procs=("$@")
  while read -r tid n name; do
    [[ -z $tid ]] && continue
    if [[ -n ${last[$tid]:-} || $first != 1 ]]; then
      local d=$((n - ${last[$tid]:-0}))
      total[$which]=$((${total[$which]:-0} + d))
      [[ $which == app ]] && by_name[$name]=$((${by_name[$name]:-0} + d))
    fi
    last[$tid]=$n
  done < <(threads "${procs[@]}")
  cpu[$which]=$(cpu_ticks "${procs[@]}")
}

declare -A fig  # fig[<program>.<figure>] = space-separated values, one per round
for round in $(seq "$rounds"); do
  out=$work/out-bare.txt
  rm -f "$out"
  start app "$bin"
  app_session=$started
  start bare "$bare" "$out" idle
  bare_session=$started
  sessions=("$app_session" "$bare_session")
  log=$work/home-app-$round/.local/share/Zandorvine/debug.log
  for _ in $(seq 1200); do
    grep -q "page of window 'main' ready" "$log" 2>/dev/null && grep -qx COUNT "$out" 2>/dev/null && break
    sleep 0.05
  done
  grep -q "page of window 'main' ready" "$log" 2>/dev/null || { echo "idle bench: the program did not load" >&2; tail "$work/log-app.txt" >&2; exit 1; }
  grep -qx COUNT "$out" || { echo "idle bench: the bare program did not load" >&2; tail "$work/log-bare.txt" >&2; exit 1; }
  sleep "$settle"
  app=$(program_of "$app_session" "$bin")
  bare_pid=$(program_of "$bare_session" "$bare")

  declare -A last=() total=() by_name=() cpu=() cpu0=()
  # the processes at rest do not change: looked up once, not every second
  app_procs=("$app" $(descendants "$app"))
  bare_procs=("$bare_pid" $(descendants "$bare_pid"))
  first=1
  sample app "${app_procs[@]}"; sample bare "${bare_procs[@]}"
  cpu0[app]=${cpu[app]}; cpu0[bare]=${cpu[bare]}
  t0=$(date +%s%N)
  first=0
  for _ in $(seq "$seconds"); do
    sleep 1
    sample app "${app_procs[@]}"; sample bare "${bare_procs[@]}"
  done
  elapsed_ms=$((($(date +%s%N) - t0) / 1000000))
  for which in app bare; do
    fig[$which.wakeups]+="$(awk -v n="${total[$which]:-0}" -v ms="$elapsed_ms" 'BEGIN {printf "%.2f", n * 1000 / ms}') "
    fig[$which.cpu]+="$(awk -v t="$((${cpu[$which]} - ${cpu0[$which]}))" -v tck="$tck" -v ms="$elapsed_ms" \
      'BEGIN {printf "%.0f", t * 1000 / tck * 60000 / ms}') "
  done
  lastof() { awk '{print $NF}' <<<"$1"; }
  echo "round $round: wake-ups a second program $(lastof "${fig[app.wakeups]}") bare $(lastof "${fig[bare.wakeups]}");" \
    "CPU ms a minute program $(lastof "${fig[app.cpu]}") bare $(lastof "${fig[bare.cpu]}")"
  where=$(for name in "${!by_name[@]}"; do echo "${by_name[$name]} $name"; done | sort -rn | head -8 |
    awk -v ms="$elapsed_ms" '{n = $1; $1 = ""; printf "%s %.2f/s, ", substr($0, 2), n * 1000 / ms}')

  # the end a logout brings: SIGTERM, and gone within 10 s
  t_end=$(date +%s%N)
  kill -TERM "$app" "$bare_pid"
  for _ in $(seq 200); do
    kill -0 "$app" 2>/dev/null || break
    sleep 0.05
  done
  kill -0 "$app" 2>/dev/null && { echo "idle bench: the program did not end within 10 s of SIGTERM" >&2; exit 1; }
  fig[app.exit]+="$((($(date +%s%N) - t_end) / 1000000)) "
  wait "$app_session" "$bare_session" 2>/dev/null || true
  sessions=()
  unset last total by_name cpu cpu0
done

stats() {  # min median max of the values
  printf '%s\n' $1 | sort -g | awk '{v[NR] = $1} END {printf "%s %s %s", v[1], v[int((NR + 1) / 2)], v[NR]}'
}
read -r awmin awmed awmax <<<"$(stats "${fig[app.wakeups]}")"
read -r bwmin bwmed bwmax <<<"$(stats "${fig[bare.wakeups]}")"
read -r acmin acmed acmax <<<"$(stats "${fig[app.cpu]}")"
read -r bcmin bcmed bcmax <<<"$(stats "${fig[bare.cpu]}")"
echo "$rounds rounds of $seconds s at rest, both programs side by side; min / median / max"
printf 'wake-ups a second    program %s / %s / %s   bare %s / %s / %s   difference %s a second (target at most 2)\n' \
  "$awmin" "$awmed" "$awmax" "$bwmin" "$bwmed" "$bwmax" "$(awk -v a="$awmed" -v b="$bwmed" 'BEGIN {printf "%.2f", a - b}')"
printf 'CPU ms a minute      program %s / %s / %s   bare %s / %s / %s   ratio %s× (target at most 1.5×)\n' \
  "$acmin" "$acmed" "$acmax" "$bcmin" "$bcmed" "$bcmax" \
  "$(awk -v a="$acmed" -v b="$bcmed" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')"
echo "the program's end after SIGTERM, ms: $(stats "${fig[app.exit]}" | awk '{print $1 " / " $2 " / " $3}')"
echo "the program's wake-ups by thread name, last round: ${where%, }"
