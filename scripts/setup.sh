#!/usr/bin/env bash
# Installs what the build and the tests need, when it is missing (Debian 12, as root).
set -euo pipefail
# tinyproxy and microsocks are real proxies for the network tests; clang, its libFuzzer runtime and the symbolizer build and run the fuzz targets;
# bindfs mounts a FUSE folder (a file system without unnamed files) for the converter's tests.
packages=(g++ cmake make pkg-config libgtest-dev libgmock-dev libssl-dev uuid-dev nlohmann-json3-dev libsimdjson-dev libpng-dev iproute2
          clang libclang-rt-14-dev llvm tinyproxy microsocks bindfs)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
