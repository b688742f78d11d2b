#!/usr/bin/env bash
# Runs a command inside a private desktop: Xvfb with openbox, and a PulseAudio server with a
# virtual microphone (a pipe source) and a virtual speaker (a null sink). Exports DISPLAY,
# PULSE_SERVER and MORVANE_TEST_MIC_FIFO for the command, and stops everything it started
# by PID when the command ends, whatever its result. Every process it starts is also tied to
# this script's life (killed when the script dies, even by SIGKILL, as on a test time-out), and
# a watcher removes the run directory then.
#
#   tests/harness/with-desktop.sh <command> [args...]
set -u

RUN=$(mktemp -d /tmp/morvane-desktop.XXXXXX)
chmod 700 "$RUN"
pids=()
test_pid=""

cleanup() {
  local p
  trap - INT TERM HUP
  [ -n "$test_pid" ] && pids=("$test_pid" "${pids[@]}")
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do
    for _ in $(seq 1 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.05; done
    kill -9 "$p" 2>/dev/null
  done
  rm -rf "$RUN"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# Runs a command in the background, killed by the kernel when this script ends.
tied() { exec setpriv --pdeathsig KILL -- "$@"; }

# A killed script runs no trap: this watcher removes the run directory once the script is gone.
# It is started through a subshell that ends at once, so that it is nobody's child here (a
# time-out that kills this script's whole process tree leaves it to do its job); it ends by
# itself.
(setsid bash -c 'while kill -0 "$1" 2>/dev/null; do sleep 0.5; done; rm -rf "$2"' \
  with-desktop-watcher "$$" "$RUN" </dev/null >/dev/null 2>&1 &)

fail() { echo "with-desktop: $*" >&2; exit 1; }

# X server: let Xvfb choose a free display number and tell us which.
exec 5>"$RUN/display"
tied Xvfb -displayfd 5 -screen 0 1280x800x24 -nolisten tcp >"$RUN/xvfb.log" 2>&1 &
pids+=($!)
exec 5>&-
for _ in $(seq 1 200); do [ -s "$RUN/display" ] && break; sleep 0.05; done
[ -s "$RUN/display" ] || fail "Xvfb did not start: $(cat "$RUN/xvfb.log")"
export DISPLAY=":$(tr -d '[:space:]' <"$RUN/display")"
for _ in $(seq 1 200); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.05; done
xdpyinfo >/dev/null 2>&1 || fail "display $DISPLAY does not answer"

tied openbox --sm-disable >"$RUN/openbox.log" 2>&1 &
pids+=($!)

# No session bus: with dbus-x11 installed, the first D-Bus client would start one tied to this
# display, and a second sound server of a test would then find its bus name taken and not start.
export DBUS_SESSION_BUS_ADDRESS="disabled:"

# Sound server, private to this run.
XDG_RUNTIME_DIR="$RUN" HOME="$RUN" tied pulseaudio --daemonize=no --system=false --exit-idle-time=-1 -n \
  --disallow-exit --use-pid-file=no --log-target=stderr \
  --load="module-native-protocol-unix auth-anonymous=1 socket=$RUN/native" \
  --load="module-null-sink sink_name=vsink sink_properties=device.description=Virtual_Speaker" \
  --load="module-pipe-source source_name=vmic file=$RUN/mic.fifo format=s16le rate=16000 channels=1 source_properties=device.description=Pipe_Mic" \
  >"$RUN/pulse.log" 2>&1 &
pids+=($!)
export PULSE_SERVER="unix:$RUN/native"
for _ in $(seq 1 200); do pactl info >/dev/null 2>&1 && break; sleep 0.05; done
pactl info >/dev/null 2>&1 || fail "PulseAudio did not start: $(tail -5 "$RUN/pulse.log")"
export MORVANE_TEST_MIC_FIFO="$RUN/mic.fifo"
export MORVANE_TEST_RUN_DIR="$RUN"
# Nobody answers message boxes here: they go to standard error.
export MORVANE_NO_MESSAGE_BOX=1

# Wait for the window manager, so that tests can rely on _NET_ACTIVE_WINDOW.
for _ in $(seq 1 100); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.05
done

# The command runs in the background so that a signal to this script is handled at once
# (a foreground command would delay the trap until it ends).
tied "$@" <&0 &
test_pid=$!
wait "$test_pid"
rc=$?
test_pid=""
exit $rc
