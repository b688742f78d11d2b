#!/usr/bin/env bash
# Runs Morvane in the foreground on the user's desktop (what `make run` does after the build).
# Where no X display or no PulseAudio server is reachable, it first starts a virtual desktop
# (scripts/virtual-desktop.sh) with what is missing, says so, and stops it with the program.
# Ctrl+C (SIGINT) or SIGTERM stops the program in order; its exit code is this script's.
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
  trap - INT TERM HUP
  vd_stop
}
trap cleanup EXIT
# A signal goes on to the program, which stops in order; the script waits for it below.
trap stop_program INT TERM HUP

# (Bounded: a server that takes the connection and never answers counts as none.)
have_x() { [ -n "${DISPLAY:-}" ] && vd_bounded xdpyinfo >/dev/null 2>&1; }
have_pulse() { vd_bounded pactl info >/dev/null 2>&1; }

if ! have_x || ! have_pulse; then
  vd_init || { say "cannot make a run directory"; exit 1; }
  if ! have_x; then
    vd_start_x || { say "the virtual desktop did not start"; exit 1; }
    say "no X display reachable: started a virtual desktop on $DISPLAY (Xvfb, openbox); it stops with Morvane"
  fi
  if ! have_pulse; then
    vd_start_pulse || { say "the virtual sound server did not start"; exit 1; }
    say "no PulseAudio server reachable: started a private one with a virtual microphone; it stops with Morvane"
  fi
fi

[ -n "$stop_requested" ] && exit 0
dir="$(dirname "$PROGRAM")"
# The settings file the program will use: the last "--settings-file <path>" given (a relative
# path lies in the program's folder, as the program takes it), else the one beside the program.
settings="$dir/Morvane.settings.bin"
prev=""
for arg in "$@"; do
  if [ "$prev" = "--settings-file" ]; then
    case "$arg" in
      /*) settings="$arg" ;;
      *) settings="$dir/$arg" ;;
    esac
  fi
  prev="$arg"
done
say "starting $PROGRAM; log: $dir/Morvane.log, settings: $settings; Ctrl+C stops it"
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
