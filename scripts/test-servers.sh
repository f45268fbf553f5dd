# Sourced by test.sh: checks and starts the servers tests need, on 127.0.0.1,
# tracking them by process id.
#
# The end-to-end tests start their own qor_server processes on free ports of
# 127.0.0.1 (tests/e2e/HostProcess.h), and the Redis tests their own
# redis-server instances (one set per test, on free ports) through
# scripts/redis-test-server.sh, so parallel tests never share one and nothing
# is started here; qor_start_redis_test_server starts one by hand with the same
# command line, for a manual run against a server that stays.
#
# The cloud storage tests talk to one Azurite, the storage emulator, started
# here on free ports with its state in memory, and find it through
# QOR_TEST_AZURE_CONNECTION_STRING. Each test makes its own uniquely named
# containers and tables, so parallel tests share it safely. Azurite is
# npm-installed once into BUILD_DIR/servers/azurite-<version>.

QOR_TEST_SERVER_PIDS=()
QOR_TEST_SERVERS_SCRIPTS="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
QOR_AZURITE_VERSION="3.35.0"
# The emulator's published development account: a public test value.
QOR_AZURITE_ACCOUNT="devstoreaccount1"
QOR_AZURITE_KEY="Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw=="

qor_start_test_servers() {
  local build_dir="$1"
  mkdir -p "$build_dir/servers"
  if ! command -v redis-server >/dev/null; then
    echo "redis-server is missing; scripts/install-deps.sh installs it" >&2
    return 1
  fi
  qor_start_azurite "$build_dir"
}

# A port nobody listens on now, chosen by the kernel.
qor_free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

# qor_start_azurite BUILD_DIR: installs Azurite when missing, starts it and
# exports QOR_TEST_AZURE_CONNECTION_STRING once it answers.
qor_start_azurite() {
  local build_dir
  build_dir="$(cd "$1" && pwd)"
  local prefix="$build_dir/servers/azurite-$QOR_AZURITE_VERSION"
  local azurite="$prefix/node_modules/.bin/azurite"
  if ! command -v node >/dev/null; then
    echo "node is missing; scripts/install-deps.sh installs it" >&2
    return 1
  fi
  if [[ ! -x "$azurite" ]]; then
    mkdir -p "$prefix"
    if ! npm install --prefix "$prefix" --no-audit --no-fund --loglevel=error \
        "azurite@$QOR_AZURITE_VERSION" >"$prefix/install.log" 2>&1; then
      echo "npm install of azurite@$QOR_AZURITE_VERSION failed; see $prefix/install.log" >&2
      return 1
    fi
  fi
  # The queue service is not used, but it starts too and would take its
  # fixed default port, which another run on this machine may hold.
  local blob_port table_port queue_port
  blob_port="$(qor_free_port)"
  table_port="$(qor_free_port)"
  while [[ "$table_port" == "$blob_port" ]]; do table_port="$(qor_free_port)"; done
  queue_port="$(qor_free_port)"
  while [[ "$queue_port" == "$blob_port" || "$queue_port" == "$table_port" ]]; do queue_port="$(qor_free_port)"; done
  local work="$build_dir/servers/azurite-run-$$"
  mkdir -p "$work"
  # Run from its own folder: nothing is kept on disk, but a stray file would
  # land there rather than in the caller's.
  (cd "$work" && exec "$azurite" --disableTelemetry --inMemoryPersistence --silent \
    --blobHost 127.0.0.1 --blobPort "$blob_port" \
    --tableHost 127.0.0.1 --tablePort "$table_port" \
    --queueHost 127.0.0.1 --queuePort "$queue_port" >"$work/azurite.log" 2>&1) &
  local pid=$!
  QOR_TEST_SERVER_PIDS+=("$pid")
  local tries=0
  until (exec 3<>"/dev/tcp/127.0.0.1/$blob_port" && exec 4<>"/dev/tcp/127.0.0.1/$table_port") 2>/dev/null; do
    if ! kill -0 "$pid" 2>/dev/null || ((++tries > 300)); then
      echo "Azurite did not start; see $work/azurite.log" >&2
      return 1
    fi
    sleep 0.1
  done
  export QOR_TEST_AZURE_CONNECTION_STRING="DefaultEndpointsProtocol=http;AccountName=$QOR_AZURITE_ACCOUNT;AccountKey=$QOR_AZURITE_KEY;BlobEndpoint=http://127.0.0.1:$blob_port/$QOR_AZURITE_ACCOUNT;TableEndpoint=http://127.0.0.1:$table_port/$QOR_AZURITE_ACCOUNT;"
}

# qor_start_redis_test_server BUILD_DIR PORT [PASSWORD [REDIS-ARGUMENTS...]]
qor_start_redis_test_server() {
  local directory="$1/servers/redis-$2"
  mkdir -p "$directory"
  "$QOR_TEST_SERVERS_SCRIPTS/redis-test-server.sh" "$2" "$directory" "${@:3}" >/dev/null 2>&1 &
  QOR_TEST_SERVER_PIDS+=("$!")
}

# qor_start_lock_test_server BUILD_DIR PORT [qor_lock_server ARGUMENTS...]
# Starts the lock server by hand on PORT (for a manual multi-instance run);
# it stops with the other servers.
qor_start_lock_test_server() {
  "$1/bin/qor_lock_server" --port "$2" "${@:3}" >"$1/servers/lock-server-$2.log" 2>&1 &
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
