#!/usr/bin/env bash
# Builds as the Makefile configures them:
# 1. A fresh build folder configured a second time has the same compile and link flags as after
#    its first configure (nothing is built again for a configure).
# 2. Two copies of the sources at different paths, each configured and built as the Makefile does,
#    with a ccache of the test's own (its own folder, and no configuration file of the user's or
#    the machine's): every compilation of the second copy is a cache hit, its objects name no path
#    of the first, and their debug information leads from the second's build folder to the
#    second's own sources.
#
#   tests/system/build_cache_test.sh <source folder>
set -u
src=$(cd "$1" && pwd -P) || exit 2
tmp=$(mktemp -d /tmp/morvane-build-cache.XXXXXX) || exit 2
trap 'rm -rf "$tmp"' EXIT
status=0
fail() {
  echo "FAIL: $*"
  status=1
}

# The Makefile's own configure command (what `make configure` runs after the package check),
# run in the clone.
configure() {
  local clone=$1 build=$2 cmd
  cmd=$(make -s -n -C "$clone" configure BUILD_DIR="$build" | grep -E '^cmake ')
  [ -n "$cmd" ] || { echo "no cmake command in make -n configure"; return 1; }
  (cd "$clone" && eval "$cmd") >"$tmp/configure.log" 2>&1 || { cat "$tmp/configure.log"; return 1; }
}

# Every compile and link flag of a build folder, file by file.
flags_of() {
  (cd "$1" && find . \( -name flags.make -o -name link.txt \) | sort | while read -r f; do
    echo "== $f"
    cat "$f"
  done)
}

# 1. Two configures of a fresh build folder.
configure "$src" "$tmp/twice" || exit 1
flags_of "$tmp/twice" >"$tmp/flags.1"
configure "$src" "$tmp/twice" || exit 1
flags_of "$tmp/twice" >"$tmp/flags.2"
if cmp -s "$tmp/flags.1" "$tmp/flags.2"; then
  echo "ok: a second configure gives the same flags ($(grep -c '^== ' "$tmp/flags.1") files)"
else
  fail "the second configure changed the flags:"
  diff "$tmp/flags.1" "$tmp/flags.2" | cut -c1-400 | head -20
fi
rm -rf "$tmp/twice"

# 2. Two clones.
export CCACHE_DIR="$tmp/ccache" CCACHE_CONFIGPATH="$tmp/ccache.conf"
: >"$CCACHE_CONFIGPATH"
one="$tmp/one/morvane" two="$tmp/a-second-clone/of/morvane"
for clone in "$one" "$two"; do
  mkdir -p "$clone"
  (cd "$src" && git ls-files -z --cached --others --exclude-standard | tar --null --ignore-failed-read -T - -cf -) |
    (cd "$clone" && tar -xf -) 2>/dev/null
done
# Some objects of the libraries and of a test (the test's compile line carries every library's
# flags).
build() {
  make -s -C "$1/build" morvane_core >"$tmp/build.log" 2>&1 &&
    make -s -C "$1/build" -f tests/CMakeFiles/core_test.dir/build.make \
      tests/CMakeFiles/core_test.dir/unit/core_test.cpp.o >>"$tmp/build.log" 2>&1 ||
    { cat "$tmp/build.log"; return 1; }
}
stat_of() { ccache --print-stats | awk -v k="$1" '$1 == k { print $2 }'; }
configure "$one" build && build "$one" || exit 1
ccache -z >/dev/null
configure "$two" build && build "$two" || exit 1
hits=$(($(stat_of direct_cache_hit) + $(stat_of preprocessed_cache_hit)))
misses=$(stat_of cache_miss)
echo "second clone: $hits cache hits, $misses misses"
[ "$hits" -gt 0 ] && [ "$misses" -eq 0 ] || fail "the second clone's compilations were not all cache hits"

objects=$(find "$two/build" -name '*.o')
[ -n "$objects" ] || fail "no objects built"
for o in $objects; do
  grep -q "$one" "$o" && fail "$o names the first clone's folder"
  # The unit's name and folder as the debug information gives them, from the build folder.
  info=$(objdump --dwarf=info "$o" | grep -m2 -E 'DW_AT_(name|comp_dir)')
  name=$(echo "$info" | awk -F': ' '/DW_AT_name/ { print $NF }')
  dir=$(echo "$info" | awk -F': ' '/DW_AT_comp_dir/ { print $NF }')
  case "$name" in /*) path=$name ;; *) path=$(cd "$two/build" && cd "$dir" 2>/dev/null && realpath -m "$name") ;; esac
  case "$path" in
    "$two"/*) [ -f "$path" ] || fail "$o: its source $path is not there" ;;
    *) fail "$o: its debug information leads to $path (name $name in $dir), not into $two" ;;
  esac
done
[ $status -eq 0 ] && echo "ok: the second clone's $(echo "$objects" | wc -l) objects were cache hits and lead to its own sources"
exit $status
