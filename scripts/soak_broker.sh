#!/usr/bin/env bash
# A long run of the stand-in broker `vmk_broker` (Release build in
# build/bench): COUNT connections one after the other (default 100000),
# each the connection check, answered and ended. Prints the broker's
# threads, memory maps, address space and resident memory after a few
# connections and at each tenth of the run, then whether the broker still
# serves and how SIGTERM ends it. It reports only; nothing judges the
# figures.
#
#   [COUNT=N] bash scripts/soak_broker.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$root/build/bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j 4 --target vmk_broker vmk_bench_broker_soak >/dev/null
bin=$build/bin
work=$build/broker_soak
rm -rf "$work"
mkdir -p "$work"
count=${COUNT:-100000}

"$bin/vmk_broker" >"$work/broker.out" 2>&1 &
broker_pid=$!
trap 'kill "$broker_pid" 2>/dev/null || true; wait 2>/dev/null || true' EXIT
for _ in $(seq 100); do grep -q serving "$work/broker.out" 2>/dev/null && break; sleep 0.05; done
port=$(sed -n 's|.*serving http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$work/broker.out")

status=0
"$bin/vmk_bench_broker_soak" "$broker_pid" "$port" "$count" || status=$?
if kill -0 "$broker_pid" 2>/dev/null; then
  echo "the broker still serves after $count connections"
  kill -TERM "$broker_pid"
  ended=0
  wait "$broker_pid" || ended=$?
  echo "SIGTERM ended it with status $ended"
else
  ended=0
  wait "$broker_pid" || ended=$?
  echo "the broker has ended (status $ended): $(tail -n 1 "$work/broker.out")"
  status=1
fi
exit "$status"
