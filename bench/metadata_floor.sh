#!/usr/bin/env bash
# bench/metadata_floor.sh - what one metadata change costs straight through
# libcephfs, through velto-fuse and through ceph-fuse, on one throwaway
# cluster, and the fragment docs/benchmarks/metadata-floor.md.
#
#   bench/metadata_floor.sh [OUT]
#
# Environment: ROUNDS (default 3), NAMES (names per step, default 1000).
#
# One process makes NAMES files, changes their mode and their times, removes
# them, then makes and removes NAMES directories, one call after the other
# as tar x and rm -rf do, and tells the microseconds per call of each step.
# "libcephfs" makes the same calls through the Python binding of libcephfs,
# in the process itself: what a client costs without any FUSE request, the
# time no bridge over libcephfs can go below.  Each tool runs with the
# cluster's client configuration as it is and with "debug client = 0/0"
# added (libcephfs then keeps no recent log lines of the client in memory);
# the rounds alternate the order of the tools.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELTO_BUILD_DIR:-$root/build}
out=${1:-$root/docs/benchmarks/metadata-floor.md}

"$root/tools/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "${JOBS:-6}" --target velto-fuse

# shellcheck source=bench/fuse_mounts.sh
source "$root/bench/fuse_mounts.sh"
start_cluster

rounds=${ROUNDS:-3}
names=${NAMES:-1000}
steps=(create chmod utime unlink mkdir rmdir)

# The client configuration without the client's in-memory log, and a share
# configuration that uses it.
cp "$cluster/client.conf" "$work/quiet.conf"
echo "debug client = 0/0" >>"$work/quiet.conf"
sed "s#$cluster/client.conf#$work/quiet.conf#" "$work/share.conf" >"$work/share-quiet.conf"

# calls MODE DIR CONF: one line "STEP MICROSECONDS" per step.
calls() {
  /usr/bin/python3 - "$@" "$names" <<'PY'
import os, sys, time
mode, d, conf, n = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
# The Python binding of libcephfs has the calls of os used here, with the
# same arguments.
if mode == "libcephfs":
    import cephfs
    api = cephfs.LibCephFS(conffile=conf, auth_id="velto")
    api.mount()
    api.mkdirs(d, 0o755)
else:
    api = os
    os.makedirs(d)
ops = {
    "create": lambda p: api.close(api.open(p, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644)),
    "chmod": lambda p: api.chmod(p, 0o600),
    "utime": lambda p: api.utime(p, (1000, 1000)),
    "unlink": api.unlink,
    "mkdir": lambda p: api.mkdir(p, 0o755),
    "rmdir": api.rmdir,
}
paths = [d + "/n%05d" % i for i in range(n)]
for step in ("create", "chmod", "utime", "unlink", "mkdir", "rmdir"):
    t = time.monotonic()
    for p in paths:
        ops[step](p)
    print(step, "%.1f" % ((time.monotonic() - t) / n * 1e6))
PY
}

declare -A us
# run TOOL LOG ROUND: the steps through TOOL with the client log LOG
# (default or quiet).
run() {
  local tool=$1 log=$2 r=$3 conf=$cluster/client.conf share=$work/share.conf dir step value
  if [[ $log == quiet ]]; then
    conf=$work/quiet.conf
    share=$work/share-quiet.conf
  fi
  if [[ $tool == libcephfs ]]; then
    dir=/floor.$tool.$log.$r
  else
    mount_with "$tool" "$conf" "$share"
    dir=$mnt/floor.$tool.$log.$r
  fi
  while read -r step value; do
    us[$tool $log $r $step]=$value
    echo "metadata_floor.sh: round $r $tool ($log log) $step $value us"
  done < <(calls "$([[ $tool == libcephfs ]] && echo libcephfs || echo fs)" "$dir" "$conf")
  unmount
}

tools=(libcephfs velto-fuse ceph-fuse)
for r in $(seq 1 "$rounds"); do
  order=("${tools[@]}")
  if ((r % 2 == 0)); then
    order=(ceph-fuse velto-fuse libcephfs)
  fi
  for tool in "${order[@]}"; do
    for log in default quiet; do
      run "$tool" "$log" "$r"
    done
  done
done

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# figure TOOL LOG STEP: the median of the rounds, in microseconds.
figure() {
  local r list=()
  for r in $(seq 1 "$rounds"); do list+=("${us[$1 $2 $r $3]}"); done
  printf '%.0f' "$(median "${list[@]}")"
}
# ratio A B LOG STEP: the median over the rounds of A's time over B's, with
# [min, max].
ratio() {
  local r list=()
  for r in $(seq 1 "$rounds"); do
    list+=("$(awk -v a="${us[$1 $3 $r $4]}" -v b="${us[$2 $3 $r $4]}" 'BEGIN { printf "%.3f", a / b }')")
  done
  printf '%.2f [%.2f, %.2f]' "$(median "${list[@]}")" "$(printf '%s\n' "${list[@]}" | sort -g | head -1)" \
    "$(printf '%s\n' "${list[@]}" | sort -g | tail -1)"
}
mkdir -p "$(dirname "$out")"
{
  echo "# One metadata change through libcephfs, velto-fuse and ceph-fuse"
  echo
  echo "Microseconds per call, the median of $rounds alternating rounds of $names calls per step,"
  echo "made one after the other by one process (as \`tar x\` and \`rm -rf\` make them), on one"
  echo "throwaway cluster (\`tools/minicluster.sh\`, one OSD, 127.0.0.1) on $(nproc) cores (load"
  echo "average $(cut -d' ' -f1-3 /proc/loadavg) at the end). \"libcephfs\": the same calls through"
  echo "the Python binding of libcephfs in the process itself, without FUSE: no bridge over"
  echo "libcephfs can go below it. \"default\": the cluster's client configuration as it is"
  echo "(\`debug client\` at libcephfs's default, 0/5: the client's recent log lines kept in"
  echo "memory, which velto-fuse turns off by itself where it finds that default); \"quiet\": with"
  echo "\`debug client = 0/0\`. ceph-fuse runs as"
  echo "\`ceph-fuse --client_acl_type=posix_acl --fuse_default_permissions=0\`, velto-fuse at its"
  echo "defaults. The ratios are ceph-fuse's time over velto-fuse's, and ceph-fuse's over"
  echo "libcephfs's (the most any bridge could reach against ceph-fuse), the median of the"
  echo "rounds with [min, max]. Made by \`bench/metadata_floor.sh\` on $(date -u +%Y-%m-%d)."
  for log in default quiet; do
    echo
    echo "## Client log: $log"
    echo
    echo "| Step | libcephfs (µs) | velto-fuse (µs) | ceph-fuse (µs) | ceph-fuse / velto-fuse | ceph-fuse / libcephfs |"
    echo "|---|---:|---:|---:|---:|---:|"
    for step in "${steps[@]}"; do
      echo "| $step | $(figure libcephfs $log "$step") | $(figure velto-fuse $log "$step") |" \
        "$(figure ceph-fuse $log "$step") | $(ratio ceph-fuse velto-fuse $log "$step") |" \
        "$(ratio ceph-fuse libcephfs $log "$step") |"
    done
  done
} >"$out"
echo "metadata_floor.sh: wrote $out"
