#!/usr/bin/env bash
# The desktop harness leaves no process and no run directory behind when it is stopped from
# outside (SIGTERM, or SIGKILL as a test time-out does) while its command still runs.
set -u
HARNESS="$(cd "$(dirname "$0")" && pwd)/with-desktop.sh"
status=0

for sig in TERM KILL; do
  notes=$(mktemp -d /tmp/morvane-harness-cleanup.XXXXXX)
  info="$notes/started"
  # The command notes the run directory and every process the harness has started (the
  # harness is its parent), then waits to be stopped.
  "$HARNESS" sh -c 'echo "$MORVANE_TEST_RUN_DIR" >"$1.part"; pgrep -P "$PPID" | grep -vx "$$" >>"$1.part";
                    echo "$$" >>"$1.part"; mv "$1.part" "$1"; exec sleep 300' started "$info" &
  harness=$!
  for _ in $(seq 1 600); do [ -s "$info" ] && break; sleep 0.1; done
  if [ ! -s "$info" ]; then
    echo "FAIL ($sig): the harness did not start its command"
    kill -KILL "$harness" 2>/dev/null
    rm -rf "$notes"
    status=1
    continue
  fi
  run_dir=$(head -1 "$info")
  started=$(tail -n +2 "$info" | tr '\n' ' ')
  rm -rf "$notes"
  kill "-$sig" "$harness"
  # The harness must end soon after the signal (it must not wait for its command first).
  ended() { case "$(ps -o stat= -p "$harness" | tr -d ' ')" in Z* | "") return 0 ;; esac; return 1; }
  for _ in $(seq 1 100); do ended && break; sleep 0.1; done
  if ! ended; then
    echo "FAIL ($sig): the harness still runs 10 s after the signal"
    kill -KILL "$harness" 2>/dev/null
    status=1
  fi
  wait "$harness" 2>/dev/null

  left=""
  for _ in $(seq 1 100); do
    left=""
    for p in $started; do kill -0 "$p" 2>/dev/null && left="$left $p"; done
    [ -z "$left" ] && [ ! -e "$run_dir" ] && break
    sleep 0.1
  done
  if [ -n "$left" ]; then
    echo "FAIL ($sig): still running after the harness ended:"
    ps -o pid=,args= -p "${left# }" | sed 's/^/  /'
    for p in $left; do kill -KILL "$p" 2>/dev/null; done
    status=1
  fi
  if [ -e "$run_dir" ]; then
    echo "FAIL ($sig): run directory $run_dir left behind"
    rm -rf "$run_dir"
    status=1
  fi
  [ $status -eq 0 ] && echo "ok ($sig): stopped$(printf ' %s' $started), $run_dir removed"
done
exit $status
