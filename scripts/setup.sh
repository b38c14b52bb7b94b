#!/usr/bin/env bash
# Installs what the build and the tests need, when it is missing (Debian 12, as root).
set -euo pipefail
# tinyproxy, microsocks and squid are real proxies for the network tests; clang, its libFuzzer runtime and the symbolizer build and run the fuzz targets;
# bindfs mounts a FUSE folder (a file system without unnamed files) for the converter's tests.
packages=(g++ cmake make pkg-config libgtest-dev libgmock-dev libssl-dev uuid-dev nlohmann-json3-dev libsimdjson-dev libpng-dev iproute2
          clang libclang-rt-14-dev llvm tinyproxy microsocks squid bindfs)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # The tests start the proxies themselves, on loopback: no package's own
  # service may start (and hold its port) as it is installed. Where no
  # policy says so already, one says so for this install alone.
  policy=/usr/sbin/policy-rc.d
  if [ ! -e "$policy" ]; then
    trap 'rm -f "$policy"' EXIT
    printf '#!/bin/sh\nexit 101\n' > "$policy"
    chmod 755 "$policy"
  fi
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
