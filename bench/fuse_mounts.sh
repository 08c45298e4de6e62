# bench/fuse_mounts.sh - sourced by the benchmarks that compare velto-fuse
# with ceph-fuse: a throwaway cluster in a work directory of its own, and
# one mount at a time of either tool on it.
#
# Before sourcing: root (the project's folder) and build (its build folder,
# with velto-fuse built).  After: work (removed at exit with the cluster),
# cluster, mnt, and these functions:
#   start_cluster [MINICLUSTER_ENV...]: starts the cluster and writes the
#     share configuration $work/share.conf (its libcephfs file
#     $cluster/client.conf); the arguments are environment assignments for
#     tools/minicluster.sh.
#   mount_with TOOL [CEPH_CONF SHARE_CONF]: mounts the cluster's root on $mnt
#     with TOOL (velto-fuse, ceph-fuse, or before: the binary
#     $VELTO_FUSE_BEFORE) in a background job, from the given libcephfs and
#     share configuration files (default: the cluster's), and waits until
#     the mount stands.
#   unmount, remount TOOL: unmounts the mount there is (and mounts again).

work=$(mktemp -d "/tmp/velto-${0##*/}.XXXXXX")
cluster=$work/cluster
mnt=$work/mnt
mkdir -p "$mnt"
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

start_cluster() {
  echo "${0##*/}: starting the cluster in $cluster"
  env "$@" "$root/tools/minicluster.sh" start "$cluster" >/dev/null
  "$root/tools/minicluster.sh" share-config "$cluster" "$build/modules" >"$work/share.conf"
}

mount_with() {
  local ceph_conf=${2:-$cluster/client.conf} share_conf=${3:-$work/share.conf}
  case $1 in
  velto-fuse) "$build/tools/velto-fuse" -f -c "$share_conf" "$mnt" 2>>"$work/$1.log" & ;;
  before) "$VELTO_FUSE_BEFORE" -f -c "$share_conf" "$mnt" 2>>"$work/$1.log" & ;;
  ceph-fuse)
    ceph-fuse -f -c "$ceph_conf" --id velto --client_acl_type=posix_acl \
      --fuse_default_permissions=0 "$mnt" >>"$work/$1.log" 2>&1 &
    ;;
  esac
  pid=$!
  for _ in $(seq 300); do
    mountpoint -q "$mnt" && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "${0##*/}: $1 did not mount: $(tail -n 3 "$work/$1.log")" >&2
  exit 1
}
remount() {
  unmount
  mount_with "$1"
}
