#!/usr/bin/env bash
# Saves a PNG of the settings window as a new user first sees it: starts a copy of the program
# with a fresh settings file inside a private virtual desktop (tests/harness/with-desktop.sh),
# waits for its window, lets it draw, captures the window with ImageMagick's `import` and stops
# the program.
#
#   scripts/screenshot.sh [program] [output.png]
#
# Defaults: build/bin/Morvane and docs/settings-window.png. Needs imagemagick and xdotool.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

if [ "${1:-}" != "--inside" ]; then
  program=$(realpath "${1:-$root/build/bin/Morvane}")
  output=$(realpath -m "${2:-$root/docs/settings-window.png}")
  [ -x "$program" ] || { echo "no program at $program (build it first)" >&2; exit 1; }
  for tool in import xdotool; do
    command -v "$tool" >/dev/null || { echo "$tool is missing (apt-get install imagemagick xdotool)" >&2; exit 1; }
  done
  mkdir -p "$(dirname "$output")"
  exec "$root/tests/harness/with-desktop.sh" "$0" --inside "$program" "$output"
fi

program=$2
output=$3
work=$(mktemp -d /tmp/morvane-screenshot.XXXXXX)
pid=""
finish() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap finish EXIT

cp "$program" "$work/Morvane"
"$work/Morvane" --no-tray --new-instance >"$work/output.txt" 2>&1 &
pid=$!

window=""
for _ in $(seq 1 200); do
  window=$(xdotool search --onlyvisible --name '^Morvane$' 2>/dev/null | head -n 1 || true)
  [ -n "$window" ] && break
  kill -0 "$pid" 2>/dev/null || { cat "$work/output.txt" >&2; echo "the program ended" >&2; exit 1; }
  sleep 0.1
done
[ -n "$window" ] || { echo "no window after 20 s" >&2; exit 1; }
sleep 3  # the first frames, main's state, the device list
import -window "$window" "$output"
echo "saved $output"
