# shellcheck shell=bash
# The page requests of the end-to-end journeys (sourced after tests/e2e/session.sh, inside the session;
# not a test of its own): the journey talks to the program's pages through the GTK module
# tests/meeting/driver.c, one request at a time, through files in the folder $rq.
#
#   ask KIND PAGE BODY      the driver's answer (see tests/meeting/driver.c)
#   js BODY                 BODY run as an async function in the main page; its value
#   quoted TEXT             TEXT as a script string
#   until_page SECONDS BODY until the main page's answer to BODY is "yes"
#   control NAME            the visible, enabled control (button, tab, link, menu item, tick box) whose
#                           accessible name or text is NAME, as a script expression
#   shows NAME              a BODY answering "yes" while that control is there
#   click_at EXPR           the real pointer clicks the middle of the element EXPR (a script expression)
#   click NAME              the real pointer clicks the control NAME

# shellcheck disable=SC2154 # rq is set by the journey
ask() {
  rm -f "$rq/res"
  printf '%s %s\n%s' "$1" "$2" "$3" >"$rq/req.new"
  mv "$rq/req.new" "$rq/req"
  wait_for 60 test -e "$rq/res" || fail "the driver did not answer: $1 $2"
  cat "$rq/res"
  rm -f "$rq/res"
}
js() { ask js main "$1"; }
quoted() { node -e 'process.stdout.write(JSON.stringify(process.argv[1]))' "$1"; }
until_page() {
  local body=$2 until=$((SECONDS + $1))
  while [[ $(js "$body") != yes ]]; do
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
click_at() {
  local at origin
  at=$(js "const b = $1; if (!b) return 'none'; b.scrollIntoView({block: 'center'});
    const r = b.getBoundingClientRect(); return Math.round(r.left + r.width / 2) + ' ' + Math.round(r.top + r.height / 2);")
  [[ $at != none && $at != error:* ]] || fail "no ${2:-such element} on the page ($at)"
  origin=$(ask origin main "")
  [[ $origin != error:* ]] || fail "where is the main page? $origin"
  xdotool mousemove $((${origin% *} + ${at% *})) $((${origin#* } + ${at#* })) sleep 0.1 click 1
}
click() { click_at "$(control "$1")" "\"$1\""; }
