#!/usr/bin/env bash
# A stress run of the desktop-sharing channel with the real ds_host and
# ds_client (meeting/deskbridge/tests/ds_stress.cpp): CLIENTS clients at once
# (default 16) for DURATION seconds (default 300), some asking from another
# thread than the one that holds their turn, clients killed at every step of
# their requests or giving up on them, clients killed while they hold the
# slot they were handed, clients slow to take their reply, stray Sends and
# Dones, and the host killed, stopped and started again every few seconds,
# with a stop request (SIGTERM or SIGINT) at least every 20 seconds. It
# prints its figures and fails when a reply was wrong (a reply of success
# whose socket does not work among them), a request timed out, a client
# found no free slot, a stop (a signal, or --stop) did not end the host
# cleanly and in time, a slot still held a socket at the end, or the host's
# descriptors or the hand-over names did not come back. It takes minutes: no
# test runs it.
#
#   [CLIENTS=N] [DURATION=S] bash scripts/stress_ds.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/plain
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j4 --target ds_stress >/dev/null
work=$(mktemp -d)
runtime=$(mktemp -d)
trap 'rm -rf "$work" "$runtime"' EXIT
# A channel and a folder of hand-over names of its own, apart from any other
# run on this machine.
export VMK_OBJECT_PREFIX=stress$$.
export XDG_RUNTIME_DIR=$runtime
"$build/bin/ds_stress" "$(pwd)/$build/bin" "$work" "${CLIENTS:-16}" "${DURATION:-300}"
