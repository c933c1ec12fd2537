#!/usr/bin/env bash
# The loopback stand-in (`standin` of the build in ZDV_BUILD_DIR, default build/) driven by the hosted
# client the pages use, in Node: sign-up, sign-in, refresh, rows kept per user, the service API paths.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/${ZDV_BUILD_DIR:-build}"
if [[ -f $build/build.ninja || -f $build/Makefile ]]; then cmake --build "$build" --target standin >/dev/null; fi
standin="$build/standin"
[[ -x $standin ]] || { echo "standin.sh: $standin missing (configure and build first)" >&2; exit 1; }
key=zandorvine-check
work=$(mktemp -d /tmp/zdv-standin-XXXXXX)
ASAN_OPTIONS=detect_leaks=0 "$standin" --public-key "$key" --service-port 0 --lifetime 300 >"$work/out" 2>"$work/err" &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 100); do
  grep -q '^service_api ' "$work/out" && break
  sleep 0.1
done
origin=$(awk '/^hosted_auth /{print $2}' "$work/out")
[[ -n $origin ]] || { echo "standin.sh: the stand-in did not start" >&2; cat "$work/err" >&2; exit 1; }
service=$(awk '/^service_api /{print $2}' "$work/out")
node "$root/tests/standin_check.mjs" "$origin" "$key" "$service"
