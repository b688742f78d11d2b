# A private virtual desktop: Xvfb with openbox, and a PulseAudio server with a virtual microphone
# (a pipe source) and a virtual speaker (a null sink). Sourced by the test harness and by
# `make run`; it starts nothing by itself.
#
#   vd_init               makes the run directory $VD_RUN (removed by vd_stop, or by a watcher
#                         when the sourcing script is killed)
#   vd_start_x            Xvfb on a free display and openbox; exports DISPLAY
#   vd_start_pulse        the sound server; exports PULSE_SERVER, MORVANE_TEST_MIC_FIFO and its PID
#                         as MORVANE_TEST_SOUND_SERVER_PID (tests stop and continue it)
#   vd_start_bus          a private session bus (dbus-daemon); exports DBUS_SESSION_BUS_ADDRESS
#   vd_tied <cmd...> &    runs a command in the background, killed by the kernel when the
#                         sourcing script ends (even by SIGKILL); add $! to VD_PIDS
#   vd_tied_apart <cmd...> &
#                         the same in a session of its own: the servers get none of the signals
#                         of the terminal the script runs in (Ctrl+C, Ctrl+\, a hang-up), so
#                         that what runs on the desktop can end in order before they go
#   vd_bounded <cmd...>   runs a command that talks to a server, killed after
#                         VD_CALL_SECONDS (status 124 then)
#   vd_stop               stops everything started, by PID, and removes the run directory
# Each vd_start_* returns non-zero with a message on standard error when it fails.
#
# Every wait on a server is bounded. A server that accepts a connection and never answers (a
# fresh Xvfb on a loaded machine now and then does) would hold a client such as xdpyinfo for
# good, so each call to a server is killed after VD_CALL_SECONDS; a server that has not answered
# within VD_ANSWER_SECONDS of its start is killed and replaced by a fresh one, VD_TRIES servers
# at most. The window manager is held to the same bound: one that has not shown on its display
# within VD_ANSWER_SECONDS of its start is ended with its Xvfb, and the next try starts both
# afresh (tests rely on it: the active window, focus, iconic windows). A server that never
# answers costs about VD_ANSWER_SECONDS + VD_CALL_SECONDS + 4 seconds (29 s with the defaults; a
# start that goes well takes a second or so), and vd_start_x returns, started or failed, within
# VD_TRIES * (2 * VD_ANSWER_SECONDS + 3 * VD_CALL_SECONDS + 6) seconds at worst (183 s),
# vd_start_pulse within VD_TRIES * (VD_ANSWER_SECONDS + VD_CALL_SECONDS + 4) (87 s). Tests that
# wait on these servers take the same bound (tests/support/desktop_bounds.h). The environment
# can set each of them as MORVANE_DESKTOP_CALL_SECONDS, ..._ANSWER_SECONDS and ..._TRIES.

VD_RUN=""
VD_PIDS=()
VD_CALL_SECONDS=${MORVANE_DESKTOP_CALL_SECONDS:-5}
VD_ANSWER_SECONDS=${MORVANE_DESKTOP_ANSWER_SECONDS:-20}
VD_TRIES=${MORVANE_DESKTOP_TRIES:-3}

# (It replaces the background subshell it runs in, so that $! is the command's own PID.)
vd_tied() { exec setpriv --pdeathsig KILL -- "$@"; }
# (The background subshell leads no process group of its own here, so setsid makes the new
# session in place, without a fork of its own.)
vd_tied_apart() { exec setpriv --pdeathsig KILL -- setsid "$@"; }

# (--foreground: a Ctrl+C in the terminal of `make run` reaches the call at once.)
vd_bounded() { timeout --foreground -k 1 "$VD_CALL_SECONDS" "$@"; }

vd_init() {
  VD_RUN=$(mktemp -d /tmp/morvane-desktop.XXXXXX) || return 1
  chmod 700 "$VD_RUN"
  # A killed script runs no trap: this watcher removes the run directory once the script is
  # gone. Started through a subshell that ends at once, it is nobody's child here (a time-out
  # that kills the script's process tree leaves it to do its job); it ends by itself.
  (setsid bash -c 'while kill -0 "$1" 2>/dev/null; do sleep 0.5; done; rm -rf "$2"' \
    virtual-desktop-watcher "$$" "$VD_RUN" </dev/null >/dev/null 2>&1 &)
}

# Stops the given processes of VD_PIDS (SIGTERM and SIGCONT, so that a stopped server ends in
# order too; SIGKILL after 2.5 s, for a hung one) and forgets them.
vd__end() {
  local p q keep=()
  for p in "$@"; do kill "$p" 2>/dev/null && kill -CONT "$p" 2>/dev/null; done
  for p in "$@"; do
    for _ in $(seq 1 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.05; done
    kill -9 "$p" 2>/dev/null
  done
  for p in "${VD_PIDS[@]}"; do
    for q in "$@"; do [ "$p" = "$q" ] && continue 2; done
    keep+=("$p")
  done
  VD_PIDS=("${keep[@]}")
}

vd_stop() {
  vd__end "${VD_PIDS[@]}"
  VD_PIDS=()
  [ -n "$VD_RUN" ] && rm -rf "$VD_RUN"
  VD_RUN=""
}

# Microseconds since the epoch.
vd__now() { vd__us=${EPOCHREALTIME/[.,]/}; }

# vd__until <end> <cmd...>: runs the command every 50 ms until it succeeds (status 0), the time
# <end> (vd__now's microseconds) has passed or the server $vd__server has ended (status 1). The
# command must be bounded itself.
vd__until() {
  local end=$1
  shift
  while :; do
    "$@" && return 0
    kill -0 "$vd__server" 2>/dev/null || return 1
    vd__now
    [ "$vd__us" -lt "$end" ] || return 1
    sleep 0.05
  done
}

# vd__give_up <name> <log> <what went wrong> [pid...]: ends the try of the server $vd__server
# (and the given processes), with the reason in vd__why.
vd__give_up() {
  if kill -0 "$vd__server" 2>/dev/null; then
    vd__why="$3; ended that $1"
  else
    vd__why="$1 ended by itself: $(tail -5 "$2")"
  fi
  vd__end "$vd__server" "${@:4}"
}

# vd__tries <name> <function>: calls the function, which starts one server and waits for it,
# until it succeeds or VD_TRIES servers have failed. A failed try has stopped what it started
# and left the reason in vd__why.
vd__tries() {
  local name=$1 try=$2 n
  for n in $(seq 1 "$VD_TRIES"); do
    vd__why=""
    "$try" && return 0
    if [ "$n" -lt "$VD_TRIES" ]; then
      echo "$vd__why; starting another $name (try $((n + 1)) of $VD_TRIES)" >&2
    fi
  done
  echo "$vd__why; gave up after $VD_TRIES tries" >&2
  return 1
}

vd__display_written() { [ -s "$VD_RUN/display" ]; }
vd__x_answers() { vd_bounded xdpyinfo >/dev/null 2>&1; }
vd__wm_up() { vd_bounded xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }

# One Xvfb (and openbox on it): true once the display answers.
vd__try_x() {
  local end log="$VD_RUN/xvfb.log" wm
  vd__now
  end=$((vd__us + VD_ANSWER_SECONDS * 1000000))
  rm -f "$VD_RUN/display"
  # Let Xvfb choose a free display number and tell us which.
  exec 5>"$VD_RUN/display"
  # (-noreset: a server in a session of its own that resets when its last client leaves, as the
  # check above does, now and then refuses the window manager's connection that comes just then.)
  vd_tied_apart Xvfb -displayfd 5 -screen 0 1280x800x24 -nolisten tcp -noreset >"$log" 2>&1 &
  vd__server=$!
  VD_PIDS+=("$vd__server")
  exec 5>&-
  if ! vd__until "$end" vd__display_written; then
    vd__give_up Xvfb "$log" "Xvfb gave no display number within ${VD_ANSWER_SECONDS} s"
    return 1
  fi
  export DISPLAY=":$(tr -d '[:space:]' <"$VD_RUN/display")"
  if ! vd__until "$end" vd__x_answers; then
    vd__give_up Xvfb "$log" "display $DISPLAY did not answer within ${VD_ANSWER_SECONDS} s of its start"
    return 1
  fi

  vd_tied_apart openbox --sm-disable >"$VD_RUN/openbox.log" 2>&1 &
  wm=$!
  VD_PIDS+=("$wm")
  # Wait for the window manager, so that _NET_ACTIVE_WINDOW can be relied on.
  vd__now
  if ! vd__until $((vd__us + VD_ANSWER_SECONDS * 1000000)) vd__wm_up; then
    if ! vd__x_answers; then
      vd__give_up Xvfb "$log" "display $DISPLAY stopped answering" "$wm"
    else
      vd__give_up Xvfb "$log" "openbox did not show on $DISPLAY within ${VD_ANSWER_SECONDS} s of its start; ended that openbox" "$wm"
    fi
    return 1
  fi
  return 0
}

vd_start_x() {
  vd__tries Xvfb vd__try_x
}

vd__pulse_answers() { vd_bounded pactl info >/dev/null 2>&1; }

# One sound server: true once it answers.
vd__try_pulse() {
  local end
  vd__now
  end=$((vd__us + VD_ANSWER_SECONDS * 1000000))
  # (A server stopped on an earlier try may have left its socket and pipe behind.)
  rm -f "$VD_RUN/native" "$VD_RUN/mic.fifo"
  XDG_RUNTIME_DIR="$VD_RUN" HOME="$VD_RUN" vd_tied_apart pulseaudio --daemonize=no --system=false --exit-idle-time=-1 -n \
    --disallow-exit --use-pid-file=no --log-target=stderr \
    --load="module-native-protocol-unix auth-anonymous=1 socket=$VD_RUN/native" \
    --load="module-null-sink sink_name=vsink sink_properties=device.description=Virtual_Speaker" \
    --load="module-pipe-source source_name=vmic file=$VD_RUN/mic.fifo format=s16le rate=16000 channels=1 source_properties=device.description=Pipe_Mic" \
    >"$VD_RUN/pulse.log" 2>&1 &
  vd__server=$!
  VD_PIDS+=("$vd__server")
  if ! vd__until "$end" vd__pulse_answers; then
    vd__give_up PulseAudio "$VD_RUN/pulse.log" "PulseAudio did not answer within ${VD_ANSWER_SECONDS} s of its start"
    return 1
  fi
  return 0
}

vd_start_pulse() {
  # No session bus: with dbus-x11 installed, the first D-Bus client would start one tied to this
  # display, and a second sound server would then find its bus name taken and not start.
  export DBUS_SESSION_BUS_ADDRESS="disabled:"
  export PULSE_SERVER="unix:$VD_RUN/native"
  vd__tries PulseAudio vd__try_pulse || return 1
  export MORVANE_TEST_SOUND_SERVER_PID=$vd__server
  export MORVANE_TEST_MIC_FIFO="$VD_RUN/mic.fifo"
  return 0
}

vd__bus_written() { [ -s "$VD_RUN/bus.address" ]; }

# The bus tells its address once it takes connections.
vd__try_bus() {
  local end
  vd__now
  end=$((vd__us + VD_ANSWER_SECONDS * 1000000))
  rm -f "$VD_RUN/bus" "$VD_RUN/bus.address"
  exec 5>"$VD_RUN/bus.address"
  vd_tied_apart dbus-daemon --session --nofork --nopidfile --address="unix:path=$VD_RUN/bus" --print-address=5 \
    >"$VD_RUN/bus.log" 2>&1 &
  vd__server=$!
  VD_PIDS+=("$vd__server")
  exec 5>&-
  if ! vd__until "$end" vd__bus_written; then
    vd__give_up dbus-daemon "$VD_RUN/bus.log" "the session bus gave no address within ${VD_ANSWER_SECONDS} s"
    return 1
  fi
  return 0
}

vd_start_bus() {
  vd__tries dbus-daemon vd__try_bus || return 1
  DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$VD_RUN/bus.address")
  export DBUS_SESSION_BUS_ADDRESS
  # GTK asks the bus for no accessibility services: nobody offers them on this desktop.
  export NO_AT_BRIDGE=1
  return 0
}
