#!/usr/bin/env bash
# Sets up, builds and runs every test: once plainly, once under
# AddressSanitizer and UndefinedBehaviorSanitizer; then builds every fuzz
# target with clang and runs each for a short, fixed time on its corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
for variant in plain sanitize; do
  dir=build/$variant
  flag=OFF; [ "$variant" = sanitize ] && flag=ON
  cmake -S . -B "$dir" -DSANITIZE=$flag -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== tests ($variant) =="
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300
done

echo "== fuzz targets (smoke run, ${FUZZ_SMOKE_SECONDS:-20} s each) =="
FUZZ_BUILD_JOBS=$jobs bash scripts/fuzz.sh all "${FUZZ_SMOKE_SECONDS:-20}"
