#!/usr/bin/env bash
# Sets up, builds and runs every test: once plainly, once under
# AddressSanitizer and UndefinedBehaviorSanitizer; then builds every fuzz
# target with clang and runs each for a short, fixed time on its corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
passed=0
failed=0
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
for variant in plain sanitize; do
  dir=build/$variant
  flag=OFF; [ "$variant" = sanitize ] && flag=ON
  cmake -S . -B "$dir" -DSANITIZE=$flag -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== tests ($variant) =="
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300 2>&1 | tee "$dir/ctest.log"
  summary=$(grep -E '[0-9]+ tests failed out of [0-9]+' "$dir/ctest.log" | tail -n 1)
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")
  bad=$(sed -E 's/.* ([0-9]+) tests failed.*/\1/' <<<"$summary")
  passed=$((passed + total - bad))
  failed=$((failed + bad))
done

echo "== fuzz targets (smoke run, ${FUZZ_SMOKE_SECONDS:-20} s each) =="
FUZZ_BUILD_JOBS=$jobs bash scripts/fuzz.sh all "${FUZZ_SMOKE_SECONDS:-20}"

# One closing line for both test runs (the fuzz smoke run fails the script
# by itself when a target finds a fault).
echo "tests: $passed passed, $failed failed"
