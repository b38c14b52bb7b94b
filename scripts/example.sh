#!/usr/bin/env bash
# Sets up, builds, and runs the converter on the bundled example model.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/plain -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/plain -j "$(nproc)"
echo "Built. The converter's example run is not wired up yet."
