#!/bin/bash
# run-example.sh QOR_SERVER FILE_BACKUP
# Starts QOR_SERVER on a fresh data folder, backs a small tree up with
# FILE_BACKUP, restores it and compares it byte for byte, then backs it up
# again under another name: every block is found on the server, so the stored
# data do not grow. Stops the server with SIGINT; exits non-zero on any
# difference or failure.
set -euo pipefail
server="$1"
backup="$2"
work="$(mktemp -d)"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then kill -KILL "$server_pid"; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The tree: empty, tiny and block-sized files, a file of several blocks with
# a short last one, two equal files, nesting, an empty directory and a
# directory of many entries.
tree="$work/tree"
mkdir -p "$tree/a/b/c" "$tree/empty-directory"
: > "$tree/empty"
printf 'x' > "$tree/one-byte"
head -c 65536 /dev/urandom > "$tree/a/one-block"
head -c 200003 /dev/urandom > "$tree/a/b/blocks"
cp "$tree/a/b/blocks" "$tree/a/b/c/same-blocks"
head -c 3000000 /dev/urandom > "$tree/a/b/c/large"
# More entries than one listing call returns, directories among them: a page
# may hold fewer entries than asked for before the listing ends.
mkdir "$tree/many"
for i in $(seq 100); do printf '%s' "$i" > "$tree/many/file-$i"; done
for i in $(seq 20); do mkdir "$tree/many/directory-$i"; printf '%s' "$i" > "$tree/many/directory-$i/inner"; done

port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')"
mkdir "$work/server"
(cd "$work/server" && exec "$server" --listen "127.0.0.1:$port" > out.txt 2> err.txt) &
server_pid=$!
for _ in $(seq 1200); do
  if grep -q "Storage server started" "$work/server/out.txt" 2>/dev/null; then break; fi
  if ! kill -0 "$server_pid" 2>/dev/null; then cat "$work/server/err.txt" >&2; exit 1; fi
  sleep 0.1
done
grep -q "Storage server started" "$work/server/out.txt"

stored() { du -sb "$work/server/qor-data/datastores/data" | cut -f1; }

"$backup" backup 127.0.0.1 "$port" "$tree" first
"$backup" restore 127.0.0.1 "$port" first "$work/restored"
diff -r "$tree" "$work/restored"
[ -d "$work/restored/empty-directory" ]
before="$(stored)"
"$backup" backup 127.0.0.1 "$port" "$tree" second
"$backup" restore 127.0.0.1 "$port" second "$work/restored-again"
diff -r "$tree" "$work/restored-again"
after="$(stored)"
if [ "$after" != "$before" ]; then
  echo "the second backup of the same tree stored $((after - before)) bytes more" >&2
  exit 1
fi

# What cannot be restored, or backed up as it is, fails instead of leaving
# an empty or different tree behind a success: a backup name the server does
# not have, a file given as a backup, and a name with a backslash, which the
# server reads as a directory separator.
expect_failure() {
  if "$@" 2> "$work/failure.txt"; then
    echo "succeeded but should have failed: $*" >&2
    exit 1
  fi
  if ! grep -q . "$work/failure.txt"; then
    echo "failed without saying why: $*" >&2
    exit 1
  fi
}
expect_failure "$backup" restore 127.0.0.1 "$port" no-such-backup "$work/restored-missing"
expect_failure "$backup" restore 127.0.0.1 "$port" first/one-byte "$work/restored-file"
expect_failure "$backup" restore 127.0.0.1 "$port" first/no-such-directory "$work/restored-missing-nested"
mkdir "$work/backslash"
printf 'b' > "$work/backslash/back\\slash"
expect_failure "$backup" backup 127.0.0.1 "$port" "$work/backslash" backslash
# A name the server keeps for files of its own (a picture named *.bmp, say)
# fails the backup with that cause, before the server is asked: its answer
# would be only "invalid parameter". So does a backup name of that kind.
attempt=0
for reserved in picture.bmp own.ownbmp side.custommd .dedupeddirmetadata .dedupeddircustommetadata; do
  for kind in file directory; do
    attempt=$((attempt + 1))
    rm -rf "$work/reserved" && mkdir -p "$work/reserved/nested"
    printf 'r' > "$work/reserved/nested/kept"
    if [ "$kind" = file ]; then printf 'r' > "$work/reserved/nested/$reserved"; else mkdir "$work/reserved/nested/$reserved"; fi
    expect_failure "$backup" backup 127.0.0.1 "$port" "$work/reserved" "reserved-$attempt"
    if ! grep -q "$work/reserved/nested/$reserved: the name cannot be kept: the server keeps" "$work/failure.txt"; then
      echo "a $kind named $reserved fails without its cause: $(cat "$work/failure.txt")" >&2
      exit 1
    fi
  done
done
for reserved_backup in backup.bmp nested/backup.custommd .stortmp-backup; do
  expect_failure "$backup" backup 127.0.0.1 "$port" "$tree/a" "$reserved_backup"
  if ! grep -q "the backup name $reserved_backup cannot be used: the server keeps" "$work/failure.txt"; then
    echo "the backup name $reserved_backup fails without its cause: $(cat "$work/failure.txt")" >&2
    exit 1
  fi
done

# A backup name with a "." or ".." part, or an empty one between two
# separators, fails naming that part, before the server is asked: it too
# would answer only "invalid parameter", after the backup's directory was made
# for a name like "a//b". One trailing separator is no part: "name/" backs up
# as "name", and restores as it.
for hostile in . .. ./dot dot/. up/../b a//b //lead; do
  expect_failure "$backup" backup 127.0.0.1 "$port" "$tree/a" "$hostile"
  if ! grep -q "the backup name $hostile cannot be used: .*part" "$work/failure.txt"; then
    echo "the backup name $hostile fails without naming its part: $(cat "$work/failure.txt")" >&2
    exit 1
  fi
done
"$backup" backup 127.0.0.1 "$port" "$tree/a" trailing/
"$backup" restore 127.0.0.1 "$port" trailing "$work/restored-trailing"
diff -r "$tree/a" "$work/restored-trailing"
# A restore of such a name fails as plainly as the backup.
for hostile in . .. ./dot first/. first/../first a//b //lead; do
  expect_failure "$backup" restore 127.0.0.1 "$port" "$hostile" "$work/restored-hostile"
  if ! grep -q "the backup name $hostile cannot be used: .*part" "$work/failure.txt"; then
    echo "the restore of $hostile fails without naming its part: $(cat "$work/failure.txt")" >&2
    exit 1
  fi
done
# A restore takes the name as the backup did, whichever separator ends it.
for spelling in 'trailing/' 'trailing\' 'trailing//' '/trailing\'; do
  rm -rf "$work/restored-spelling"
  "$backup" restore 127.0.0.1 "$port" "$spelling" "$work/restored-spelling"
  diff -r "$tree/a" "$work/restored-spelling"
done

# What is not a regular file or a directory is passed over, each named: the
# backup succeeds, and the restore lacks only those.
mkdir -p "$work/special/inner"
printf 'kept' > "$work/special/inner/file"
ln -s inner/file "$work/special/link"
mkfifo "$work/special/inner/fifo"
"$backup" backup 127.0.0.1 "$port" "$work/special" special 2> "$work/special.txt"
for passed in "$work/special/link: not backed up (a symbolic link)" \
              "$work/special/inner/fifo: not backed up (a fifo)"; do
  if ! grep -qF "$passed" "$work/special.txt"; then
    echo "an entry passed over is not named ($passed): $(cat "$work/special.txt")" >&2
    exit 1
  fi
done
"$backup" restore 127.0.0.1 "$port" special "$work/restored-special"
[ "$(cat "$work/restored-special/inner/file")" = kept ]
[ ! -e "$work/restored-special/link" ] && [ ! -e "$work/restored-special/inner/fifo" ]

# A backup name in use fails, naming the error code.
expect_failure "$backup" backup 127.0.0.1 "$port" "$tree" first
if ! grep -q "QorDirectoryExists" "$work/failure.txt"; then
  echo "the failure does not name its error code: $(cat "$work/failure.txt")" >&2
  exit 1
fi
# A source that cannot be listed leaves the backup name free for a retry.
expect_failure "$backup" backup 127.0.0.1 "$port" "$work/no-such-source" retried
"$backup" backup 127.0.0.1 "$port" "$tree/a" retried
"$backup" restore 127.0.0.1 "$port" retried "$work/restored-retried"
diff -r "$tree/a" "$work/restored-retried"

# A mistyped port is refused as an argument, before any connection, and a
# port where no storage server answers is named with its host: a user who
# typed either sees what to correct.
expect_usage_error() {
  local status=0
  "$@" 2> "$work/failure.txt" || status=$?
  if [ "$status" != 2 ]; then
    echo "exited with $status instead of 2: $*" >&2
    exit 1
  fi
}
for bad_port in abc 0 65536 "${port}x" -1 ""; do
  expect_usage_error "$backup" backup 127.0.0.1 "$bad_port" "$tree" bad-port
  if ! grep -q "PORT must be a number from 1 to 65535, not \"$bad_port\"" "$work/failure.txt"; then
    echo "a bad port is not named: $(cat "$work/failure.txt")" >&2
    exit 1
  fi
done
closed_port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')"
expect_failure "$backup" backup 127.0.0.1 "$closed_port" "$tree" nobody-there
if ! grep -q "cannot connect to 127.0.0.1 port $closed_port: no storage server answered there" "$work/failure.txt"; then
  echo "a port without a server is not named: $(cat "$work/failure.txt")" >&2
  exit 1
fi
expect_failure "$backup" restore no-such-host.invalid "$port" first "$work/restored-unresolved"
if ! grep -q "cannot connect to no-such-host.invalid port $port: the host name does not resolve" "$work/failure.txt"; then
  echo "a host that does not resolve is not named: $(cat "$work/failure.txt")" >&2
  exit 1
fi

# A backup looked up in a parent listed over several pages: "many" holds more
# entries than one listing call returns. Every directory is found, and a name
# found on no page (a prefix of the names there) fails once the listing ends.
for i in $(seq 20); do
  "$backup" restore 127.0.0.1 "$port" "first/many/directory-$i" "$work/restored-nested-$i"
  diff -r "$tree/many/directory-$i" "$work/restored-nested-$i"
done
expect_failure "$backup" restore 127.0.0.1 "$port" first/many/directory "$work/restored-missing-paged"

# A restore into a directory that holds a symbolic link where a restored file
# or directory goes fails instead of writing through the link: the file it
# points at, outside the target, keeps its bytes.
printf 'kept' > "$work/outside-file"
mkdir "$work/outside-directory"
mkdir "$work/restored-over-file-link"
ln -s "$work/outside-file" "$work/restored-over-file-link/one-byte"
expect_failure "$backup" restore 127.0.0.1 "$port" first "$work/restored-over-file-link"
mkdir -p "$work/restored-over-directory-link/a"
ln -s "$work/outside-directory" "$work/restored-over-directory-link/a/b"
expect_failure "$backup" restore 127.0.0.1 "$port" first "$work/restored-over-directory-link"
if [ "$(cat "$work/outside-file")" != kept ] || [ -n "$(ls -A "$work/outside-directory")" ]; then
  echo "a restore wrote through a symbolic link planted in its target" >&2
  exit 1
fi

kill -INT "$server_pid"
wait "$server_pid"
server_pid=""
echo "restored byte-identical; the second backup stored nothing new"
