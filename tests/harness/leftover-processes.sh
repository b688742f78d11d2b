#!/usr/bin/env bash
# The first and the last step of a CTest run: nothing the run started is still running at its end.
#
#   leftover-processes.sh begin <build dir>   notes when this run began (in <build dir>/tests)
#   leftover-processes.sh check <build dir>   lists every process of this run still running, ends
#                                             it, and fails when there was one
#
# A process is this run's when it began after the run's first step and either carries the run's
# marker in its environment (MORVANE_TEST_RUN=<build dir>, which CTest gives every test and its
# children inherit) or works in the build folder (every test's working folder lies in it). So
# the runs of other build folders (build, build-asan, another clone) on the same machine, and
# whatever ran before this run, are never looked at. A process that is just ending (a harness's
# watcher ends half a second after its harness) is given a few seconds first.
set -u
mode=${1:-}
given=${2:-}
build=$(cd "${given:-.}" && pwd -P) || exit 2
state="$build/tests/leftover-processes.began"

# Fields of /proc/<pid>/stat after the command name (which may hold spaces): state is [0], the
# parent [1], the start time in clock ticks since boot [19].
stat_of() {
  local line
  { read -r line <"/proc/$1/stat"; } 2>/dev/null || return 1
  read -ra st <<<"${line##*) }"
}

case "$mode" in
begin)
  stat_of $$ || exit 2
  mkdir -p "$build/tests"
  echo "${st[19]}" >"$state"
  echo "run began at tick ${st[19]} (processes of $build begun since then are this run's)"
  exit 0
  ;;
check) ;;
*)
  echo "usage: $0 begin|check <build dir>" >&2
  exit 2
  ;;
esac

began=$(cat "$state" 2>/dev/null || echo 0)
marker="MORVANE_TEST_RUN=$given"

# This script, its own children and its ancestors (CTest, make) are not looked at.
declare -A skip=()
p=$$
while [ "${p:-0}" -gt 1 ] && stat_of "$p"; do
  skip[$p]=1
  p=${st[1]}
done
mine() {
  local p=$1 n
  for n in $(seq 1 64); do
    [ "$p" = $$ ] && return 0
    stat_of "$p" || return 1
    p=${st[1]}
    [ "$p" -gt 1 ] || return 1
  done
  return 1
}

# Prints "<pid> <start tick>" of each process of this run now running.
scan() {
  local d p env cwd tick
  for d in /proc/[0-9]*; do
    p=${d#/proc/}
    [ -n "${skip[$p]:-}" ] && continue
    stat_of "$p" || continue
    [ "${st[0]}" = Z ] && continue
    tick=${st[19]}
    [ "$tick" -ge "$began" ] || continue
    cwd=$(readlink "$d/cwd" 2>/dev/null)
    if [ "$cwd" != "$build" ] && [ "${cwd#"$build"/}" = "$cwd" ]; then
      env=()
      { mapfile -d '' -t env <"$d/environ"; } 2>/dev/null || continue
      local e found=""
      for e in "${env[@]}"; do [ "$e" = "$marker" ] && found=1 && break; done
      [ -n "$found" ] || continue
    fi
    mine "$p" && continue
    echo "$p $tick"
  done
}

# Still the same process (a pid may be taken again).
same() { stat_of "$1" && [ "${st[19]}" = "$2" ] && [ "${st[0]}" != Z ]; }

left=$(scan)
for _ in $(seq 1 50); do
  [ -z "$left" ] && break
  sleep 0.2
  now=""
  while read -r p t; do same "$p" "$t" && now+="$p $t"$'\n'; done <<<"$left"
  left=${now%$'\n'}
done
if [ -z "$left" ]; then
  echo "no process of this run ($build) is left"
  exit 0
fi

echo "processes of this run ($build) still running after its tests:"
while read -r p t; do
  printf '  pid %s, parent %s, working folder %s: %s\n' "$p" "$(stat_of "$p" && echo "${st[1]}")" \
    "$(readlink "/proc/$p/cwd" 2>/dev/null)" "$(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null)"
done <<<"$left"
# They are ended here, so that they do not pile up over runs; the step fails all the same.
while read -r p t; do same "$p" "$t" && kill -TERM "$p" 2>/dev/null && kill -CONT "$p" 2>/dev/null; done <<<"$left"
sleep 2
while read -r p t; do same "$p" "$t" && kill -KILL "$p" 2>/dev/null; done <<<"$left"
echo "(ended them)"
exit 1
