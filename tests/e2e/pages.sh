# shellcheck shell=bash
# The real program's pages as the journeys that drive them through tests/meetings/driver.c see them
# (sourced after tests/e2e/session.sh, inside the private session, by tests/meeting_e2e.sh,
# tests/google_e2e.sh, tests/interview_e2e.sh and tests/screens_e2e.sh; not a test of its own). The
# journey's steps stay in the calling script.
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
#   e2e_sign_in TOKENS [--onboarding]   hands the signed-in session (e2e_tokens' file) to the program as a
#                            user who finished onboarding, and waits for the workspace; with --onboarding as
#                            one who has not, and waits for its first step
#   e2e_exit_app             asks the program to exit and checks that it ended well
#   ring_sweep WHERE [WITHIN]  Tab, then Shift+Tab, with real keys through the view shown (or WITHIN, a
#                            selector), the real pointer resting on the next stop, each ring read from the
#                            window's picture by the page check's own measures; rings not whole gather in
#                            ring_missed (the journey fails with them at its end), ring_stops counts the stops

e2e_app() {
  e2e_step "starting the program"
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
  # polled more often than wait_for does: a ring sweep makes a few thousand requests
  local until=$((SECONDS + 60))
  until [[ -e $rq/res ]]; do
    ((SECONDS < until)) || fail "the driver did not answer: $1 $2"
    sleep 0.01
  done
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
  local answer done=true
  [[ ${2:-} != --onboarding ]] || done=false
  answer=$(js "const ipc = {postMessage: (m) => window.__zdv.call(m.cmd, m.args)}; const t = $(cat "$1");
    const c = await ipc.postMessage({cmd: 'load_config', args: {}}); c.onboarding_complete = $done;
    await ipc.postMessage({cmd: 'save_config', args: {config: c}});
    await ipc.postMessage({cmd: 'save_session', args: {accessToken: t.access_token, refreshToken: t.refresh_token, email: t.email}});
    setTimeout(() => location.reload(), 0); return 'ok';")
  [[ $answer == ok ]] || fail "the session could not be handed over: $answer"
  sleep 1
  if [[ $done == true ]]; then
    until_page 60 "return window.__zdv && document.querySelector('.zdv-app.is-workspace') ? 'yes' : 'no';" ||
      fail "the main page did not sign in"
  else
    until_page 60 "return window.__zdv && document.body.innerText.includes('Step 1 of 7') ? 'yes' : 'no';" ||
      fail "the main page did not sign in to the onboarding: $(js "return document.body.innerText")"
  fi
}

e2e_exit_app() {
  # the program ends before it could answer: asked, not awaited
  printf 'js main\n%s' "window.webkit.messageHandlers.ipc.postMessage({cmd: 'plugin:process|exit', args: {code: 0}}); return 'sent';" >"$rq/req.new"
  mv "$rq/req.new" "$rq/req"
  wait "$app" || fail "the program exited with $?"
}

# The rings of the controls that Tab reaches, as the screen shows them. The page-side measures are the page
# check's own (ui/e2e/colour.js and ui/e2e/sweep.js), sent into the main page as a script; the keys and the
# pointer are real X ones; each ring is read from a picture of the screen where it is. Rings not whole gather in
# ring_missed, each with where it was; ring_stops counts the stops made, ring_scrolled says whether the last
# sweep's stops scrolled their view; ring.log in the work folder names each stop made.
ring_tools=
ring_missed=()
ring_stops=0
ring_scrolled=0

# ring_sweep WHERE [WITHIN]: from the focused control, Tab with real keys through WITHIN (a selector; the
# view shown by default) until the focus leaves it or comes round, then Shift+Tab back the same way. At each
# stop the pointer rests on the stop after it, as a hand left on the mouse does (what its hover paints must
# leave the ring whole); then the ring computed from the styles must be there (within 5 s) and each edge of
# the ring as drawn stand at 3:1 or more against what is beyond it and beside it (within 5 s: the screen
# shows a change a moment after the page made it). Answers nothing; fails only when it cannot measure.
ring_sweep() {
  local where=$1 within key back first origin answer at id top x y now ring clip head told until
  e2e_step "the ring sweep of $where"
  local stops=0 scrolled=0 picture=$work/ring.png
  within=$(quoted "${2:-.zdv-layer.is-current}")
  [[ -n $ring_tools ]] || ring_tools=$(node --input-type=module -e "
    const { installColourTools } = await import('$root/ui/e2e/colour.js');
    const { installFocusedName, installSweepHelpers } = await import('$root/ui/e2e/sweep.js');
    process.stdout.write([installColourTools, installFocusedName, installSweepHelpers].map((f) => '(' + f + ')();').join('\n'));")
  answer=$(js "$ring_tools
    window.__zdvSweepAt = document.activeElement;
    window.__zdvWait = async (done, ms) => { for (const until = Date.now() + ms; !done() && Date.now() < until; ) await new Promise((r) => setTimeout(r, 20)); return done(); };
    return 'ok';")
  origin=$(ask origin main "")
  [[ $answer == ok && $origin != error:* ]] || fail "$where: the page cannot be swept: $answer, $origin"
  for back in false true; do
    key=Tab
    [[ $back == false ]] || key=shift+Tab
    first=
    for ((i = 0; ; i++)); do
      ((i < 100)) || { ring_missed+=("$where: $key never left it"); break; }
      xdotool key "$key"
      # the web view hands the key to its page a moment later
      at=$(js "const was = window.__zdvSweepAt, moved = await __zdvWait(() => document.activeElement !== was, 5000);
        window.__zdvSweepAt = document.activeElement;
        const s = __zdvSweepStop($within, $back, true);
        return [moved ? (s.inside ? s.id : 'out') : 'stayed', s.top, s.next ? Math.round(s.next.x) : '-', s.next ? Math.round(s.next.y) : '-', s.now].join(' ');")
      read -r id top x y now <<<"$at"
      [[ $id != stayed ]] || { ring_missed+=("$where: $key left the focus on $now"); break; }
      [[ $id != out && $id != "$first" ]] || break
      first=${first:-$id}
      ((++stops))
      echo "  $key to $now" >>"$work/ring.log"
      ((top == 0)) || scrolled=1
      [[ $x == - ]] || xdotool mousemove $((${origin% *} + x)) $((${origin#* } + y))
      until=$((SECONDS + 5))
      while :; do
        # the pointer's hover drawn, at the end of what it starts; then the ring, where it stays two frames running
        # (the view may still be scrolling to the control)
        ring=$(js "const x = $([[ $x == - ]] && echo null || echo "$x"), y = $([[ $y == - ]] && echo 0 || echo "$y");
          const under = x === null ? null : document.elementFromPoint(x, y);
          if (under) await __zdvWait(() => under.matches(':hover'), 2000);
          document.getAnimations().forEach((a) => a.effect?.getComputedTiming().endTime !== Infinity && a.finish());
          if (!(await __zdvWait(() => __zdvColour.focusRing().ok, 5000))) return __zdvColour.focusRing().why;
          const frame = () => new Promise((r) => requestAnimationFrame(r)), box = () => JSON.stringify(__zdvColour.ringBox()?.clip);
          for (let i = 0, was = box(); i < 60; i++) {
            await frame();
            if (box() === was) break;
            was = box();
          }
          await frame();
          const at = window.__zdvRingAt = __zdvColour.ringBox();
          return ['drawn', at.clip.x, at.clip.y, at.clip.width, at.clip.height].join(' ');")
        if [[ $ring != drawn* ]]; then
          ring_missed+=("$where, $key to $now: $ring")
          break
        fi
        clip=${ring#drawn }
        [[ $(ask shot main "$picture"$'\n'"$clip") == ok ]] || fail "$where: no picture of the ring"
        # the picture's size (from its PNG header) is the part asked for: all of it was on the screen
        read -r -a head < <(od -An -tu1 -j16 -N8 "$picture")
        [[ "$((head[2] * 256 + head[3])) $((head[6] * 256 + head[7]))" == "${clip#* * }" ]] ||
          fail "$where: the ring's picture is $((head[2] * 256 + head[3]))×$((head[6] * 256 + head[7])), not the part of the page asked for ($clip)"
        told=$(js "const at = window.__zdvRingAt, edges = await __zdvColour.ringEdges('data:image/png;base64,$(base64 -w0 "$picture")', at);
          const cut = Object.keys(edges).filter((e) => edges[e].ratio < 3);
          return cut.length ? cut.join(' and ') + ' edge under 3:1: ' + Object.entries(edges).map(([e, v]) => e + ' ' + v.told).join(', ') + ', on ' + at.what : 'whole';")
        [[ $told != whole ]] || break
        if ((SECONDS >= until)); then
          ring_missed+=("$where, $key to $now: $told (the window as it was: ring-${#ring_missed[@]}.png in the work folder)")
          ask shot main "$work/ring-$((${#ring_missed[@]} - 1)).png" >/dev/null
          break
        fi
      done
    done
  done
  ((ring_stops += stops))
  echo "$where: $stops stops, $([[ $scrolled == 1 ]] && echo scrolled || echo "not scrolled")" >>"$work/ring.log"
  ring_scrolled=$scrolled
}
