#!/usr/bin/env bash
# Installs what is missing, builds the Release configuration and runs the
# storage server (qor_server) in the foreground with its default
# configuration: data and logs under ./qor-data of this checkout. Ctrl-C
# (SIGINT) or SIGTERM stops it cleanly. Arguments are passed to qor_server
# (for example --config <file.xml>).
set -euo pipefail
cd "$(dirname "$0")"

./scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQOR_BUILD_TESTS=OFF >/dev/null
cmake --build build/release

exec build/release/bin/qor_server "$@"
