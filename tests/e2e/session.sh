# shellcheck shell=bash
# What the end-to-end journeys of the real program share (sourced by tests/dictation_e2e.sh,
# tests/meeting_e2e.sh and tests/interview_e2e.sh; not a test of its own): a private session to run the program in, with real parts.
#
#   e2e_enter NAME LIMIT "$@"   outside: makes the work folder and a private HOME, runs the calling script
#                               again with --inside under a private D-Bus session (at most LIMIT seconds, a
#                               time sized for a loaded 2-core machine, times ZDV_TIME_SCALE when that is
#                               set), and on a failure prints the last lines of its logs (e2e_logs); when
#                               the limit ends the journey it says so first, with the step it was in;
#                               never returns
#   inside (after e2e_enter):
#     e2e_step WHAT               what the journey does now (named when its time limit runs out)
#     fail WHY, wait_for SECONDS COMMAND..., port_free PORT, pids+=(PID) (ended last first at exit)
#     e2e_failed WHY              what fail says, without ending the journey (for an ERR trap)
#     e2e_window SECONDS PATTERN [WHAT]   the id of a visible window whose title matches PATTERN, from
#                                 the search that found it; fails naming the windows seen and the
#                                 search's last error
#     e2e_window_by --classname|--class SECONDS PATTERN [WHAT]   the same, by another property
#     e2e_keyring                 an unlocked Secret Service keyring
#     e2e_sound                   PulseAudio with two null sinks: "speakers", the default sink (what the
#                                 computer plays; a meeting records its monitor), and "test", whose monitor
#                                 is the default microphone "mic"; when it ends before the journey stops
#                                 it, a failure says so first, with the last line of its log
#     e2e_display                 Xvfb and openbox; sets DISPLAY
#     e2e_services [OPTION...]    the stand-in (living as long as the journey may: a shorter life once
#                                 ended it under a long journey, and the program then met a closed port)
#                                 on the program's loopback origins (8787 service, 54321
#                                 sign-in, 8789 live speech, 8790 live interview, 8791 Google for the
#                                 build's OAuth client), as `make run` starts it, with the user
#                                 e2e@example.org and the stand-in's OPTIONs (such as --transcript TEXT);
#                                 standin.log in the work folder
#     e2e_browser                 the desktop's web browser (GIO's handler for http and https addresses, set
#                                 in the private XDG folders) is tests/google/browser.sh: headless Chromium
#                                 at the address, pressing the button named in the work folder's "decision"
#                                 file (Allow unless it says otherwise); browser.log in the work folder
#     e2e_tokens FILE             signs that user in at the stand-in: FILE gets {access_token, refresh_token, email}
#
# Sets: root, build, work (the work folder), E2E_NAME.

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$root/${ZDV_BUILD_DIR:-build}
E2E_EMAIL=e2e@example.org
E2E_PASSWORD=e2e-password
E2E_KEY=zandorvine-public

e2e_enter() {
  local name=$1 limit=$2 script=$3
  shift 3
  E2E_NAME=$name
  if [[ ${1:-} == --inside ]]; then
    work=$ZDV_WORK
    pids=()
    trap e2e_cleanup EXIT
    return 0
  fi
  # a busier machine than the one the limits were sized for (a CI runner shared with other work) scales them
  if [[ -n ${ZDV_TIME_SCALE:-} ]]; then
    [[ $ZDV_TIME_SCALE =~ ^[0-9]+([.][0-9]+)?$ ]] || { echo "$name: ZDV_TIME_SCALE must be a number, not $ZDV_TIME_SCALE" >&2; exit 2; }
    limit=$(awk -v l="$limit" -v s="$ZDV_TIME_SCALE" 'BEGIN { v = int(l * s + 0.5); print (v < 1 ? 1 : v) }')
  fi
  work=$(mktemp -d "/tmp/zdv-$name-XXXXXX")
  # shellcheck disable=SC2064
  [[ -n ${ZDV_KEEP:-} ]] || trap "rm -rf '$work'" EXIT
  mkdir -p "$work/home" "$work/run"
  chmod 700 "$work/run"
  echo "the start" >"$work/step"
  set +e
  # at the limit the journey's whole process group gets SIGTERM (its cleanup ends what it started), and
  # SIGKILL 30 s later if anything still holds on
  env -u DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u PULSE_SERVER -u WAYLAND_DISPLAY \
    HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_DATA_HOME= XDG_CONFIG_HOME= XDG_CACHE_HOME= NO_AT_BRIDGE=1 \
    ZDV_WORK="$work" ZDV_LIMIT="$limit" timeout -k 30 "$limit" dbus-run-session -- "$script" --inside 2>"$work/session.log"
  local code=$?
  set -e
  if [[ $code -ne 0 ]]; then
    # 124: timeout ended it (137: its SIGKILL after the grace)
    if ((code == 124 || code == 137)); then
      echo "$name: FAILED: its time limit of $limit s ran out during $(cat "$work/step" 2>/dev/null || echo "an unknown step")"
    fi
    e2e_logs >&2
    exit "$code"
  fi
  exit 0
}

# What the journey does now, for the line that says during which step its time limit ran out.
e2e_step() {
  printf '%s\n' "$*" >"$work/step"
}

# The last lines of every log the work folder holds (the session's, the driver's answers, then each *.log
# in it or below it: the program's standard error and its debug.log, the sound server's, the stand-in's,
# the browser's...), so that a failure can be read after the folder is gone.
e2e_logs() {
  local f gone
  gone=$(e2e_sound_gone)
  [[ -z $gone ]] || echo "---- $gone"
  echo "---- session.log (last lines)"
  grep -v '^dbus-daemon\|^SpiRegistry' "$work/session.log" 2>/dev/null | tail -20 || true
  [[ -s $work/out.txt ]] && { echo "---- out.txt (the driver)"; tail -60 "$work/out.txt"; }
  while IFS= read -r f; do
    [[ $f == session.log ]] && continue
    echo "---- $f (last lines)"
    grep -v '^dbus-daemon' "$work/$f" | tail -40 || true
  done < <(cd "$work" && find . -name '*.log' -type f -size +0 | sed 's|^\./||' | sort)
}

e2e_cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  if [[ -n ${e2e_sound_started:-} ]]; then
    # the journey's own stop of its sound server is not the server's death
    [[ -n $(e2e_sound_gone) ]] || touch "$work/pulse.stopped"
    pulseaudio --kill 2>/dev/null || true
  fi
  wait 2>/dev/null || true
}

fail() {
  e2e_failed "$@"
  exit 1
}

e2e_failed() {
  # without its sound server the program fails in ways of its own: the server's end is the cause, said first
  local why gone
  gone=$(e2e_sound_gone)
  # Inside a subshell (a command substitution swallows what it prints, and an ERR trap's line there would
  # become part of the value read) the reason goes to the session's log and is kept for the journey's own
  # next failure line, which says it first.
  if ((BASH_SUBSHELL > 0)); then
    for why in ${gone:+"$gone"} "$*"; do
      echo "$E2E_NAME: FAILED: $why" >&2
      printf '%s\n' "$why" >>"$work/failed-inside"
    done
    return 0
  fi
  if [[ -s $work/failed-inside ]]; then
    sed "s/^/$E2E_NAME: FAILED: /" "$work/failed-inside"
    : >"$work/failed-inside"
  fi
  for why in ${gone:+"$gone"} "$*"; do echo "$E2E_NAME: FAILED: $why"; done
}

# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local limit=$1
  shift
  local until=$((SECONDS + limit))
  while ! "$@"; do
    ((SECONDS < until)) || return 1
    sleep 0.05
  done
}

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# xdotool's search walks every window and dies of the X error BadWindow (status 1, nothing printed) when
# any window closes during the walk: after a browser or a terminal was closed, a search for a window that
# was on the screen all along came back empty now and then. So a window is looked for until a search
# finds it, and its id is the one that search printed.
e2e_window() {
  e2e_window_by --name "$@"
}

# e2e_window_by --name|--classname|--class SECONDS PATTERN [WHAT]: the same, by the property given
e2e_window_by() {
  local by=$1 limit=$2 pattern=$3 what=${4:-"a window whose ${1#--} is $3"} found= err=$work/window-search.err
  local until=$((SECONDS + limit))
  while :; do
    found=$({ xdotool search --onlyvisible "$by" "$pattern" 2>"$err" || true; } | head -1)
    [[ -n $found ]] && { echo "$found"; return 0; }
    ((SECONDS < until)) || break
    sleep 0.05
  done
  fail "$what is not on the screen after ${limit} s; the windows shown: $(e2e_windows_shown); the last search said: $(tr '\n' ' ' <"$err" | head -c 400)"
}

# The titles of the windows on the screen, for a failure's text.
e2e_windows_shown() {
  local w ids= names= i
  for i in 1 2 3 4 5; do
    ids=$(xdotool search --onlyvisible --name . 2>/dev/null) && break
  done
  for w in $ids; do names+="\"$(xdotool getwindowname "$w" 2>/dev/null)\" "; done
  echo "${names:-none}"
}

e2e_keyring() {
  e2e_step "unlocking the keyring"
  # the program keeps the session's tokens in the Secret Service. Kept in the foreground as our child: a
  # daemonized keyring leads a session of its own, a scheduling group the kernel was seen to leave without
  # processor time on two busy cores (docs/linux.md)
  printf '%s' "zdv-$E2E_NAME" | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
  pids+=("$!")
  gdbus wait --session --timeout 60 org.freedesktop.secrets ||
    fail "the keyring did not take the Secret Service's name on the session bus within 60 s"
}

e2e_sound() {
  e2e_step "starting the sound server"
  # not daemonized: a server that dies on its own leaves no last words, so its shell writes how it ended
  # (a status of 128 + N for the signal N), with the wall-clock time to set beside the program's log.
  # No shared memory (memfd or POSIX) with its clients: on a loaded machine it once aborted in its
  # accounting of the memory it had imported from a paplay that had just ended ("Assertion
  # 'pa_atomic_load(&b->pool->stat.imported_size) >= (int) b->length' failed"); over the socket alone
  # nothing is imported.
  (
    status=0 started=$(date +%T.%3N)
    pulseaudio -n --daemonize=no --exit-idle-time=-1 --disable-shm=yes \
      --log-target=file:"$work/pulse.log" --log-level=info --log-time \
      -L module-native-protocol-unix -L "module-null-sink sink_name=speakers rate=48000 channels=2" \
      -L "module-null-sink sink_name=test rate=48000 channels=2" \
      -L "module-remap-source source_name=mic master=test.monitor" || status=$?
    echo "(pulseaudio started at $started, ended at $(date +%T.%3N) with status $status)" >>"$work/pulse.log"
  ) &
  e2e_sound_started=1
  wait_for 60 pactl info >/dev/null 2>&1 || fail "pulseaudio does not answer: $(tail -5 "$work/pulse.log")"
  pactl set-default-sink speakers >/dev/null
  pactl set-default-source mic >/dev/null
}

# How the test's sound server ended, when it ended before the journey stopped it (nothing while it runs):
# when, with what status, and the last line of its log, which holds its last words.
e2e_sound_gone() {
  [[ -s $work/pulse.log && ! -e $work/pulse.stopped ]] || return 0
  local started ended status
  read -r started ended status < <(sed -n 's/^(pulseaudio started at \(.*\), ended at \(.*\) with status \(.*\))$/\1 \2 \3/p' \
    "$work/pulse.log") || return 0
  ((status <= 128)) || status+=" (SIG$(kill -l $((status - 128))))"
  echo "the test's sound server (PulseAudio) died at $ended with status $status (it started at $started);" \
    "the last line of its log: $(grep -v '^(pulseaudio started at' "$work/pulse.log" | tail -1 || true)"
}

e2e_display() {
  e2e_step "starting the display and the window manager"
  Xvfb -displayfd 6 -screen 0 1280x1024x24 -nolisten tcp -noreset 6>"$work/display" 2>"$work/xvfb.log" &
  pids+=($!)
  wait_for 60 test -s "$work/display" || fail "Xvfb did not start"
  export DISPLAY=:$(head -1 "$work/display")
  openbox --sm-disable >"$work/openbox.log" 2>&1 &
  pids+=($!)
  wait_for 60 sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"' || fail "openbox did not start"
}

e2e_services() {
  local port google_client
  e2e_step "starting the stand-in of the services"
  for port in 8787 8789 8790 8791 54321; do port_free "$port" || fail "port $port is taken; the program's loopback services need it"; done
  # the OAuth client the program was built with, as `make run` hands it over
  google_client=$(node -e 'const d = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
    console.log(`${d.google_client.client_id}:${d.google_client.client_secret}`)' "$build/generated/description.json")
  # 54321 lies in the kernel's range of ports for outgoing connections: a connection of another program
  # may hold it as its own end for a while (once seen in a full make test), and nothing listens there.
  # The stand-in is started again until it binds, for up to a minute, and a failure names who holds it.
  local tries=0 started=
  while :; do
    "$build/standin" --port 54321 --service-port 8787 --speech-port 8789 --interview-port 8790 \
      --google-port 8791 --google-client "$google_client" \
      --public-key "$E2E_KEY" --user "$E2E_EMAIL:$E2E_PASSWORD" --lifetime "${ZDV_LIMIT:-900}" "$@" >"$work/standin.log" 2>&1 &
    started=$!
    wait_for 60 grep -q 'service_api\|cannot listen' "$work/standin.log" || break
    grep -q service_api "$work/standin.log" && break
    wait "$started" 2>/dev/null || true
    ((++tries < 30)) || break
    sleep 2
  done
  pids+=($started)
  grep -q service_api "$work/standin.log" ||
    fail "the stand-in did not start: $(cat "$work/standin.log"); on its ports: $(ss -tanp 2>/dev/null |
      grep -E ':(54321|8787|8789|8790|8791)\b' | head -5 | tr -s ' ' | tr '\n' ';')"
}

e2e_browser() {
  local apps=$HOME/.local/share/applications
  mkdir -p "$apps" "$HOME/.config"
  cat >"$apps/zdv-e2e-browser.desktop" <<EOF
[Desktop Entry]
Type=Application
Name=End-to-end test browser
Exec=$root/tests/google/browser.sh $work %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;
NoDisplay=true
EOF
  cat >"$HOME/.config/mimeapps.list" <<EOF
[Default Applications]
x-scheme-handler/http=zdv-e2e-browser.desktop
x-scheme-handler/https=zdv-e2e-browser.desktop
EOF
  : >"$work/browser.log"
}

e2e_tokens() {
  e2e_step "signing the test user in at the stand-in"
  TOKENS="$1" EMAIL=$E2E_EMAIL PASSWORD=$E2E_PASSWORD KEY=$E2E_KEY node --input-type=module - <<'JS' ||
const r = await fetch("http://127.0.0.1:54321/auth/v1/token?grant_type=password", {
  method: "POST",
  headers: { "content-type": "application/json", apikey: process.env.KEY },
  body: JSON.stringify({ email: process.env.EMAIL, password: process.env.PASSWORD }),
});
if (!r.ok) throw new Error(`${r.status} ${await r.text()}`);
const s = await r.json();
const { writeFileSync } = await import("node:fs");
writeFileSync(process.env.TOKENS, JSON.stringify({ access_token: s.access_token, refresh_token: s.refresh_token, email: process.env.EMAIL }));
JS
    fail "the test user could not sign in at the stand-in"
}
