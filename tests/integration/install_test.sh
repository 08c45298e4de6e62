#!/usr/bin/env bash
# The Debian package of the build tree, unpacked into a scratch root and
# tried from there, far from the build tree:
#   - it holds the installed layout (tools in bin, host library and module
#     under lib/velto, cluster script under libexec, documentation);
#   - its dependencies are packages of this machine;
#   - the installed shell finds the installed module and cluster script and
#     passes its self-check on a throwaway cluster;
#   - the installed bridge mounts a throwaway cluster's share, serves it and
#     ends on SIGTERM with the mount gone.
#
#   install_test.sh CPACK BUILD_DIR
set -euo pipefail

cpack=$1
build=$2
# Nothing may point the installed tools at the build tree.
unset VELTO_MODULES_DIR VELTO_MINICLUSTER VELTO_CONFIG
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/install_test.XXXXXX")
# shellcheck source=checks.sh
. "$here/checks.sh"
bridge_pid=
cleanup() {
  [ -z "$bridge_pid" ] || kill -TERM "$bridge_pid" 2>/dev/null || true
  remove_work "$work"
}
trap cleanup EXIT

(cd "$build" && "$cpack" -G DEB -B "$work/pkg" >"$work/cpack.log") ||
  { cat "$work/cpack.log"; echo "FAIL: cpack -G DEB"; exit 1; }
deb=$(echo "$work"/pkg/velto-ceph_*.deb)
ok "cpack made one package" test -f "$deb"
dpkg-deb -x "$deb" "$work/root"
for f in usr/bin/velto-shell usr/bin/velto-fuse usr/lib/velto/libveltohost.so \
  usr/lib/velto/modules/ceph.so usr/libexec/velto/minicluster.sh \
  usr/share/doc/velto-ceph/shares.example.conf usr/share/doc/velto-ceph/README.md; do
  ok "the package holds /$f" test -e "$work/root/$f"
done
# Every dependency names a package this machine has installed.
deps=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/(.*//; s/ //g')
for d in $deps; do
  ok "dependency $d is installed" dpkg-query -W "$d" >/dev/null
done

bin=$work/root/usr/bin
cd "$work"
ok "the installed shell passes its self-check" \
  bash -c "'$bin/velto-shell' --minicluster -c check >'$work/check.out' 2>&1"
grep -q 'all .* checks passed' "$work/check.out" || fail "the self-check's table: $(cat "$work/check.out")"

mkdir "$work/mnt"
"$bin/velto-fuse" --minicluster -f "$work/mnt" 2>"$work/fuse.err" &
bridge_pid=$!
ok "the installed bridge mounts a throwaway cluster's share" wait_mounted "$work/mnt" 300
ok "and serves it" bash -c "echo hello >'$work/mnt/f' && test \"\$(cat '$work/mnt/f')\" = hello"
ok "its configuration names the installed modules" \
  grep -qx "modules dir = $work/root/usr/bin/../lib/velto/modules" "$(sed -n 's/^velto-fuse: share configuration //p' "$work/fuse.err")"
ok "and it has loaded the installed module" grep -q "$work/root/usr/lib/velto/modules/ceph.so" "/proc/$bridge_pid/maps"
pid=$bridge_pid
bridge_pid=
ends_on_sigterm "$pid" "$work/mnt"
finish
