# A private virtual desktop: Xvfb with openbox, and a PulseAudio server with a virtual microphone
# (a pipe source) and a virtual speaker (a null sink). Sourced by the test harness and by
# `make run`; it starts nothing by itself.
#
#   vd_init               makes the run directory $VD_RUN (removed by vd_stop, or by a watcher
#                         when the sourcing script is killed)
#   vd_start_x            Xvfb on a free display and openbox; exports DISPLAY
#   vd_start_pulse        the sound server; exports PULSE_SERVER, MORVANE_TEST_MIC_FIFO and its PID
#                         as MORVANE_TEST_SOUND_SERVER_PID (tests stop and continue it)
#   vd_tied <cmd...> &    runs a command in the background, killed by the kernel when the
#                         sourcing script ends (even by SIGKILL); add $! to VD_PIDS
#   vd_stop               stops everything started, by PID, and removes the run directory
# Each vd_start_* returns non-zero with a message on standard error when it fails.

VD_RUN=""
VD_PIDS=()

# (It replaces the background subshell it runs in, so that $! is the command's own PID.)
vd_tied() { exec setpriv --pdeathsig KILL -- "$@"; }

vd_init() {
  VD_RUN=$(mktemp -d /tmp/morvane-desktop.XXXXXX) || return 1
  chmod 700 "$VD_RUN"
  # A killed script runs no trap: this watcher removes the run directory once the script is
  # gone. Started through a subshell that ends at once, it is nobody's child here (a time-out
  # that kills the script's process tree leaves it to do its job); it ends by itself.
  (setsid bash -c 'while kill -0 "$1" 2>/dev/null; do sleep 0.5; done; rm -rf "$2"' \
    virtual-desktop-watcher "$$" "$VD_RUN" </dev/null >/dev/null 2>&1 &)
}

vd_stop() {
  local p
  for p in "${VD_PIDS[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${VD_PIDS[@]}"; do
    for _ in $(seq 1 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.05; done
    kill -9 "$p" 2>/dev/null
  done
  VD_PIDS=()
  [ -n "$VD_RUN" ] && rm -rf "$VD_RUN"
  VD_RUN=""
}

vd_start_x() {
  # Let Xvfb choose a free display number and tell us which.
  exec 5>"$VD_RUN/display"
  vd_tied Xvfb -displayfd 5 -screen 0 1280x800x24 -nolisten tcp >"$VD_RUN/xvfb.log" 2>&1 &
  VD_PIDS+=($!)
  exec 5>&-
  for _ in $(seq 1 200); do [ -s "$VD_RUN/display" ] && break; sleep 0.05; done
  if [ ! -s "$VD_RUN/display" ]; then
    echo "Xvfb did not start: $(cat "$VD_RUN/xvfb.log")" >&2
    return 1
  fi
  export DISPLAY=":$(tr -d '[:space:]' <"$VD_RUN/display")"
  for _ in $(seq 1 200); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.05; done
  if ! xdpyinfo >/dev/null 2>&1; then
    echo "display $DISPLAY does not answer" >&2
    return 1
  fi

  vd_tied openbox --sm-disable >"$VD_RUN/openbox.log" 2>&1 &
  VD_PIDS+=($!)
  # Wait for the window manager, so that _NET_ACTIVE_WINDOW can be relied on.
  for _ in $(seq 1 100); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
    sleep 0.05
  done
  return 0
}

vd_start_pulse() {
  # No session bus: with dbus-x11 installed, the first D-Bus client would start one tied to this
  # display, and a second sound server would then find its bus name taken and not start.
  export DBUS_SESSION_BUS_ADDRESS="disabled:"
  XDG_RUNTIME_DIR="$VD_RUN" HOME="$VD_RUN" vd_tied pulseaudio --daemonize=no --system=false --exit-idle-time=-1 -n \
    --disallow-exit --use-pid-file=no --log-target=stderr \
    --load="module-native-protocol-unix auth-anonymous=1 socket=$VD_RUN/native" \
    --load="module-null-sink sink_name=vsink sink_properties=device.description=Virtual_Speaker" \
    --load="module-pipe-source source_name=vmic file=$VD_RUN/mic.fifo format=s16le rate=16000 channels=1 source_properties=device.description=Pipe_Mic" \
    >"$VD_RUN/pulse.log" 2>&1 &
  VD_PIDS+=($!)
  export MORVANE_TEST_SOUND_SERVER_PID=$!
  export PULSE_SERVER="unix:$VD_RUN/native"
  for _ in $(seq 1 200); do pactl info >/dev/null 2>&1 && break; sleep 0.05; done
  if ! pactl info >/dev/null 2>&1; then
    echo "PulseAudio did not start: $(tail -5 "$VD_RUN/pulse.log")" >&2
    return 1
  fi
  export MORVANE_TEST_MIC_FIFO="$VD_RUN/mic.fifo"
  return 0
}
