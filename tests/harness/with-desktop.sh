#!/usr/bin/env bash
# Runs a command inside a private desktop (scripts/virtual-desktop.sh): Xvfb with openbox, and a
# PulseAudio server with a virtual microphone (a pipe source) and a virtual speaker (a null
# sink). Exports DISPLAY, PULSE_SERVER, MORVANE_TEST_MIC_FIFO, MORVANE_TEST_SOUND_SERVER_PID and
# MORVANE_TEST_RUN_DIR for the command, and stops everything it started by PID when the command
# ends, whatever its result.
# Every process it starts is also tied to this script's life (killed when the script dies, even
# by SIGKILL, as on a test time-out), and a watcher removes the run directory then.
#
#   tests/harness/with-desktop.sh <command> [args...]
set -u
. "$(cd "$(dirname "$0")/../../scripts" && pwd)/virtual-desktop.sh"

test_pid=""

cleanup() {
  trap - INT TERM HUP
  [ -n "$test_pid" ] && VD_PIDS=("$test_pid" "${VD_PIDS[@]}")
  vd_stop
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

fail() { echo "with-desktop: $*" >&2; exit 1; }

vd_init || fail "cannot make a run directory"
vd_start_x || fail "no display"
vd_start_pulse || fail "no sound server"
export MORVANE_TEST_RUN_DIR="$VD_RUN"
# Nobody answers message boxes here: they go to standard error.
export MORVANE_NO_MESSAGE_BOX=1

# The command runs in the background so that a signal to this script is handled at once
# (a foreground command would delay the trap until it ends).
vd_tied "$@" <&0 &
test_pid=$!
wait "$test_pid"
rc=$?
test_pid=""
exit $rc
