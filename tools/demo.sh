#!/usr/bin/env bash
# The main job: starts a throwaway CephFS cluster, loads the ceph module the
# way the file server does, connects two shares on it, shows that they share
# one mount, disconnects both, and stops the cluster.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

"$root/tools/setup.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" -j "$(nproc)" --target vfs_ceph velto-mountdemo

work=$(mktemp -d /tmp/velto-demo.XXXXXX)
cleanup() { "$root/tools/minicluster.sh" stop "$work/cluster" --clean >/dev/null 2>&1 || true; rm -rf "$work"; }
trap cleanup EXIT INT TERM

echo "starting a throwaway cluster in $work/cluster"
"$root/tools/minicluster.sh" start "$work/cluster"
cat >"$work/shares.conf" <<CONF
[global]
modules dir = $root/build/modules
[first]
path = /
vfs objects = ceph
ceph:config_file = $work/cluster/client.conf
ceph:user_id = velto
[second]
path = /
vfs objects = ceph
ceph:config_file = $work/cluster/client.conf
ceph:user_id = velto
CONF
"$root/build/tools/velto-mountdemo" "$work/shares.conf" first second
