#!/usr/bin/env bash
# Google sign-in and the calendar end to end, with real parts: the real program under Xvfb with openbox, a
# private D-Bus session with an unlocked keyring, PulseAudio, and the loopback stand-in started as
# `make run` starts it, playing the hosted sign-in and Google (consent page, token endpoint, calendar). The
# desktop's web browser (GIO's handler for web addresses, set in the private XDG folders) is
# tests/google/browser.sh: headless Chromium at the address the program opens, pressing "Allow" or "Deny".
#
# The program starts signed out. The test ticks the terms and clicks "Continue with Google" in the main
# window with the real pointer; the browser allows, and the program arrives signed in as the stand-in's
# Google account. On Home it clicks "Connect Google Calendar"; the browser allows again and the calendar
# card lists the stand-in's event running now; meanwhile the browser, a window on the screen this time,
# holds the consent page until the test has seen that the helper window covers neither of its buttons
# (build/google-e2e-consent.png). It signs out through the profile menu, the browser is told
# to deny, "Continue with Google" again, and the welcome screen shows the refusal. Screenshots:
# build/google-e2e-home.png, build/google-e2e-denied.png, and the browser's pages as build/google-e2e-browser-*.png.
#
# Fixed loopback ports (8787, 8789, 8791, 54321), like the other journeys: never run beside them.
set -euo pipefail
# shellcheck source=tests/e2e/session.sh
source "$(dirname "$0")/e2e/session.sh"
ACCOUNT=you@example.com  # the stand-in's Google account
EVENT="Team stand-up"    # its event running now, whatever the hour
DENIED="Google sign-in failed: Google sign-in was declined. You can try again."

if [[ ${1:-} != --inside ]]; then
  for f in zandorvine zdv_meeting_driver.so standin generated/description.json; do
    [[ -e $build/$f ]] || { echo "google_e2e: $build/$f missing (build first)" >&2; exit 1; }
  done
  [[ -x ${ZDV_CHROMIUM:-/usr/bin/chromium} ]] || { echo "google_e2e: chromium missing (scripts/install-deps)" >&2; exit 1; }
fi
e2e_enter google_e2e 450 "$0" "$@"

# ---- inside the private D-Bus session ----------------------------------------------------------------
cd "$root"
rq=$work/driver
mkdir -p "$rq"
e2e_keyring
e2e_sound
e2e_display
e2e_services
e2e_browser
echo Allow >"$work/decision"

ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
  GTK_MODULES="$build/zdv_meeting_driver.so" ZDV_E2E_DIR="$rq" "$build/zandorvine" >"$work/program.log" 2>&1 &
app=$!
pids+=("$app")
wait_for 90 test -e "$rq/ready" || fail "the main page did not load"
# shellcheck source=tests/e2e/pages.sh
source "$root/tests/e2e/pages.sh"
alert() { js "return document.querySelector('[role=alert]')?.textContent ?? 'no alert'"; }
browser_saw() { cat "$work/browser.log"; }

# ---- signed out, as a user who finished onboarding --------------------------------------------------------
e2e_step "signed out, as a user who finished onboarding"
answer=$(js "const ipc = {postMessage: (m) => window.__zdv.call(m.cmd, m.args)};
  const c = await ipc.postMessage({cmd: 'load_config', args: {}}); c.onboarding_complete = true;
  await ipc.postMessage({cmd: 'save_config', args: {config: c}});
  window.__zdvReloading = true; setTimeout(() => location.reload(), 0); return 'ok';")
[[ $answer == ok ]] || fail "the settings could not be written: $answer"
# the page before the reload carries the mark; the one loaded again does not
until_page 30 "return window.__zdvReloading || document.readyState !== 'complete' ? 'no' : 'yes';" ||
  fail "the main page did not load again after the settings were written"
main=$(e2e_window 30 '^Zandorvine$' "the main window")
xdotool windowactivate --sync "$main" >/dev/null 2>&1 || true

# sign_in: the welcome screen's terms ticked and "Continue with Google" clicked
sign_in() {
  until_page 30 "return window.__zdv && document.getElementById('agree-terms') ? 'yes' : 'no';" ||
    fail "the welcome screen is not shown: $(js "return document.body.innerText")"
  if [[ $(js "return document.getElementById('agree-terms').checked ? 'yes' : 'no';") != yes ]]; then
    click_at "document.getElementById('agree-terms')" "terms tick box"
  fi
  until_page 10 "$(shows "Continue with Google")" || fail "\"Continue with Google\" stays disabled"
  click "Continue with Google"
}

# ---- Google sign-in, allowed ------------------------------------------------------------------------------
e2e_step "Google sign-in, allowed"
sign_in
until_page 60 "return document.querySelector('.zdv-app.is-workspace') ? 'yes' : 'no';" ||
  fail "the program did not arrive signed in: $(alert); browser: $(browser_saw)"
email=$(js "const ipc = {postMessage: (m) => window.__zdv.call(m.cmd, m.args)}; const c = await ipc.postMessage({cmd: 'load_config', args: {}});
  return c.last_email;")
[[ $email == "$ACCOUNT" ]] || fail "signed in as \"$email\", not the stand-in's Google account $ACCOUNT"

# ---- the calendar, from Home ------------------------------------------------------------------------------
e2e_step "the calendar, from Home"
# The browser is a maximised window on the screen this time, and holds the consent page until the helper
# window has been seen: neither of its buttons may lie under the helper window (shown above other windows).
until_page 30 "$(shows "Connect Google Calendar")" || fail "no \"Connect Google Calendar\" on Home: $(js "return document.body.innerText")"
echo "Allow hold" >"$work/decision"
click "Connect Google Calendar"
wait_for 60 test -s "$work/browser-2-buttons.json" || fail "the consent page did not open: $(browser_saw)"
hint=$(e2e_window 30 '^Zandorvine Sign-in$' "the sign-in helper window (while the browser waits)")
eval "$(xdotool getwindowgeometry --shell "$hint")"  # X Y WIDTH HEIGHT
shot=$(ask shot - "$build/google-e2e-consent.png")
[[ $shot == ok ]] || fail "no screenshot: $shot"
covered=$(node -e 'const [file, x, y, w, h] = process.argv.slice(1);
  const { buttons } = JSON.parse(require("fs").readFileSync(file, "utf8"));
  const hint = { left: +x, top: +y, right: +x + +w, bottom: +y + +h };
  const under = buttons.filter((b) => b.left < hint.right && hint.left < b.right && b.top < hint.bottom && hint.top < b.bottom);
  console.log(buttons.length === 2 ? under.map((b) => b.name).join(" ") : `buttons: ${JSON.stringify(buttons)}`);' \
  "$work/browser-2-buttons.json" "$X" "$Y" "$WIDTH" "$HEIGHT")
[[ -z $covered ]] || fail "the helper window at ($X, $Y) ${WIDTH}x$HEIGHT covers the consent page's $covered:" \
  "$(cat "$work/browser-2-buttons.json") (build/google-e2e-consent.png)"
((X + WIDTH <= 1280 && Y + HEIGHT <= 1024 && X >= 0 && Y >= 0)) || fail "the helper window at ($X, $Y) is not on the screen"
touch "$work/browser-2-go"
echo Allow >"$work/decision"
until_page 60 "return [...document.querySelectorAll('.zdv-calendar-event-title')].some((t) => t.textContent === $(quoted "$EVENT")) ? 'yes' : 'no';" ||
  fail "the calendar card does not list \"$EVENT\": $(js "return document.querySelector('.zdv-calendar')?.innerText ?? 'no card'"); browser: $(browser_saw)"
shot=$(ask shot - "$build/google-e2e-home.png")
[[ $shot == ok ]] || fail "no screenshot: $shot"
# the browser's window gone before the real pointer goes on in the main window
wait_for 30 grep -q '^done 2 ' "$work/browser.log" || fail "the browser did not finish: $(browser_saw)"

# ---- signed out, then Google sign-in, denied ----------------------------------------------------------------
e2e_step "signed out, then Google sign-in, denied"
profile="[...document.querySelectorAll('button')].find((b) => b.offsetParent !== null && (b.getAttribute('aria-label') || '').endsWith(', account'))"
name=$(js "return $profile?.getAttribute('aria-label').slice(0, -', account'.length) ?? 'none';")
click_at "$profile" "profile button"
item="[...document.querySelectorAll('[role=menuitem]')].find((b) => b.offsetParent !== null && b.textContent.trim() === $(quoted "$name"))"
until_page 10 "return $item ? 'yes' : 'no';" || fail "the profile menu has no item \"$name\""
click_at "$item" "menu item \"$name\""
until_page 10 "$(shows "Sign out")" || fail "no \"Sign out\" on the account page: $(js "return document.body.innerText")"
click "Sign out"
echo Deny >"$work/decision"
sign_in
until_page 60 "return document.querySelector('[role=alert]')?.textContent === $(quoted "$DENIED") ? 'yes' : 'no';" ||
  fail "the welcome screen does not show the refusal: $(alert); browser: $(browser_saw)"
[[ $(js "return document.querySelector('.zdv-app.is-workspace') ? 'yes' : 'no';") == no ]] || fail "signed in after a refusal"
shot=$(ask shot - "$build/google-e2e-denied.png")
[[ $shot == ok ]] || fail "no screenshot: $shot"
# the browser saves its last page after the program has the refusal
wait_for 20 grep -q '^done 3 ' "$work/browser.log" || fail "the browser did not finish: $(browser_saw)"
for n in 1 2 3; do
  for p in consent landing; do [[ -e $work/browser-$n-$p.png ]] && cp "$work/browser-$n-$p.png" "$build/google-e2e-browser-$n-$p.png"; done
done
[[ $(grep -c '^open ' "$work/browser.log") == 3 && $(grep -c '^done [0-9]* (0)$' "$work/browser.log") == 3 ]] ||
  fail "the browser was not opened and finished three times: $(browser_saw)"

# the program ends before it could answer: asked, not awaited
printf 'js main\n%s' "window.webkit.messageHandlers.ipc.postMessage({cmd: 'plugin:process|exit', args: {code: 0}}); return 'sent';" >"$rq/req.new"
mv "$rq/req.new" "$rq/req"
wait "$app" || fail "the program exited with $?"

echo "google_e2e: passed: \"Continue with Google\" allowed in the browser signed in $email, \"Connect Google Calendar\"" \
  "allowed listed \"$EVENT\" on Home (build/google-e2e-home.png), and after signing out a denied sign-in showed" \
  "\"$DENIED\" (build/google-e2e-denied.png)"
