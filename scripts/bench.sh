#!/usr/bin/env bash
# Measures the converter's two stages on generated models of 10k and 100k
# faces (Release build in build/bench), each beside its floor measured in
# the same run: for the conversion the XML file's reads (`wc -l` once per
# full read the conversion makes), for the export writing as many bytes as
# the XML file holds. Prints the times, the ratios and each stage's peak
# resident memory. Each time is the median of RUNS runs (default 3), taken
# in turn with its floor so that a slow spell of the machine touches both.
# It reports only; nothing judges the figures.
#
#   [RUNS=N] bash scripts/bench.sh [FACES...]     (default: 10000 100000)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$root/build/bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j 5 --target vmk_bench_model vmk_bench_stage >/dev/null
bin=$build/bin
work=$build/run
rm -rf "$work"
mkdir -p "$work/tmp"
chmod 700 "$work/tmp"
export TMPDIR=$work/tmp REGISTRY_FILE=$work/registry.reg

# Full reads of the XML file by the conversion: the header pass with the
# group scan, and passes 1 and 3 (which together read the file once).
# VMK_BENCH_READS sets another count, for a build that reads more often.
reads=${VMK_BENCH_READS:-2}
runs=${RUNS:-3}

seconds() { date +%s.%N; }
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p"; }
median() { sort -n | awk '{ v[NR] = $1 } END { printf "%.3f", v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.1fx", a / b; else print "-" }'; }

printf '%-8s %-10s %10s %10s %8s %12s\n' faces stage seconds floor ratio peak_rss_MiB
for faces in "${@:-10000 100000}"; do
  for n in $faces; do
    model=$work/model_$n.skp
    xml=$work/tmp/VMK_model_$n.xml
    scene=$work/model_$n.vkr
    "$bin/vmk_bench_model" "$n" "$model"

    export_times=() write_floors=() convert_times=() read_floors=()
    for _ in $(seq "$runs"); do
      rm -f "$xml" "$scene"
      out=$("$bin/vmk_bench_stage" export "$model" "$xml" | tail -n 1)
      export_times+=("$(echo "$out" | field seconds)")
      export_rss=$(echo "$out" | field peak_rss_kib)
      bytes=$(wc -c <"$xml")
      t0=$(seconds)
      head -c "$bytes" /dev/zero >"$work/floor.bin"
      t1=$(seconds)
      rm -f "$work/floor.bin"
      write_floors+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')")

      out=$("$bin/vmk_bench_stage" convert "$xml" "$scene" "$bin/" | tail -n 1)
      convert_times+=("$(echo "$out" | field seconds)")
      convert_rss=$(echo "$out" | field peak_rss_kib)
      t0=$(seconds)
      for _ in $(seq "$reads"); do wc -l "$xml" >/dev/null; done
      t1=$(seconds)
      read_floors+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')")
    done
    export_s=$(printf '%s\n' "${export_times[@]}" | median)
    write_floor=$(printf '%s\n' "${write_floors[@]}" | median)
    convert_s=$(printf '%s\n' "${convert_times[@]}" | median)
    read_floor=$(printf '%s\n' "${read_floors[@]}" | median)

    printf '%-8s %-10s %10s %10s %8s %12s\n' "$n" export "$export_s" "$write_floor" \
      "$(ratio "$export_s" "$write_floor")" "$(awk -v k="$export_rss" 'BEGIN { printf "%.1f", k / 1024 }')"
    printf '%-8s %-10s %10s %10s %8s %12s\n' "$n" conversion "$convert_s" "$read_floor" \
      "$(ratio "$convert_s" "$read_floor")" "$(awk -v k="$convert_rss" 'BEGIN { printf "%.1f", k / 1024 }')"
    echo "         XML $(wc -l <"$xml") lines, $bytes bytes; scene $(wc -c <"$scene") bytes"
  done
done
