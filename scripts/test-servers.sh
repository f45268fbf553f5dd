# Sourced by test.sh: checks and starts the servers tests need, on 127.0.0.1,
# tracking them by process id.
#
# The end-to-end tests start their own qor_server processes on free ports of
# 127.0.0.1 (tests/e2e/HostProcess.h), and the Redis tests their own
# redis-server instances (one set per test, on free ports) through
# scripts/redis-test-server.sh, so parallel tests never share one and nothing
# is started here; qor_start_redis_test_server starts one by hand with the same
# command line, for a manual run against a server that stays.

QOR_TEST_SERVER_PIDS=()
QOR_TEST_SERVERS_SCRIPTS="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

qor_start_test_servers() {
  local build_dir="$1"
  mkdir -p "$build_dir/servers"
  if ! command -v redis-server >/dev/null; then
    echo "redis-server is missing; scripts/install-deps.sh installs it" >&2
    return 1
  fi
}

# qor_start_redis_test_server BUILD_DIR PORT [PASSWORD [REDIS-ARGUMENTS...]]
qor_start_redis_test_server() {
  local directory="$1/servers/redis-$2"
  mkdir -p "$directory"
  "$QOR_TEST_SERVERS_SCRIPTS/redis-test-server.sh" "$2" "$directory" "${@:3}" >/dev/null 2>&1 &
  QOR_TEST_SERVER_PIDS+=("$!")
}

qor_stop_test_servers() {
  local pid
  for pid in "${QOR_TEST_SERVER_PIDS[@]:-}"; do
    [[ -n "$pid" ]] && kill "$pid" 2>/dev/null || true
  done
  for pid in "${QOR_TEST_SERVER_PIDS[@]:-}"; do
    [[ -n "$pid" ]] && wait "$pid" 2>/dev/null || true
  done
}
