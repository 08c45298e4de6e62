#!/usr/bin/env bash
# The Debian package of the build tree, unpacked into a scratch root and
# tried from there, far from the build tree:
#   - it holds the installed layout (tools in bin, host library and module
#     under lib/velto, cluster script under libexec, documentation);
#   - its dependencies are packages of this machine;
#   - lintian finds no error in it, and dpkg installs it into a database of
#     its own and removes it leaving nothing (no state "rc");
#   - the installed tools tell their version and have man pages;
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
  usr/share/doc/velto-ceph/shares.example.conf usr/share/doc/velto-ceph/README.md \
  usr/share/doc/velto-ceph/tools.md usr/share/doc/velto-ceph/copyright \
  usr/share/doc/velto-ceph/changelog.gz usr/share/man/man1/velto-shell.1.gz \
  usr/share/man/man1/velto-fuse.1.gz; do
  ok "the package holds /$f" test -e "$work/root/$f"
done
# Every dependency names a package this machine has installed.
deps=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/(.*//; s/ //g')
for d in $deps; do
  ok "dependency $d is installed" dpkg-query -W "$d" >/dev/null
done

ok "the binaries are stripped, their symbols in the -dbgsym package" \
  bash -c "! file -L '$work/root/usr/bin/velto-shell' | grep -q 'not stripped' &&
    dpkg-deb -c $work/pkg/velto-ceph-dbgsym_*.ddeb | grep '/usr/lib/debug/.build-id/' >/dev/null"
ok "lintian finds no error in the package" \
  bash -c "lintian --fail-on error '$deb' >'$work/lintian.out' 2>&1" ||
  cat "$work/lintian.out"
# A dpkg database of its own: installed and removed, nothing may be left of
# the package, not even its name in state "rc" (config-files).
db=$work/dpkg
mkdir -p "$db/var/lib/dpkg/info" "$db/var/lib/dpkg/updates"
touch "$db/var/lib/dpkg/status"
ok "dpkg installs the package" bash -c \
  "dpkg --root='$db' --force-depends --force-script-chrootless -i '$deb' >'$work/dpkg.out' 2>&1"
ok "and removes it, leaving no files and no state" bash -c "
  dpkg --root='$db' --force-depends --force-script-chrootless -r velto-ceph >>'$work/dpkg.out' 2>&1 &&
  ! dpkg-query --admindir='$db/var/lib/dpkg' -W velto-ceph >/dev/null 2>&1 &&
  test -z \"\$(find '$db' -not -type d -path '*velto*')\""

bin=$work/root/usr/bin
ok "the installed shell tells its version and commit" \
  bash -c "'$bin/velto-shell' --version | grep -Eq '^velto-shell 1\.0\.0 \(commit [0-9a-f]{12}(-dirty)?\)\$'"
ok "and the installed bridge too" \
  bash -c "'$bin/velto-fuse' --version | grep -Eq '^velto-fuse 1\.0\.0 \(commit [0-9a-f]{12}(-dirty)?\)\$'"
ok "the shell's man page lists its commands" \
  bash -c "zcat '$work/root/usr/share/man/man1/velto-shell.1.gz' | grep -q 'md5sum PATH'"
cd "$work"
# The self-check, then command lines as admins type them, on one cluster.
ok "the installed shell passes its self-check and runs the command lines" \
  bash -c "'$bin/velto-shell' --minicluster -c 'check; mkdir /t; touch /t/f; chmod u+x,go-w /t/f;
    ls -lh /t; du -sh /t; md5sum /t/f; cd /t; find .; mkdir d; mv f d; ls d;
    chmod 04777 d/f; setfacl -Rm u:1000:r-- d; ls -l d' >'$work/check.out' 2>&1"
grep -q 'all .* checks passed' "$work/check.out" || fail "the self-check's table: $(cat "$work/check.out")"
for line in '^-rwxr--r--  .* 0 bytes .* f$' '^ *0 bytes  /t$' \
  '^d41d8cd98f00b204e9800998ecf8427e  /t/f$' '^\./f$' '^f$' '^-rwsrwxrwx\+ .* f$'; do
  grep -Eq "$line" "$work/check.out" || fail "no line $line in: $(cat "$work/check.out")"
done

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
