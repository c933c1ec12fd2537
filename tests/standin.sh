#!/usr/bin/env bash
# The loopback stand-in (`standin` of the build in ZDV_BUILD_DIR, default build/) driven by the hosted
# client the pages use, in Node: sign-up, sign-in, refresh, rows kept per user, the service API paths;
# taken ports refused; then a second stand-in with scripted transcription, as the end-to-end tests start it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/${ZDV_BUILD_DIR:-build}"
if [[ -f $build/build.ninja || -f $build/Makefile ]]; then cmake --build "$build" --target standin >/dev/null; fi
standin="$build/standin"
[[ -x $standin ]] || { echo "standin.sh: $standin missing (configure and build first)" >&2; exit 1; }
key=zandorvine-check
work=$(mktemp -d /tmp/zdv-standin-XXXXXX)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT

# start NAME ARGS...: a stand-in on ports of the system's choosing; sets $origin and $service
start() {
  local name=$1
  shift
  ASAN_OPTIONS=detect_leaks=0 "$standin" --public-key "$key" --service-port 0 --lifetime 300 "$@" \
    >"$work/$name.out" 2>"$work/$name.err" &
  pids+=($!)
  for _ in $(seq 100); do
    grep -q '^service_api ' "$work/$name.out" && break
    sleep 0.1
  done
  origin=$(awk '/^hosted_auth /{print $2}' "$work/$name.out")
  service=$(awk '/^service_api /{print $2}' "$work/$name.out")
  [[ -n $service ]] || { echo "standin.sh: the stand-in did not start" >&2; cat "$work/$name.err" >&2; exit 1; }
}

# --help is an answer, not a refusal
"$standin" --help | grep -q '^usage: standin ' || { echo "standin.sh: --help printed no usage or failed" >&2; exit 1; }

start plain
node "$root/tests/standin_check.mjs" "$origin" "$key" "$service"
# no mail leaves the machine: each sign-up's confirmation link is on the stand-in's output, as the outbox has it
for link in $(curl -sf "$origin/_standin/mail" | node -e 'for (const m of JSON.parse(require("fs").readFileSync(0))) if (m.kind === "signup") console.log(m.link)'); do
  grep -qF ": $link" "$work/plain.out" || { echo "standin.sh: confirmation link not printed: $link" >&2; cat "$work/plain.out" >&2; exit 1; }
done
grep -q '^mail signup for ' "$work/plain.out" || { echo "standin.sh: no confirmation link printed" >&2; exit 1; }
# a second stand-in on a taken port refuses to start (and says so) instead of sharing the port
taken=${origin##*:}
if ASAN_OPTIONS=detect_leaks=0 "$standin" --port "$taken" --lifetime 5 >"$work/taken.out" 2>"$work/taken.err"; then
  echo "standin.sh: a second stand-in started on the taken port $taken" >&2
  exit 1
fi
grep -q "cannot listen on 127.0.0.1:$taken (is port $taken taken?)" "$work/taken.err" ||
  { echo "standin.sh: no word of the taken port:" >&2; cat "$work/taken.err" >&2; exit 1; }
! grep -q '^hosted_auth ' "$work/taken.out" || { echo "standin.sh: the refused stand-in announced itself" >&2; exit 1; }
# the same for the streaming speech endpoint's port
speech=$(awk '/^live_speech /{print $2}' "$work/plain.out")
[[ $speech == ws://127.0.0.1:* ]] || { echo "standin.sh: no live_speech line: $speech" >&2; exit 1; }
speech_port=${speech##*:}
if ASAN_OPTIONS=detect_leaks=0 "$standin" --speech-port "$speech_port" --lifetime 5 >"$work/speech.out" 2>"$work/speech.err"; then
  echo "standin.sh: a second stand-in started on the taken speech port $speech_port" >&2
  exit 1
fi
grep -q "cannot listen on 127.0.0.1:$speech_port for the streaming speech endpoint" "$work/speech.err" ||
  { echo "standin.sh: no word of the taken speech port:" >&2; cat "$work/speech.err" >&2; exit 1; }

start scripted --transcript "hello from the stand-in" --user "scripted@example.test:scripted-secret"
node "$root/tests/standin_check.mjs" "$origin" "$key" "$service" --scripted "hello from the stand-in"
