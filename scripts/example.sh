#!/usr/bin/env bash
# Sets up, builds, and runs the converter on the bundled example model.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/plain -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/plain -j "$(nproc)"

# The run keeps everything inside build/example: its own temporary folder
# (where the converter writes the XML file and the texture images) and its
# own registry file. The install folder is the program's own folder, which
# holds the model-reader library and the ray tracer's table files.
root=$(pwd)
work=$root/build/example
rm -rf "$work"
mkdir -p "$work/tmp"
chmod 700 "$work/tmp"
model=$root/examples/room.skp
scene=$work/room.vkr
progress=$work/progress.txt
xml=$work/tmp/VMK_room.xml

echo "== Halvorn \"$model\" \"$scene\" -progress \"$progress\""
status=0
TMPDIR=$work/tmp REGISTRY_FILE=$work/registry.reg \
  "$root/build/plain/bin/Halvorn" "$model" "$scene" -progress "$progress" || status=$?
if [ "$status" -ne 0 ] || [ ! -f "$scene" ]; then
  echo "The conversion failed (exit status $status)." >&2
  exit 1
fi
echo "Model:         $model"
echo "XML file:      $xml ($(wc -c <"$xml") bytes)"
echo "Scene file:    $scene ($(wc -c <"$scene") bytes)"
echo "Progress file: $progress (last line: $(tr -d '\r' <"$progress" | tail -n 1))"
if [ -d "$work/tmp/VMK_VKR_Images" ]; then
  echo "Images:        $work/tmp/VMK_VKR_Images/"
fi
