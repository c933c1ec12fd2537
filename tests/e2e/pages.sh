# shellcheck shell=bash
# The real program's pages as the journeys that drive them through tests/meetings/driver.c see them
# (sourced after tests/e2e/session.sh, inside the private session, by tests/meeting_e2e.sh,
# tests/google_e2e.sh and tests/interview_e2e.sh; not a test of its own). The journey's steps stay in the calling script.
#
#   e2e_app                  starts the program with the driver (program.log in the work folder) and waits
#                            until the main page has loaded; sets app (its pid) and rq (the driver's folder);
#                            ZDV_DRIVER names the driver module where the build has none (build-run/)
#   ask KIND PAGE BODY       the driver's answer to one request (see tests/meetings/driver.c)
#   js BODY, js_in PAGE BODY the value of BODY run as an async function in the main page, or in PAGE
#   quoted TEXT              TEXT as a script string
#   until_page SECONDS BODY [PAGE]   until the page's answer to BODY is "yes"
#   control NAME, shows NAME the visible, enabled control (button, tab, link, menu item, tick box) whose
#                            accessible name, text or label is NAME, as a script expression; a body
#                            answering "yes" when it is there
#   click NAME [PAGE]        the real pointer on the middle of that control
#   click_on EXPR WHAT [PAGE]      the real pointer on the middle of the element EXPR finds (WHAT names
#                                  it in a failure); click_at EXPR [WHAT] the same in the main page
#   type_into EXPR WHAT TEXT [PAGE]  a click on that element (a text field), then TEXT on the real keyboard,
#                                    until the field holds it
#   e2e_sign_in TOKENS       hands the signed-in session (e2e_tokens' file) to the program as a user who
#                            finished onboarding, and waits for the workspace
#   e2e_exit_app             asks the program to exit and checks that it ended well

e2e_app() {
  rq=$work/driver
  mkdir -p "$rq"
  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    GTK_MODULES="${ZDV_DRIVER:-$build/zdv_meeting_driver.so}" ZDV_E2E_DIR="$rq" "$build/zandorvine" >"$work/program.log" 2>&1 &
  app=$!
  pids+=($app)
  wait_for 90 test -e "$rq/ready" || fail "the main page did not load"
}

ask() {
  rm -f "$rq/res"
  printf '%s %s\n%s' "$1" "$2" "$3" >"$rq/req.new"
  mv "$rq/req.new" "$rq/req"
  wait_for 60 test -e "$rq/res" || fail "the driver did not answer: $1 $2"
  cat "$rq/res"
  rm -f "$rq/res"
}
js() { ask js main "$1"; }
js_in() { ask js "$1" "$2"; }
quoted() { node -e 'process.stdout.write(JSON.stringify(process.argv[1]))' "$1"; }

until_page() {
  local body=$2 page=${3:-main} until=$((SECONDS + $1))
  while [[ $(js_in "$page" "$body") != yes ]]; do
    ((SECONDS < until)) || return 1
    sleep 0.2
  done
}

control() {
  echo "[...document.querySelectorAll('button, [role=button], [role=tab], [role=menuitem], a, input[type=checkbox]')].find((b) =>
    b.offsetParent !== null && !b.disabled && ((b.getAttribute('aria-label') || '').trim() === $(quoted "$1") ||
    b.textContent.trim() === $(quoted "$1") || (b.labels?.[0]?.textContent ?? '').trim() === $(quoted "$1")))"
}
shows() { echo "return $(control "$1") ? 'yes' : 'no';"; }

click() { click_on "$(control "$1")" "\"$1\"" "${2:-main}"; }

click_on() {
  local page=${3:-main} at origin
  at=$(js_in "$page" "const b = $1; if (!b) return 'none'; b.scrollIntoView({block: 'center'});
    const r = b.getBoundingClientRect(); return Math.round(r.left + r.width / 2) + ' ' + Math.round(r.top + r.height / 2);")
  [[ $at != none && $at != error:* ]] || fail "no $2 on the $page page ($at)"
  origin=$(ask origin "$page" "")
  [[ $origin != error:* ]] || fail "where is the $page page? $origin"
  xdotool mousemove $((${origin% *} + ${at% *})) $((${origin#* } + ${at#* })) sleep 0.1 click 1
}

click_at() { click_on "$1" "${2:-such element}" main; }

# The web view hands keys to its page one at a time, but a click at once: the next click may land while
# the last keys still wait, and they go to the field it focuses. Done when the field holds the text.
type_into() {
  local page=${4:-main}
  click_on "$1" "$2" "$page"
  xdotool type --delay 4 -- "$3"
  until_page 30 "return ($1)?.value.endsWith($(quoted "$3")) ? 'yes' : 'no';" "$page" ||
    fail "$2 holds $(js_in "$page" "return JSON.stringify(($1)?.value ?? null)"), not what was typed"
}

e2e_sign_in() {
  local answer
  answer=$(js "const ipc = {postMessage: (m) => window.__zdv.call(m.cmd, m.args)}; const t = $(cat "$1");
    const c = await ipc.postMessage({cmd: 'load_config', args: {}}); c.onboarding_complete = true;
    await ipc.postMessage({cmd: 'save_config', args: {config: c}});
    await ipc.postMessage({cmd: 'save_session', args: {accessToken: t.access_token, refreshToken: t.refresh_token, email: t.email}});
    setTimeout(() => location.reload(), 0); return 'ok';")
  [[ $answer == ok ]] || fail "the session could not be handed over: $answer"
  sleep 1
  until_page 60 "return window.__zdv && document.querySelector('.zdv-app.is-workspace') ? 'yes' : 'no';" ||
    fail "the main page did not sign in"
}

e2e_exit_app() {
  # the program ends before it could answer: asked, not awaited
  printf 'js main\n%s' "window.webkit.messageHandlers.ipc.postMessage({cmd: 'plugin:process|exit', args: {code: 0}}); return 'sent';" >"$rq/req.new"
  mv "$rq/req.new" "$rq/req"
  wait "$app" || fail "the program exited with $?"
}
