#!/usr/bin/env bash
# shell_walk.sh - how long velto-shell's ls -l, du and find take on one
# directory of many files, against the listing itself.
#
#   bench/shell_walk.sh CLUSTER_DIR MODULES_DIR [ENTRIES] SHELL...
#
# CLUSTER_DIR is a running minicluster.sh cluster; the ENTRIES files
# (default 50000) are made in /walk.ENTRIES by a libcephfs client of the
# script's own, once.  Each SHELL (a velto-shell binary) runs each command
# three times; the table gives the best time of each, in seconds.  Nothing
# here is a test: the figures go to docs/benchmarks/shell-walk.md.
set -euo pipefail
cluster=$1 modules=$2
shift 2
entries=50000
if [[ $1 =~ ^[0-9]+$ ]]; then entries=$1; shift; fi
here=$(cd "$(dirname "$0")" && pwd)
conf=$(mktemp)
trap 'rm -f "$conf"' EXIT
"$here/../tools/minicluster.sh" share-config "$cluster" "$modules" >"$conf"
dir=/walk.$entries
/usr/bin/python3 - "$cluster/client.conf" "$dir" "$entries" <<'PY'
import sys, cephfs
conf, top, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
fs = cephfs.LibCephFS(conffile=conf, auth_id="velto")
fs.mount()
try:
    fs.stat(top + "/done")
except cephfs.ObjectNotFound:
    try:
        fs.mkdir(top, 0o755)
    except cephfs.ObjectExists:
        pass
    for i in range(n):
        fd = fs.open("%s/f%06d" % (top, i), "w", 0o644)
        fs.write(fd, b"x" * (i % 100 + 1), 0)
        fs.close(fd)
    fs.open(top + "/done", "w", 0o644)
fs.shutdown()
PY
best() {
  local shell=$1 commands=$2 t best=
  for _ in 1 2 3; do
    t=$( { /usr/bin/time -f %e "$shell" --config "$conf" data -c "$commands" >/dev/null; } 2>&1 | tail -1)
    if [[ -z $best ]] || awk "BEGIN{exit !($t < $best)}"; then best=$t; fi
  done
  echo "$best"
}
printf '| shell | ls -l | du -s | find | find -type f |\n|---|---|---|---|---|\n'
for shell in "$@"; do
  printf '| %s | %s | %s | %s | %s |\n' "$shell" "$(best "$shell" "ls -l $dir")" \
    "$(best "$shell" "du -s $dir")" "$(best "$shell" "find $dir")" \
    "$(best "$shell" "find $dir -type f")"
done
