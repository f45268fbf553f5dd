#!/usr/bin/env bash
# Installs what is missing, builds every test with AddressSanitizer and UBSan
# and runs every test through CTest. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"

./scripts/install-deps.sh

BUILD_DIR=build/test
# The record benchmark is built too: CTest runs it once on 32 MiB
# (RecordBenchSmoke) as a smoke test, without timing asserted.
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQOR_SANITIZE=ON -DQOR_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD_DIR"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# Thread-local storage is not scanned for pointers: LeakSanitizer's walk of
# the dynamic TLS blocks that the cloud plug-in's TLS and HTTP libraries
# leave crashes its tracer at exit when many threads run. Memory reachable
# only from thread-local storage is then reported as leaked; the system
# libraries' own per-thread allocations are listed in the suppressions.
export LSAN_OPTIONS="${LSAN_OPTIONS:-use_tls=0:suppressions=$PWD/scripts/lsan-suppressions.txt}"

# The hook for servers that tests talk to, started here and stopped by their
# process ids. The Redis tests start their own redis-server instances (through
# scripts/redis-test-server.sh); the hook only checks that redis-server is there.
source ./scripts/test-servers.sh
trap qor_stop_test_servers EXIT
qor_start_test_servers "$BUILD_DIR"

ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)" "$@"
