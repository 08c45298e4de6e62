#!/usr/bin/env bash
# bench/fuse_tools.sh - the tools an admin runs on a mounted share, through
# velto-fuse and through ceph-fuse on the same throwaway cluster, one run
# each, and the fragment docs/benchmarks/fuse-tools.md with the times and
# their ratios.
#
#   bench/fuse_tools.sh [SOURCE_DIR] [OUT]
#
# SOURCE_DIR (default /usr/share/doc) is first copied to a local directory,
# so that both mounts get the same fixed tree.  For each mount, in this
# order: cp -a of the tree into the mount, ls -lR of the copy, tar c of the
# copy (read in full), tar x of the tree from a local archive.  Each of the
# two reading steps starts on a fresh mount, so that no kernel or client
# cache of the copy helps it.  The ratio is ceph-fuse's time over
# velto-fuse's: at or above 1.0, velto-fuse is at least as fast.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELTO_BUILD_DIR:-$root/build}
source_dir=${1:-/usr/share/doc}
out=${2:-$root/docs/benchmarks/fuse-tools.md}

"$root/tools/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target velto-fuse

work=$(mktemp -d /tmp/velto-fuse-tools.XXXXXX)
cluster=$work/cluster
mnt=$work/mnt
pid=
unmount() {
  if [[ -n $pid ]]; then
    fusermount3 -u "$mnt" 2>/dev/null || umount "$mnt" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=
  fi
}
cleanup() {
  unmount
  if [[ -f $cluster/pids ]]; then
    "$root/tools/minicluster.sh" stop "$cluster" --clean >/dev/null || true
  fi
  rm -rf --one-file-system -- "$work"
}
trap cleanup EXIT

mkdir -p "$mnt" "$work/tree"
cp -a "$source_dir/." "$work/tree/"
tar -C "$work/tree" -cf "$work/tree.tar" .
names=$(find "$work/tree" | wc -l)
bytes=$(du -sb "$work/tree" | cut -f1)

echo "fuse_tools.sh: starting the cluster in $cluster"
"$root/tools/minicluster.sh" start "$cluster" >/dev/null
"$root/tools/minicluster.sh" share-config "$cluster" "$build/modules" >"$work/share.conf"

# mount TOOL: mounts the cluster's root with TOOL in the foreground of a
# background job, and waits until the mount stands.
mount_with() {
  case $1 in
  velto-fuse) "$build/tools/velto-fuse" -f -c "$work/share.conf" "$mnt" 2>>"$work/$1.log" & ;;
  ceph-fuse)
    ceph-fuse -f -c "$cluster/client.conf" --id velto --client_acl_type=posix_acl \
      --fuse_default_permissions=0 "$mnt" >>"$work/$1.log" 2>&1 &
    ;;
  esac
  pid=$!
  for _ in $(seq 300); do
    mountpoint -q "$mnt" && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "fuse_tools.sh: $1 did not mount: $(tail -n 3 "$work/$1.log")" >&2
  exit 1
}

# timed NAME COMMAND: runs COMMAND (a shell text) and records its seconds.
declare -A seconds
timed() {
  local start end
  start=$(date +%s.%N)
  bash -c "$2"
  end=$(date +%s.%N)
  seconds[$1]=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
  echo "fuse_tools.sh: $1 ${seconds[$1]} s"
}

for tool in velto-fuse ceph-fuse; do
  mount_with "$tool"
  dir=$mnt/$tool
  mkdir "$dir"
  timed "$tool cp" "cp -a '$work/tree' '$dir/copy'"
  unmount
  mount_with "$tool"
  timed "$tool ls" "ls -lR '$dir/copy' >/dev/null"
  unmount
  mount_with "$tool"
  timed "$tool tarc" "tar -C '$dir/copy' -cf - . | cat >/dev/null"
  timed "$tool tarx" "mkdir '$dir/x' && tar -C '$dir/x' -xf '$work/tree.tar'"
  unmount
done

row() {
  local v=${seconds[velto-fuse $2]} c=${seconds[ceph-fuse $2]}
  awk -v name="$1" -v v="$v" -v c="$c" 'BEGIN { printf "| %s | %.1f | %.1f | %.2f |\n", name, v, c, c / v }'
}
mkdir -p "$(dirname "$out")"
{
  echo "# The admin's tools through velto-fuse and ceph-fuse"
  echo
  echo "One run of each tool on a copy of \`$source_dir\` ($names names, $((bytes / 1048576)) MiB),"
  echo "through \`velto-fuse\` (default options: several threads, \`--cache 1\`) and through"
  echo "\`ceph-fuse --client_acl_type=posix_acl --fuse_default_permissions=0\`"
  echo "($(ceph-fuse --version 2>/dev/null | head -n 1 | cut -d'(' -f1 | sed 's/ *$//')), on the same"
  echo "throwaway cluster (\`tools/minicluster.sh\`, one OSD, 127.0.0.1) on $(nproc) cores."
  echo "\`ls -lR\` and \`tar c\` start on a fresh mount. Ratio: ceph-fuse's time over"
  echo "velto-fuse's (at or above 1.0: velto-fuse is at least as fast). Made by"
  echo "\`bench/fuse_tools.sh\` on $(date -u +%Y-%m-%d)."
  echo
  echo "| Tool | velto-fuse (s) | ceph-fuse (s) | ratio |"
  echo "|---|---:|---:|---:|"
  row "\`cp -a\` into the mount" cp
  row "\`ls -lR\` of the copy" ls
  row "\`tar c\` of the copy" tarc
  row "\`tar x\` into the mount" tarx
} >"$out"
echo "fuse_tools.sh: wrote $out"
