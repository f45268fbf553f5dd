#!/usr/bin/env bash
# Sets the record path of the storage server against the machine it runs on
# and against borg and restic on the same records.
#
#   bench/compare.sh [--dir DIR] [--mib N] [other qor_record_bench options]
#
# Builds the Release configuration when needed, runs qor_record_bench (its
# table is printed as it is), has it write the very records it generated as
# one file (for borg's fixed 64 KiB chunker) and as 64 KiB files (restic cuts
# files below its minimum chunk size into one chunk each), backs them up with
# borg and restic, timed by wall clock, and prints the ratios the team tracks.
#
# borgbackup and restic are installed from Debian when missing (sudo when not
# root); a tool that cannot be installed is skipped with a message.
# QOR_BUILD_JOBS limits the build's parallelism.
#
# Exits non-zero only when a run fails (the benchmark, or a backup that the
# tool itself reports as failed), never because a target is missed.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/backup-tools.sh

DIR=/var/tmp
MIB=1024
SEED=1
args=("$@")
for ((i = 0; i < ${#args[@]}; ++i)); do
  case "${args[i]}" in
    --dir) DIR="${args[i + 1]:-}" ;;
    --mib) MIB="${args[i + 1]:-}" ;;
    --seed) SEED="${args[i + 1]:-}" ;;
    --help | -h)
      sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
      exit 0
      ;;
    --results | --dump-blocks | --dump-as | --keep)
      echo "compare.sh: ${args[i]} is set by this script" >&2
      exit 2
      ;;
  esac
done

./scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQOR_BUILD_TESTS=OFF -DQOR_BUILD_BENCH=ON \
  >/dev/null
cmake --build build/release --target qor_record_bench ${QOR_BUILD_JOBS:+-j "$QOR_BUILD_JOBS"}
BENCH=build/release/bin/qor_record_bench

mkdir -p "$DIR"
WORK=$(mktemp -d "$DIR/qor-compare-XXXXXX")
trap 'rm -rf "$WORK"' EXIT

failed=0

echo "== qor_record_bench" >&2
if ! "$BENCH" "${args[@]}" --results "$WORK/results.txt"; then
  echo "compare.sh: qor_record_bench failed" >&2
  failed=1
fi
[[ -f "$WORK/results.txt" ]] || exit 1

# One figure of the benchmark's results, or nothing when it was not measured.
result() { awk -v name="$1" '$1 == name { print $2 }' "$WORK/results.txt"; }

LOGICAL=$(result logical_bytes)

BORG_MBPS=""
BORG_SECONDS=""
RESTIC_MBPS=""
RESTIC_SECONDS=""
have_borg=0
have_restic=0
ensure_tool borg borgbackup && have_borg=1
ensure_tool restic restic && have_restic=1

if ((have_borg || have_restic)); then
  echo "== writing the benchmark's records for borg and restic" >&2
  "$BENCH" --mib "$MIB" --seed "$SEED" --dump-blocks "$WORK/blocks" --dump-as both
fi

if ((have_borg)); then
  run_borg
  rm -f "$WORK/blocks/blocks.bin"
fi

RESTIC_NOTE=""
if ((have_restic)); then run_restic; fi

WRITE=$(result write_mbps)
MD5=$(result md5_mbps_one_core)

# row <label> <value> <operator> <target>
row() {
  local verdict="n/a" value=${2:-n/a}
  if [[ -n "$2" ]]; then
    verdict=$(awk -v v="$2" -v op="$3" -v t="$4" \
      'BEGIN { ok = (op == ">=") ? (v >= t) : (v <= t); print ok ? "met" : "missed" }')
  fi
  printf '| %s | %s | %s %s | %s |\n' "$1" "$value" "$3" "$4" "$verdict"
}

echo
echo "## Ratios tracked (batches of 64 records)"
echo
echo "| ratio | measured | target | |"
echo "|---|---:|---:|---|"
row "1. ingest, keys precomputed, 1 session ÷ FS write+fdatasync" \
  "$(ratio "$(result ingest_mbps.s1.b64)" "$WRITE")" ">=" 1.4
row "1. ingest, keys precomputed, 8 sessions ÷ FS write+fdatasync" \
  "$(ratio "$(result ingest_mbps.s8.b64)" "$WRITE")" ">=" 1.7
row "2. ingest, MD5 in 8 session threads ÷ borg" "$(ratio "$(result ingest_md5_mbps.s8.b64)" "$BORG_MBPS")" ">=" 2.5
row "2. ingest, MD5 in 8 session threads ÷ restic" \
  "$(ratio "$(result ingest_md5_mbps.s8.b64)" "$RESTIC_MBPS")" ">=" 4
row "3. re-ingest, keys precomputed, 1 session ÷ FS write+fdatasync" \
  "$(ratio "$(result reingest_mbps.s1.b64)" "$WRITE")" ">=" 6
row "3. re-ingest, 8 sessions ÷ 1 session" \
  "$(ratio "$(result reingest_mbps.s8.b64)" "$(result reingest_mbps.s1.b64)")" ">=" 1
row "4. read-back, 8 sessions ÷ FS write+fdatasync" "$(ratio "$(result read_mbps.s8.b64)" "$WRITE")" ">=" 3
row "4. peak RSS reading ÷ peak RSS ingesting, 8 sessions" \
  "$(ratio "$(result read_peak_rss_bytes.s8.b64)" "$(result ingest_peak_rss_bytes.s8.b64)")" "<=" 1

echo
echo "| rate (MB/s, logical) | value |"
echo "|---|---:|"
echo "| ingest, 1 / 8 sessions | $(result ingest_mbps.s1.b64) / $(result ingest_mbps.s8.b64) |"
echo "| ingest with MD5, 8 sessions | $(result ingest_md5_mbps.s8.b64) |"
echo "| re-ingest, 1 / 8 sessions | $(result reingest_mbps.s1.b64) / $(result reingest_mbps.s8.b64) |"
echo "| read-back, 8 sessions | $(result read_mbps.s8.b64) |"
mib() { awk -v b="$1" 'BEGIN { if (b != "") printf "%.0f", b / 1048576 }'; }
echo "| (peak RSS MiB, 8 sessions: ingest / read; at their start: $(mib "$(result ingest_start_rss_bytes.s8.b64)")" \
  "/ $(mib "$(result read_start_rss_bytes.s8.b64)")) | $(mib "$(result ingest_peak_rss_bytes.s8.b64)") /" \
  "$(mib "$(result read_peak_rss_bytes.s8.b64)") |"
if ((have_borg)); then
  echo "| borg 1 file, fixed 64 KiB chunks, no encryption, no compression | ${BORG_MBPS:-failed} (${BORG_SECONDS:-?} s) |"
else
  echo "| borg | skipped (not installed) |"
fi
if ((have_restic)); then
  echo "| restic 64 KiB files, encrypted, $RESTIC_NOTE | ${RESTIC_MBPS:-failed} (${RESTIC_SECONDS:-?} s) |"
else
  echo "| restic | skipped (not installed) |"
fi
echo
echo "Machine limits: FS sequential write + fdatasync $WRITE MB/s ($(result file_system) under $DIR);" \
  "MD5 on one core $MD5 MB/s; $(result usable_threads) usable of $(result hardware_threads) hardware threads."
echo "Logical data: $MIB MiB of 64 KiB records, half of them duplicates, the same bytes for every tool;" \
  "borg and restic read them from files written just before (likely from the page cache)."
echo "restic always encrypts (AES-256 with a fixed test password here); it has no unencrypted mode."
echo "n/a: the configuration was not part of this run (see --sessions and --batches)."

exit "$failed"
