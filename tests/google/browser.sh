#!/usr/bin/env bash
# The web browser of the Google journey (tests/google_e2e.sh): the private desktop's handler for http
# and https addresses (tests/e2e/session.sh, e2e_browser). The program opens a consent address through
# GIO; this opens it in headless Chromium, presses the button the work folder's "decision" file names
# ("Allow" unless it says "Deny") and reports the page it was sent back to in browser.log. A decision
# followed by "hold" ("Allow hold") opens a window on the display instead and, before pressing, writes the
# consent buttons' places on the screen to browser-N-buttons.json and waits for browser-N-go
# (tests/oauth_pages.mjs).
#
#   browser.sh WORK URL
set -uo pipefail
work=$1
url=$2
root=$(cd "$(dirname "$0")/../.." && pwd)
decision=Allow hold=
[[ ! -r $work/decision ]] || read -r decision hold <"$work/decision" || true
n=$(($(grep -c '^open ' "$work/browser.log" 2>/dev/null || true) + 1))
{
  echo "open $n ($decision${hold:+ $hold}) $url"
  node "$root/tests/oauth_pages.mjs" consent "$url" "$decision" "$work/browser-$n" ${hold:+"$work/browser-$n"}
  echo "done $n ($?)"
} >>"$work/browser.log" 2>&1
