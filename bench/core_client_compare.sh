#!/usr/bin/env bash
# Ingests the same 64 KiB blocks (half of them repeats, fixed seed) through the
# core client into a Release qor_server on loopback, with borg and with
# restic, and prints their rates and the ratios the team tracks.
#
#   bench/core_client_compare.sh [--dir DIR] [--mib N] [--seed S] [--batch N] [--in-flight N]
#                                [--connections N] [--rounds N]
#
# DIR (default /var/tmp) holds every repository and the blocks, so all of
# them sit on one file system; each backup goes into an empty repository.
# Every round (3 by default) runs, in turn:
#  (d) the file system's write + fdatasync rate: the blocks copied with
#      dd conv=fdatasync;
#  (a) qor_core_backup through qor_core_client's exports, slot 11 with
#      --in-flight batches of --batch blocks posted at once (8 of 64) over
#      --connections sockets (as many as batches in flight, so that no
#      batch's exchange with the server waits for another batch's socket),
#      compression "caNone", no crypto context, to a fresh server, ending
#      with qor_flush, which makes the records durable (borg and restic sync
#      theirs too); in the first round also restored by id through slot 13
#      and compared with the blocks;
#  (b) borg create --chunker-params fixed,65536 --compression none of the
#      blocks as one file, into a repository made with borg init -e none;
#  (c) restic backup --compression off of the blocks as 64 KiB files.
# Each is timed by wall clock; rates are MB/s (10^6 bytes) of the blocks. A
# ratio is taken per round, between runs that ran side by side, and reported
# as the median of the rounds with the lowest and highest.
#
# Builds the Release configuration when needed (QOR_BUILD_JOBS limits its
# parallelism). borgbackup and restic are installed from Debian when missing
# (sudo when not root); a tool that cannot be installed is skipped with a
# message.
#
# Exits non-zero only when a run fails (a backup a tool reports as failed, or
# a restore that differs), never because a target is missed.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/backup-tools.sh

DIR=/var/tmp
MIB=1024
SEED=1
BATCH=64
IN_FLIGHT=8
CONNECTIONS=""
ROUNDS=3
while (($#)); do
  case "$1" in
    --dir) DIR=${2:?$1 needs a value} ;;
    --mib) MIB=${2:?$1 needs a value} ;;
    --seed) SEED=${2:?$1 needs a value} ;;
    --batch) BATCH=${2:?$1 needs a value} ;;
    --in-flight) IN_FLIGHT=${2:?$1 needs a value} ;;
    --connections) CONNECTIONS=${2:?$1 needs a value} ;;
    --rounds) ROUNDS=${2:?$1 needs a value} ;;
    --help | -h)
      sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
      exit 0
      ;;
    *)
      echo "core_client_compare.sh: unknown argument $1 (see --help)" >&2
      exit 2
      ;;
  esac
  shift 2
done

CONNECTIONS=${CONNECTIONS:-$IN_FLIGHT}

./scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQOR_BUILD_TESTS=OFF -DQOR_BUILD_BENCH=ON \
  >/dev/null
cmake --build build/release --target qor_server qor_core_backup ${QOR_BUILD_JOBS:+-j "$QOR_BUILD_JOBS"}
SERVER=$PWD/build/release/bin/qor_server
BACKUP=$PWD/build/release/bin/qor_core_backup

mkdir -p "$DIR"
WORK=$(mktemp -d "$DIR/qor-core-compare-XXXXXX")
SERVER_PID=""
stop_server() {
  if [[ -n "$SERVER_PID" ]]; then
    kill "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
  fi
  SERVER_PID=""
}
cleanup() {
  stop_server
  rm -rf "$WORK"
}
trap cleanup EXIT

failed=0

echo "== generating $MIB MiB of 64 KiB blocks, half of them repeats (seed $SEED)" >&2
mkdir -p "$WORK/blocks"
"$BACKUP" generate --out "$WORK/blocks/blocks.bin" --mib "$MIB" --seed "$SEED" >"$WORK/generated.txt"
LOGICAL=$(stat -c %s "$WORK/blocks/blocks.bin")
DISTINCT=$(awk '$1 == "distinct_blocks" { print $2 }' "$WORK/generated.txt")

have_borg=0
if ensure_tool borg borgbackup; then have_borg=1; fi
have_restic=0
RESTIC_NOTE=""
if ensure_tool restic restic; then
  have_restic=1
  # restic cuts a file below its minimum chunk size into one chunk, so the
  # blocks go in as files of their own.
  mkdir -p "$WORK/blocks/files"
  (cd "$WORK/blocks/files" && split -b 65536 -a 6 -d ../blocks.bin b)
fi

# The blocks copied and made durable: the file system's rate of the moment.
run_disk_probe() {
  DISK_MBPS=""
  sync -f "$WORK"
  local start
  clock_start
  start=$CLOCK_START
  if dd if="$WORK/blocks/blocks.bin" of="$WORK/disk-probe.bin" bs=1M conv=fdatasync status=none; then
    seconds_since "$start"
    DISK_MBPS=$(rate "$ELAPSED")
  fi
  rm -f "$WORK/disk-probe.bin"
}

# (a) qor_server on loopback, its data directory in $WORK/qor; with $1 = 1
# the backup is restored and compared too.
QOR_STORED=""
RESTORE_MBPS=""
run_qor() {
  QOR_MBPS=""
  QOR_SECONDS=""
  QOR_INSIDE=""
  local port
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  rm -rf "$WORK/qor"
  mkdir -p "$WORK/qor"
  (cd "$WORK/qor" && exec "$SERVER" --listen "127.0.0.1:$port" >server.out 2>server.err) &
  SERVER_PID=$!
  for _ in $(seq 1 600); do
    grep -q "Storage server started" "$WORK/qor/server.out" 2>/dev/null && break
    kill -0 "$SERVER_PID" 2>/dev/null || break
    sleep 0.1
  done
  if ! grep -q "Storage server started" "$WORK/qor/server.out" 2>/dev/null; then
    echo "core_client_compare.sh: qor_server did not start:" >&2
    cat "$WORK/qor/server.err" >&2
    exit 1
  fi
  local client=(--connect "127.0.0.1:$port" --batch "$BATCH" --in-flight "$IN_FLIGHT" --connections "$CONNECTIONS")
  echo "== qor_core_backup backup ($IN_FLIGHT batches of $BATCH blocks in flight)" >&2
  sync -f "$WORK"
  local start
  clock_start
  start=$CLOCK_START
  if QOR_COMPRESSION_ALGORITHM=caNone "$BACKUP" backup "${client[@]}" --in "$WORK/blocks/blocks.bin" \
    --ids "$WORK/ids.bin" >"$WORK/backup.txt"; then
    seconds_since "$start"
    QOR_SECONDS=$ELAPSED
    QOR_MBPS=$(rate "$QOR_SECONDS")
    QOR_INSIDE=$(awk '$1 == "backup_mbps" { print $2 }' "$WORK/backup.txt")
    if [[ "$1" == 1 ]]; then
      echo "== qor_core_backup restore" >&2
      clock_start
      start=$CLOCK_START
      if QOR_COMPRESSION_ALGORITHM=caNone "$BACKUP" restore "${client[@]}" --ids "$WORK/ids.bin" \
        --out "$WORK/restored.bin" >"$WORK/restore.txt"; then
        seconds_since "$start"
        RESTORE_MBPS=$(rate "$ELAPSED")
        if ! cmp -s "$WORK/blocks/blocks.bin" "$WORK/restored.bin"; then
          echo "core_client_compare.sh: the restored blocks differ from the backed-up ones" >&2
          failed=1
        fi
      else
        echo "core_client_compare.sh: the restore failed" >&2
        failed=1
      fi
      rm -f "$WORK/restored.bin"
    fi
  else
    echo "core_client_compare.sh: the backup through the core client failed" >&2
    failed=1
  fi
  QOR_STORED=$(du -sb "$WORK/qor/qor-data" 2>/dev/null | cut -f1)
  stop_server
  rm -rf "$WORK/qor"
}

DISK_RUNS=()
QOR_RUNS=()
QOR_ROWS=()
BORG_RUNS=()
RESTIC_RUNS=()
BORG_RATIOS=()
RESTIC_RATIOS=()
DISK_RATIOS=()
LOADS=()
for ((round = 1; round <= ROUNDS; ++round)); do
  echo "== round $round of $ROUNDS" >&2
  LOADS+=("$(cut -d' ' -f1 /proc/loadavg)")
  run_disk_probe
  DISK_RUNS+=("${DISK_MBPS:-failed}")
  run_qor "$round"
  QOR_RUNS+=("${QOR_MBPS:-failed}")
  QOR_ROWS+=("${QOR_MBPS:-failed} (${QOR_SECONDS:-?} s; ${QOR_INSIDE:-?} from the first read to the flush that makes it durable)")
  DISK_RATIOS+=("$(ratio "$QOR_MBPS" "$DISK_MBPS")")
  if ((have_borg)); then
    run_borg
    BORG_RUNS+=("${BORG_MBPS:-failed}")
    BORG_RATIOS+=("$(ratio "$QOR_MBPS" "$BORG_MBPS")")
  fi
  if ((have_restic)); then
    run_restic
    RESTIC_RUNS+=("${RESTIC_MBPS:-failed}")
    RESTIC_RATIOS+=("$(ratio "$QOR_MBPS" "$RESTIC_MBPS")")
    rm -rf "$WORK/restic-repo" "$WORK/restic-cache"
  fi
done

# median_spread <values...>: "median (lowest–highest)" of the numbers given,
# empty when there is none.
median_spread() {
  printf '%s\n' "$@" | awk '$1 ~ /^[0-9.]+$/ { v[n++] = $1 }
    END {
      if (!n) exit
      for (i = 0; i < n; i++) for (j = i + 1; j < n; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
      m = n % 2 ? v[(n - 1) / 2] : (v[n / 2 - 1] + v[n / 2]) / 2
      printf "%.2f (%.2f–%.2f)", m, v[0], v[n - 1]
    }'
}

# row <label> <target> <values...>
row() {
  local label=$1 target=$2
  shift 2
  local measured verdict="n/a"
  measured=$(median_spread "$@")
  if [[ -n "$measured" ]]; then
    verdict=$(awk -v v="${measured%% *}" -v t="$target" 'BEGIN { print (v >= t) ? "met" : "missed" }')
  fi
  printf '| %s | %s | >= %s | %s |\n' "$label" "${measured:-n/a}" "$target" "$verdict"
}

echo
echo "## Core client ingest: $((LOGICAL / 1048576)) MiB of 64 KiB blocks, $DISTINCT distinct (seed $SEED)"
echo
echo "| ratio | median of $ROUNDS rounds (lowest–highest) | target | |"
echo "|---|---:|---:|---|"
row "core client ÷ borg" 2.5 "${BORG_RATIOS[@]}"
row "core client ÷ restic" 4 "${RESTIC_RATIOS[@]}"
echo "| core client ÷ FS write+fdatasync | $(median_spread "${DISK_RATIOS[@]}") | | |"
echo
echo "| rate (MB/s of the blocks), round by round | value |"
echo "|---|---:|"
for ((i = 0; i < ${#QOR_ROWS[@]}; ++i)); do
  echo "| round $((i + 1)), load average ${LOADS[i]}: core client to qor_server on loopback, $IN_FLIGHT batches" \
    "of $BATCH in flight, $CONNECTIONS connections | ${QOR_ROWS[i]} |"
done
echo "| core client restore by id (round 1) | ${RESTORE_MBPS:-failed} |"
echo "| (qor_server data directory after the last backup) | $(awk -v b="${QOR_STORED:-}" \
  'BEGIN { if (b != "") printf "%.0f MiB", b / 1048576 }') |"
echo "| FS write + fdatasync of the blocks (dd), per round | ${DISK_RUNS[*]} |"
if ((have_borg)); then
  echo "| borg 1 file, fixed 64 KiB chunks, no encryption, no compression, per round | ${BORG_RUNS[*]} |"
else
  echo "| borg | skipped (not installed) |"
fi
if ((have_restic)); then
  echo "| restic 64 KiB files, $RESTIC_NOTE, per round | ${RESTIC_RUNS[*]} |"
else
  echo "| restic | skipped (not installed) |"
fi
echo
echo "Load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) hardware threads."
exit "$failed"
