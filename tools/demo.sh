#!/usr/bin/env bash
# The main job: starts a throwaway CephFS cluster, has the shell load the
# ceph module the way the file server does (through "vfs objects = ceph" and
# "modules dir"), runs the self-check and a short tour of a share, and
# stops the cluster again (also on Ctrl-C).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

"$root/tools/setup.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" -j "$(nproc)" --target velto-shell velto-fuse

tour=(
  "check"
  "mkdir /tour"
  "put '$root/README.md' /tour/README.md"
  "ls -l /tour"
  "setfacl /tour/README.md u::rw-,u:1000:r--,g::r--,m::r--,o::---"
  "setfacl -m g:root:rw- /tour/README.md"
  "getfacl -n /tour/README.md"
  "mkdfs /tour/docs '\\\\fileserver\\docs' '\\\\backup\\docs'"
  "readdfs /tour/docs"
  "cp -r /tour /tour-copy"
  "find /tour-copy"
  "du -s -h /tour"
  "ls -l /tour"
  "df"
)
script=$(printf '%s; ' "${tour[@]}")
exec "$root/build/tools/shell/velto-shell" --minicluster --echo -c "$script"
