#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: packages already present are left alone and apt is not touched.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libboost-dev libboost-system-dev libboost-filesystem-dev libboost-thread-dev
  libboost-log-dev libboost-date-time-dev libboost-iostreams-dev libboost-program-options-dev
  libsqlite3-dev libpugixml-dev rapidjson-dev robin-map-dev libhiredis-dev
  libcurl4-openssl-dev libssl-dev libzstd-dev liblzo2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  redis-server python3
)
# Azurite, the cloud storage emulator of the tests, runs on node; a node that
# is already there (of another origin, say) is used as it is.
if ! command -v node >/dev/null; then
  PACKAGES+=(nodejs npm)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
