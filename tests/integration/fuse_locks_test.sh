#!/usr/bin/env bash
# Locks across two FUSE bridges of one share with "ceph:cluster locks = yes"
# (two mounts, two CephFS clients, as two hosts would have):
#   - a byte-range lock (lockf) and a whole-file lock (flock) held through
#     one mount refuse the same lock through the other, and a blocking one
#     waits until the holder lets go;
#   - two processes, one on each mount, insert rows into one sqlite database
#     in transactions: every row is there and PRAGMA integrity_check is ok.
#
#   fuse_locks_test.sh VELTO_FUSE
# Environment (set by ctest): VELTO_CLUSTER_DIR, VELTO_MODULES_DIR.
set -euo pipefail

bridge=$1
here=$(cd "$(dirname "$0")" && pwd)
: "${VELTO_CLUSTER_DIR:?run through ctest: VELTO_CLUSTER_DIR is not set}"
: "${VELTO_MODULES_DIR:?VELTO_MODULES_DIR is not set}"

work=$(mktemp -d "${TMPDIR:-/tmp}/fuse_locks_test.XXXXXX")
# shellcheck source=checks.sh
. "$here/checks.sh"
py=/usr/bin/python3
pids=()

cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  remove_work "$work"
}
trap cleanup EXIT

"$here/../../tools/minicluster.sh" share-config "$VELTO_CLUSTER_DIR" "$VELTO_MODULES_DIR" >"$work/share.conf"
# The share section is the last one: the option goes to it.
echo "ceph:cluster locks = yes" >>"$work/share.conf"

# Two bridges in the foreground, without a kernel cache of attributes, so
# that what one mount's process wrote the other's reads at once.
for m in m1 m2; do
  mkdir "$work/$m"
  "$bridge" -f --cache 0 -c "$work/share.conf" -s data "$work/$m" &
  pids+=("$!")
  wait_mounted "$work/$m" || { echo "FAIL: the bridge did not mount $m"; exit 1; }
done
name=fuse_locks_test.$$
mkdir "$work/m1/$name"
a=$work/m1/$name
b=$work/m2/$name

# A holder through mount 1 until its input closes: LOCK is "lockf" or
# "flock"; it prints "held" once it has the lock.
hold() {
  "$py" -c '
import fcntl, sys
f = open(sys.argv[2], "a+")
(fcntl.lockf if sys.argv[1] == "lockf" else fcntl.flock)(f, fcntl.LOCK_EX)
print("held", flush=True)
sys.stdin.read()
' "$1" "$2"
}
# Tries LOCK on a file without waiting: exit status 0 when granted.
try_lock() {
  "$py" -c '
import fcntl, sys
f = open(sys.argv[2], "a+")
(fcntl.lockf if sys.argv[1] == "lockf" else fcntl.flock)(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
' "$1" "$2" 2>/dev/null
}

for kind in lockf flock; do
  : >"$a/$kind"
  coproc HOLDER { hold "$kind" "$a/$kind"; }
  read -r -t 30 line <&"${HOLDER[0]}" || line=
  ok "$kind: the holder on mount 1 has the lock" test "$line" = held
  refused=0
  try_lock "$kind" "$b/$kind" || refused=1
  ok "$kind: the same lock through mount 2 is refused" test "$refused" = 1
  # A blocking request through mount 2 waits for the holder.
  "$py" -c '
import fcntl, sys
f = open(sys.argv[2], "a+")
(fcntl.lockf if sys.argv[1] == "lockf" else fcntl.flock)(f, fcntl.LOCK_EX)
' "$kind" "$b/$kind" &
  waiter=$!
  sleep 2
  ok "$kind: a blocking request through mount 2 waits" kill -0 "$waiter"
  exec {HOLDER[1]}>&-
  wait "$HOLDER_PID" || true
  waited=0
  timeout 30 tail --pid="$waiter" -f /dev/null || waited=1
  ok "$kind: it is granted once the holder lets go" test "$waited" = 0
  wait "$waiter" || true
done

# sqlite from both mounts at once, in transactions.
rows=300
"$py" -c '
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("CREATE TABLE t (who TEXT, n INTEGER, PRIMARY KEY (who, n))")
db.commit()
' "$a/db.sqlite"
insert() {
  "$py" -c '
import sqlite3, sys
who, rows = sys.argv[2], int(sys.argv[3])
db = sqlite3.connect(sys.argv[1], timeout=60, isolation_level=None)
for start in range(0, rows, 10):
    db.execute("BEGIN IMMEDIATE")
    for n in range(start, min(start + 10, rows)):
        db.execute("INSERT INTO t VALUES (?, ?)", (who, n))
    db.execute("COMMIT")
' "$1" "$2" "$rows"
}
insert "$a/db.sqlite" one &
p1=$!
insert "$b/db.sqlite" two &
p2=$!
s1=0 s2=0
wait "$p1" || s1=$?
wait "$p2" || s2=$?
ok "the inserter on mount 1 ends without an error" test "$s1" = 0
ok "the inserter on mount 2 ends without an error" test "$s2" = 0
for m in m1 m2; do
  db=$work/$m/$name/db.sqlite
  count=$("$py" -c '
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
print(db.execute("SELECT COUNT(DISTINCT who || \":\" || n) FROM t").fetchone()[0])
' "$db" 2>&1 || true)
  ok "every row is there, read through $m" test "$count" = $((2 * rows))
  check=$("$py" -c '
import sqlite3, sys
print(sqlite3.connect(sys.argv[1]).execute("PRAGMA integrity_check").fetchone()[0])
' "$db" 2>&1 || true)
  ok "PRAGMA integrity_check is ok through $m" test "$check" = ok
done

rm -rf "${a:?}"
finish
