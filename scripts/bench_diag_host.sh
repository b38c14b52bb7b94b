#!/usr/bin/env bash
# Measures the resident memory of the diagnostics host `QnDiagHost` when
# many pages are asked for at once, beside its memory after one page in the
# same run. Each page is the broker test (`brkhttp`) against a broker whose
# replies are near the reply bound of 8 MiB, so that every request of the
# module takes about that much. One host answers one page; a second answers
# PARALLEL pages at once (default 32), ROUNDS times (default 3). Prints the
# peak (VmHWM) and the resident memory after the pages (VmRSS) of each host,
# in MiB, and the ratios of the second to the first. It reports only;
# nothing judges the figures.
#
#   [PARALLEL=N] [ROUNDS=N] bash scripts/bench_diag_host.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$root/build/bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j 4 --target QnDiagHost Netprobe vmk_bench_broker >/dev/null
bin=$build/bin
work=$build/diag_run
rm -rf "$work"
mkdir -p "$work"
parallel=${PARALLEL:-32}
rounds=${ROUNDS:-3}
# Near the bound: the reply's head and body stay within 8 MiB.
reply_bytes=$(((8 << 20) - 4096))

# Kept apart from any other run on this machine.
export VMK_OBJECT_PREFIX=benchdiag$$
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true' EXIT

"$bin/vmk_bench_broker" "$reply_bytes" >"$work/broker.port" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/broker.port" ] && break; sleep 0.05; done
broker_port=$(cat "$work/broker.port")

# Starts a host in a working folder of its own; sets host_pid and host_port.
start_host() {
  local folder=$work/$1
  mkdir -p "$folder"
  cp -r "$bin/vclient" "$folder/"
  printf '[Quillon]\r\nLogLevel=0\r\nRecvTimeout=30\r\nBrokerIP=127.0.0.1\r\nBrokerPort=%s\r\n' \
    "$broker_port" >"$folder/qln.ini"
  (cd "$folder" && REGISTRY_FILE=$folder/registry.reg exec "$bin/QnDiagHost" 0 >host.out 2>&1) &
  host_pid=$!
  pids+=("$host_pid")
  for _ in $(seq 100); do grep -q serving "$folder/host.out" 2>/dev/null && break; sleep 0.05; done
  host_port=$(sed -n 's|.*http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$folder/host.out")
}

# One page of the broker test; prints 1 when it shows the broker's 200.
page() {
  local answer
  exec 3<>"/dev/tcp/127.0.0.1/$1"
  printf 'GET /?operation=brkhttp HTTP/1.0\r\n\r\n' >&3
  answer=$(cat <&3)
  exec 3<&-
  case $answer in *'<td>&brkhttp=</td><td>200</td>'*) echo 1 ;; *) echo 0 ;; esac
}

# A field of /proc/PID/status in MiB.
mib() { awk -v f="$2:" '$1 == f { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }

start_host one
one_pid=$host_pid
one_right=$(page "$host_port")
one_hwm=$(mib "$one_pid" VmHWM)
one_rss=$(mib "$one_pid" VmRSS)

start_host many
many_pid=$host_pid
for r in $(seq "$rounds"); do
  round=()
  for i in $(seq "$parallel"); do
    page "$host_port" >"$work/many.$r.$i" &
    round+=($!)
  done
  wait "${round[@]}"
done
many_right=$(cat "$work"/many.* | awk '{ s += $1 } END { print s + 0 }')
many_hwm=$(mib "$many_pid" VmHWM)
many_rss=$(mib "$many_pid" VmRSS)

printf 'reply of %d bytes; %d pages at once, %d rounds\n' "$reply_bytes" "$parallel" "$rounds"
printf '%-26s %10s %10s %8s\n' host 'peak MiB' 'after MiB' 'pages ok'
printf '%-26s %10s %10s %8s\n' "one page" "$one_hwm" "$one_rss" "$one_right/1"
printf '%-26s %10s %10s %8s\n' "$parallel pages at once" "$many_hwm" "$many_rss" \
  "$many_right/$((parallel * rounds))"
awk -v a="$many_hwm" -v b="$one_hwm" -v c="$many_rss" -v d="$one_rss" 'BEGIN {
  if (b > 0) printf "%-26s %9.1fx\n", "ratio of peaks", a / b
  if (d > 0) printf "%-26s %9.1fx\n", "ratio after", c / d
}'
