#!/usr/bin/env bash
# The web UI's unit tests (Vitest, jsdom). scripts/install-deps has run `npm ci` in ui/.
set -euo pipefail
cd "$(dirname "$0")/../ui"
exec npx --no-install vitest run --reporter=dot
