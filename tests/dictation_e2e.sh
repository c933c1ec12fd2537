#!/usr/bin/env bash
# Dictation end to end, with real parts: the real program under Xvfb with openbox, a private PulseAudio
# whose null sink feeds the default microphone, a private D-Bus session with an unlocked keyring, the
# loopback stand-in of the hosted sign-in service and the service API (the `standin` program, recognising
# speech with pocketsphinx). A small GTK program with one text field has the focus; the test holds the
# dictation shortcut through XTest, plays a recording of human speech ("go forward ten meters", from
# Debian's pocketsphinx-testdata) into the sink and lets go. Then the recognised words must be in that
# text field, and after two more tries there, three each in the applications people type into, started
# on the same display and read back: Chromium (whose clipboard code Electron applications share),
# Firefox, a VTE terminal and xterm. Both selections must hold their former texts again, get_history
# must have the entry, the overlay must have shown recording, processing and done for each dictation,
# and the window manager's active window must have been the text field's all through the first. On this
# screen no compositor runs: around the overlay's pill the desktop (a colour the driver paints the root
# window) must
# show, not the black of the window's clear pixels. Then as people dictate: two sentences back to back
# into Chromium (the second press 300 ms after the first release) land in order; with a window whose
# program gives no process id in front (xev), with or without a clipboard manager (CopyQ) fetching every
# copy, nothing lands in the window of the dictation before and the outcome says the text was not pasted
# (and CopyQ's history never gets the dictated text); an image on the clipboard is there again after a
# dictation; a copy made during a paste is kept. Presses that overlap: one into Chromium and two into the
# text field after it; a window switched just after a paste began; a press during a paste; "Try again" on
# a press whose transcription failed while a newer one ran; Redo after the user went to another window. A
# key held past the two-minute limit, and a microphone that goes away under a press (the user is told;
# what was said is kept). Last, the frameless main window is resized, clicked and maximised with the
# real pointer under the window manager.
#
# The program reaches its services at the loopback origins of its application description (8787 for the
# service, 54321 for the sign-in service, 8789 for the live transcript), so those ports must be free.
# The private session and its parts are tests/e2e/session.sh's.
set -euo pipefail
SPEECH=/usr/share/pocketsphinx/test/data/goforward.raw  # "go forward ten meters"
WORD=forward
# the second of two sentences back to back: "eight of spades four of clubs seven of hearts"
SPEECH2=/usr/share/pocketsphinx/test/data/cards/005.wav
WORD2=spades
# dictations into each application, and which: chromium firefox vte xterm (all by default; a soak of one
# sets them, e.g. ZDV_TRIES=20 ZDV_TARGETS=chromium)
TRIES=${ZDV_TRIES:-3}
TARGETS=${ZDV_TARGETS:-chromium firefox vte xterm}
# pairs of sentences back to back into Chromium (a soak sets more, e.g. ZDV_PAIRS=20)
PAIRS=${ZDV_PAIRS:-1}
# pairs whose first sentence goes into Chromium and second into the text field, the user switching windows
# between the presses (a soak sets more, e.g. ZDV_PAIRS=30 ZDV_SWITCHED=10)
SWITCHED=${ZDV_SWITCHED:-1}
# pairs like those, each followed by a pair that stays in the switched-to text field (a soak sets them, e.g.
# ZDV_PAIRS=10 ZDV_SWITCHED=0 ZDV_STAYED=10: 30 pairs, 10 of them switching; case (a) below covers it once)
STAYED=${ZDV_STAYED:-0}
# rounds of the presses that overlap, (a) to (g) (a soak sets more, e.g. ZDV_OVERLAPS=10)
OVERLAPS=${ZDV_OVERLAPS:-1}
# shellcheck source=tests/e2e/session.sh
source "$(dirname "$0")/e2e/session.sh"

if [[ ${1:-} != --inside ]]; then
  for f in zandorvine zdv_dictation_driver.so zdv_dictation_helper standin; do
    [[ -e $build/$f ]] || { echo "dictation_e2e: $build/$f missing (build first)" >&2; exit 1; }
  done
fi
# a soak's longer run has its time: some 10 s a dictation beside a CPU load; the overlapping presses and
# a hold past the two-minute limit take some ten minutes more
e2e_enter dictation_e2e $((3000 + 60 * PAIRS + 80 * SWITCHED + 140 * STAYED + 80 * TRIES + 300 * OVERLAPS)) "$0" "$@"

# ---- inside the private D-Bus session ----------------------------------------------------------------
# a command that fails where nothing checks it ends the journey: say which (in a subshell the trap also
# fires for commands whose status is checked, e.g. a grep -c counting none under wait_for: not said there,
# the subshell's own status is checked where it is used)
set -E
trap '((BASH_SUBSHELL > 0)) || e2e_failed "line $LINENO: \"$BASH_COMMAND\" failed with status $?"' ERR
cd "$root"
out=$work/out.txt
mkdir -p "$work/field"
e2e_keyring
# audio: the speech goes into the sink whose monitor is the default microphone
e2e_sound
[[ -r $SPEECH ]] || fail "$SPEECH missing (Debian's pocketsphinx-testdata)"
sox -q -t raw -r 16000 -e signed -b 16 -c 1 "$SPEECH" -r 48000 -c 2 "$work/speech.wav"
[[ -r $SPEECH2 ]] || fail "$SPEECH2 missing (Debian's pocketsphinx-testdata)"
sox -q "$SPEECH2" -r 48000 -c 2 "$work/speech2.wav"
sox -q -n -r 48000 -c 2 "$work/silence.wav" trim 0 0.6
e2e_display
active() { xprop -root _NET_ACTIVE_WINDOW 2>/dev/null | sed -n 's/.*window id # \(0x[0-9a-f]*\).*/\1/p'; }

# services: the sign-in service and the service API, on the program's loopback origins; the test user
# signs in there once, and the program gets that session
e2e_services
e2e_tokens "$work/tokens.json"

# the program, signed in by its page driver
ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
  GTK_MODULES="$build/zdv_dictation_driver.so" ZDV_E2E_OUT="$out" ZDV_E2E_TOKENS="$work/tokens.json" \
  ZDV_E2E_SHOT="$build/dictation-e2e.png" "$build/zandorvine" >"$work/program.log" 2>&1 &
app=$!
pids+=($app)
wait_for 90 grep -qs '^\(READY\|FAIL\)' "$out" || fail "the program did not get ready"
grep -q '^FAIL' "$out" && fail "$(grep '^FAIL' "$out")"

# the text field takes the focus
"$build/zdv_dictation_helper" field "$work/field" >"$work/field.log" 2>&1 &
field=$!
pids+=($field)
wait_for 20 test -s "$work/field/xid" || fail "the text field did not show"
xid=$(cat "$work/field/xid")
wait_for 20 sh -c "xprop -root _NET_ACTIVE_WINDOW | grep -qi 'window id # $xid\$'" ||
  fail "the text field never became the active window (active: $(active))"

keys() { "$build/zdv_dictation_helper" keys "$@"; }
states() { grep -c "^STATE \($1\)\$" "$out" || true; }
# at_least N COMMAND...: true when the number COMMAND prints is N or more (for wait_for, which runs it again)
at_least() {
  local n=$1
  shift
  (($("$@") >= n))
}
dictations=0 presses=0 ends=0
# what the overlay must have been told, in order
expected_states=
# One press: hold the shortcut, speak the recording given, let go.
say() {
  presses=$((presses + 1))
  e2e_step "dictation press $presses (into ${target:-the window in front})"
  keys +Control_L +Shift_L +space
  pressed_at=$EPOCHREALTIME
  wait_for 30 at_least "$presses" states recording || fail "press $presses: the recording did not start"
  # a player with 30 ms of buffer ran dry mid-speech beside a CPU and memory load, and the recogniser then
  # heard "go for over ten meters"; with 300 ms it keeps up (it still drains before it returns)
  paplay --latency-msec=300 -d test "$1" || fail "the speech could not be played into the sink"
  released_at=$EPOCHREALTIME
  keys -space -Shift_L -Control_L
}
# The overlay told how the newest press ended: done, or (with "error") that the text was not pasted.
ended() {
  local how=${1:-done}
  ends=$((ends + 1))
  wait_for 90 at_least "$ends" states 'done\|error' || fail "dictation $presses did not end"
  local last
  last=$(sed -n 's/^STATE \(done\|error\)$/\1/p' "$out" | tail -1)
  [[ $last == "$how" ]] || fail "dictation $presses into $target: the overlay said $last, not $how"
}
# One dictation into the window in front, as a person does it: hold the shortcut, speak, let go; done when
# the overlay was told how it ended ("error": that it could not paste).
dictate() {
  say "$work/speech.wav"
  ended "${1:-done}"
  dictations=$((dictations + 1))
  expected_states+="recording processing ${1:-done} "
}
# How many times the spoken word is in a text, which may hold any bytes (a terminal's raw input).
count_word() { { LC_ALL=C grep -aoiw "$WORD" || true; } | wc -l; }
# True when the last WORD in the text comes before its last WORD2.
in_order() {
  local t=${1,,}
  local a=${t%"$WORD"*} b=${t%"$WORD2"*}
  [[ $a != "$t" && $b != "$t" ]] && ((${#a} < ${#b}))
}
# Two sentences back to back into the window in front, the second press 300 ms after the first release
# (a person's pace), while the first is still being written out. With RIGHT_BEHIND set the second press
# comes right behind the first release; BETWEEN, when set, runs in the pause (the user switching windows).
dictate_pair() {
  local mark seen
  mark=$(grep -c '^STATE ' "$out" || true)
  say "$work/speech.wav"
  # the user's pause between two sentences, 300 to 500 ms (not a wait for the program)
  [[ -n ${RIGHT_BEHIND-} ]] || sleep "0.$((300 + RANDOM % 201))"
  [[ -z ${BETWEEN-} ]] || eval "$BETWEEN"
  say "$work/speech2.wav"
  # the overlay hears of the newest press: the first's end is told only if it came before the second press
  told() {
    seen=$(sed -n 's/^STATE //p' "$out" | tail -n +$((mark + 1)) | tr '\n' ' ')
    [[ $seen == "recording processing recording processing done " ||
      $seen == "recording processing done recording processing done " ]]
  }
  wait_for 90 told || fail "two sentences back to back into $target: the overlay went through \"$seen\""
  expected_states+=$seen
  ends=$(grep -c '^STATE \(done\|error\)$' "$out" || true)
  dictations=$((dictations + 2))
}
# pair_into NAME READ-COMMAND: two sentences back to back into that window; both must land once, in order.
pair_into() {
  target=$1
  local read=$2 f0 s0 win
  text_now() { eval "$read" 2>/dev/null || true; }
  win=$(xdotool getactivewindow)
  # emptied first (a window's title holds only so much), with BackSpace: a selection would take PRIMARY
  xdotool key --clearmodifiers --repeat 300 --delay 3 BackSpace
  # (Chromium's title of the empty page)
  empty() { [[ $(text_now) =~ ^zdv-target\ *-\ Chromium$ ]]; }
  wait_for 20 empty || fail "$target could not be emptied: \"$(text_now | tail -c 300)\""
  f0=$(text_now | count_word)
  s0=$(text_now | WORD=$WORD2 count_word)
  dictate_pair
  both() {
    local t
    t=$(text_now)
    (($(count_word <<<"$t") == f0 + 1 && $(WORD=$WORD2 count_word <<<"$t") == s0 + 1)) && in_order "$t"
  }
  wait_for 30 both || fail "two sentences back to back into $target: it holds \"$(text_now | tail -c 300 | cat -v)\""
  wait_for 30 in_front "$win" || fail "two sentences back to back into $target: it is not in front afterwards (active: $(active))"
  echo "dictation_e2e: $target: two sentences back to back, both pasted in order, the window still in front" >>"$work/targets.txt"
}

# ---- each press its own window, and its own first words ----------------------------------------------
e2e_step "each press its own window, and its own first words"
debug_log=$work/home/.local/share/Zandorvine/debug.log
# front WINDOW WHAT: the window activated, as a click on it would
front() {
  xdotool windowactivate "$1" >/dev/null 2>&1 || true
  wait_for 30 sh -c "xprop -root _NET_ACTIVE_WINDOW | grep -qi 'window id # $(printf '0x%x' "$1")\$'" ||
    fail "$2 never became the active window (active: $(active))"
}
# switched_pair: the first sentence into Chromium, the user clicks the text field in the pause, the second
# into the field: each lands once in its own press's window, and nowhere else.
switched_pair() {
  target="Chromium, then the GTK text field"
  local chromium c1 c2 f1 f2
  chromium=$(e2e_window 30 '^zdv-target.* Chromium$' "Chromium's window")
  front "$chromium" "Chromium"
  # counted from a title that can be read (it can be unreadable for a moment)
  readable() { [[ -n $(chromium_text) ]]; }
  wait_for 20 readable || fail "Chromium's title could not be read"
  c1=$(chromium_text | count_word) c2=$(chromium_text | WORD=$WORD2 count_word)
  f1=$(count_word <"$work/field/text") f2=$(WORD=$WORD2 count_word <"$work/field/text")
  BETWEEN='front "$xid" "the text field"' dictate_pair
  each_in_its_own() {
    (($(chromium_text | count_word) == c1 + 1 && $(WORD=$WORD2 count_word <"$work/field/text") == f2 + 1))
  }
  wait_for 30 each_in_its_own || fail "a pair with the window switched between the presses: Chromium holds" \
    "\"$(chromium_text | tail -c 200)\", the text field \"$(tail -c 200 "$work/field/text")\""
  # and neither went into the other window (read again for a while: a title can be unreadable for a moment)
  nowhere_else() {
    (($(chromium_text | WORD=$WORD2 count_word) == c2 && $(count_word <"$work/field/text") == f1))
  }
  wait_for 10 nowhere_else || fail "a pair with the window switched between the presses: a sentence went into" \
    "the other window: Chromium \"$(chromium_text | tail -c 200)\", the text field \"$(tail -c 200 "$work/field/text")\""
  # the older press's paste went to Chromium without keeping it in front
  wait_for 30 in_front "$xid" || fail "a pair with the window switched between the presses: the text field is not in front afterwards (active: $(active))"
  switched=$((switched + 1))
}
# stayed_pair: a switched pair, then the user says two more sentences in the text field: both land there,
# in order, and the text field is still in front (the first press's paste into Chromium took nothing away)
stayed=0
stayed_pair() {
  local f1 f2
  switched_pair
  target="the GTK text field, after a switch to it"
  f1=$(field_words) f2=$(field_words "$WORD2")
  dictate_pair
  both() { (($(field_words) == f1 + 1 && $(field_words "$WORD2") == f2 + 1)) && in_order "$(cat "$work/field/text")"; }
  wait_for 30 both || fail "a pair that stays in the switched-to text field: it holds \"$(tail -c 200 "$work/field/text")\""
  wait_for 30 in_front "$xid" || fail "a pair that stays in the switched-to text field: it is not in front afterwards (active: $(active))"
  stayed=$((stayed + 1))
}
# tail_pair: the second press right behind the first release, while the microphone still runs for the
# first's last word: both land in order, and the second recording is as long as its key was held (the
# program's log says how long it was and which stream it took).
tail_pair() {
  local lines started recorded held
  lines=$(wc -l <"$debug_log")
  front "$(e2e_window 30 '^zdv-target.* Chromium$' "Chromium's window")" "Chromium"
  RIGHT_BEHIND=1 pair_into Chromium chromium_text
  held=$(awk -v a="$pressed_at" -v b="$released_at" 'BEGIN { printf "%.2f", b - a }')
  started=$(tail -n +$((lines + 1)) "$debug_log" | sed -n 's/.*\[audio\] Recording started successfully (\(.*\))$/\1/p' | tail -1)
  recorded=$(tail -n +$((lines + 1)) "$debug_log" | sed -n 's/.*\[audio\] Recording stopped: \([0-9.]*\)s of audio.*/\1/p' | tail -1)
  [[ -n $started && -n $recorded ]] || fail "the second press right behind the first: the log does not say how it recorded"
  [[ $started != "opened a new stream" ]] || fail "the second press right behind the first opened a new stream"
  awk -v r="$recorded" -v h="$held" 'BEGIN { exit !(r >= h - 0.5) }' ||
    fail "the second press right behind the first recorded ${recorded} s of the ${held} s its key was held"
  echo "dictation_e2e: a press right behind a release: the ${started}, ${recorded} s recorded of ${held} s held" >>"$work/targets.txt"
}
# ---- presses that overlap, a window switched under a paste, Try again and Redo ------------------------
# What the user does while an older press is still written out. The stand-in may hold a transcription
# until the test lets it go (and then refuse it), so that an older press ends after a newer one began.
standin_post() {
  node -e 'fetch("http://127.0.0.1:8787/_standin/" + process.argv[1], {method: "POST", body: process.argv[2]})
    .then((r) => process.exit(r.ok ? 0 : 1), () => process.exit(1))' "$1" "${2:-{\}}" ||
    fail "the stand-in did not take /_standin/$1"
}
# ask_main SCRIPT: the body of an async script run in the main page (by the driver); prints its answer
answers() { grep -c '^ANSWER ' "$out" || true; }
ask_main() {
  local n
  n=$(answers)
  printf '%s' "$1" >"$out.ask.new"
  mv "$out.ask.new" "$out.ask"
  wait_for 120 at_least $((n + 1)) answers || fail "the main page did not answer: $1"
  sed -n 's/^ANSWER //p' "$out" | sed -n "$((n + 1))p"
}
# what the main window's message bar says now
message_bar() { ask_main 'return document.querySelector(".zdv-dictation-message-text")?.textContent ?? "";'; }
# presses the button of that name in the message bar, once it is there; prints "pressed" or why not
press_in_message_bar() {
  ask_main "const until = Date.now() + 60000;
    while (Date.now() < until) {
      const b = [...document.querySelectorAll('.zdv-dictation-message button')].find((x) => x.textContent.trim() === '$1');
      if (b) { b.click(); return 'pressed'; }
      await new Promise((r) => setTimeout(r, 100));
    }
    return 'no $1 button; the message bar says: ' + (document.querySelector('.zdv-dictation-message-text')?.textContent ?? '');"
}
# Redo on the Dictation screen, once it is offered; prints the line that tells how it went
redo() {
  ask_main "const until = Date.now() + 60000;
    const wait = () => new Promise((r) => setTimeout(r, 100));
    const entry = [...document.querySelectorAll('.zdv-nav-label')].find((x) => x.textContent.trim() === 'Dictation');
    if (!entry) return 'no Dictation entry';
    entry.closest('button').click();
    let b;
    while (!(b = [...document.querySelectorAll('button')].find((x) => x.textContent.trim() === 'Redo'))) {
      if (Date.now() > until) return 'Redo was not offered';
      await wait();
    }
    b.click();
    while (Date.now() < until) {
      const said = [...document.querySelectorAll('[role=status]')].map((s) => s.textContent).find((t) => /last paste/.test(t));
      if (said) return said;
      await wait();
    }
    return 'Redo said nothing';"
}
# how many transcriptions the stand-in answered
transcriptions() {
  node -e 'fetch("http://127.0.0.1:8787/_standin/transcriptions").then((r) => r.json()).then((t) => console.log(t.length))' 2>/dev/null ||
    echo 0
}
# Chromium's text, from its window's title, read by the window's id: a search by title walks every window
# and came back empty when one closed meanwhile (the overlay hiding), and a count taken from that empty
# read made a case fail that had gone right
chromium_text() { xdotool getwindowname "$chromium_win" 2>/dev/null || true; }
# how many times the word (WORD, or the one given) is in Chromium's text, in the text field's
chromium_words() { chromium_text | WORD=${1:-$WORD} count_word; }
# a count to start from is taken from a title that can be read (for a moment it can be unreadable, and
# counted as none)
chromium_readable() { [[ -n $(chromium_text) ]] || return 1; }
chromium_counts_from() { wait_for 20 chromium_readable || fail "$1: Chromium's title could not be read"; }
field_words() { WORD=${1:-$WORD} count_word <"$work/field/text"; }
in_front() { xprop -root _NET_ACTIVE_WINDOW 2>/dev/null | grep -qi "window id # $(printf '0x%x' "$1")\$"; }
states_since() { sed -n 's/^STATE //p' "$out" | tail -n +$(($1 + 1)) | tr '\n' ' '; }
# ended_since MARK N: N presses since MARK, and the newest one told how it ended
ended_since() {
  local s
  s=$(states_since "$1")
  # ("mic-error" is no end: the press goes on to paste what it kept)
  (($(grep -o recording <<<"$s" | wc -l) == $2)) && [[ $s =~ (^|\ )(done|error)\ $ ]]
}
# the overlay's states since MARK are what this case expected; the ends are counted again
took_states() {
  expected_states+=$(states_since "$1")
  ends=$(grep -c '^STATE \(done\|error\)$' "$out" || true)
}
# after_paste_starts COMMAND: runs COMMAND (in the background) as soon as the program's next paste starts
after_paste_starts() {
  local lines
  lines=$(wc -l <"$debug_log")
  (
    if grep -m1 -qF '[paste] starting' < <(timeout 120 tail -n +$((lines + 1)) -F "$debug_log" 2>/dev/null); then
      eval "$1" || true
    fi
  ) &
}
# a quick press with nothing said: a user who changed their mind
silent_press() {
  presses=$((presses + 1))
  keys +Control_L +Shift_L +space
  wait_for 30 at_least "$presses" states recording || fail "press $presses: the recording did not start"
  paplay --latency-msec=300 -d test "$work/silence.wav" || fail "the silence could not be played into the sink"
  keys -space -Shift_L -Control_L
}

# (a) a sentence into Chromium, then the user goes to the text field and says two there: each in its own
# press's window, once, and the text field stays in front at the end
a_then_two_in_b() {
  local chromium mark c1 c2 f1 f2
  e2e_step "(a) a press into Chromium, then two into the text field"
  chromium=$(e2e_window 30 '^zdv-target.* Chromium$' "Chromium's window")
  front "$chromium" "Chromium"
  chromium_counts_from "(a)"
  c1=$(chromium_words) c2=$(chromium_words "$WORD2") f1=$(field_words) f2=$(field_words "$WORD2")
  mark=$(grep -c '^STATE ' "$out" || true)
  say "$work/speech.wav"
  front "$xid" "the text field"
  say "$work/speech2.wav"
  sleep "0.$((300 + RANDOM % 201))"  # the user's pause between two sentences
  say "$work/speech.wav"
  wait_for 120 ended_since "$mark" 3 || fail "(a) three presses did not end: the overlay went through $(states_since "$mark")"
  each() { (($(chromium_words) == c1 + 1 && $(field_words "$WORD2") == f2 + 1 && $(field_words) == f1 + 1)); }
  wait_for 30 each || fail "(a) a sentence into Chromium, two into the text field: Chromium holds" \
    "\"$(chromium_text | tail -c 200)\", the text field \"$(tail -c 200 "$work/field/text")\""
  (($(chromium_words "$WORD2") == c2)) || fail "(a) a sentence of the text field went into Chromium: \"$(chromium_text | tail -c 200)\""
  wait_for 10 in_front "$xid" || fail "(a) the text field is not in front at the end (active: $(active))"
  took_states "$mark"
  echo "dictation_e2e: (a) one press into Chromium, two into the text field: each in its own window, the text field in front" >>"$work/targets.txt"
}

# (b) the user goes to Chromium 0–100 ms after the paste into the text field began: the text lands in the
# text field, or the program says it was not pasted; never in Chromium
switch_under_paste() {
  local chromium mark c1 f1 how lines
  e2e_step "(b) a window switch just after a paste began"
  chromium=$(e2e_window 30 '^zdv-target.* Chromium$' "Chromium's window")
  front "$xid" "the text field"
  chromium_counts_from "(b)"
  c1=$(chromium_words) f1=$(field_words)
  mark=$(grep -c '^STATE ' "$out" || true)
  lines=$(wc -l <"$debug_log")
  rm -f "$work/switched"
  after_paste_starts "sleep 0.0\$((RANDOM % 10))\$((RANDOM % 10)); xdotool windowactivate $chromium >/dev/null 2>&1; touch '$work/switched'"
  say "$work/speech.wav"
  wait_for 120 ended_since "$mark" 1 || fail "(b) the dictation did not end: the overlay went through $(states_since "$mark")"
  wait_for 30 test -e "$work/switched" || fail "(b) the paste never started"
  how=$(states_since "$mark" | awk '{print $NF}')
  if [[ $how == "done" ]]; then
    wait_for 20 at_least $((f1 + 1)) field_words || fail "(b) the overlay said done, but the text field holds \"$(tail -c 200 "$work/field/text")\""
  else
    tail -n +$((lines + 1)) "$debug_log" | grep -q '\[pipeline\] \(pasting\|restoring target\) failed' ||
      fail "(b) not pasted, and no reason given"
  fi
  (($(chromium_words) == c1)) || fail "(b) the text went into the window the user switched to: Chromium holds \"$(chromium_text | tail -c 200)\""
  took_states "$mark"
  echo "dictation_e2e: (b) a window switch under the paste: $([[ $how == "done" ]] && echo "pasted into the press's window" || echo "reported not pasted"), nothing in the new one" >>"$work/targets.txt"
}

# (c) a press while the paste of the one before is under way: both pasted, in order
press_during_paste() {
  # the second sentence is known by its last word: its first may come before the recorder under a load
  local mark f1 f2 last=hearts
  e2e_step "(c) a press during a paste"
  front "$xid" "the text field"
  f1=$(field_words) f2=$(field_words "$last")
  mark=$(grep -c '^STATE ' "$out" || true)
  rm -f "$work/paste-started"
  after_paste_starts "touch '$work/paste-started'"
  say "$work/speech.wav"
  wait_for 90 test -e "$work/paste-started" || fail "(c) the first paste never started"
  say "$work/speech2.wav"
  wait_for 120 ended_since "$mark" 2 || fail "(c) two presses did not end: the overlay went through $(states_since "$mark")"
  both() { (($(field_words) == f1 + 1 && $(field_words "$last") == f2 + 1)) && WORD2=$last in_order "$(cat "$work/field/text")"; }
  wait_for 30 both || fail "(c) a press during a paste: the text field holds \"$(tail -c 200 "$work/field/text")\""
  took_states "$mark"
  echo "dictation_e2e: (c) a press during the paste before it: both pasted, in order" >>"$work/targets.txt"
}

# (f) the first press's transcription fails while the second is under way: the second is pasted, and "Try
# again" on the first pastes it into its own window
try_again_after_overlap() {
  local chromium mark c1 c2 f1 f2 said heard
  e2e_step "(f) Try again after an overlap"
  chromium=$(e2e_window 30 '^zdv-target.* Chromium$' "Chromium's window")
  front "$chromium" "Chromium"
  chromium_counts_from "(f)"
  c1=$(chromium_words) c2=$(chromium_words "$WORD2") f1=$(field_words) f2=$(field_words "$WORD2")
  mark=$(grep -c '^STATE ' "$out" || true)
  heard=$(transcriptions)
  standin_post hold-transcription '{"refuse": true}'
  say "$work/speech.wav"
  front "$xid" "the text field"
  say "$work/speech2.wav"
  # the second press's transcription was asked for while the first's is held; that is refused only now
  wait_for 60 at_least $((heard + 1)) transcriptions || fail "(f) the second press was never transcribed"
  standin_post release-transcription
  wait_for 60 at_least $((f2 + 1)) field_words "$WORD2" || fail "(f) the second press was not pasted: \"$(tail -c 200 "$work/field/text")\""
  said=$(press_in_message_bar "Try again")
  [[ $said == pressed ]] || fail "(f) $said"
  wait_for 60 at_least $((c1 + 1)) chromium_words || fail "(f) Try again did not paste into the first press's window:" \
    "Chromium holds \"$(chromium_text | tail -c 200)\", the text field \"$(tail -c 200 "$work/field/text")\""
  (($(chromium_words "$WORD2") == c2 && $(field_words) == f1)) || fail "(f) a text went into the other window:" \
    "Chromium holds \"$(chromium_text | tail -c 200)\", the text field \"$(tail -c 200 "$work/field/text")\""
  # the paste brought Chromium forward; the focus goes back to the text field, where the user was (and
  # the next case starts only once it has: a press meanwhile would belong to whichever was in front)
  wait_for 30 in_front "$xid" || fail "(f) after Try again pasted into Chromium, the focus did not come back to the text field (active: $(active))"
  took_states "$mark"
  echo "dictation_e2e: (f) Try again after an overlap: the second press pasted, the first into its own window" >>"$work/targets.txt"
}

# (g) a sentence into Chromium, which is pasted only after the user went to the text field and pressed
# there with nothing to say: Redo undoes it in Chromium, and nothing in the text field
redo_after_switch() {
  local chromium mark c1 f1 said text
  e2e_step "(g) Redo after a switch"
  chromium=$(e2e_window 30 '^zdv-target.* Chromium$' "Chromium's window")
  front "$chromium" "Chromium"
  chromium_counts_from "(g)"
  c1=$(chromium_words)
  mark=$(grep -c '^STATE ' "$out" || true)
  standin_post hold-transcription
  say "$work/speech.wav"
  front "$xid" "the text field"
  text=$(cat "$work/field/text")
  silent_press
  wait_for 90 ended_since "$mark" 2 || fail "(g) the silent press did not end: the overlay went through $(states_since "$mark")"
  standin_post release-transcription
  wait_for 60 at_least $((c1 + 1)) chromium_words || fail "(g) the first press was not pasted into Chromium: \"$(chromium_text | tail -c 200)\""
  said=$(redo)
  [[ $said == "The last paste was undone."* ]] || fail "(g) Redo: $said"
  undone() { (($(chromium_words) == c1)); }
  wait_for 20 undone || fail "(g) Redo did not undo the paste in Chromium: \"$(chromium_text | tail -c 200)\""
  [[ $(cat "$work/field/text") == "$text" ]] || fail "(g) Redo changed the text field: \"$(tail -c 200 "$work/field/text")\""
  took_states "$mark"
  echo "dictation_e2e: (g) Redo after a switch: undone in the window of the press that pasted" >>"$work/targets.txt"
}

overlapping_presses() {
  a_then_two_in_b
  switch_under_paste
  press_during_paste
  try_again_after_overlap
  redo_after_switch
}


# Chromium's presses: the pairs, the pairs with the window switched between the presses, the pair right
# behind a release, then presses that overlap.
switched=0
chromium_presses() {
  local pair
  for ((pair = 1; pair <= PAIRS; pair++)); do pair_into Chromium chromium_text; done
  for ((pair = 1; pair <= SWITCHED; pair++)); do switched_pair; done
  for ((pair = 1; pair <= STAYED; pair++)); do stayed_pair; done
  echo "dictation_e2e: $switched of $((SWITCHED + STAYED)) pairs with the window switched between the presses, each sentence in its own window, the switched-to window in front afterwards" >>"$work/targets.txt"
  ((STAYED == 0)) || echo "dictation_e2e: $stayed of $STAYED pairs that stayed in the switched-to window: both sentences there, in order, it in front afterwards" >>"$work/targets.txt"
  tail_pair
  local round
  for ((round = 1; round <= OVERLAPS; round++)); do overlapping_presses; done
}

# The first dictation, into the text field: the active window sampled all through it.
target="the GTK text field"
(while [[ ! -e $work/stop-sampling ]]; do active >>"$work/active.txt"; sleep 0.03; done) &
sampler=$!
dictate
wait_for 10 grep -qiw "$WORD" "$work/field/text" || fail "the text field holds \"$(cat "$work/field/text")\""
TEXT=$(cat "$work/field/text")
sleep 0.6  # past the overlay's hide delay, still sampling the active window
touch "$work/stop-sampling"
wait "$sampler" || true

# Then into the applications people type into, each started on this display and read back after every
# try. Browsers read the clipboard twice for one paste; xterm pastes the primary selection with
# Shift+Insert; a VTE terminal takes Control+Shift+V. The terminals run `cat` on a raw terminal, so the
# bytes that arrive are what the file gets (a stray Control+V would be there as one).
cat >"$work/target.html" <<'HTML'
<!doctype html><meta charset="utf-8"><title>zdv-target 0</title>
<textarea id="t" autofocus style="width: 90vw; height: 60vh"></textarea>
<script>
  const t = document.getElementById("t");
  t.addEventListener("input", () => {
    document.title = `zdv-target ${t.value.replace(/\s+/g, " ")}`;
  });
</script>
HTML
mkdir -p "$work/firefox"
cat >"$work/firefox/user.js" <<'PREFS'
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("browser.aboutwelcome.enabled", false);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("toolkit.telemetry.reportingpolicy.firstRun", false);
user_pref("app.update.disabledForTesting", true);
user_pref("network.captive-portal-service.enabled", false);
user_pref("browser.tabs.warnOnClose", false);
PREFS
# the title of the window whose title matches (a search may die of a window closing meanwhile: the
# callers read it again until it holds what they wait for)
title_of() {
  local w
  w=$({ xdotool search --onlyvisible --name "$1" 2>/dev/null || true; } | head -1)
  [[ -n $w ]] && xdotool getwindowname "$w" 2>/dev/null
}

# try_target NAME WINDOW-PATTERN READ-COMMAND: $TRIES dictations into the window whose title matches,
# each done when the text READ-COMMAND prints holds the word once more.
try_target() {
  target=$1
  local pattern=$2 read=$3 win= i
  held() { { eval "$read" 2>/dev/null || true; } | count_word; }
  win=$(e2e_window 60 "$pattern" "$target's window")
  wait_for 30 sh -c "xprop -root _NET_ACTIVE_WINDOW | grep -qi 'window id # $(printf '0x%x' "$win")\$'" ||
    fail "$target never became the active window (active: $(active))"
  local before
  before=$(held)
  for ((i = 1; i <= TRIES; i++)); do
    dictate
    wait_for 20 at_least $((before + i)) held ||
      fail "try $i: $target holds the word $(held) times: \"$(eval "$read" 2>/dev/null | head -c 300 | cat -v)\""
  done
  # and no paste came twice (read again for a while: a window's title can be unreadable for a moment)
  exactly() { (($(held) == before + TRIES)); }
  wait_for 10 exactly || fail "$target holds the word $(($(held) - before)) times more after $TRIES dictations"
  echo "dictation_e2e: $target: $TRIES of $TRIES pasted" >>"$work/targets.txt"
}

# the text field, with the one before three tries in all
TRIES=2 try_target "the GTK text field" '^Dictation target$' 'cat "$work/field/text"'
for application in $TARGETS; do
  case $application in
    chromium)
      chromium --no-sandbox --user-data-dir="$work/chromium" --no-first-run --no-default-browser-check \
        --disable-background-networking --disable-component-update --disable-sync --disable-gpu --disable-quic \
        --password-store=basic "file://$work/target.html" >"$work/chromium.log" 2>&1 &
      pids+=($!)
      chromium_win=$(e2e_window 60 '^zdv-target.* Chromium$' "Chromium's window")
      try_target Chromium '^zdv-target.* Chromium$' chromium_text
      chromium_presses ;;
    firefox)
      firefox-esr --no-remote --new-instance --profile "$work/firefox" "file://$work/target.html" >"$work/firefox.log" 2>&1 &
      pids+=($!)
      try_target Firefox '^zdv-target.*Firefox' 'title_of "^zdv-target.*Firefox"' ;;
    vte)
      : >"$work/vte.txt"
      xfce4-terminal --disable-server --title "zdv-vte" -x sh -c "stty raw -echo; exec cat >'$work/vte.txt'" >"$work/vte.log" 2>&1 &
      pids+=($!)
      try_target "a VTE terminal (xfce4-terminal)" '^zdv-vte$' 'cat "$work/vte.txt"' ;;
    xterm)
      : >"$work/xterm.txt"
      xterm -T zdv-xterm -e sh -c "stty raw -echo; exec cat >'$work/xterm.txt'" >"$work/xterm.log" 2>&1 &
      pids+=($!)
      try_target xterm '^zdv-xterm$' 'cat "$work/xterm.txt"' ;;
    *) fail "unknown application $application" ;;
  esac
  kill "${pids[-1]}" 2>/dev/null && wait "${pids[-1]}" 2>/dev/null || true
done

# ---- a program embedded in another's window ---------------------------------------------------------------
e2e_step "a program embedded in another's window"
# xterm inside tabbed (XEmbed), Control+V bound to paste the clipboard: the fetch comes from the embedded
# program, and still counts as the window in front taking the text
: >"$work/embedded.txt"
tabbed -c -n zdv-tabbed >"$work/tabbed.log" 2>&1 &
pids+=($!)
# one search that tries again: a single one dies of BadWindow when a window closes during its walk (the
# terminals just ended)
tabbed_win=$(e2e_window_by --classname 30 '^zdv-tabbed$' "tabbed's window")
xterm -into "$tabbed_win" -T zdv-embedded -xrm '*VT100.translations: #override Ctrl <Key>V: insert-selection(CLIPBOARD)' \
  -e sh -c "stty raw -echo; exec cat >'$work/embedded.txt'" >"$work/embedded.log" 2>&1 &
pids+=($!)
embedded_count() { count_word <"$work/embedded.txt"; }
wait_for 30 sh -c "xwininfo -children -id $tabbed_win | grep -q '[1-9][0-9]* child'" || fail "xterm did not go into tabbed"
front "$tabbed_win" "tabbed"
target="xterm inside tabbed"
dictate
wait_for 20 at_least 1 embedded_count || fail "xterm inside tabbed holds \"$(head -c 300 "$work/embedded.txt" | cat -v)\""
echo "dictation_e2e: xterm inside tabbed: pasted, and said so" >>"$work/targets.txt"

# both selections hold their former texts again
kill -USR1 "$field"
wait_for 10 test -s "$work/field/clipboard" -a -s "$work/field/primary" || fail "the text field could not read the selections"
[[ $(cat "$work/field/clipboard") == "former clipboard text" ]] ||
  fail "the clipboard holds \"$(cat "$work/field/clipboard")\" instead of its former text"
[[ $(cat "$work/field/primary") == "former primary text" ]] ||
  fail "the primary selection holds \"$(cat "$work/field/primary")\" instead of its former text"

# ---- whatever window is in front, whatever is on the clipboard ---------------------------------------------
e2e_step "whatever window is in front, whatever is on the clipboard"
log=$work/home/.local/share/Zandorvine/debug.log
field_count() { count_word <"$work/field/text"; }
# into_field: one dictation into the text field, which must hold the word once more
into_field() {
  target="the GTK text field"
  front "$xid" "the text field"
  local before
  before=$(field_count)
  dictate
  wait_for 20 at_least $((before + 1)) field_count || fail "the text field holds \"$(cat "$work/field/text")\""
}
# not_pasted WHAT: one dictation into the window in front, which takes no paste: the overlay says it could
# not paste, the pipeline says why, and the text field (the target of the dictation before) is untouched
not_pasted() {
  target=$1
  local before lines
  before=$(field_count)
  lines=$(wc -l <"$log")
  dictate error
  said() { tail -n +$((lines + 1)) "$log" | grep -q '\[pipeline\] \(pasting\|restoring target\) failed'; }
  wait_for 20 said || fail "$target: no reason was given for the text that was not pasted"
  (($(field_count) == before)) || fail "$target: the text went to the text field of the dictation before"
  echo "dictation_e2e: $target: not pasted, and said so: $(tail -n +$((lines + 1)) "$log" |
    grep -m1 '\[pipeline\] \(pasting\|restoring target\) failed' | sed 's/.*failed: //')" >>"$work/targets.txt"
}

# a window whose program gives no process id (xev) in front, after a dictation into the text field: the
# text must not go to the text field
into_field
xev -name zdv-xev >"$work/xev.log" 2>&1 &
pids+=($!)
xev_win=$(e2e_window 30 '^zdv-xev$' "xev's window")
front "$xev_win" "xev"
not_pasted "xev (a window without a process id)"

# a clipboard manager reads every copy: its fetch is not the target's
copyq >"$work/copyq.log" 2>&1 &
pids+=($!)
wait_for 60 copyq count >/dev/null 2>&1 || fail "CopyQ did not start: $(tail -5 "$work/copyq.log")"
front "$xev_win" "xev"
not_pasted "xev with CopyQ running"
# and the dictated text, which the user never copied, stays out of its history
for ((i = 0; i < $(copyq count); i++)); do
  ! copyq read "$i" | grep -qiw "$WORD" || fail "CopyQ's history keeps the dictated text: $(copyq read "$i" | head -c 200)"
done
kill "${pids[-1]}" 2>/dev/null || true

# an image on the clipboard before a dictation is there again after it, byte for byte
python3 - "$work/copied.png" <<'PY'
import struct, sys, zlib
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
raw = b"".join(b"\0" + bytes(v for x in range(4) for v in (x * 60, y * 60, 200)) for y in range(4))
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 4, 4, 8, 2, 0, 0, 0)) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")
open(sys.argv[1], "wb").write(png)
PY
xclip -selection clipboard -t image/png -i "$work/copied.png"
into_field
xclip -selection clipboard -t image/png -o >"$work/copied-after.png" 2>"$work/xclip.log" ||
  fail "after a dictation the clipboard holds no image: $(xclip -selection clipboard -t TARGETS -o 2>&1 | tr '\n' ' ')"
cmp -s "$work/copied.png" "$work/copied-after.png" || fail "after a dictation the clipboard's image is not the one copied"
echo "dictation_e2e: an image on the clipboard: the same bytes after the dictation" >>"$work/targets.txt"

# a copy made during the paste is kept, and the paste says it saw it. The text field itself copies as soon
# as the dictated text landed in it, while the paste still waits before it brings back the former contents:
# a copy at a time into the paste could come before the field's fetch (and be pasted) or after the paste.
lines=$(wc -l <"$log")
kill -USR2 "$field"
wait_for 20 test -e "$work/field/copy-armed" || fail "the text field was not ready to copy"
into_field
wait_for 20 test -e "$work/field/copied" || fail "the copy during the paste was never made"
[[ $(xclip -selection clipboard -o 2>/dev/null) == "copied meanwhile" ]] ||
  fail "a copy made during the paste was replaced by \"$(xclip -selection clipboard -o 2>&1 | head -c 200)\""
kept() {
  tail -n +$((lines + 1)) "$log" |
    grep -F '[paste] something else was copied to the clipboard during the paste; it is kept' >/dev/null
}
wait_for 20 kept || fail "the paste did not see the copy made during it; it logged: $(tail -n +$((lines + 1)) "$log" |
  grep '\[paste\]' | tr '\n' ' ' | head -c 600)"
echo "dictation_e2e: a copy made during the paste: kept, and the paste saw it" >>"$work/targets.txt"

# ---- what ends a recording before the key goes up ----------------------------------------------------
# (d) the key held past the two minutes: what was said before is pasted, what was said after is not, and
# the overlay and the main window say so
past_the_limit() {
  local mark f1 f2 said
  e2e_step "(d) a key held past the two-minute limit"
  front "$xid" "the text field"
  f1=$(field_words) f2=$(field_words "$WORD2")
  mark=$(grep -c '^STATE ' "$out" || true)
  presses=$((presses + 1))
  keys +Control_L +Shift_L +space
  wait_for 30 at_least "$presses" states recording || fail "(d) the recording did not start"
  paplay --latency-msec=300 -d test "$work/speech.wav" || fail "the speech could not be played into the sink"
  # still held: the program's own limit ends the recording (some 120 s after the press)
  limited() { [[ $(states_since "$mark") == *limit* ]]; }
  wait_for 150 limited || fail "(d) no limit was told while the key was held: the overlay went through $(states_since "$mark")"
  paplay --latency-msec=300 -d test "$work/speech2.wav" || fail "the speech could not be played into the sink"
  keys -space -Shift_L -Control_L
  wait_for 90 ended_since "$mark" 1 || fail "(d) the dictation did not end: the overlay went through $(states_since "$mark")"
  wait_for 20 at_least $((f1 + 1)) field_words || fail "(d) what was said before the limit was not pasted: \"$(tail -c 200 "$work/field/text")\""
  (($(field_words "$WORD2") == f2)) || fail "(d) what was said after the limit was pasted: \"$(tail -c 200 "$work/field/text")\""
  said=$(message_bar)
  [[ $said == *"2-minute limit"* ]] || fail "(d) the main window did not tell of the limit; its message bar says \"$said\""
  [[ $(states_since "$mark") == "recording limit done " ]] || fail "(d) the overlay went through $(states_since "$mark")"
  took_states "$mark"
  echo "dictation_e2e: (d) held past the limit: told (\"$said\"), what came before pasted" >>"$work/targets.txt"
}

# (e) the microphone goes away while the key is held: what was said before it is pasted, the overlay says
# the microphone stopped, and the main window why; with the microphone back, the next dictation works
microphone_lost() {
  local mark f1 module said
  e2e_step "(e) a microphone lost under a press"
  front "$xid" "the text field"
  f1=$(field_words)
  mark=$(grep -c '^STATE ' "$out" || true)
  presses=$((presses + 1))
  keys +Control_L +Shift_L +space
  wait_for 30 at_least "$presses" states recording || fail "(e) the recording did not start"
  paplay --latency-msec=300 -d test "$work/speech.wav" || fail "the speech could not be played into the sink"
  module=$(pactl list short modules | awk '$2 == "module-remap-source" && /source_name=mic/ { print $1 }')
  [[ -n $module ]] || fail "(e) the microphone's module was not found: $(pactl list short modules | tr '\n' ';')"
  pactl unload-module "$module"
  stopped() { [[ $(states_since "$mark") == *mic-error* ]]; }
  wait_for 30 stopped || fail "(e) the overlay did not say the microphone stopped: it went through $(states_since "$mark")"
  # told so, the user lets go (a paste waits for the key to be up)
  keys -space -Shift_L -Control_L
  wait_for 60 at_least $((f1 + 1)) field_words || fail "(e) what was said before the microphone went was lost: \"$(tail -c 200 "$work/field/text")\""
  said=$(message_bar)
  [[ -n $said ]] || fail "(e) the main window did not say what happened"
  wait_for 30 ended_since "$mark" 1 || fail "(e) the dictation did not end: the overlay went through $(states_since "$mark")"
  [[ $(states_since "$mark") == "recording mic-error done " ]] || fail "(e) the overlay went through $(states_since "$mark")"
  took_states "$mark"
  echo "dictation_e2e: (e) the microphone lost under a press: its words pasted, the overlay said so, the main window: \"$said\"" >>"$work/targets.txt"
  # the microphone comes back
  pactl load-module module-remap-source source_name=mic master=test.monitor >/dev/null
  pactl set-default-source mic >/dev/null
  into_field
  echo "dictation_e2e: (e) with the microphone back, the next dictation pasted" >>"$work/targets.txt"
}

past_the_limit
microphone_lost

# the frameless main window under the window manager, with the real pointer: a drag from its south-east
# corner resizes it, a quick click on the title bar leaves it where it was (a move begun after the
# button's release would keep it stuck to the pointer), a double-click on the title bar maximises it
# (the driver hid the main window; a second start shows it, as for a user)
ASAN_OPTIONS=detect_leaks=0 "$build/zandorvine" >>"$work/second-start.log" 2>&1 || fail "a second start failed: $(cat "$work/second-start.log")"
main=$(e2e_window 30 '^Zandorvine$' "the main window")
xdotool windowactivate --sync "$main" >/dev/null 2>&1 || fail "the main window could not be raised"
geometry() { xdotool getwindowgeometry --shell "$main" | tr '\n' ' '; }
eval "$(geometry)"
x0=$X y0=$Y w0=$WIDTH h0=$HEIGHT
# the pauses between the pointer's steps are a hand's pace; what the window did is waited for, since a
# loaded machine may apply it late. The hand holds the button and goes on moving until the window follows
# (a page that takes the press in late, a second or more at a load of 40, begins the drag from where the
# pointer is then; one let go of by then begins none), or some 120 steps on
shrunk() { eval "$(geometry)" && ((WIDTH <= w0 - 150 && HEIGHT <= h0 - 100)); }
cx=$((X + WIDTH - 3)) cy=$((Y + HEIGHT - 3))
xdotool mousemove $cx $cy sleep 0.2 mousedown 1
for ((step = 1; step <= 120; step++)); do
  xdotool mousemove $((cx - 5 * step)) $((cy - 4 * step)) sleep 0.1
  shrunk && break
done
xdotool mouseup 1
wait_for 20 shrunk || fail "a drag from the corner did not resize the window: ${w0}x$h0 → ${WIDTH}x$HEIGHT" \
  "(the button held over $((step - 1)) steps of the pointer)"
x1=$X y1=$Y
xdotool mousemove $((X + 300)) $((Y + 14)) sleep 0.2 click 1 sleep 0.5 mousemove $((X + 500)) $((Y + 214)) sleep 0.5
eval "$(geometry)"
[[ $X == "$x1" && $Y == "$y1" ]] || fail "a quick click on the title bar left the window following the pointer ($x1,$y1 → $X,$Y)"
xdotool mousemove $((X + 300)) $((Y + 14)) sleep 0.2 click --repeat 2 --delay 80 1
maximised() { xprop -id "$main" _NET_WM_STATE | grep -q _NET_WM_STATE_MAXIMIZED_HORZ; }
wait_for 20 maximised ||
  fail "a double-click on the title bar did not maximise the window ($(xprop -id "$main" _NET_WM_STATE))"

touch "$out.check"
wait_for 20 grep -q '^DONE' "$out" || fail "the history was not read"
wait "$app" || fail "the program exited with $?"

# ---- what happened ------------------------------------------------------------------------------------
e2e_step "what happened"
grep -qF "\"text\":\"$TEXT\"" <(grep '^HISTORY' "$out") || fail "get_history lacks the entry: $(grep '^HISTORY' "$out")"
grep -q '"app":"Zdv-textfield"' <(grep '^HISTORY' "$out") || fail "the entry does not name the text field's application"
states=$(sed -n 's/^STATE //p' "$out" | tr '\n' ' ')
[[ $states == "$expected_states" ]] || fail "the overlay went through: $states, not $expected_states"
grep -q '^OVERLAY visible=1' "$out" || fail "the overlay was never shown"
grep -q '^OVERLAY .*focus=1' "$out" && fail "the overlay took the focus: $(grep '^OVERLAY' "$out" | tr '\n' ';')"
# the overlay is the pill alone: around it (and in its rounded-off corners) the desktop shows, not a black box
grep -q '^SHAPE ok composited=0' "$out" || fail "around the overlay's pill: $(grep '^SHAPE' "$out" || echo 'never looked')"
samples=$(wc -l <"$work/active.txt")
((samples > 10)) || fail "too few samples of the active window ($samples)"
others=$(grep -vix "$xid" "$work/active.txt" | sort | uniq -c || true)
[[ -z $others ]] || fail "the active window left the text field ($xid): $others"
node -e 'fetch("http://127.0.0.1:8787/_standin/transcriptions").then((r) => r.text()).then((t) => console.log(t))' \
  >"$work/transcriptions.json" || fail "the stand-in's record of transcriptions could not be read"
grep -q '"email":"e2e@example.org"' "$work/transcriptions.json" ||
  fail "the service was not called with the user's identity: $(cat "$work/transcriptions.json")"

cat "$work/targets.txt"
echo "dictation_e2e: passed: \"$TEXT\" pasted into the focused text field, then into each application" \
  "($dictations dictations); the clipboard and the primary selection hold their former texts; the active window" \
  "stayed $xid over $samples samples of the first; the main window resized from its corner (${w0}x$h0 at $x0,$y0)" \
  "and maximised by a double-click"
