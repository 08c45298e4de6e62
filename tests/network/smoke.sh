#!/usr/bin/env bash
# The networked cluster's smoke test: on the cluster of the CTest fixture
# `network` (tools/netcluster.sh: three monitors, one host with a delayed
# link), the shell runs in the host's namespace and checks both shares, one
# per MDS rank, and a file written through a velto-fuse mount made there
# reads back through the shell; then each share's directory must still be
# served by its own rank, and the round trip, measured while the shell
# works, must show the link's delay both ways.
#
#   smoke.sh NETCLUSTER DIR SHELL FUSE DELAY_MS
set -euo pipefail
netcluster=$1 dir=$2 shell=$3 fuse=$4 delay=$5
mnt=$dir/smoke-mount
trap 'fusermount3 -u "$mnt" 2>/dev/null || true' EXIT

fail() {
  echo "smoke: $*" >&2
  exit 1
}

for share in rank0 rank1; do
  "$netcluster" exec "$dir" h1 timeout -k 5 120 "$shell" --config "$dir/shares.conf" "$share" \
    -c "check; mkdir /smoke; put $dir/shares.conf /smoke/conf; stat /smoke/conf" &
  shell_pid=$!
  # Under load: the shell's own traffic crosses the link meanwhile.
  rtt=$("$netcluster" rtt "$dir" h1 20)
  wait "$shell_pid" || fail "the shell's check of share $share failed"
  echo "smoke: $share checked; round trip meanwhile $rtt ms"
  awk -v r="$rtt" -v d="$delay" 'BEGIN { exit !(r >= 2 * d) }' ||
    fail "round trip $rtt ms is below twice the one-way delay of $delay ms"
done

mkdir -p "$mnt"
"$netcluster" exec "$dir" h1 timeout -k 5 60 "$fuse" -c "$dir/shares.conf" -s rank0 "$mnt" ||
  fail "velto-fuse could not mount share rank0"
printf 'through the bridge\n' >"$mnt/smoke-fuse"
fusermount3 -u "$mnt"
got=$("$netcluster" exec "$dir" h1 timeout -k 5 60 "$shell" --config "$dir/shares.conf" rank0 \
  -c "cat /smoke-fuse")
[[ $got == "through the bridge" ]] || fail "the shell reads '$got' from what velto-fuse wrote"
echo "smoke: a file written through velto-fuse reads back through the shell"

for rank in 0 1; do
  "$netcluster" ceph "$dir" tell "mds.cephfs:$rank" get subtrees 2>/dev/null |
    jq -e --argjson r "$rank" \
      'any(.[]; .dir.path == "/rank\($r)" and .auth_first == $r and .is_auth)' >/dev/null ||
    fail "/rank$rank is not served by MDS rank $rank"
done
"$netcluster" ceph "$dir" fs dump -f json 2>/dev/null |
  jq -e '([.filesystems[0].mdsmap.info[] | select(.state == "up:active")] | length) == 2
    and (.standbys | length) == 1' >/dev/null ||
  fail "not two active MDS ranks and a standby"
"$netcluster" ceph "$dir" quorum_status -f json 2>/dev/null |
  jq -e '.quorum_names | length == 3' >/dev/null || fail "not three monitors in quorum"
echo "smoke: /rank0 and /rank1 served by ranks 0 and 1; three monitors in quorum"
