#!/usr/bin/env bash
# Sets the record path of the storage server against the machine it runs on
# and against borg and restic on the same records, and the same writes over
# loopback TCP against in process.
#
#   bench/compare.sh [--dir DIR] [--mib N] [--remote-mib N] [--files N] [other qor_record_bench options]
#
# Builds the Release configuration when needed and runs, in this order:
#  - borg and restic on the very records qor_record_bench generates, written
#    as one file (for borg's fixed 64 KiB chunker) and as 64 KiB files (restic
#    cuts files below its minimum chunk size into one chunk each), timed by
#    wall clock;
#  - qor_record_bench (its table is printed as it is), which probes the file
#    system's write + fdatasync rate before its first configuration and after
#    each one;
#  - borg and restic once more;
#  - qor_remote_bench, 3 rounds each of 4 sessions x batches of 256 (with the
#    small deduped files: --files per client, 1 and 8 clients) and 8 sessions x
#    batches of 64, --remote-mib MiB per phase (1024, as the record bench's
#    phases: at 256 each of the 4 sessions makes 4 calls, too few to time);
# and prints the ratios the team tracks. Each ratio comes with its spread: a
# ratio to the file system is taken against the probes on either side of its
# configuration, its spread against the lowest and the highest probe of the
# run; a ratio to borg or restic against the mean of their two runs, its spread
# against each; a TCP ratio is the median of its rounds, its spread their
# lowest and highest.
#
# borgbackup and restic are installed from Debian when missing (sudo when not
# root); a tool that cannot be installed is skipped with a message.
# QOR_BUILD_JOBS limits the build's parallelism.
#
# Exits non-zero only when a run fails (a benchmark, or a backup that the tool
# itself reports as failed), never because a target is missed.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/backup-tools.sh

DIR=/var/tmp
MIB=1024
SEED=1
REMOTE_MIB=1024
FILES=40
args=()
while (($#)); do
  case "$1" in
    --dir) DIR="${2:-}" ;;
    --mib) MIB="${2:-}" ;;
    --seed) SEED="${2:-}" ;;
    --remote-mib)
      REMOTE_MIB="${2:?$1 needs a value}"
      shift 2
      continue
      ;;
    --files)
      FILES="${2:?$1 needs a value}"
      shift 2
      continue
      ;;
    --help | -h)
      sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
      exit 0
      ;;
    --results | --dump-blocks | --dump-as | --keep)
      echo "compare.sh: $1 is set by this script" >&2
      exit 2
      ;;
  esac
  args+=("$1")
  shift
done

./scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQOR_BUILD_TESTS=OFF -DQOR_BUILD_BENCH=ON \
  >/dev/null
cmake --build build/release --target qor_record_bench qor_remote_bench ${QOR_BUILD_JOBS:+-j "$QOR_BUILD_JOBS"}
BENCH=build/release/bin/qor_record_bench
REMOTE=build/release/bin/qor_remote_bench

mkdir -p "$DIR"
WORK=$(mktemp -d "$DIR/qor-compare-XXXXXX")
trap 'rm -rf "$WORK"' EXIT

failed=0

have_borg=0
have_restic=0
ensure_tool borg borgbackup && have_borg=1
ensure_tool restic restic && have_restic=1

BORG_RUNS=()
RESTIC_RUNS=()
RESTIC_NOTE=""
# One run of each tool on the dumped records.
run_tools() {
  if ((have_borg)); then
    run_borg
    BORG_RUNS+=("$BORG_MBPS")
  fi
  if ((have_restic)); then
    run_restic
    RESTIC_RUNS+=("$RESTIC_MBPS")
    rm -rf "$WORK/restic-repo" "$WORK/restic-cache"
  fi
}

if ((have_borg || have_restic)); then
  echo "== writing the benchmark's records for borg and restic" >&2
  "$BENCH" --mib "$MIB" --seed "$SEED" --dump-blocks "$WORK/blocks" --dump-as both
  LOGICAL=$(stat -c %s "$WORK/blocks/blocks.bin")
  run_tools
fi

echo "== qor_record_bench" >&2
if ! "$BENCH" "${args[@]}" --results "$WORK/results.txt"; then
  echo "compare.sh: qor_record_bench failed" >&2
  failed=1
fi
[[ -f "$WORK/results.txt" ]] || exit 1

if ((have_borg || have_restic)); then run_tools; fi
rm -rf "$WORK/blocks"

echo "== qor_remote_bench, 4 sessions x 256 and small deduped files" >&2
if ! "$REMOTE" --mib "$REMOTE_MIB" --sessions 4 --batch 256 --repeat 3 --files "$FILES" --file-clients 1,8 \
  --dir "$WORK" --results "$WORK/remote-4x256.txt" >"$WORK/remote-4x256.md"; then
  echo "compare.sh: qor_remote_bench (4 sessions) failed" >&2
  failed=1
fi
echo "== qor_remote_bench, 8 sessions x 64" >&2
if ! "$REMOTE" --mib "$REMOTE_MIB" --sessions 8 --batch 64 --repeat 3 --files 0 \
  --dir "$WORK" --results "$WORK/remote-8x64.txt" >"$WORK/remote-8x64.md"; then
  echo "compare.sh: qor_remote_bench (8 sessions) failed" >&2
  failed=1
fi
cat "$WORK/remote-4x256.md" "$WORK/remote-8x64.md" 2>/dev/null || true

# One figure of a results file ($2, the record benchmark's by default), or
# nothing when it was not measured.
result() { awk -v name="$1" '$1 == name { print $2 }' "${2:-$WORK/results.txt}" 2>/dev/null || true; }

LOGICAL=$(result logical_bytes)
WRITE=$(result write_mbps)
WRITE_MIN=$(result write_mbps_min)
WRITE_MAX=$(result write_mbps_max)
MD5=$(result md5_mbps_one_core)

# mean/min/max of the arguments; empty without any.
stat_of() {
  local what=$1
  shift
  (($#)) || return 0
  printf '%s\n' "$@" | awk -v what="$what" 'NF {
      n++; s += $1; if (n == 1 || $1 < lo) lo = $1; if (n == 1 || $1 > hi) hi = $1 }
    END { if (n) printf "%.2f", what == "mean" ? s / n : (what == "min" ? lo : hi) }'
}
BORG_MBPS=$(stat_of mean "${BORG_RUNS[@]}")
RESTIC_MBPS=$(stat_of mean "${RESTIC_RUNS[@]}")

# spread <low> <high>: "low–high", or "–" when either is missing.
spread() { awk -v a="$1" -v b="$2" 'BEGIN { if (a != "" && b != "") printf "%.2f–%.2f", a, b; else printf "–" }'; }
# Ratio of rate $1 to a reference measured several times, lowest $2 and
# highest $3: its spread.
spread_against() { spread "$(ratio "$1" "$3")" "$(ratio "$1" "$2")"; }

# row <label> <value> <spread> <operator> <target>
row() {
  local verdict="n/a" value=${2:-n/a}
  if [[ -n "$2" ]]; then
    verdict=$(awk -v v="$2" -v op="$4" -v t="$5" \
      'BEGIN { ok = (op == ">=") ? (v >= t) : (v <= t); print ok ? "met" : "missed" }')
  fi
  printf '| %s | %s | %s | %s %s | %s |\n' "$1" "$value" "$3" "$4" "$5" "$verdict"
}
# disk_row <label> <rate name> <configuration> <target>
disk_row() {
  local rate
  rate=$(result "$2.$3")
  row "$1" "$(ratio "$rate" "$(result "disk_mbps.$3")")" "$(spread_against "$rate" "$WRITE_MIN" "$WRITE_MAX")" ">=" "$4"
}
# tool_row <label> <rate> <runs...>
tool_row() {
  local label=$1 rate=$2
  shift 2
  row "$label" "$(ratio "$rate" "$(stat_of mean "$@")")" \
    "$(spread_against "$rate" "$(stat_of min "$@")" "$(stat_of max "$@")")" ">=" "$TOOL_TARGET"
}
# remote_row <label> <results file> <name> <target>
remote_row() {
  local file="$WORK/$2.txt"
  local value
  value=$(awk -v v="$(result "$3" "$file")" 'BEGIN { if (v != "") printf "%.2f", v }')
  row "$1" "$value" "$(spread "$(result "$3_min" "$file")" "$(result "$3_max" "$file")")" ">=" "$4"
}

echo
echo "## Ratios tracked (batches of 64 records unless named)"
echo
echo "| ratio | measured | spread | target | |"
echo "|---|---:|---:|---:|---|"
disk_row "1. ingest, keys precomputed, 1 session ÷ FS write+fdatasync" ingest_mbps s1.b64 1.4
disk_row "1. ingest, keys precomputed, 8 sessions ÷ FS write+fdatasync" ingest_mbps s8.b64 1.7
MD5_RATE=$(result ingest_md5_mbps.s8.b64)
TOOL_TARGET=2.5 tool_row "2. ingest, MD5 in 8 session threads ÷ borg" "$MD5_RATE" "${BORG_RUNS[@]}"
TOOL_TARGET=4 tool_row "2. ingest, MD5 in 8 session threads ÷ restic" "$MD5_RATE" "${RESTIC_RUNS[@]}"
disk_row "3. re-ingest, keys precomputed, 1 session ÷ FS write+fdatasync" reingest_mbps s1.b64 6
row "3. re-ingest, 8 sessions ÷ 1 session" \
  "$(ratio "$(result reingest_mbps.s8.b64)" "$(result reingest_mbps.s1.b64)")" "–" ">=" 1
disk_row "4. read-back, 8 sessions ÷ FS write+fdatasync" read_mbps s8.b64 3
row "4. peak RSS reading ÷ peak RSS ingesting, 8 sessions" \
  "$(ratio "$(result read_peak_rss_bytes.s8.b64)" "$(result ingest_peak_rss_bytes.s8.b64)")" "–" "<=" 1
remote_row "5. loopback TCP ÷ in process, 50% duplicates, 4 sessions × 256" remote-4x256 duplicate_tcp_ratio 0.8
remote_row "5. loopback TCP ÷ in process, 50% duplicates, 8 sessions × 64" remote-8x64 duplicate_tcp_ratio 0.8
remote_row "6. deduped small files over loopback, 1 client (files/s)" remote-4x256 small_files_tcp_fps.c1 500
remote_row "6. deduped small files over loopback, 8 clients at once (files/s)" remote-4x256 small_files_tcp_fps.c8 2000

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
for config in 4x256 8x64; do
  file="$WORK/remote-$config.txt"
  echo "| WriteRawRecords ${config/x/ sessions × }, in process / loopback TCP: unique |" \
    "$(result unique_inprocess_mbps "$file") / $(result unique_tcp_mbps "$file") |"
  echo "| WriteRawRecords ${config/x/ sessions × }, in process / loopback TCP: 50% duplicates |" \
    "$(result duplicate_inprocess_mbps "$file") / $(result duplicate_tcp_mbps "$file") |"
done
echo "| small deduped files, files/s, in process / loopback TCP: 1 client |" \
  "$(result small_files_inprocess_fps.c1 "$WORK/remote-4x256.txt") / $(result small_files_tcp_fps.c1 "$WORK/remote-4x256.txt") |"
echo "| small deduped files, files/s, in process / loopback TCP: 8 clients |" \
  "$(result small_files_inprocess_fps.c8 "$WORK/remote-4x256.txt") / $(result small_files_tcp_fps.c8 "$WORK/remote-4x256.txt") |"
if ((have_borg)); then
  echo "| borg 1 file, fixed 64 KiB chunks, no encryption, no compression (runs before and after) |" \
    "${BORG_RUNS[*]:-failed} |"
else
  echo "| borg | skipped (not installed) |"
fi
if ((have_restic)); then
  echo "| restic 64 KiB files, encrypted, $RESTIC_NOTE (runs before and after) | ${RESTIC_RUNS[*]:-failed} |"
else
  echo "| restic | skipped (not installed) |"
fi
echo
echo "Machine limits: FS sequential write + fdatasync median $WRITE MB/s, $WRITE_MIN to $WRITE_MAX over the run" \
  "($(result file_system) under $DIR); MD5 on one core $MD5 MB/s; $(result usable_threads) usable of" \
  "$(result hardware_threads) hardware threads; load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)."
echo "Logical data: $MIB MiB of 64 KiB records, half of them duplicates, the same bytes for every tool;" \
  "borg and restic read them from files written just before (likely from the page cache)."
echo "restic always encrypts (AES-256 with a fixed test password here); it has no unencrypted mode."
echo "Small deduped files: $FILES files per client, one 4 KiB block of 3,000 bytes each, created, written and" \
  "closed, each durable at its close."
echo "n/a: the configuration was not part of this run (see --sessions and --batches)."

exit "$failed"
