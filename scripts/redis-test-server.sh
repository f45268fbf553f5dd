#!/usr/bin/env bash
# Runs one redis-server for tests in the foreground: on 127.0.0.1 only,
# nothing saved to disk, its log in the given directory. The test fixture
# (tests/support/RedisServerProcess) and scripts/test-servers.sh both start
# Redis through this script, so that both get the same command line.
#
# Usage: redis-test-server.sh PORT DIRECTORY [PASSWORD [REDIS-ARGUMENTS...]]
# An empty PASSWORD starts the server without one.
set -euo pipefail

port="$1"
directory="$2"
password="${3:-}"
shift $(($# < 3 ? $# : 3))

arguments=(--port "$port" --bind 127.0.0.1 --save '' --appendonly no --daemonize no
           --dir "$directory" --logfile "$directory/redis-$port.log")
if [[ -n "$password" ]]; then
  arguments+=(--requirepass "$password")
fi
exec redis-server "${arguments[@]}" "$@"
