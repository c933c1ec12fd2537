#!/usr/bin/env bash
# The web UI's tests: the type check (tests included), the lint (ESLint: TypeScript's recommended rules and
# React's rules of hooks), Vitest (jsdom) beside the code, then the page
# check of the built pages in Debian's Chromium with the fake bridge (ui/e2e/check.mjs: the journeys, one
# of them by keyboard alone, and axe-core's accessibility rules on every screen; screenshots in
# build/ui-screenshots). The signed-in pages talk to the loopback stand-in of the hosted sign-in service
# (the `standin` program of the build in ZDV_BUILD_DIR, default build/). scripts/install-deps has run
# `npm ci` in ui/ and installed chromium.
#
#   tests/ui.sh [unit|pages]   both parts, or only the first three (unit) or only the page check (pages)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/${ZDV_BUILD_DIR:-build}"
cd "$root/ui"
out="$root/build/ui-check"
part=${1:-all}
[[ $part == @(all|unit|pages) ]] || { echo "ui.sh: unknown part $part (unit or pages)" >&2; exit 2; }

if [[ $part != pages ]]; then
  npx --no-install tsc --noEmit -p tsconfig.json
  npx --no-install eslint .
  npx --no-install vitest run --reporter=dot
fi
[[ $part != unit ]] || exit 0

# the stand-in of the hosted sign-in service, on a port of the system's choosing; its lifetime only ends one
# whose starter died, and must outlast the whole page check on a loaded machine (over 20 minutes there)
if [[ -f $build/build.ninja || -f $build/Makefile ]]; then cmake --build "$build" --target standin >/dev/null; fi
standin="$build/standin"
[[ -x $standin ]] || { echo "ui.sh: $standin missing (configure and build first)" >&2; exit 1; }
key=$(node -p 'JSON.parse(require("fs").readFileSync("../app/description.json", "utf8")).service_keys.hosted_auth')
work=$(mktemp -d /tmp/zdv-ui-XXXXXX)
ASAN_OPTIONS=detect_leaks=0 "$standin" --public-key "$key" --lifetime 3600 >"$work/standin.out" 2>"$work/standin.err" &
standin_pid=$!
trap 'kill "$standin_pid" 2>/dev/null || true; wait "$standin_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 100); do
  grep -q '^hosted_auth ' "$work/standin.out" && break
  sleep 0.1
done
auth=$(awk '/^hosted_auth /{print $2}' "$work/standin.out")
[[ -n $auth ]] || { echo "ui.sh: the stand-in did not start" >&2; cat "$work/standin.err" >&2; exit 1; }

# the pages as the app embeds them, and the same pages pointed at the stand-in
npx --no-install vite build --outDir "$out/dist" --emptyOutDir --logLevel warn
ZDV_CHECK_HOSTED_AUTH=$auth npx --no-install vite build --config e2e/vite.check.config.ts --outDir "$out/check" \
  --emptyOutDir --logLevel warn
node e2e/check.mjs --dist "$out/dist" --check "$out/check" --auth "$auth" --shots "$root/build/ui-screenshots"
