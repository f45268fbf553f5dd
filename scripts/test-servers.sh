# Sourced by test.sh: starts and stops the servers tests need, on 127.0.0.1,
# tracking them by process id. Nothing is needed: the end-to-end tests start
# their own qor_server processes on free ports of 127.0.0.1
# (tests/e2e/HostProcess.h), so parallel tests never share one.

QOR_TEST_SERVER_PIDS=()

qor_start_test_servers() {
  local build_dir="$1"
  mkdir -p "$build_dir/servers"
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
