#!/usr/bin/env bash
# Runs one fuzz target on its corpus for a while:
#   fuzz/run.sh <build dir> <target> [seconds, default 600]
# The corpus starts from fuzz_make_seeds; findings land in <build dir>/fuzz/findings/.
set -euo pipefail
build=$1
target=$2
seconds=${3:-600}
corpus=$build/fuzz/corpus/${target#fuzz_}
[ -d "$corpus" ] || "$build/fuzz/fuzz_make_seeds" "$build/fuzz/corpus"
mkdir -p "$build/fuzz/findings"
# A case the program accepts needs some tens of megabytes; 256 MB in one allocation is a finding.
exec "$build/fuzz/$target" "$corpus" -max_total_time="$seconds" -max_len=65536 -malloc_limit_mb=256 -timeout=10 \
  -print_final_stats=1 -artifact_prefix="$build/fuzz/findings/$target-"
