#!/usr/bin/env bash
# The desktop harness never waits for good on a server that takes connections and never answers
# (as a fresh Xvfb on a loaded machine now and then does): it stops such a server and starts
# another, and when every one it tries hangs it fails with a message, each within its bound. A
# window manager that does not show is held to the same bound: the command never runs on a
# desktop without one. The hanging servers are fakes found first on PATH (fake-servers/): the
# real Xvfb, stopped (SIGSTOP) before it passes its display number on, a "pulseaudio" that
# listens on the socket and never answers, and an "openbox" that never shows.
set -u
HARNESS="$(cd "$(dirname "$0")" && pwd)/with-desktop.sh"
FAKES="$(cd "$(dirname "$0")" && pwd)/fake-servers"
status=0

# The command the harness runs: notes what it finds (the display and the sound server answer,
# the hanging servers are gone).
COMMAND='
ok() { if "$@" >/dev/null 2>&1; then echo yes; else echo no; fi; }
{
  echo "x_answers=$(ok timeout 5 xdpyinfo)"
  echo "pulse_answers=$(ok timeout 5 pactl info)"
  echo "wm_shows=$(ok sh -c "timeout 5 xprop -root _NET_SUPPORTING_WM_CHECK | grep -q \"window id\"")"
  left=""
  for p in $(cat "$FAKE_NOTES/x.stopped" "$FAKE_NOTES/pulse.stopped" "$FAKE_NOTES/wm.stopped" 2>/dev/null); do
    kill -0 "$p" 2>/dev/null && left="$left $p"
  done
  echo "hanging_left=${left# }"
} >"$FAKE_NOTES/ran.part"
mv "$FAKE_NOTES/ran.part" "$FAKE_NOTES/ran"'

now() { local t=${EPOCHREALTIME/[.,]/}; echo $((t / 1000000)); }

# scenario <name> <expect: runs|fails> <limit s> <message expected> [VAR=value...]: runs the
# harness with the fakes and the given environment; it must be done within <limit> seconds (it
# is ended 60 s after that if it still runs).
scenario() {
  local name=$1 expect=$2 limit=$3 message=$4
  shift 4
  local notes start took rc said fail=""
  notes=$(mktemp -d /tmp/morvane-harness-hang-notes.XXXXXX)
  start=$(now)
  env "$@" FAKE_NOTES="$notes" PATH="$FAKES:$PATH" \
    timeout -k 5 $((limit + 60)) "$HARNESS" bash -c "$COMMAND" >"$notes/out" 2>&1
  rc=$?
  took=$(($(now) - start))
  said=$(cat "$notes/out")
  [ $rc -eq 124 ] || [ $rc -eq 137 ] && fail="$fail; the harness still ran $((limit + 60)) s after its start"
  [ "$took" -le "$limit" ] || fail="$fail; it took $took s (bound $limit s)"
  case "$said" in *"$message"*) ;; *) fail="$fail; it did not say \"$message\"" ;; esac
  if [ "$expect" = runs ]; then
    [ $rc -eq 0 ] || fail="$fail; exit status $rc"
    if [ ! -e "$notes/ran" ]; then
      fail="$fail; the command did not run"
    else
      grep -qx 'x_answers=yes' "$notes/ran" || fail="$fail; the command found no answering display"
      grep -qx 'pulse_answers=yes' "$notes/ran" || fail="$fail; the command found no answering sound server"
      grep -qx 'wm_shows=yes' "$notes/ran" || fail="$fail; the command found no window manager"
      grep -qx 'hanging_left=' "$notes/ran" || fail="$fail; a hanging server still ran with the command"
    fi
  else
    [ $rc -ne 0 ] || fail="$fail; exit status 0"
    [ ! -e "$notes/ran" ] || fail="$fail; the command ran"
  fi
  # Whatever the outcome, no hanging server outlives the harness.
  local p left=""
  for p in $(cat "$notes/x.stopped" "$notes/pulse.stopped" "$notes/wm.stopped" 2>/dev/null); do
    for _ in $(seq 1 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$p" 2>/dev/null && left="$left $p" && kill -KILL "$p"
  done
  [ -z "$left" ] || fail="$fail; hanging servers left running:$left"
  local hung
  hung=$(cat "$notes/x.stopped" "$notes/pulse.stopped" "$notes/wm.stopped" 2>/dev/null | wc -l)
  [ "$hung" -gt 0 ] || fail="$fail; no server hung (the fakes were not used)"
  if [ -n "$fail" ]; then
    echo "FAIL ($name): ${fail#; }"
    echo "$said" | sed 's/^/  /'
    status=1
  else
    echo "ok ($name): $hung server(s) hung, ${expect} after $took s (bound $limit s)"
  fi
  rm -rf "$notes"
}

# The default bounds: a display that never answers is replaced within about 29 s.
scenario "first Xvfb never answers" runs 45 "did not answer within 20 s of its start" FAKE_X_HANGS=1
# Shorter bounds, to keep the test short: every display hangs; after two tries the harness fails.
scenario "every Xvfb hangs" fails 30 "gave up after 2 tries" FAKE_X_HANGS=99 \
  MORVANE_DESKTOP_ANSWER_SECONDS=4 MORVANE_DESKTOP_CALL_SECONDS=2 MORVANE_DESKTOP_TRIES=2
scenario "first sound server never answers" runs 25 "PulseAudio did not answer within 5 s" FAKE_PULSE_HANGS=1 \
  MORVANE_DESKTOP_ANSWER_SECONDS=5 MORVANE_DESKTOP_CALL_SECONDS=2
# A window manager that never shows is ended with its display and both started afresh.
scenario "first openbox never shows" runs 25 "openbox did not show on" FAKE_WM_HANGS=1 \
  MORVANE_DESKTOP_ANSWER_SECONDS=5 MORVANE_DESKTOP_CALL_SECONDS=2
exit $status
