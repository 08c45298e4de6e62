#!/usr/bin/env bash
# The MDS evicts every client of a cluster of this test's own while a
# velto-fuse mount and a velto-shell reading commands from a pipe keep
# running: both connect the share again by themselves and serve new
# operations (within 60 s), each says so once; what was flushed before is
# intact, read through an independent client; a descriptor open across the
# eviction answers EIO.
#
#   tools_eviction.sh VELTO_FUSE VELTO_SHELL MODULES_DIR
set -euo pipefail

bridge=$1
shell=$2
modules=$3
here=$(cd "$(dirname "$0")" && pwd)
cluster_sh=$here/../../tools/minicluster.sh
# shellcheck source=../integration/checks.sh
. "$here/../integration/checks.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/tools_eviction.XXXXXX")
cluster=$work/cluster
mnt=$work/mnt
bridge_pid=
shell_pid=
cleanup() {
  exec 7>&- 2>/dev/null || true
  [ -n "$shell_pid" ] && kill "$shell_pid" 2>/dev/null
  if [ -n "$bridge_pid" ]; then
    fusermount3 -u "$mnt" 2>/dev/null || kill "$bridge_pid" 2>/dev/null
    wait "$bridge_pid" 2>/dev/null
  fi
  "$cluster_sh" stop "$cluster" --clean >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

"$cluster_sh" start "$cluster" >/dev/null
"$cluster_sh" share-config "$cluster" "$modules" >"$work/share.conf"
mkdir "$mnt"
"$bridge" -f -c "$work/share.conf" -s data "$mnt" 2>"$work/bridge.err" &
bridge_pid=$!
ok "the bridge mounts" wait_mounted "$mnt"

# Flushed before the eviction, through each tool.
echo "kept through the bridge" >"$mnt/kept"
/usr/bin/python3 -c 'import os, sys
f = os.open(sys.argv[1], os.O_WRONLY | os.O_APPEND)
os.write(f, b"flushed\n"); os.fsync(f); os.close(f)' "$mnt/kept"
echo "kept through the shell" >"$work/local"
# A descriptor open across the eviction, read only after it.
echo "open before" >"$mnt/held"
mkfifo "$work/go" "$work/cmds"
/usr/bin/python3 -c 'import errno, os, sys
f = os.open(sys.argv[1], os.O_RDONLY)
open(sys.argv[2]).readline()
try:
    os.pread(f, 64, 0)
    print("read")
except OSError as e:
    print(errno.errorcode[e.errno])' "$mnt/held" "$work/go" >"$work/held.out" &
held_pid=$!

"$shell" --config "$work/share.conf" data <"$work/cmds" >"$work/shell.out" 2>"$work/shell.err" &
shell_pid=$!
exec 7>"$work/cmds"
echo "put $work/local /from_shell" >&7
for _ in $(seq 1 100); do
  grep -q from_shell "$work/shell.out" && break
  sleep 0.1
done

mds=$("$cluster_sh" active-mds "$cluster")
ok "the MDS evicts every client" timeout 60 ceph -c "$cluster/ceph.conf" tell "$mds" client evict >/dev/null 2>&1

# New operations through the bridge, until they are served again.
back=no
for _ in $(seq 1 60); do
  if timeout 10 cat "$mnt/kept" >/dev/null 2>&1 && grep -q "connected the share again" "$work/bridge.err"; then
    back=yes
    break
  fi
  sleep 1
done
ok "the bridge connected the share again and serves new operations within 60 s" test "$back" = yes
ok "it said so in one line" test "$(grep -c "connected the share again" "$work/bridge.err")" = 1
ok "a new file through the bridge" bash -c "echo after >'$mnt/after' && test \"\$(cat '$mnt/after')\" = after"
ok "what was flushed through the bridge reads back through it" \
  test "$(cat "$mnt/kept")" = "$(printf 'kept through the bridge\nflushed')"
echo >"$work/go"
wait "$held_pid" || true
ok "a descriptor open across the eviction answers EIO" test "$(cat "$work/held.out")" = EIO

echo "ls /" >&7
echo "cat /after" >&7
back=no
for _ in $(seq 1 60); do
  if grep -qx after "$work/shell.out"; then
    back=yes
    break
  fi
  sleep 1
done
ok "the shell serves the commands after the eviction within 60 s" test "$back" = yes
ok "and said once that it connected again" \
  test "$(grep -c "evicted this client; connected the share again" "$work/shell.err")" = 1
ok "the shell is still running" kill -0 "$shell_pid"
exec 7>&-
wait "$shell_pid" && shell_status=0 || shell_status=$?
shell_pid=
ok "and ends with status 0 at the end of its commands" test "$shell_status" = 0

# An independent client reads what was flushed before the eviction.
independent() { "$shell" --config "$work/share.conf" data -c "$1"; }
ok "an independent client reads what the bridge flushed" \
  test "$(independent "cat /kept")" = "$(printf 'kept through the bridge\nflushed')"
ok "and what the shell put" test "$(independent "cat /from_shell")" = "kept through the shell"
grep . "$work/shell.err" "$work/bridge.err" || true
finish
