#!/usr/bin/env bash
# Ingests the same 64 KiB blocks (half of them repeats, fixed seed) through the
# core client into a Release qor_server on loopback, with borg and with
# restic, and prints their rates and the ratios the team tracks.
#
#   bench/core_client_compare.sh [--dir DIR] [--mib N] [--seed S] [--batch N] [--connections N]
#
# DIR (default /var/tmp) holds every repository and the blocks, so all of
# them sit on one file system; each backup goes into an empty repository.
#  (a) qor_core_backup through qor_core_client's exports, slot 11 batch after
#      batch, compression "caNone", no crypto context; then restored by id
#      through slot 13 and compared with the blocks;
#  (b) borg create --chunker-params fixed,65536 --compression none of the
#      blocks as one file, into a repository made with borg init -e none;
#  (c) restic backup --compression off of the blocks as 64 KiB files.
# Each is timed by wall clock; rates are MB/s (10^6 bytes) of the blocks.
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
CONNECTIONS=2
while (($#)); do
  case "$1" in
    --dir) DIR=${2:?$1 needs a value} ;;
    --mib) MIB=${2:?$1 needs a value} ;;
    --seed) SEED=${2:?$1 needs a value} ;;
    --batch) BATCH=${2:?$1 needs a value} ;;
    --connections) CONNECTIONS=${2:?$1 needs a value} ;;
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

./scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQOR_BUILD_TESTS=OFF -DQOR_BUILD_BENCH=ON \
  >/dev/null
cmake --build build/release --target qor_server qor_core_backup ${QOR_BUILD_JOBS:+-j "$QOR_BUILD_JOBS"}
SERVER=$PWD/build/release/bin/qor_server
BACKUP=$PWD/build/release/bin/qor_core_backup

mkdir -p "$DIR"
WORK=$(mktemp -d "$DIR/qor-core-compare-XXXXXX")
SERVER_PID=""
cleanup() {
  if [[ -n "$SERVER_PID" ]]; then
    kill "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

failed=0

echo "== generating $MIB MiB of 64 KiB blocks, half of them repeats (seed $SEED)" >&2
mkdir -p "$WORK/blocks"
"$BACKUP" generate --out "$WORK/blocks/blocks.bin" --mib "$MIB" --seed "$SEED" >"$WORK/generated.txt"
LOGICAL=$(stat -c %s "$WORK/blocks/blocks.bin")
DISTINCT=$(awk '$1 == "distinct_blocks" { print $2 }' "$WORK/generated.txt")

# (a) qor_server on loopback, its data directory in $WORK.
QOR_MBPS=""
QOR_SECONDS=""
RESTORE_MBPS=""
PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$WORK/qor"
(cd "$WORK/qor" && exec "$SERVER" --listen "127.0.0.1:$PORT" >server.out 2>server.err) &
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
export QOR_COMPRESSION_ALGORITHM=caNone
client=(--connect "127.0.0.1:$PORT" --batch "$BATCH" --connections "$CONNECTIONS")
echo "== qor_core_backup backup (batches of $BATCH blocks)" >&2
sync -f "$WORK"
start=$(now)
if "$BACKUP" backup "${client[@]}" --in "$WORK/blocks/blocks.bin" --ids "$WORK/ids.bin" >"$WORK/backup.txt"; then
  QOR_SECONDS=$(seconds_since "$start")
  QOR_MBPS=$(rate "$QOR_SECONDS")
  echo "== qor_core_backup restore" >&2
  start=$(now)
  if "$BACKUP" restore "${client[@]}" --ids "$WORK/ids.bin" --out "$WORK/restored.bin" >"$WORK/restore.txt"; then
    RESTORE_MBPS=$(rate "$(seconds_since "$start")")
    if ! cmp -s "$WORK/blocks/blocks.bin" "$WORK/restored.bin"; then
      echo "core_client_compare.sh: the restored blocks differ from the backed-up ones" >&2
      failed=1
    fi
  else
    echo "core_client_compare.sh: the restore failed" >&2
    failed=1
  fi
  rm -f "$WORK/restored.bin"
else
  echo "core_client_compare.sh: the backup through the core client failed" >&2
  failed=1
fi
QOR_STORED=$(du -sb "$WORK/qor/qor-data" 2>/dev/null | cut -f1)
kill "$SERVER_PID" 2>/dev/null || true
wait "$SERVER_PID" 2>/dev/null || true
SERVER_PID=""
rm -rf "$WORK/qor"

BORG_MBPS=""
BORG_SECONDS=""
have_borg=0
if ensure_tool borg borgbackup; then have_borg=1; fi
if ((have_borg)); then run_borg; fi

RESTIC_MBPS=""
RESTIC_SECONDS=""
RESTIC_NOTE=""
have_restic=0
if ensure_tool restic restic; then have_restic=1; fi
if ((have_restic)); then
  # restic cuts a file below its minimum chunk size into one chunk, so the
  # blocks go in as files of their own.
  mkdir -p "$WORK/blocks/files"
  (cd "$WORK/blocks/files" && split -b 65536 -a 6 -d ../blocks.bin b)
  rm -f "$WORK/blocks/blocks.bin"
  run_restic
fi

# row <label> <value> <target>
row() {
  local verdict="n/a" value=${2:-n/a}
  if [[ -n "$2" ]]; then
    verdict=$(awk -v v="$2" -v t="$3" 'BEGIN { print (v >= t) ? "met" : "missed" }')
  fi
  printf '| %s | %s | >= %s | %s |\n' "$1" "$value" "$3" "$verdict"
}

echo
echo "## Core client ingest: $((LOGICAL / 1048576)) MiB of 64 KiB blocks, $DISTINCT distinct (seed $SEED)"
echo
echo "| ratio | measured | target | |"
echo "|---|---:|---:|---|"
row "core client ÷ borg" "$(ratio "$QOR_MBPS" "$BORG_MBPS")" 2.5
row "core client ÷ restic" "$(ratio "$QOR_MBPS" "$RESTIC_MBPS")" 4
echo
echo "| rate (MB/s of the blocks) | value |"
echo "|---|---:|"
echo "| core client to qor_server on loopback, batches of $BATCH, $CONNECTIONS connections | ${QOR_MBPS:-failed}" \
  "(${QOR_SECONDS:-?} s; $(awk '$1 == "backup_mbps" { print $2 }' "$WORK/backup.txt" 2>/dev/null) in the write calls) |"
echo "| core client restore by id | ${RESTORE_MBPS:-failed} |"
echo "| (qor_server data directory after the backup) | $(awk -v b="${QOR_STORED:-}" \
  'BEGIN { if (b != "") printf "%.0f MiB", b / 1048576 }') |"
if ((have_borg)); then
  echo "| borg 1 file, fixed 64 KiB chunks, no encryption, no compression | ${BORG_MBPS:-failed} (${BORG_SECONDS:-?} s) |"
else
  echo "| borg | skipped (not installed) |"
fi
if ((have_restic)); then
  echo "| restic 64 KiB files, $RESTIC_NOTE | ${RESTIC_MBPS:-failed} (${RESTIC_SECONDS:-?} s) |"
else
  echo "| restic | skipped (not installed) |"
fi
exit "$failed"
