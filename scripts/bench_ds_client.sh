#!/usr/bin/env bash
# Measures what one request of the client program `ds_client` costs against
# the running `ds_host`, beside its floor measured in the same run: the same
# program started and ended at once (a usage error), which is its process
# start and nothing else. The service itself answers in microseconds, so a
# round trip should cost little more than the start. Prints both medians and
# their ratio; each figure is the median of RUNS runs (default 21), taken in
# turn so that a slow spell of the machine touches both. It reports only;
# nothing judges the figures.
#
#   [RUNS=N] bash scripts/bench_ds_client.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$root/build/bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j 5 --target Deskbridge ds_host ds_client >/dev/null
bin=$build/bin
work=$build/ds_run
rm -rf "$work"
mkdir -p "$work"
printf '[Quillon]\r\nLogLevel=0\r\n' >"$work/qln.ini"
runs=${RUNS:-21}

# Its own channel, apart from any other run on this machine.
export VMK_OBJECT_PREFIX=bench$$
"$bin/ds_host" "$work" >"$work/host.out" 2>&1 &
host=$!
trap 'kill "$host" 2>/dev/null || true; wait "$host" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  "$bin/ds_client" --timeout 1000 operation=checkdeviceinit >/dev/null 2>&1 && break
  sleep 0.1
done

seconds() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", b - a }'; }
median() { sort -n | awk '{ v[NR] = $1 } END { printf "%.4f", v[int((NR + 1) / 2)] }'; }

starts=() trips=()
for _ in $(seq "$runs"); do
  t0=$(seconds)
  "$bin/ds_client" --no-such-option >/dev/null 2>&1 || true
  t1=$(seconds)
  starts+=("$(elapsed "$t0" "$t1")")
  t0=$(seconds)
  "$bin/ds_client" operation=checkdeviceinit >/dev/null
  t1=$(seconds)
  trips+=("$(elapsed "$t0" "$t1")")
done
start=$(printf '%s\n' "${starts[@]}" | median)
trip=$(printf '%s\n' "${trips[@]}" | median)
printf '%-22s %10s\n' measure seconds
printf '%-22s %10s\n' "process start (floor)" "$start"
printf '%-22s %10s\n' "round trip" "$trip"
awk -v a="$trip" -v b="$start" 'BEGIN { if (b > 0) printf "%-22s %9.1fx\n", "ratio", a / b }'
