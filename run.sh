#!/usr/bin/env bash
# Installs what is missing, builds the Release configuration and starts the
# storage server on its embedded default configuration.
set -euo pipefail
cd "$(dirname "$0")"

./scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQOR_BUILD_TESTS=OFF >/dev/null
cmake --build build/release

if [[ -x build/release/bin/qor_server ]]; then
  exec build/release/bin/qor_server "$@"
fi
echo "Build finished. The storage server is not yet assembled: there is nothing to start yet."
