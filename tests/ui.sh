#!/usr/bin/env bash
# The web UI's tests: the type check (tests included), Vitest (jsdom) beside the code, then the page
# check of the built pages in Debian's Chromium with the fake bridge (ui/e2e/check.mjs; screenshots in
# build/ui-screenshots). scripts/install-deps has run `npm ci` in ui/ and installed chromium.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root/ui"
out="$root/build/ui-check"

npx --no-install tsc --noEmit -p tsconfig.json
npx --no-install vitest run --reporter=dot

# the pages as the app embeds them, and the same pages with a stand-in for the hosted session
npx --no-install vite build --outDir "$out/dist" --emptyOutDir --logLevel warn
npx --no-install vite build --config e2e/vite.check.config.ts --outDir "$out/check" --emptyOutDir --logLevel warn
node e2e/check.mjs --dist "$out/dist" --check "$out/check" --shots "$root/build/ui-screenshots"
