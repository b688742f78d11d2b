#!/usr/bin/env bash
# Runs Morvane in the foreground on the user's desktop (what `make run` does after the build).
# When Morvane already runs (at the IPC address of the settings file it would use), the program
# says where and nothing else starts. Where no X display or no PulseAudio server is reachable, it
# first starts a virtual desktop (scripts/virtual-desktop.sh) with what is missing, says so, and
# stops it once the program has ended. The virtual desktop's servers get none of the terminal's
# signals: Ctrl+C (SIGINT), Ctrl+\ (SIGQUIT), a closed terminal (SIGHUP) and SIGTERM reach the
# program alone (this script passes them on too), which stops in order while its desktop is still
# there. A restart of the program runs in its place, in this terminal; the script ends when the
# program has ended, with its exit code.
#
#   scripts/run.sh [program options...]      MORVANE_PROGRAM: the program (build/bin/Morvane)
set -u
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
PROGRAM="${MORVANE_PROGRAM:-$ROOT/build/bin/Morvane}"
. "$ROOT/scripts/virtual-desktop.sh"

say() { echo "make run: $*" >&2; }
[ -x "$PROGRAM" ] || { say "no program at $PROGRAM (build it first: make build)"; exit 1; }

program_pid=""
stop_requested=""
stop_program() {
  stop_requested=1
  [ -n "$program_pid" ] && kill -TERM "$program_pid" 2>/dev/null
}
cleanup() {
  trap - INT TERM HUP QUIT
  vd_stop
}
trap cleanup EXIT
# A signal goes on to the program, which stops in order; the script waits for it below.
trap stop_program INT TERM HUP QUIT

# Morvane already running: the program says where (and brings its window to the front); no
# desktop is started for nothing. (Its exit code 3: none runs.)
"$PROGRAM" --check-running "$@" </dev/null
rc=$?
[ "$rc" -eq 3 ] || exit "$rc"

# (Bounded: a server that takes the connection and never answers counts as none.)
have_x() { [ -n "${DISPLAY:-}" ] && vd_bounded xdpyinfo >/dev/null 2>&1; }
have_pulse() { vd_bounded pactl info >/dev/null 2>&1; }

if ! have_x || ! have_pulse; then
  vd_init || { say "cannot make a run directory"; exit 1; }
  user_bus="${DBUS_SESSION_BUS_ADDRESS-unset}"
  started_x=""
  started_pulse=""
  if ! have_x; then
    vd_start_x || { say "the virtual desktop did not start"; exit 1; }
    started_x=1
  fi
  if ! have_pulse; then
    vd_start_pulse || { say "the virtual sound server did not start"; exit 1; }
    started_pulse=1
  fi
  # The sound server runs without a session bus; the program gets the desktop's: on the virtual
  # desktop one of its own (for the tray icon; none of the user's other session, if any), on the
  # user's display the user's.
  if [ -n "$started_x" ]; then
    bus="with a session bus of its own"
    vd_start_bus || bus="without a session bus"
    say "no X display reachable: started a virtual desktop on $DISPLAY (Xvfb, openbox) $bus; it is stopped once Morvane has ended"
  elif [ "$user_bus" = unset ]; then
    unset DBUS_SESSION_BUS_ADDRESS
  else
    export DBUS_SESSION_BUS_ADDRESS="$user_bus"
  fi
  if [ -n "$started_pulse" ]; then
    say "no PulseAudio server reachable: started a private one with a virtual microphone; it is stopped once Morvane has ended"
  fi
fi

[ -n "$stop_requested" ] && exit 0
say "starting $PROGRAM"
"$PROGRAM" "$@" <&0 &
program_pid=$!
# wait returns early when a trapped signal arrives: wait again until the program has ended.
while :; do
  wait "$program_pid"
  rc=$?
  kill -0 "$program_pid" 2>/dev/null || break
done
program_pid=""
exit $rc
