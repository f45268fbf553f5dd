#!/usr/bin/env bash
# Installs what is missing, builds the Release configuration and runs the
# storage server (qor_server) in the foreground with its default
# configuration: data and logs under ./qor-data of this checkout, the storage
# API served over TCP on 127.0.0.1:6666 only. Ctrl-C (SIGINT) or SIGTERM stops
# it cleanly. Arguments are passed to qor_server (for example
# --listen 0.0.0.0:6666 or --config <file.json>); given --listen or --config
# (either as "--option value" or as "--option=value"), the loopback default is
# left out.
set -euo pipefail
cd "$(dirname "$0")"

./scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQOR_BUILD_TESTS=OFF >/dev/null
cmake --build build/release

listen_default=(--listen 127.0.0.1:6666)
for argument in "$@"; do
  case "$argument" in
    --listen|--listen=*|--config|--config=*) listen_default=() ;;
  esac
done

exec build/release/bin/qor_server "${listen_default[@]}" "$@"
