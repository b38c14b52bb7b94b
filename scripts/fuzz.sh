#!/usr/bin/env bash
# Runs one fuzz target for a fixed time on its seed corpus:
#   scripts/fuzz.sh TARGET SECONDS [libFuzzer options...]
# "scripts/fuzz.sh all SECONDS" runs every target in turn. The targets are
# built with clang into build/fuzz first. What the fuzzer adds to the corpus
# goes to build/fuzz/corpus/TARGET; the seeds in fuzz/corpus stay as they are.
# A finding is written as build/fuzz/findings/TARGET/crash-... and ends the
# run with a non-zero status.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -lt 2 ]; then
  echo "usage: scripts/fuzz.sh TARGET|all SECONDS [libFuzzer options...]" >&2
  exit 2
fi
target=$1
seconds=$2
shift 2
root=$(pwd)
dir=$root/build/fuzz
# FUZZ_NO_BUILD=1 runs what is built (for several runs side by side).
if [ "${FUZZ_NO_BUILD:-0}" != 1 ]; then
  CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$dir" -j "${FUZZ_BUILD_JOBS:-5}" --target fuzz_targets >/dev/null
fi

targets=()
if [ "$target" = all ]; then
  for seeds in fuzz/corpus/*/; do targets+=("$(basename "$seeds")"); done
else
  targets=("$target")
fi

export ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
for t in "${targets[@]}"; do
  program=$dir/bin/$t
  if [ ! -x "$program" ]; then
    echo "no fuzz target $t" >&2
    exit 2
  fi
  work=$dir/corpus/$t
  findings=$dir/findings/$t
  mkdir -p "$work" "$findings"
  dict=()
  [ -f "fuzz/$t.dict" ] && dict=(-dict="$root/fuzz/$t.dict")
  echo "== fuzz $t (${seconds}s) =="
  "$program" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$findings/" "${dict[@]}" "$@" "$work" "$root/fuzz/corpus/$t" 2>"$dir/$t.log" || {
    tail -n 60 "$dir/$t.log" >&2
    echo "fuzz target $t found a fault; the input is in $findings/" >&2
    exit 1
  }
  grep -E '^stat::number_of_executed_units' "$dir/$t.log" || true
done
