# Sourced by the comparison scripts in bench/: timing, rates, and borg and
# restic runs over the same 64 KiB blocks.
#
# The caller sets WORK (its scratch directory, holding blocks/) and LOGICAL
# (bytes of the blocks) before a run, and `failed` (0) beforehand; a backup
# that its tool reports as failed sets failed=1. Messages name the caller.

BENCH_SCRIPT=${0##*/}

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo -n"; fi
apt_updated=0
# Makes sure command $1 exists, installing Debian package $2 when it does not.
ensure_tool() {
  local command=$1 package=$2
  command -v "$command" >/dev/null 2>&1 && return 0
  if [[ -n "$SUDO" ]] && ! command -v sudo >/dev/null 2>&1; then
    echo "$BENCH_SCRIPT: $command is missing and there is no sudo to install $package: skipping it" >&2
    return 1
  fi
  echo "installing $package" >&2
  export DEBIAN_FRONTEND=noninteractive
  if ((apt_updated == 0)); then
    $SUDO apt-get update -q >/dev/null 2>&1 || true
    apt_updated=1
  fi
  if ! $SUDO apt-get install -y -q --no-install-recommends "$package" >/dev/null 2>&1 ||
    ! command -v "$command" >/dev/null 2>&1; then
    echo "$BENCH_SCRIPT: $package could not be installed: skipping $command" >&2
    return 1
  fi
}

# The clock is read by bash itself, in no subshell: starting `date` (or even
# forking a subshell) for each reading took 25-45 ms on a busy machine,
# counted against every run and so most against the shortest. Seconds keep
# milliseconds, so that the rate of a run under a second is not off by up to
# 1% from rounding. clock_start sets CLOCK_START; seconds_since START sets
# ELAPSED to the seconds since START.
clock_start() { CLOCK_START=${EPOCHREALTIME/,/.}; }
seconds_since() {
  local end=${EPOCHREALTIME/,/.}
  ELAPSED=$(awk -v a="$1" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
}
# MB/s (10^6 bytes per second) of the blocks over seconds $1.
rate() { awk -v b="$LOGICAL" -v s="$1" 'BEGIN { if (s > 0) printf "%.1f", b / 1e6 / s }'; }
# ratio <numerator> <denominator>: empty when either is missing.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a != "" && b != "" && b > 0) printf "%.2f", a / b }'; }

# borg create --chunker-params fixed,65536 --compression none of
# $WORK/blocks/blocks.bin into a fresh unencrypted repository, timed by wall
# clock: sets BORG_SECONDS and BORG_MBPS. The repository goes afterwards.
run_borg() {
  BORG_SECONDS=""
  BORG_MBPS=""
  echo "== borg create --chunker-params fixed,65536 --compression none" >&2
  export BORG_BASE_DIR="$WORK/borg-home"
  export BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=yes
  export BORG_RELOCATED_REPO_ACCESS_IS_OK=yes
  borg init -e none "$WORK/borg-repo"
  sync -f "$WORK"
  local start
  clock_start
  start=$CLOCK_START
  if (cd "$WORK/blocks" && borg create --chunker-params fixed,65536 --compression none "$WORK/borg-repo::bench" \
    blocks.bin); then
    seconds_since "$start"
    BORG_SECONDS=$ELAPSED
    BORG_MBPS=$(rate "$BORG_SECONDS")
  else
    echo "$BENCH_SCRIPT: borg create failed" >&2
    failed=1
  fi
  rm -rf "$WORK/borg-repo" "$WORK/borg-home"
}

# restic backup of the 64 KiB files in $WORK/blocks/files into a fresh
# repository, with compression off where this restic has it, timed by wall
# clock: sets RESTIC_SECONDS, RESTIC_MBPS and RESTIC_NOTE (what became of
# compression).
run_restic() {
  RESTIC_SECONDS=""
  RESTIC_MBPS=""
  echo "== restic backup (64 KiB files)" >&2
  export RESTIC_PASSWORD=qor-bench-fixed-test-password
  export RESTIC_CACHE_DIR="$WORK/restic-cache"
  local compression=()
  if restic --help 2>/dev/null | grep -q -- "--compression"; then
    compression=(--compression off)
    RESTIC_NOTE="compression off"
  else
    RESTIC_NOTE="this restic has no compression"
  fi
  restic init --repo "$WORK/restic-repo" -q
  sync -f "$WORK"
  local start
  clock_start
  start=$CLOCK_START
  if (cd "$WORK/blocks" && restic --repo "$WORK/restic-repo" "${compression[@]}" backup -q files); then
    seconds_since "$start"
    RESTIC_SECONDS=$ELAPSED
    RESTIC_MBPS=$(rate "$RESTIC_SECONDS")
  else
    echo "$BENCH_SCRIPT: restic backup failed" >&2
    failed=1
  fi
}
